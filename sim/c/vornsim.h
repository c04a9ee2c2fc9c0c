/*
 * C interface of the board simulator, for C programs that want to run the
 * driver without a board: reset the simulated board, hand its platform table
 * to vorn_platform_attach() before lte_open(), script the modem and read
 * back what the driver did.
 *
 * Installed as <vorn/vornsim.h> next to <vorn/vorn_platform.h>; a program
 * links with libvornsim and libvorn (pkg-config vornsim, or Vorn::sim).
 */
#ifndef VORNSIM_H
#define VORNSIM_H

#include <stdint.h>
#include <stdio.h>

#include "vorn_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VORNSIM_BUILDING_LIBRARY)
#define VORNSIM_API __attribute__((visibility("default")))
#else
#define VORNSIM_API
#endif

/* Times are in milliseconds of board time unless named _us (microseconds). */
struct vornsim_options {
    int real_time;          /* 0: virtual clock, 1: wall clock (real peers) */
    int64_t start_epoch_us; /* wall-clock reading at reset (virtual clock), >= 0 */
    int uart_baud;          /* both UARTs, bits per second, > 0 */
    int modem_boot_ms;      /* time from the power key to the modem's first answer, >= 0 */
    int i2c_device;         /* 0: /dev/i2c-1 is missing */
    int gpio_export;        /* 0: there is no sysfs GPIO tree */
    /* The header's GPIO controller as the kernel numbers it: header line N
     * is gpio<gpio_base + N>.  With a label (pinctrl-bcm2835,
     * pinctrl-bcm2711, pinctrl-rp1) the tree lists it and the controllers
     * that Pi has beside it; NULL: no gpiochip entries. */
    int gpio_base; /* >= 0 */
    const char* gpio_label;
    int gpio_udev_ms; /* a fresh line's files refuse writes this long after export, >= 0 */
    /* The i2c bus clock, Hz: 0, or 1000 to 5000000.  Every transfer then
     * takes its bit time and holds the bus meanwhile, while the UARTs go on
     * filling and draining the FIFOs (100000 is a stock Raspberry Pi's,
     * 400000 what dtparam=i2c_arm_baudrate=400000 in config.txt gives).
     * 0: transfers take no time.  The default is 100000, a stock Pi's. */
    int i2c_clock_hz;
};

/* Fills `options` with the defaults (virtual clock, 115200 baud, 2 s boot,
 * header at 0 without gpiochip entries, the i2c bus at 100 kHz). */
VORNSIM_API void vornsim_default_options(struct vornsim_options* options);

/* Resets the simulated board (with its modem) and returns its platform
 * table; NULL options means the defaults.  NULL when an option is out of
 * range (the board is then left as it was, and standard error says why). */
VORNSIM_API const struct vorn_platform* vornsim_open(const struct vornsim_options* options);

/* Board clock, microseconds since the reset. */
VORNSIM_API int64_t vornsim_now_us(void);

/* The wall clock (what gettimeofday, time and getmsec report), microseconds
 * since 1970. */
VORNSIM_API int64_t vornsim_epoch_us(void);
/* Steps the wall clock by `delta_us` (negative: back), as a time daemon
 * steps the system time; the board clock, and the monotonic clock on which
 * the driver measures its limits, pauses and deadlines, go on undisturbed. */
VORNSIM_API void vornsim_shift_wall_clock(int64_t delta_us);
/* What the kernel says of the system clock (adjtimex): 1 synchronised to a
 * time source (the default after vornsim_open), 0 not, as on a Pi whose
 * clock no time source has set since boot. */
VORNSIM_API void vornsim_set_clock_synchronised(int synchronised);

/* The i2c bus clock from the next transfer on (see i2c_clock_hz above): 1
 * when set, 0 when out of range (nothing changes). */
VORNSIM_API int vornsim_set_i2c_clock_hz(int hz);

/* What the i2c bus carried since vornsim_open: transfers (failed ones
 * included, selections not), their bit times, the time they held the bus
 * (0 while the clock is 0) and their data bytes (no address or register
 * bytes), and the time callers waited for another's transfer to end.  A bit
 * time is 1/clock s: a start, a repeated start or a stop takes 1, a byte
 * with its acknowledge bit 9 (so a 32-byte block read takes 318). */
struct vornsim_bus_stats {
    int clock_hz;
    int64_t transactions;
    int64_t bits;
    int64_t busy_us;
    int64_t data_bytes;
    int64_t wait_us;
};
VORNSIM_API void vornsim_get_bus_stats(struct vornsim_bus_stats* stats);

/* Bytes that reached a full receive FIFO of the bridge channel at `addr`
 * (0x6C or 0x5C) and were lost since vornsim_open: with no flow control
 * toward the far end, what the host did not read in time.  0 for any other
 * address. */
VORNSIM_API int64_t vornsim_rx_overruns(int addr);

/* The modem answers commands beginning with `prefix` (any case) with `line`
 * framed by "\r\n", after `delay_ms` (>= 0), `times` times (>= 1; -1:
 * always).  1 when the rule is installed; 0 when an argument is out of
 * range and nothing was installed. */
VORNSIM_API int vornsim_modem_on(const char* prefix, const char* line, int delay_ms, int times);
/* An unsolicited line from the modem after `delay_ms` (>= 0); 1, or 0 when
 * refused. */
VORNSIM_API int vornsim_modem_emit_line(const char* line, int delay_ms);
/* Number of command lines the modem has received (the newest 100000 since
 * the reset), and one of them by index from 0 (NULL outside the range). */
VORNSIM_API int vornsim_modem_command_count(void);
VORNSIM_API const char* vornsim_modem_command(int index);

/* Number of entries in the board's log (it keeps the newest 200000), and a
 * readable dump of it: every
 * entry, or (everything = 0) only what changes the board: sysfs writes, pin
 * changes, register writes, status reads and notes. */
VORNSIM_API long vornsim_log_count(void);
VORNSIM_API void vornsim_print_log(FILE* out, int everything);

#ifdef __cplusplus
}
#endif

#endif
