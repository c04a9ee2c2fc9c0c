/*
 * Vorn: the C interface of the LTE-M board driver (libvorn.so).
 *
 * Operations return 1 for success and 0 for failure (or a byte count), with
 * the reason of the last outcome in Vorn_error.  Time limits are in
 * milliseconds; a negative limit means no limit.  Nothing here keeps a
 * pointer to a caller's record after the call returns.
 */
#ifndef VORN_LTE_H
#define VORN_LTE_H

#include <semaphore.h>
#include <stdint.h>

#ifdef __cplusplus
#include <atomic>
#define VORN_ATOMIC_INT std::atomic<int>
extern "C" {
#else
#define VORN_ATOMIC_INT _Atomic int
#endif

#if defined(VORN_BUILDING_LIBRARY)
#define VORN_API __attribute__((visibility("default")))
#else
#define VORN_API
#endif

/* Result codes stored in Vorn_error. */
enum {
    ERR_NONE = 0,          /* the awaited answer came ("OK", "CONNECT", ...) */
    ERR_FAIL = 1,          /* the modem answered "ERROR", or a hardware step failed */
    ERR_INVALID = 2,       /* argument out of range, or the modem refused the request */
    ERR_CONNECTED = 3,     /* a connection is already open */
    ERR_NOT_CONNECTED = 4, /* no connection is open */
    ERR_NOCARRIER_0 = 5,   /* connect ended with NO CARRIER cause 0 */
    ERR_NOCARRIER_1 = 6,   /* cause 1 */
    ERR_NOCARRIER_2 = 7,   /* cause 2 */
    ERR_NOCARRIER_3 = 8,   /* cause 3 or 4 */
    ERR_STATE = 9,         /* not allowed in the present driver state */
    ERR_TIMEOUT = 10       /* no answer within the time limit */
};

/*
 * Longest texts accepted.  A longer APN or host is refused with ERR_INVALID
 * and nothing is sent to the modem.
 *   - APN (APNINFO.apn): 234 bytes; the APN and the PDP type together: 240.
 *   - Host of lte_connect: 253 bytes (the longest DNS name); it must not be
 *     empty, and the port must lie in 1..65535.
 * Command lines longer than the bridge's 128-byte transmit FIFO are written
 * as the FIFO makes room, within the command's own time limit.
 */
#define LTE_APN_MAX 234
#define LTE_HOST_MAX 253

/* APN provisioning: the two texts are read once, when the call begins. */
typedef struct {
    const char* pdp_type; /* PDP type of context 2, for instance "IPV4V6" */
    const char* apn;      /* access point name of both contexts */
} APNINFO;

typedef struct {
    int32_t enabled; /* 1 when eDRX is on for access technology 4 */
    double cycle;    /* eDRX cycle, seconds */
    double ptw;      /* paging time window, seconds */
} EDRXINFO;

typedef struct {
    int32_t enabled; /* 1 when PSM is on */
    int32_t tau;     /* requested periodic-update timer, seconds (-1: deactivated or unreadable) */
    int32_t active_time; /* requested active time, seconds (-1: deactivated or unreadable) */
} PSMINFO;

typedef struct {
    int32_t ind2; /* second indicator of the modem's indicator line */
    int32_t ind3; /* third */
    int32_t ind7; /* seventh */
} NETSTATUS;

typedef struct {
    double latitude;  /* degrees, no hemisphere sign */
    double longitude; /* degrees, no hemisphere sign */
    double time;      /* the fix's UTC time, seconds since 1970 */
} LOCINFO;

/* Result code of the last operation (one of the ERR_ values). */
extern VORN_API VORN_ATOMIC_INT Vorn_error;
/* Progress of lte_setupAPN: the step running, or where it stopped. */
extern VORN_API VORN_ATOMIC_INT SetupAPNState;
/* Posted by the receive thread for each data chunk holding a line feed. */
extern VORN_API sem_t sem_recv;
/* Reset together with sem_recv; nothing posts or waits on it. */
extern VORN_API sem_t sem_send;

/* Clock and diagnostics. */
VORN_API uint32_t getmsec(void);
VORN_API void memDump(uint32_t address, const void* data, int length);
/*
 * Number of received bytes the driver has thrown away since it was loaded:
 * command-channel lines that found their ring full, and lines longer than
 * the receive thread's 256-byte staging buffer.  The driver drops no
 * data-channel bytes: while the data ring is full they wait in the bridge,
 * where the line's flow control holds the sender back (without flow control
 * the bridge's own FIFO overruns, which the driver cannot see).  The first
 * drop also prints a line on standard output.
 */
VORN_API unsigned long lte_rx_dropped(void);

/* Bring-up and shutdown. */
VORN_API int lte_open(void);
VORN_API void lte_close(void);

/* Module control. */
VORN_API int lte_reset(void);
VORN_API int lte_factory_reset(void);
VORN_API int lte_shutdown(void);
VORN_API int lte_module_init(void);
VORN_API int lte_set_loc_mode(int mode);

/* APN provisioning. */
VORN_API int lte_setupAPN(const APNINFO* info);
VORN_API int getSetupApnState(void);

/* Power saving. */
VORN_API int lte_set_edrx(int enable, float cycle, float ptw);
VORN_API int lte_get_edrx(EDRXINFO* info);
VORN_API int lte_set_psm(int enable, unsigned int tau, unsigned int active_time);
VORN_API int lte_get_psm(PSMINFO* info);

/* Network status. */
VORN_API int lte_get_status(NETSTATUS* status);

/* Location. */
VORN_API int lte_loc_start(void);
VORN_API int lte_loc_stop(void);
VORN_API int lte_loc_receive(LOCINFO* loc);

/* Data connection. */
VORN_API int lte_connect(const char* host, int port, int timeout_ms);
VORN_API int lte_disconnect(void);
VORN_API int lte_is_connected(void);

/* Data transfer. */
VORN_API int lte_send(const void* payload, int length, int timeout_ms);
VORN_API int lte_receive(void* dest, int length, int timeout_ms);
VORN_API int lte_receive_ch1(void* dest, int length, int timeout_ms);
VORN_API int lte_receive_line_ch1(char* line, int size);

#ifdef __cplusplus
}
#endif

#endif
