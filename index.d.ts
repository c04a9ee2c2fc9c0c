// The script interface of the Vorn driver (Vorn.node).
//
// Loading the module brings the board up: require('vorn') returns once the
// modem has answered (or bring-up has given up; a failed bring-up is never
// reported here, only through later failures of vorn_send).  Every function
// runs on the script's thread and blocks the event loop while the driver
// works; all of them return undefined.  One thread of a process (the main
// thread or one worker) may load the module; loading it in another throws
// an Error that says so.  New code may prefer 'vorn/modem' (modem.d.ts).

/**
 * Brings the link up again (powers the board, configures the bridge, starts
 * the receive thread, waits for the modem's answer).  Arguments are ignored.
 * Lines not yet handed to a receive are dropped; receives already waiting
 * keep waiting for the next line.  Never throws.
 */
export function vorn_init(...ignored: unknown[]): void;

/**
 * Stores the server that vorn_send connects to and brings the link up.
 * The address is taken as text (a number gives its decimal text) and kept as
 * at most 63 bytes of UTF-8, cut before a character that would not fit; the
 * port is converted to an integer (a fraction is cut toward zero, a
 * non-numeric value gives 0).  An empty address selects the built-in default
 * server on port 8501.  Lines not yet handed to a receive are dropped.
 *
 * @throws {TypeError} "Invalid Arguments" when fewer than two arguments are
 *   given; nothing is stored and the link is left as it is.
 */
export function vorn_open(address: string | number, port: number | string): void;

/**
 * Ends an open data connection and stops the receive thread.  Arguments are
 * ignored.  Never throws.
 */
export function vorn_close(...ignored: unknown[]): void;

/**
 * Queues one asynchronous receive: the callback is called once, later, with
 * the next whole line the server sends, line feed included (any bytes, NUL
 * too, up to 1 MiB before the line feed), or, when the server or the
 * network ends the connection while it waits, with what was left of it
 * (usually an empty string).  A longer line is dropped whole, never cut, and
 * one line on standard error says so; the receive waits for the next line.
 * What vorn_close leaves of a line without its line feed is dropped (also
 * said on standard error), never glued onto a later connection's line.
 * Receives are served in the order they were queued.  The receive has no
 * time limit and cannot be cancelled; while it waits it keeps the process
 * running.  It holds no thread of the Node.js pool.
 *
 * @throws {TypeError} "Invalid Arguments" when the argument is missing or not
 *   a function; nothing is queued.
 */
export function vorn_receive(callback: (line: string) => void): void;

/**
 * Sends the text's UTF-8 bytes to the server, at most 1023 of them (cut at a
 * whole character; a lone surrogate is sent as U+FFFD), or a Buffer's (or
 * other byte view's) bytes, opening the data connection first when none is
 * open (within 4 s; the send itself within 1 s).  The argument is converted
 * first: one that cannot become text throws before anything is connected.
 * A missing argument sends the text "undefined".  A partial send counts as
 * sent.
 *
 * @throws {TypeError} "Can't connect" when no connection was open and none
 *   could be made; nothing is sent.
 * @throws {TypeError} "Can't send" when nothing could be written (an empty
 *   text, a connection that has ended, a board that does not answer).
 */
export function vorn_send(text?: unknown): void;
