/*
 * The driver's result codes and the words it shares with its callers:
 * what every layer of the driver stores and the exported interface (lte.h)
 * reports.  Plain C11, installed beside lte.h, which includes it.
 */
#ifndef VORN_LINK_CODES_H
#define VORN_LINK_CODES_H

#include <semaphore.h>
#include <stdint.h>

#ifdef __cplusplus
#include <atomic>
#define VORN_ATOMIC_INT std::atomic<int>
#else
#define VORN_ATOMIC_INT _Atomic int
#endif

#if defined(VORN_BUILDING_LIBRARY)
#define VORN_API __attribute__((visibility("default")))
#else
#define VORN_API
#endif

#ifdef __cplusplus
/* The definition of an exported function inside the driver. */
#define VORN_C_API extern "C" VORN_API
extern "C" {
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

/* Result code of the last operation of any thread (one of the ERR_ values):
 * one word for the whole process; lte_last_error() is the calling
 * thread's own. */
extern VORN_API VORN_ATOMIC_INT Vorn_error;
/* Progress of lte_setupAPN: the step running, or where it stopped. */
extern VORN_API VORN_ATOMIC_INT SetupAPNState;
/* Posted by the receive thread once for each complete line put into the
 * connection's receive ring (so that one wait answers one line), and once
 * when the modem reports the connection lost. */
extern VORN_API sem_t sem_recv;
/* Reset together with sem_recv; nothing posts or waits on it. */
extern VORN_API sem_t sem_send;

/* Wall-clock milliseconds, modulo 2^32; it moves when the system time is set,
 * so the driver measures its own limits on the monotonic clock. */
VORN_API uint32_t getmsec(void);

#ifdef __cplusplus
}
#endif

#endif
