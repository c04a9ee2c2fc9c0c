/*
 * Bounds of the data connection's arguments.  Plain C11, installed beside
 * lte.h, which includes it.
 */
#ifndef VORN_CONN_LIMITS_H
#define VORN_CONN_LIMITS_H

/*
 * Longest host of lte_connect: 253 bytes (the longest DNS name).  It must
 * not be empty, and the port must lie in 1..65535; otherwise the connect is
 * refused with ERR_INVALID and nothing is sent to the modem.
 */
#define LTE_HOST_MAX 253

#endif
