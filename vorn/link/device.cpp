// The device: its making, its clocks, its drop count and the hooks it was
// wired with.
#include "device.h"

#include <semaphore.h>

#include "../../platform/posix_platform.h"
#include "diag.h"

namespace vorn {

Device::Device(const DeviceSetup& setup)
    : platform(setup.platform),
      posix(&vorn_posix_platform),
      hooks(setup.hooks),
      apn_progress(setup.apn_progress != nullptr ? setup.apn_progress : &own_apn_progress_),
      line_posts(setup.line_posts != nullptr ? setup.line_posts : &own_line_posts_) {
    // No thread of this device runs yet that could post or wait on them.
    if (sem_init(line_posts, 0, 0) != 0 || sem_init(&line_event, 0, 0) != 0 ||
        sem_init(&data_event, 0, 0) != 0 || sem_init(&rx_wake, 0, 0) != 0) {
        diag_errno("sem_init");
    }
    apn_progress->store(0);
}

uint32_t wall_ms(Device& dev) {
    struct timeval tv {};
    dev.plat().gettimeofday(&tv);
    // Unsigned arithmetic reduces the reading modulo 2^32 without overflow.
    const uint64_t ms =
        static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
    return static_cast<uint32_t>(ms);
}

namespace {

// Without a monotonic clock in the table: the wall clock's forward moves
// added up, a step back counted as no time passed.  Two readers racing may
// count the same millisecond twice; the sum never goes back.
uint32_t fallback_monotonic_ms(Device& dev) {
    struct timeval tv {};
    dev.plat().gettimeofday(&tv);
    const int64_t wall =
        static_cast<int64_t>(tv.tv_sec) * 1000 + static_cast<int64_t>(tv.tv_usec) / 1000;
    const int64_t before = dev.fallback_last_wall_ms.exchange(wall);
    if (wall > before) {
        return static_cast<uint32_t>(dev.fallback_ms.fetch_add(wall - before) + (wall - before));
    }
    return static_cast<uint32_t>(dev.fallback_ms.load());
}

}  // namespace

int64_t monotonic_us(Device& dev) {
    const vorn_platform& p = dev.plat();
    struct timespec ts {};
    if (p.clock_monotonic == nullptr || p.clock_monotonic(&ts) != 0) {
        fallback_monotonic_ms(dev);
        return dev.fallback_ms.load() * 1000;
    }
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

uint32_t monotonic_ms(Device& dev) {
    const vorn_platform& p = dev.plat();
    struct timespec ts {};
    if (p.clock_monotonic == nullptr || p.clock_monotonic(&ts) != 0) {
        return fallback_monotonic_ms(dev);
    }
    // Unsigned arithmetic reduces the reading modulo 2^32 without overflow.
    const uint64_t ms =
        static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

void count_dropped(Device& dev, int bytes) {
    if (bytes <= 0) {
        return;
    }
    dev.rx_dropped_bytes.fetch_add(static_cast<unsigned long>(bytes));
    if (!dev.drop_reported.exchange(true)) {
        diag(Sink::Out, "rx data dropped: %d bytes; lte_rx_dropped() counts every byte lost\n",
             bytes);
    }
}

void count_overrun(Device& dev) {
    dev.rx_overrun_readings.fetch_add(1);
    if (!dev.overrun_reported.exchange(true)) {
        diag(Sink::Err,
             "vorn: a receive FIFO of the UART bridge was found full: bytes may have been lost "
             "before the driver could read them, because the I2C bus is too slow for the data "
             "rate. Raise the I2C clock: add the line dtparam=i2c_arm_baudrate=400000 to "
             "/boot/firmware/config.txt (/boot/config.txt on older systems) and reboot; or "
             "lower the data rate. lte_rx_overruns() counts such readings.\n");
    }
}

void wake_data_waiters(Device& dev) {
    // One post per waiter: each wakes, looks again and waits again if it
    // finds nothing.  A post nobody takes only makes a later wait look again.
    for (int n = dev.data_waiters.load(); n > 0; --n) {
        dev.plat().sem_post(&dev.data_event);
    }
}

void notify_carrier_lost(Device& dev, const uint8_t* line, int length) {
    if (dev.hooks != nullptr && dev.hooks->carrier_lost != nullptr) {
        dev.hooks->carrier_lost(dev, line, length);
    }
}

Result notify_close(Device& dev) {
    if (dev.hooks != nullptr && dev.hooks->close != nullptr) {
        return dev.hooks->close(dev);
    }
    return Result::ok;
}

void notify_modem_restarted(Device& dev, Result cause) {
    if (dev.hooks != nullptr && dev.hooks->modem_restarted != nullptr) {
        dev.hooks->modem_restarted(dev, cause);
    }
}

}  // namespace vorn
