// The testing interface of the driver: what tests, fuzz targets and
// benchmarks use besides the C interface (lte.h).  Not installed; built
// into the static library (vorn_static) only.
//
// The rule: nothing outside the driver reads or writes a field of a Device.
// A test makes the process-wide device afresh on its board (fresh_device)
// instead of resetting anything by hand, reads and sets the device's state
// through the functions below, and calls the layer functions it tests with
// device().  Tests, fuzz targets and benchmarks outside the driver's folders
// include this header alone; the layer headers it includes are the part of
// the layers they may call: the bridge's channels and registers, the rings
// and the receive thread's line cutting, the line channel, the chat and the
// procedures, the settings' encoders and parsers, and the connection's
// limits and command formatting.  The tests beside each layer
// (vorn/*/tests) use that layer's own headers as well.
#pragma once

#include <pthread.h>

#include <iosfwd>
#include <string>

#include "at/procedures.h"
#include "at/settings.h"
#include "conn/connect.h"
#include "link/bridge.h"
#include "link/channel.h"
#include "link/device.h"
#include "link/ringbuf.h"
#include "link/rings.h"
#include "link/rx_thread.h"

namespace vorn {

// The device the C interface works on (lte.cpp), and its remaking.
Device& process_device();
void remake_process_device(const vorn_platform* platform);

namespace testing {

// Makes the process-wide device anew on `platform` (null: the POSIX
// pass-through): its receive thread stopped and joined, then everything at
// rest as when the library loaded (closed, no thread, empty rings, the bus
// forgotten, not closed), Vorn_error, the calling thread's own code,
// SetupAPNState, sem_recv and sem_send set up afresh.  The connection
// layer's hooks are wired in as at load.
Device& fresh_device(const vorn_platform* platform);
// Sets the process-wide device's state back as a new process finds it
// (closed, no connection, no location reports, empty rings, the bus
// forgotten, Vorn_error ERR_NONE, SetupAPNState 0) without remaking it: for
// a fresh start while other threads may be calling in or waiting on its
// semaphores.  The receive thread must not run.
void clear_state();
// The process-wide device.
Device& device();
// Its platform table.
const vorn_platform& platform();

// Its rings: filled (as the receive thread would) and emptied under their
// mutexes; their contents, oldest first, read without taking them (and
// without the mutex: for rings no thread is filling).
RINGBUF& data_ring();      // ring_uart1
RINGBUF& command_ring();   // ring_uart2
RINGBUF& location_ring();  // ring_uart2_loc
void ring_fill(RINGBUF& ring, const std::string& bytes);
std::string ring_contents(RINGBUF& ring);
void ring_empty(RINGBUF& ring);
// Empties a ring and places both its positions at `pos`, so that what is
// put next crosses the ring's end where a test wants it to; and the count
// of bytes it holds.
void ring_place(RINGBUF& ring, int pos);
int ring_count(RINGBUF& ring);
// True when a ring is empty with both positions at its start, as an
// emptying leaves it.
bool ring_at_start(RINGBUF& ring);

// Its state words.
int state();  // ST_CLOSED, ST_READY, ST_BUSY or ST_FAILED
void set_state(int state);
bool connected();
void set_connected(bool open);
bool locating();
void set_locating(bool on);
// Whether an operation holds the operation mark.
bool operation_held();
// Whether the last APN provisioning ran through every step with success.
void set_apn_complete(bool complete);

// Its receive thread.
bool receive_thread_started();
bool receive_thread_running();
pthread_t receive_thread();
Result start_receive_thread();
void stop_receive_thread();

// Its bus, for tests that make bridge transactions without a bring-up.
void open_bus(int fd);
int bus_fd();
pthread_mutex_t* bus_lock();

// Its host GPIO numbering (the header controller's base).
int gpio_base();
void set_gpio_base(int base);
const HostLines& host_lines();

// lte_rx_dropped() of the device.
unsigned long dropped();
// lte_rx_overruns() of the device.
unsigned long overruns();

}  // namespace testing

// How GoogleTest prints a Result.
void PrintTo(Result result, std::ostream* os);

}  // namespace vorn
