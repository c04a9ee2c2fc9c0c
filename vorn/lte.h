/*
 * Vorn: the C interface of the LTE-M board driver (libvorn.so).
 *
 * Operations return 1 for success and 0 for failure (or a byte count), with
 * the reason of the outcome in Vorn_error.  Time limits are in
 * milliseconds; a negative limit means no limit.  Nothing here keeps a
 * pointer to a caller's record after the call returns.
 *
 * Result codes.  Every call below that stores a code stores it once, when
 * it ends: in Vorn_error, which is one word for the whole process (a call
 * on another thread may overwrite it at any moment), and in a code of the
 * calling thread's own, which lte_last_error() returns.  Threaded callers
 * read lte_last_error().  These calls store no code: getmsec, memDump,
 * lte_rx_dropped, lte_last_error, lte_set_rx_realtime, getSetupApnState,
 * lte_is_connected, lte_connection_end, lte_receive, lte_receive_ch1,
 * lte_receive_line_ch1, lte_wait_data and lte_read_data.  The receive
 * thread stores none either.
 */
#ifndef VORN_LTE_H
#define VORN_LTE_H

#include <stdint.h>

#include "at/records.h"
#include "conn/limits.h"
#include "link/codes.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Command lines longer than the bridge's 128-byte transmit FIFO are written
 * as the FIFO makes room, within the command's own time limit.
 *
 * Every command's answer is its own: an echo of the command is never taken
 * for it, nor a line that came before the command was written.  The answer
 * of a command that timed out is owed: the next command of another kind
 * first waits for it (up to 3 s after that command ended), then, if it has
 * not come, writes the readiness probe "at\r" and reads until that is
 * answered (up to 3 s more), throwing away what came before it.  The modem
 * answers in order, so the driver is then in step again.
 *
 * Codes that every modem operation may leave besides its own: ERR_STATE when
 * another operation is in progress (one runs at a time) or no receive thread
 * runs (before lte_open, after lte_close); ERR_FAIL when the bus fails while
 * the command is written; ERR_TIMEOUT when no answer comes in time.
 */

/* Clock and diagnostics. */
/* Wall-clock milliseconds modulo 2^32; differences of two readings hold across the wrap. */
VORN_API uint32_t getmsec(void);
/* Prints `length` bytes as a hex dump on standard output, 16 per line, labelled from `address`. */
VORN_API void memDump(uint32_t address, const void* data, int length);
/*
 * Number of received bytes the driver has thrown away since it was loaded:
 * command-channel lines that found their ring full, and lines longer than
 * the receive thread's 256-byte staging buffer (thrown away whole, up to and
 * including their line end).  The driver drops no
 * data-channel bytes: while the data ring is full they wait in the bridge,
 * where the line's flow control holds the sender back (without flow control
 * the bridge's own FIFO overruns, which the driver cannot see).  The first
 * drop also prints a line on standard output.
 */
VORN_API unsigned long lte_rx_dropped(void);
/* The result code of the calling thread's last call that stored one
 * (ERR_NONE before any); Vorn_error is the last of any thread. */
VORN_API int lte_last_error(void);

/* Where a diagnostic text would have gone: standard output or standard error. */
#define LTE_DIAG_STDOUT 1
#define LTE_DIAG_STDERR 2
/* Longest text handed to a diagnostic handler, its NUL included; a longer one is cut. */
#define LTE_DIAG_TEXT_MAX 1024
/*
 * A handler of the driver's diagnostic texts: `stream` is LTE_DIAG_STDOUT or
 * LTE_DIAG_STDERR, `text` the text exactly as it would have been printed
 * (usually one line with its line feed; the marker the driver prints before
 * a system error on the other stream comes as a text of its own), valid
 * only during the call; `arg` is the argument given with the handler.
 */
typedef void (*lte_diag_handler)(int stream, const char* text, void* arg);
/*
 * Routes the driver's diagnostic texts (the bring-up's explanations, the bus
 * and pin errors, lte_close's markers, memDump's lines, ...) to `handler`
 * instead of printing them; NULL restores the default, where each goes to
 * standard output or standard error as documented with its function.  The
 * handler runs on the thread that prints, the receive thread included,
 * possibly on several at once; it must not call the driver or wait for a
 * thread that may call lte_set_diag_handler.  Returns once no other thread
 * still runs the previous handler, so the previous `arg` may be freed
 * afterwards.  Allocates nothing; stores no code.
 */
VORN_API void lte_set_diag_handler(lte_diag_handler handler, void* arg);

/* Bring-up and shutdown. */
/*
 * Powers the board up, configures the bridge, starts the receive thread and
 * waits (up to 30 s) for the modem's "OK".  1 when it came with no error on
 * the way; 0 otherwise, with ERR_FAIL (the bus or a pin cannot be used),
 * ERR_TIMEOUT (the modem never finished booting or never answered) or
 * ERR_STATE (another operation or an lte_close is in progress, or an
 * lte_close on another thread stopped this bring-up).  An open connection
 * is over (a later lte_send reports ERR_STATE).
 */
VORN_API int lte_open(void);
/*
 * Ends an open connection and stops the receive thread: ERR_NONE, or
 * ERR_FAIL if the connection pin cannot be set.  Safe from any thread and
 * at any time: a bring-up in progress is stopped and waited for, and a
 * second lte_close waits for the first.  Calls waiting on other threads
 * return: lte_connect without a limit at once with ERR_STATE (one with a
 * limit runs it out); a command, a restart, the provisioning or a query
 * waiting for the modem's answer with ERR_STATE once its line read under
 * way ends (300 ms for a command, up to 3 s for a query); lte_receive and
 * lte_receive_ch1 without a limit with the bytes they have.
 */
VORN_API void lte_close(void);

/*
 * Whether lte_open asks for a real-time priority for the receive thread
 * (1, the default) or leaves it at the normal priority (0), from the next
 * lte_open on.  Where the process may not use real-time scheduling (no
 * CAP_SYS_NICE, no rtprio limit) the thread keeps the normal priority and
 * one line on standard error says so.  Returns the previous setting; stores
 * no code.
 */
VORN_API int lte_set_rx_realtime(int on);

/* Module control. */
/*
 * lte_reset, lte_factory_reset and lte_shutdown restart, reset or power the
 * modem down, and lte_setupAPN restarts it twice: unless the modem refused
 * ("ERROR"), an open connection is over with them; lte_is_connected() is 0
 * afterwards and a later lte_send reports ERR_STATE, the connection's end by
 * a driver operation.
 */
/* Restarts the modem ("OK" within 10 s of the call): 1, or 0 with ERR_STATE, ERR_FAIL or
 * ERR_TIMEOUT. */
VORN_API int lte_reset(void);
/* Master reset, sent in any driver state: 1 on "OK", or 0 with ERR_FAIL, ERR_TIMEOUT or ERR_STATE.
 */
VORN_API int lte_factory_reset(void);
/* Powers the modem down: 1 on "OK", or 0 with ERR_STATE, ERR_FAIL or ERR_TIMEOUT. */
VORN_API int lte_shutdown(void);
/* Puts the modem into full function: 1 on "OK", or 0 with ERR_STATE, ERR_FAIL or ERR_TIMEOUT. */
VORN_API int lte_module_init(void);
/* Sets the location mode: 1 on "OK", or 0 with ERR_STATE, ERR_FAIL or ERR_TIMEOUT. */
VORN_API int lte_set_loc_mode(int mode);

/* APN provisioning. */
/*
 * Provisions both contexts with the APN, restarting the modem twice; takes
 * up to minutes.  1 when every step succeeded; 0 with ERR_STATE, ERR_INVALID
 * (a missing, overlong or unquotable text), ERR_FAIL or ERR_TIMEOUT.
 * SetupAPNState counts the steps.
 */
VORN_API int lte_setupAPN(const APNINFO* info);
/* The step of lte_setupAPN running, 15 after a run whose every step succeeded, -1 after a
 * refused or failed one; stores no code. */
VORN_API int getSetupApnState(void);

/* Power saving. */
/* Switches eDRX off (enable 0) or on with a cycle of 5.12..2621.44 s and a
 * paging window of 1.28..20.48 s: 1 on "OK", or 0 with ERR_STATE,
 * ERR_INVALID (out of range), ERR_FAIL or ERR_TIMEOUT. */
VORN_API int lte_set_edrx(int enable, float cycle, float ptw);
/* Reads the eDRX setting into `info`: 1, or 0 with ERR_STATE, ERR_INVALID
 * (null record), ERR_FAIL ("ERROR" or an undecodable cycle) or ERR_TIMEOUT. */
VORN_API int lte_get_edrx(EDRXINFO* info);
/* Switches PSM off (enable 0) or on with a periodic-update timer of at most
 * 35712000 s and an active time of at most 11160 s: 1 on "OK", or 0 with
 * ERR_STATE, ERR_INVALID (out of range), ERR_FAIL or ERR_TIMEOUT. */
VORN_API int lte_set_psm(int enable, unsigned int tau, unsigned int active_time);
/* Reads the PSM setting into `info`: 1, or 0 with ERR_STATE, ERR_INVALID
 * (null record), ERR_FAIL or ERR_TIMEOUT. */
VORN_API int lte_get_psm(PSMINFO* info);

/* Network status. */
/* Reads three indicator values into `status` within 3 s of the query, however
 * many unsolicited lines come meanwhile: 1, or 0 with ERR_STATE, ERR_INVALID
 * (null record), ERR_FAIL or ERR_TIMEOUT. */
VORN_API int lte_get_status(NETSTATUS* status);

/* Location. */
/* Starts GNSS reports (the answer within 1 s): 1, or 0 with ERR_STATE
 * (already started), ERR_INVALID (the modem refused), ERR_FAIL or
 * ERR_TIMEOUT. */
VORN_API int lte_loc_start(void);
/* Stops GNSS reports (counted as stopped whatever the answer): 1, or 0 with
 * ERR_STATE (not started), ERR_INVALID (the modem refused), ERR_FAIL or
 * ERR_TIMEOUT. */
VORN_API int lte_loc_stop(void);
/* Takes the next position sentence into `loc`: 1, or 0 with ERR_TIMEOUT when
 * none came within 300 ms of the previous line, ERR_INVALID for a null
 * record. */
VORN_API int lte_loc_receive(LOCINFO* loc);

/* Data connection. */
/* Opens a transparent connection to host:port within `timeout_ms`: 1, or 0
 * with ERR_CONNECTED, ERR_FAIL (bring-up failed, a pin or the bus),
 * ERR_INVALID (bad host or port, or refused), ERR_NOCARRIER_0..3, ERR_STATE
 * or ERR_TIMEOUT.  Every byte the server sends after the modem's "CONNECT"
 * is kept, the first ones too.  A connect that fails or gives up hangs up,
 * so that no connection the modem makes late is left open. */
VORN_API int lte_connect(const char* host, int port, int timeout_ms);
/* Ends the connection: 1 when one was open (ERR_NONE, or ERR_FAIL if its pin
 * cannot be set), 0 with ERR_NOT_CONNECTED otherwise. */
VORN_API int lte_disconnect(void);
/* 1 while a connection is open, else 0; stores no code. */
VORN_API int lte_is_connected(void);
/* How the last connection ended, as lte_send would report it: ERR_NONE
 * while one is open; ERR_NOT_CONNECTED (hung up, or none was ever open),
 * ERR_NOCARRIER_0..3 or ERR_FAIL (the modem reported the carrier lost) or
 * ERR_STATE (ended by a driver operation).  Stores no code. */
VORN_API int lte_connection_end(void);

/* Data transfer. */
/* Writes `length` bytes to the open connection within `timeout_ms`; the
 * number of bytes that reached the bridge, with ERR_NONE when that is all
 * of them.  ERR_TIMEOUT when the limit ran out first (whether or not some
 * were handed over), ERR_FAIL when the bus fails, ERR_INVALID for a
 * negative length.  Without a connection, or when it ends during the send,
 * the code says how it ended: ERR_NOCARRIER_0..3 or ERR_FAIL (the modem
 * reported the carrier lost), ERR_NOT_CONNECTED (hung up, or none was ever
 * open) or ERR_STATE (ended by a driver operation: a restart, reset,
 * shutdown or bring-up). */
VORN_API int lte_send(const void* payload, int length, int timeout_ms);
/* Up to `length` raw bytes of the command channel within `timeout_ms`: the
 * count.  What waits is taken at once, so a limit of 0 polls without
 * waiting; without a limit it returns early, with what it has, when
 * lte_close stops the driver (or has stopped it).  Stores no code. */
VORN_API int lte_receive(void* dest, int length, int timeout_ms);
/* Up to `length` bytes of the connection within `timeout_ms`: the count, as
 * lte_receive; stores no code. */
VORN_API int lte_receive_ch1(void* dest, int length, int timeout_ms);
/* Takes one line of the connection, without waiting, into `line`: the bytes
 * stored with the NUL (1 for none), 0 for a null `line` or `size` below 1;
 * stores no code. */
VORN_API int lte_receive_line_ch1(char* line, int size);

/*
 * The connection as a byte stream.  sem_recv keeps its meaning (one post per
 * line feed received, one when the carrier is lost) for callers that wait
 * for lines; a stream waits with lte_wait_data and takes whatever has come
 * with lte_read_data, any bytes, NUL and line feeds alike.
 *
 * lte_wait_data waits up to `timeout_ms` (negative: no limit) and returns
 *   LTE_DATA_WAITING  bytes of the connection wait (lte_read_data takes them),
 *   LTE_DATA_ENDED    nothing waits and no connection is open (it ended, see
 *                     lte_connection_end, or none was ever open),
 *   LTE_DATA_STOPPED  nothing waits and lte_close has stopped the driver
 *                     (until the next lte_open; lte_close hangs up first,
 *                     so a wait under way during it returns LTE_DATA_ENDED),
 *   LTE_DATA_TIMEOUT  the limit ran out first,
 * looked at in that order, so bytes that came before an end are read first.
 * It returns at once when one of the first three holds when it is called,
 * and misses no change that happens while it waits: a thread that waits in
 * a loop (wait, read until 0, wait again) sees every byte and the end.
 * Any number of threads may wait at once; each is woken.  Stores no code.
 */
#define LTE_DATA_WAITING 1
#define LTE_DATA_TIMEOUT 0
#define LTE_DATA_ENDED (-1)
#define LTE_DATA_STOPPED (-2)
VORN_API int lte_wait_data(int timeout_ms);
/*
 * Takes up to `length` bytes of the connection that wait, in one take and
 * without waiting: the count, 0 when none wait (or `dest` is null or
 * `length` is below 1).  The bytes are copied as they came, any values (NUL,
 * line feeds, 0xFF), with one hold of the ring's mutex for the whole take,
 * never a lock per byte.  The driver holds at most 4096 bytes; while they are
 * not taken, further bytes wait in the bridge, whose flow control holds the
 * sender back, so a reader that stops taking loses nothing.  One reader at a
 * time: two would split the stream between them.  Allocates nothing; stores
 * no code.
 */
VORN_API int lte_read_data(void* dest, int length);

#ifdef __cplusplus
}
#endif

#endif
