/*
 * The records that the modem settings fill or read, and the bound of the
 * APN texts.  Plain C11, installed beside lte.h, which includes it.
 */
#ifndef VORN_AT_RECORDS_H
#define VORN_AT_RECORDS_H

#include <stdint.h>

/*
 * Longest APN accepted (APNINFO.apn): 234 bytes; the APN and the PDP type
 * together: 240.  A longer text is refused with ERR_INVALID and nothing is
 * sent to the modem.
 */
#define LTE_APN_MAX 234
#define LTE_APN_TEXTS_MAX 240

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

#endif
