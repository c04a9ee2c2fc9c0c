// The fault matrix: one fault of the bus, the host, the modem or the clock
// per row, the call it hits, the result and result code that call must end
// in within a limit on the board clock, and what the next call does once the
// fault is gone.  Every call runs on a board thread watched from the test's
// thread, so a call that hangs fails its row instead of the whole run.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/modem.h"
#include "tests/support/board_fixture.h"
#include "vorn/lte.h"
#include "vorn/testing.h"

namespace {

using vornsim::board;
using vornsim::BusFault;
using vornsim::FileFault;
using vornsim::modem;
using vornsim::Op;

// Used in two ways: as the bus address of an injected fault, and as the name of the channel in
// board calls such as set_tx_draining(), tx_level() and take_sent().
constexpr int kData = vorn::UART1;
constexpr int kCommand = vorn::UART2;
constexpr int kAny = INT_MIN;  // result or code not checked
constexpr int kPort = 9000;

// What the board is brought to before the fault goes in.
enum class Pre {
    Fresh,      // unpowered, the driver never opened
    Ready,      // lte_open returned 1
    Connected,  // and a connection is open
    Closed,     // ready, then lte_close
};

// Rows are filled in by position, so a new field in the middle would shift the ones after it. The
// last two have defaults: a row that ends in a single `false` takes the i2c device away, and one
// that changes rx_flow_control must write out i2c_device first, as RxFifoOverrun does with `true,
// false`.
struct Row {
    const char* name;
    Pre pre;
    // Runs on the test's own thread, with neither the time limit nor the watch for a hang. It may
    // call the driver itself to set up a failed first attempt, as I2cDeviceMissing does; the code
    // left behind is reset before `act`.
    std::function<void()> fault;  // injected after `pre`, before the call
    const char* call;             // the call under test, as the report names it
    std::function<int()> act;
    int result;
    int error;     // Vorn_error after the call (ERR_NONE is also "left unchanged")
    // An upper bound, compared after the call has ended. `next` has no such bound and is stopped
    // only when it hangs.
    int limit_ms;  // board time the call may take
    const char* then;
    // The board is not rebuilt in between, so this call sees the driver and the FIFOs as `act`
    // left them.
    std::function<int()> next;  // runs once the faults are cleared
    int next_result;
    int next_error;
    bool i2c_device = true;
    bool rx_flow_control = true;
};

// A row that needs the fault for the whole call leaves `count` at -1 and relies on clear_faults()
// to end it. A small count lets the driver's retries get through: ModemStatusReadNacks refuses 3
// reads and still expects lte_open to return 1.
void bus_fault(int addr, Op op, int reg = -1, int count = -1, int skip = 0) {
    BusFault f;
    f.addr = addr;
    f.op = op;
    f.reg = reg;
    f.count = count;
    f.skip = skip;
    board().add_bus_fault(f);
}

// A device that no longer answers: every selection and transfer fails.
void lose_device(int addr) {
    bus_fault(addr, Op::Select);
    bus_fault(addr, Op::Any);
}

// `on_open` picks the step that fails. The export and direction rows pass true, while
// PinValueWriteFails passes false to reach the write of the pin's value.
void file_fault(const std::string& path, bool on_open) {
    FileFault f;
    f.path = path;
    f.on_open = on_open;
    board().add_file_fault(f);
}

// The delay counts from the moment this is called, which for most rows is just before the call
// under test starts. at(500, ...) therefore lands about half a second of board time into a call
// that is waiting.
void at(int64_t delay_ms, std::function<void()> fn) {
    board().schedule(board().now_us() + delay_ms * 1000, std::move(fn));
}

// Sleeps in board time, which gives the driver's threads and the scheduled events their turn
// before the row goes on.
void pause_ms(int64_t ms) {
    board().sleep_us(ms * 1000);
}

// The values read are dropped: rows check the return value and Vorn_error, not what the modem
// reported. psm() works the same way.
int status() {
    NETSTATUS s{};
    return lte_get_status(&s);
}

int psm() {
    PSMINFO p{};
    return lte_get_psm(&p);
}

// The 4000 ms timeout is what the 4100 ms limits of ConnectModemSilent and ConnectClockJumpsBack
// are built on, with 100 ms to spare.
int connect() {
    return lte_connect("127.0.0.1", kPort, 4000);
}

// Sends exactly `length` letters, a to z over and over, without a terminator. The result is the
// number of bytes taken, which can be less than asked: 300 bytes into a stalled FIFO give 128.
int send(int length, int timeout_ms) {
    std::string bytes;
    for (int i = 0; i < length; ++i) {
        bytes.push_back(static_cast<char>('a' + i % 26));
    }
    return lte_send(bytes.data(), length, timeout_ms);
}

// Every data byte the driver hands out, line by line, until the ring has
// been empty for a while.
std::string drain_lines() {
    std::string all;
    // Twenty empty reads in a row, 10 ms apart, end the loop after about 200 ms of silence. A line
    // that arrives sets the count back to zero.
    for (int quiet = 0; quiet < 20;) {
        char line[256];
        const int n = lte_receive_line_ch1(line, sizeof line);
        // The driver's result is one more than the length of the text: "back\n" has 5 characters
        // and gives 6. A result of 1 or less thus carries no data, and n - 1 is the part to keep.
        if (n > 1) {
            all.append(line, static_cast<size_t>(n - 1));
            quiet = 0;
        } else {
            // In virtual time the clock stands still while a registered thread runs. Without this
            // sleep all twenty tries would happen at the same instant and bytes still on their way
            // could not arrive.
            pause_ms(10);
            ++quiet;
        }
    }
    return all;
}

// Lines are 24 bytes long for numbers below 10000, so 20 lines make 480 bytes and 250 lines make
// 6000. The running number makes a lost, repeated or swapped line show up in a comparison.
std::string numbered_lines(int count) {
    std::string bytes;
    for (int i = 0; i < count; ++i) {
        char line[32];
        snprintf(line, sizeof line, "line %04d of the server\n", i);
        bytes += line;
    }
    return bytes;
}

std::string host_value(int gpio) {
    return "/sys/class/gpio/gpio" + std::to_string(gpio) + "/value";
}

// A well-formed answer that rows place after noise or an unrelated line; lte_get_status must still
// find it there and return 1.
const char kCind[] = "+CIND: 5,3,1,0,0,0,1,0";

// Rows whose outcome holds now.
const std::vector<Row> kRows = {
    // Bring-up.
    {"PinValueWriteFails", Pre::Fresh, [] { file_fault(host_value(26), false); }, "lte_open",
     [] { return lte_open(); }, 0, ERR_FAIL, 35000, "lte_connect", [] { return connect(); }, 0,
     ERR_FAIL},
    {"I2cDeviceMissing", Pre::Fresh, [] { lte_open(); }, "lte_connect after the failed open",
     [] { return connect(); }, 0, ERR_FAIL, 100, "lte_get_status", [] { return status(); }, 0,
     ERR_STATE, false},
    {"ThreadCreationFailsOnce", Pre::Fresh,
     [] {
         // The single refused creation is meant for the first lte_open, whose result is ignored
         // here. The call under test is then the second attempt, which must succeed without a new
         // board.
         board().fail_thread_creation(1);
         lte_open();
     },
     "lte_open again", [] { return lte_open(); }, 1, ERR_NONE, 35000, "lte_get_status",
     [] { return status(); }, 1, ERR_NONE},
    {"ModemStatusReadNacks", Pre::Fresh,
     [] { bus_fault(kCommand, Op::ReadByte, vorn::REG_GPIO_DATA, 3); }, "lte_open",
     [] { return lte_open(); }, 1, ERR_NONE, 10000, "lte_get_status", [] { return status(); }, 1,
     ERR_NONE},
    {"ConfigWriteFails", Pre::Fresh,
     [] { bus_fault(kData, Op::WriteByte, vorn::REG_FIFO_RESET, 1); }, "lte_open",
     [] { return lte_open(); }, 1, ERR_NONE, 10000, "lte_get_status", [] { return status(); }, 1,
     ERR_NONE},
    {"ModemEchoesAtBringUp", Pre::Fresh, [] { modem().set_echo(true); }, "lte_open",
     [] { return lte_open(); }, 1, ERR_NONE, 10000, "lte_get_status", [] { return status(); }, 1,
     ERR_NONE},

    // Command channel.
    {"ModemSilent", Pre::Ready, [] { modem().silence("at+cind"); }, "lte_get_status",
     [] { return status(); }, 0, ERR_TIMEOUT, 3500, "lte_get_status", [] { return status(); }, 1,
     ERR_NONE},
    {"ModemAnswersError", Pre::Ready, [] { modem().on("at+cind", {"ERROR"}); }, "lte_get_status",
     [] { return status(); }, 0, ERR_FAIL, 500, "lte_get_status", [] { return status(); }, 1,
     ERR_NONE},
    {"ModemAnswersGarbageFirst", Pre::Ready,
     [] {
         // Control bytes, a byte outside ASCII and an empty line come before the real answer and
         // must be skipped. The '#' also ends the \xfe escape: a hex digit in its place would be
         // read as part of it.
         modem().on("at+cind", {"\x01\x7f\xfe#garbage", "", kCind, "OK"});
     },
     "lte_get_status", [] { return status(); }, 1, ERR_NONE, 500, "lte_get_status",
     [] { return status(); }, 1, ERR_NONE},
    {"ModemEchoOn", Pre::Ready, [] { modem().set_echo(true); }, "lte_get_psm", [] { return psm(); },
     1, ERR_NONE, 500, "lte_get_status", [] { return status(); }, 1, ERR_NONE},
    {"UnsolicitedLineBeforeAnswer", Pre::Ready,
     [] {
         modem().on("at+cind", {"+CEREG: 5", kCind, "OK"});
     },
     "lte_get_status", [] { return status(); }, 1, ERR_NONE, 500, "lte_get_psm",
     [] { return psm(); }, 1, ERR_NONE},
    {"AnswerLaterThanTheLimit", Pre::Ready,
     [] {
         // The answer leaves 3500 ms after the command, when the call must already have given up.
         // The last argument limits the rule to one use, so the next command gets the modem's
         // usual reply.
         modem().on("at+cind", {kCind, "OK"}, 3500, 1);
     },
     "lte_get_status", [] { return status(); }, 0, ERR_TIMEOUT, 3500,
     "lte_get_status (the late answer waits)",
     [] {
         // Gives the late answer to the first command time to arrive, so that the new command
         // starts with an old line already waiting.
         pause_ms(1000);
         return status();
     },
     1, ERR_NONE},
    {"CommandBlockReadFails", Pre::Ready, [] { bus_fault(kCommand, Op::ReadBlock, -1, 1); },
     "lte_get_status", [] { return status(); }, 1, ERR_NONE, 1000, "lte_get_status",
     [] { return status(); }, 1, ERR_NONE},
    {"PsmQueryAnswersError", Pre::Ready, [] { modem().on("at+cpsms?", {"ERROR"}); }, "lte_get_psm",
     [] { return psm(); }, 0, ERR_FAIL, 500, "lte_get_psm", [] { return psm(); }, 1, ERR_NONE},
    {"CommandLevelReadNacks", Pre::Ready,
     [] { bus_fault(kCommand, Op::ReadByte, vorn::REG_RX_LEVEL, 10); }, "lte_get_status",
     [] { return status(); }, 1, ERR_NONE, 1000, "lte_get_status", [] { return status(); }, 1,
     ERR_NONE},
    {"LineLongerThanTheStage", Pre::Ready,
     [] { modem().on_raw("at+cind", std::string(300, 'x') + "\r\n" + kCind + "\r\nOK\r\n"); },
     "lte_get_status", [] { return status(); }, 1, ERR_NONE, 1000, "lte_get_status",
     [] { return status(); }, 1, ERR_NONE},
    {"ClockJumpsBackMidWait", Pre::Ready,
     [] {
         modem().silence("at+cind");
         // A wait measured by the wall clock would last two seconds longer after this step back
         // and break the 3100 ms limit, which is taken on the board clock.
         at(500, [] { board().shift_wall_clock(-2000000); });
     },
     "lte_get_status", [] { return status(); }, 0, ERR_TIMEOUT, 3100, "lte_get_status",
     [] { return status(); }, 1, ERR_NONE},
    {"ClockJumpsForwardMidWait", Pre::Ready,
     [] {
         modem().silence("at+cind");
         // The LL suffix is needed: an hour is 3,600,000,000 microseconds, more than a 32-bit int
         // can hold.
         at(500, [] { board().shift_wall_clock(3600LL * 1000000); });
     },
     "lte_get_status", [] { return status(); }, 0, ERR_TIMEOUT, 3100, "lte_get_status",
     [] { return status(); }, 1, ERR_NONE},
    {"LocationRefused", Pre::Ready, [] { modem().on("at+klbs=1", {"ERROR"}, 0, 1); },
     "lte_loc_start", [] { return lte_loc_start(); }, 0, ERR_INVALID, 1000, "lte_loc_start",
     [] { return lte_loc_start(); }, 1, ERR_NONE},

    // Connect.
    {"ConnectAnsweredError", Pre::Ready, [] { modem().on("at+kdnp", {"ERROR"}, 0, 1); },
     "lte_connect", [] { return connect(); }, 0, ERR_INVALID, 500, "lte_connect",
     [] { return connect(); }, 1, ERR_NONE},
    {"ConnectNoCarrierCause2", Pre::Ready,
     [] { modem().on("at+kdnp", {"NO CARRIER4NP: 2"}, 0, 1); }, "lte_connect",
     [] { return connect(); }, 0, ERR_NOCARRIER_2, 500, "lte_connect", [] { return connect(); }, 1,
     ERR_NONE},
    {"ConnectModemSilent", Pre::Ready, [] { modem().silence("at+kdnp", 1); }, "lte_connect",
     [] { return connect(); }, 0, ERR_TIMEOUT, 4100, "lte_connect", [] { return connect(); }, 1,
     ERR_NONE},
    {"ConnectGarbageAndEchoFirst", Pre::Ready,
     [] {
         modem().set_echo(true);
         // The bare OK ahead of CONNECT is part of the trap, along with the echo and the garbage:
         // the driver has to read on until CONNECT.
         modem().on("at+kdnp", {"\xff\xfe", "OK", "CONNECT"}, 0, 1);
     },
     "lte_connect", [] { return connect(); }, 1, ERR_NONE, 500, "lte_is_connected",
     [] { return lte_is_connected(); }, 1, ERR_NONE},
    {"ConnectFifoResetWritesFail", Pre::Ready,
     [] { bus_fault(kData, Op::WriteByte, vorn::REG_FIFO_RESET); }, "lte_connect",
     [] { return connect(); }, 1, ERR_NONE, 500, "lte_is_connected",
     [] { return lte_is_connected(); }, 1, ERR_NONE},
    {"ConnectPinWriteFails", Pre::Ready,
     [] { bus_fault(kData, Op::ReadByte, vorn::REG_GPIO_DATA); }, "lte_connect",
     [] { return connect(); }, 0, ERR_FAIL, 100, "lte_connect", [] { return connect(); }, 1,
     ERR_NONE},
    {"ConnectClockJumpsBack", Pre::Ready,
     [] {
         modem().silence("at+kdnp", 1);
         // With the 4000 ms timeout, a wait on the wall clock would end near 5000 ms after this
         // jump, well past the limit of 4100.
         at(1000, [] { board().shift_wall_clock(-1000000); });
     },
     "lte_connect", [] { return connect(); }, 0, ERR_TIMEOUT, 4100, "lte_connect",
     [] { return connect(); }, 1, ERR_NONE},

    // Data.
    {"TxFifoStalled", Pre::Connected, [] { board().set_tx_draining(kData, false); },
     "lte_send 300 bytes, 1000 ms", [] { return send(300, 1000); }, 128, ERR_TIMEOUT, 1100,
     "lte_send once the FIFO drains",
     [] {
         // Draining is a switch of the board that this row turned off itself, so the row turns it
         // on again. The 128 bytes stuck from the first send have to leave before all 300 new ones
         // fit.
         board().set_tx_draining(kData, true);
         return send(300, 1000);
     },
     300, ERR_NONE},
    {"DataSelectFails", Pre::Connected, [] { bus_fault(kData, Op::Select); }, "lte_send",
     [] { return send(300, 1000); }, 0, ERR_FAIL, 100, "lte_send", [] { return send(300, 1000); },
     300, ERR_NONE},
    {"NoCarrierWhileIdle", Pre::Connected, [] { modem().emit_line("NO CARRIER4NP: 0"); },
     "lte_send after the line",
     [] {
         // Leaves the driver time to read the line before the send, so the send meets a connection
         // that has already ended.
         pause_ms(100);
         return send(10, 1000);
     },
     // A later send says how the connection ended.
     0, ERR_NOCARRIER_0, 200, "lte_is_connected", [] { return lte_is_connected(); }, 0, ERR_NONE},
    {"DisconnectPinWriteFails", Pre::Connected,
     [] { bus_fault(kData, Op::ReadByte, vorn::REG_GPIO_DATA); }, "lte_disconnect",
     [] { return lte_disconnect(); }, 1, ERR_FAIL, 100, "lte_is_connected",
     [] { return lte_is_connected(); }, 0, ERR_NONE},
    {"DataDeviceLost", Pre::Connected, [] { lose_device(kData); }, "lte_receive_ch1 10 bytes",
     [] {
         char bytes[10];
         // With the device gone the call waits out its 200 ms and returns 0 with no error code,
         // the same as when no data came.
         return lte_receive_ch1(bytes, sizeof bytes, 200);
     },
     0, ERR_NONE, 300, "lte_receive_line_ch1 once the device is back",
     [] {
         // Five characters, for which the line call returns 6. The pause lets the driver move them
         // from the bridge into its ring first.
         modem().emit_data("back\n");
         pause_ms(100);
         char line[16];
         return lte_receive_line_ch1(line, sizeof line);
     },
     6, ERR_NONE},
    {"RxFifoOverrun", Pre::Connected,
     [] {
         // Nothing drains the FIFO for a while; what does not fit is lost.
         lose_device(kData);
         // 480 bytes go towards a FIFO that holds 128. This row turns receive flow control off, so
         // nothing holds the sender back.
         modem().emit_data(numbered_lines(20));
         // The bridge answers again; what comes once the driver has
         // emptied the full FIFO (a poll period and a FIFO's read later)
         // arrives whole.
         at(300, [] { board().clear_faults(); });
         at(330, [] { modem().emit_data("tail\n"); });
     },
     "lte_receive_line_ch1 until empty",
     [] {
         // Waits past the 330 ms mark at which the tail is sent, so draining starts with the tail
         // already on its way.
         pause_ms(400);
         const std::string all = drain_lines();
         // The size test has to come first: with fewer than 5 bytes, size() - 5 would wrap round
         // and compare() would throw.
         const bool tail = all.size() >= 5 && all.compare(all.size() - 5, 5, "tail\n") == 0;
         // How many of the early bytes survive is left open. At most one full FIFO of 128 plus the
         // 5 bytes of the tail may come out, 133 in all.
         return tail && all.size() <= 128 + 5 ? 1 : 0;
     },
     1, ERR_NONE, 2000, "lte_send", [] { return send(10, 1000); }, 10, ERR_NONE, true, false},
    {"CloseWithTheBusGone", Pre::Ready,
     [] {
         lose_device(kData);
         lose_device(kCommand);
     },
     "lte_close",
     [] {
         // lte_close gives no result to check, so the 0 is a filler. What counts is the 100 ms
         // limit and that no driver thread is left afterwards.
         lte_close();
         return 0;
     },
     0, ERR_NONE, 100, "driver threads left", [] { return board().seam_threads(); }, 0, ERR_NONE},
};

// Data-path rows: bytes that must not be lost and failures that must not be
// reported as success.
const std::vector<Row> kDataPathRows = {
    {"OpenI2cDeviceMissing", Pre::Fresh, [] {}, "lte_open", [] { return lte_open(); }, 0, ERR_FAIL,
     35000, "lte_get_status", [] { return status(); }, 0, ERR_STATE, false},
    {"OpenExportFails", Pre::Fresh, [] { file_fault("/sys/class/gpio/export", true); }, "lte_open",
     [] { return lte_open(); }, 0, ERR_FAIL, 35000, "lte_connect", [] { return connect(); }, 0,
     ERR_FAIL},
    {"OpenDirectionFails", Pre::Fresh, [] { file_fault("/sys/class/gpio/gpio26/direction", true); },
     "lte_open", [] { return lte_open(); }, 0, ERR_FAIL, 35000, "lte_connect",
     [] { return connect(); }, 0, ERR_FAIL},
    {"OpenSelectFails", Pre::Fresh, [] { bus_fault(kCommand, Op::Select); }, "lte_open",
     [] { return lte_open(); }, 0, ERR_FAIL, 35000, "lte_get_status", [] { return status(); }, 0,
     ERR_STATE},
    {"OpenThreadCreationFails", Pre::Fresh, [] { board().fail_thread_creation(-1); }, "lte_open",
     [] { return lte_open(); }, 0, ERR_TIMEOUT, 35000, "lte_get_status", [] { return status(); }, 0,
     ERR_STATE},
    {"OpenModemSilent", Pre::Fresh, [] { modem().silence("at"); }, "lte_open",
     [] { return lte_open(); }, 0, ERR_TIMEOUT, 35000, "lte_get_status", [] { return status(); }, 0,
     ERR_STATE},
    {"ReopenModemSilent", Pre::Ready, [] { modem().silence("at"); }, "lte_open again",
     [] { return lte_open(); }, 0, ERR_TIMEOUT, 40000, "lte_get_status", [] { return status(); }, 0,
     ERR_STATE},
    {"CommandWriteNacks", Pre::Ready, [] { bus_fault(kCommand, Op::WriteBlock); }, "lte_get_status",
     [] { return status(); }, 0, ERR_FAIL, 100, "lte_get_status", [] { return status(); }, 1,
     ERR_NONE},
    {"CommandBlockFailsMidText", Pre::Ready, [] { bus_fault(kCommand, Op::WriteBlock, -1, 1, 1); },
     "lte_connect to a long host name",
     [] { return lte_connect("a-rather-long-host-name.example.invalid", kPort, 4000); }, 0,
     ERR_FAIL, 100, "lte_connect", [] { return connect(); }, 1, ERR_NONE},
    {"CommandDeviceLost", Pre::Ready, [] { lose_device(kCommand); }, "lte_get_status",
     [] { return status(); }, 0, ERR_FAIL, 100, "lte_get_status", [] { return status(); }, 1,
     ERR_NONE},
    {"NoCarrierDuringSend", Pre::Connected,
     [] {
         // The send fills the FIFO with 128 bytes and then waits. The line comes at 200 ms, and
         // the 400 ms limit shows that it ended the send rather than the 1000 ms timeout.
         board().set_tx_draining(kData, false);
         modem().emit_line("NO CARRIER4NP: 0", 200);
     },
     // The send stops with the cause the modem gave for the end of the connection.
     "lte_send 300 bytes, 1000 ms", [] { return send(300, 1000); }, 128, ERR_NOCARRIER_0, 400,
     "lte_is_connected", [] { return lte_is_connected(); }, 0, kAny},
    {"TxLevelReadNacks", Pre::Connected, [] { bus_fault(kData, Op::ReadByte, vorn::REG_TX_LEVEL); },
     "lte_send without a limit", [] { return send(64, -1); }, 0, ERR_FAIL, 1000, "lte_send",
     [] { return send(64, 1000); }, 64, ERR_NONE},
    {"TxBlockWriteFails", Pre::Connected, [] { bus_fault(kData, Op::WriteBlock); },
     "lte_send 64 bytes", [] { return send(64, 1000); }, 0, ERR_FAIL, 1100, "lte_send",
     [] { return send(64, 1000); }, 64, ERR_NONE},
    {"RingOverflow", Pre::Connected, [] { modem().emit_data(numbered_lines(250)); },
     "lte_receive_line_ch1 after 6000 bytes arrived unread",
     [] {
         // Leaves the bytes unread long enough to pile up in the driver. The comparison then asks
         // for all 6000 of them, in order.
         pause_ms(3000);
         return drain_lines() == numbered_lines(250) ? 1 : 0;
     },
     1, ERR_NONE, 10000, "lte_send", [] { return send(10, 1000); }, 10, ERR_NONE},
    {"StatusDuringConnect", Pre::Ready, [] { modem().on("at+kdnp", {"CONNECT"}, 200); },
     "lte_get_status while lte_connect runs",
     [] {
         vornsim::Board::Thread other = board().spawn([] { connect(); });
         // CONNECT is held back for 200 ms, so 50 ms in, the other thread is still inside
         // lte_connect when status() is called.
         pause_ms(50);
         const int refused = status();
         // Saved at once, before the join and lte_is_connected() can change it. The row's own code
         // check is kAny because the code is judged here.
         const int code = Vorn_error;
         other.join();
         return refused == 0 && code == ERR_STATE && lte_is_connected() == 1 ? 1 : 0;
     },
     1, kAny, 1000, "lte_get_status", [] { return status(); }, 1, ERR_NONE},
    {"StatusAfterClose", Pre::Closed, [] {}, "lte_get_status", [] { return status(); }, 0,
     ERR_STATE, 100, "commands written", [] { return static_cast<int>(modem().commands().size()); },
     0, ERR_NONE},
    {"ConnectPortZero", Pre::Ready, [] {}, "lte_connect port 0",
     [] { return lte_connect("127.0.0.1", 0, 4000); }, 0, ERR_INVALID, 100, "commands written",
     [] { return static_cast<int>(modem().commands().size()); }, 0, ERR_NONE},
    {"ConnectEmptyHost", Pre::Ready, [] {}, "lte_connect to an empty host",
     [] { return lte_connect("", kPort, 4000); }, 0, ERR_INVALID, 100, "commands written",
     [] { return static_cast<int>(modem().commands().size()); }, 0, ERR_NONE},
    {"DisconnectWithBytesQueued", Pre::Connected, [] { board().set_tx_draining(kData, false); },
     "lte_disconnect after a send",
     [] {
         // 100 bytes fit in the 128-byte FIFO, so the send can finish while nothing drains. They
         // are still queued when lte_disconnect starts, and `next` counts that all 100 left.
         send(100, 1000);
         board().set_tx_draining(kData, true);
         return lte_disconnect();
     },
     1, ERR_NONE, 1500, "bytes that left before the hang-up",
     [] { return static_cast<int>(board().take_sent(kData).size()); }, 100, ERR_NONE},
    {"DisconnectLevelReadNacked", Pre::Connected, [] { board().set_tx_draining(kData, false); },
     "lte_disconnect whose first FIFO level read is refused",
     [] {
         send(100, 1000);
         // Injected after the send, or the send would use up the single refusal meant for the
         // disconnect.
         bus_fault(kData, Op::Select, -1, 1);
         board().set_tx_draining(kData, true);
         const int result = lte_disconnect();
         // An empty FIFO at this point shows that the refused read was not taken to mean that the
         // bytes were gone.
         return result == 1 && board().tx_level(kData) == 0 ? 1 : 0;
     },
     1, ERR_NONE, 1500, "bytes that left before the hang-up",
     [] { return static_cast<int>(board().take_sent(kData).size()); }, 100, ERR_NONE},
};

// Both tables run through this one fixture. GoogleTest sets the parameter before it builds the
// fixture, so options() can already read the row when the board is configured.
class FaultMatrix : public vorn_test::BoardTest, public ::testing::WithParamInterface<Row> {
  protected:
    vornsim::BoardOptions options() const override {
        vornsim::BoardOptions o = BoardTest::options();
        o.i2c_device = GetParam().i2c_device;
        o.rx_flow_control = GetParam().rx_flow_control;
        return o;
    }

    void prepare(Pre pre) {
        if (pre == Pre::Fresh) {
            return;
        }
        ASSERT_TRUE(bring_up());
        settle();
        // Set before the connect below and kept for rows that connect later. A row's fault may add
        // its own rule for the same command, often for a single use.
        modem().on("at+kdnp", {"CONNECT"});
        if (pre == Pre::Connected) {
            ASSERT_EQ(connect(), 1);
            pause_ms(50);
        }
        if (pre == Pre::Closed) {
            lte_close();
        }
        // Bring-up has written commands and may have sent data. Clearing both records lets rows
        // expect exact counts, such as 0 commands after a refused port or 100 bytes before a
        // hang-up.
        modem().clear_commands();
        board().take_sent(kData);
    }

    // Runs `body` on a board thread and waits for it.  A call that overruns
    // its limit fails its row through the time check; one that has not ended
    // after kHangMs of board time hangs, and nothing can join it, so the run
    // ends here.
    static void run_watched(const std::function<void()>& body) {
        std::atomic<bool> done{false};  // read by this thread while the worker runs
        // The lambda holds references to `body` and `done`. They stay valid because this function
        // does not return while the worker runs: it either joins it or ends the process.
        vornsim::Board::Thread worker = board().spawn([&] {
            body();
            done = true;
        });
        if (!board().wait_until([&] { return done.load(); }, kHangMs * 1000)) {
            ADD_FAILURE() << "still running after " << kHangMs << " ms of board time";
            // _Exit need not flush the standard streams, so without this the message about the
            // hang could be lost.
            fflush(stdout);
            // Skips destructors and exit handlers, which might wait for the hung thread. The
            // status of 1 still marks the run as failed.
            std::_Exit(1);
        }
        worker.join();
    }
    // Five minutes of board time, far above the largest row limit of 40000 ms, so a slow call is
    // reported by its limit and not taken for a hang.
    static constexpr int64_t kHangMs = 300000;
};

// GoogleTest finds this by its name and namespace when it prints a parameter; without it, the raw
// bytes of the row would be shown.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

void check(const char* what, const char* call, int expected, int actual) {
    if (expected != kAny) {
        EXPECT_EQ(actual, expected) << what << call;
    }
}

TEST_P(FaultMatrix, EndsAsDocumented) {
    const Row& row = GetParam();
    prepare(row.pre);
    // An ASSERT inside prepare() returns from prepare() alone, so the test has to stop here itself
    // when the starting state was not reached.
    if (HasFatalFailure()) {
        return;
    }
    row.fault();
    // Bring-up or the fault step may have left a code behind. Starting from ERR_NONE means that a
    // code seen later comes from the call under test.
    Vorn_error = ERR_NONE;

    int result = 0;
    int error = 0;
    // Taken after the fault step, so board time spent there, for instance in a failed lte_open,
    // does not count against the limit.
    const int64_t t0 = board().now_us();
    run_watched([&] {
        result = row.act();
        // Read on the worker right after the call, before joining or clearing faults can touch it.
        error = Vorn_error;
    });
    const int64_t took_ms = (board().now_us() - t0) / 1000;
    // A failed check here does not end the test, so the recovery half still runs and one run shows
    // both.
    EXPECT_LE(took_ms, row.limit_ms) << row.call;
    check("result of ", row.call, row.result, result);
    check("Vorn_error after ", row.call, row.error, error);

    board().clear_faults();
    // Ends a refusal that has no count of its own, such as the -1 of OpenThreadCreationFails.
    board().fail_thread_creation(0);
    modem().clear_rules();
    // clear_rules() also drops the CONNECT answer set in prepare(), and a `next` that connects
    // needs it again.
    modem().on("at+kdnp", {"CONNECT"});
    Vorn_error = ERR_NONE;
    run_watched([&] {
        result = row.next();
        error = Vorn_error;
    });
    check("then: result of ", row.then, row.next_result, result);
    check("then: Vorn_error after ", row.then, row.next_error, error);
}

// GoogleTest accepts only letters, digits and underscores here and needs a different name for each
// row of a table.
std::string row_name(const ::testing::TestParamInfo<Row>& info) {
    return info.param.name;
}

// The prefixes keep the tables apart in test names and filters, as in
// Rows/FaultMatrix.EndsAsDocumented/ModemSilent.
INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(kRows), row_name);
INSTANTIATE_TEST_SUITE_P(DataPath, FaultMatrix, ::testing::ValuesIn(kDataPathRows), row_name);

}  // namespace
