// Waits that the wall clock does not move: every kind of wait of the driver
// with the wall clock stepped back an hour, forward a day and forward thirty
// days in the middle of it, as a time daemon steps it on a board without a
// battery clock.  Each must end when its own limit says, neither earlier nor
// later than without the step.  One table, waits by steps, on the virtual
// clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>

#include "sim/board.h"
#include "sim/modem.h"
#include "tests/support/board_fixture.h"
#include "vorn/lte.h"
#include "vorn/testing.h"

namespace {

using vornsim::board;
using vornsim::modem;

constexpr int kData = vorn::UART1;
constexpr int kPort = 9000;
constexpr int64_t kHourUs = 3600LL * 1000000;
constexpr int64_t kDayUs = 24 * kHourUs;

enum class Pre {
    Fresh,      // unpowered, the driver never opened
    Ready,      // lte_open returned 1
    Connected,  // and a connection is open
};

struct Wait {
    const char* name;
    Pre pre;
    std::function<void()> arrange;  // after `pre`: what makes the call wait
    std::function<int()> act;
    int result;
    int error;
    // Board time the call takes: its own limit, and the little it may add
    // (the read or poll in progress when the limit passes, the command write).
    int64_t from_ms;
    int64_t to_ms;
};

struct Step {
    const char* name;
    int64_t delta_us;
};

int send_bytes(int length, int timeout_ms) {
    const std::string bytes(static_cast<size_t>(length), 'x');
    return lte_send(bytes.data(), length, timeout_ms);
}

const APNINFO kApn = {"IP", "iot"};

const Wait kWaits[] = {
    {"CommandExchange", Pre::Ready, [] { modem().silence("AT+CFUN=1"); },
     [] { return lte_module_init(); }, 0, ERR_TIMEOUT, 9999, 10300},
    {"StatusQuery", Pre::Ready, [] { modem().silence("at+cind"); },
     [] {
         NETSTATUS status{};
         return lte_get_status(&status);
     },
     0, ERR_TIMEOUT, 3000, 3050},
    // The bring-up's own steps, then the handshake window of 30 s: every
    // "at" goes unanswered.
    {"Handshake", Pre::Fresh, [] { modem().silence("at"); }, [] { return lte_open(); }, 0,
     ERR_TIMEOUT, 30000, 34000},
    {"Connect", Pre::Ready, [] { modem().silence("at+kdnp"); },
     [] { return lte_connect("127.0.0.1", kPort, 4000); }, 0, ERR_TIMEOUT, 4000, 4050},
    {"Send", Pre::Connected, [] { board().set_tx_draining(kData, false); },
     [] { return send_bytes(300, 1000); }, 128, ERR_TIMEOUT, 1000, 1050},
    {"ReceiveCommandChannel", Pre::Ready, [] {},
     [] {
         char bytes[10];
         return lte_receive(bytes, sizeof bytes, 2000);
     },
     0, ERR_NONE, 2000, 2050},
    {"ReceiveDataChannel", Pre::Connected, [] {},
     [] {
         char bytes[10];
         return lte_receive_ch1(bytes, sizeof bytes, 2000);
     },
     0, ERR_NONE, 2000, 2050},
    // The bytes stuck in the transmit FIFO are waited for as long as the
    // drain limit says, then the connection is hung up.
    {"DisconnectDrain", Pre::Connected,
     [] {
         board().set_tx_draining(kData, false);
         send_bytes(100, 1000);
     },
     [] { return lte_disconnect(); }, 1, ERR_NONE, vorn::DRAIN_LIMIT_MS, vorn::DRAIN_LIMIT_MS + 50},
    // A provisioning command step: five attempts of 10 s, each followed by
    // the 300 ms clean-up.
    {"ProvisioningCommand", Pre::Ready, [] { modem().silence("AT+CGDCONT=1"); },
     [] { return lte_setupAPN(&kApn); }, 0, ERR_TIMEOUT, 5 * (9999 + 300), 5 * (10300 + 300)},
    // The restart step reads for 20 s when the modem never says it is back.
    {"ProvisioningRestart", Pre::Ready, [] { modem().silence("at+cfun=6"); },
     [] { return lte_setupAPN(&kApn); }, 0, ERR_TIMEOUT, 19999, 20400},
    // The readiness step starts attempts for 30 s (each one of 10 s).
    {"ProvisioningReadiness", Pre::Ready,
     [] {
         modem().silence("at");
         modem().on("AT+", {"OK"});
         modem().on("at+cfun=6", {"OK", "+KEDRXR: 0"});
     },
     [] { return lte_setupAPN(&kApn); }, 0, ERR_TIMEOUT, 29999, 31000},
};

const Step kSteps[] = {
    {"NoStep", 0},
    {"BackAnHour", -kHourUs},
    {"ForwardADay", kDayUs},
    {"ForwardThirtyDays", 30 * kDayUs},
};

using Case = std::tuple<Wait, Step>;

class WallClockStep : public vorn_test::BoardTest, public ::testing::WithParamInterface<Case> {
  protected:
    void prepare(Pre pre) {
        if (pre == Pre::Fresh) {
            return;
        }
        ASSERT_TRUE(bring_up());
        settle();
        if (pre == Pre::Connected) {
            modem().on("at+kdnp", {"CONNECT"}, 0, 1);
            ASSERT_EQ(lte_connect("127.0.0.1", kPort, 4000), 1);
            board().sleep_us(50 * 1000);
        }
        modem().clear_commands();
    }
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << std::get<0>(c).name << "/" << std::get<1>(c).name;
}

TEST_P(WallClockStep, WaitEndsWhenItsOwnLimitSays) {
    const Wait& wait = std::get<0>(GetParam());
    const Step& step = std::get<1>(GetParam());
    prepare(wait.pre);
    if (HasFatalFailure()) {
        return;
    }
    wait.arrange();
    Vorn_error = ERR_NONE;

    const int64_t t0 = board().now_us();
    const int64_t delta_us = step.delta_us;
    board().schedule(t0 + wait.from_ms * 500, [delta_us] { board().shift_wall_clock(delta_us); });
    std::atomic<bool> done{false};
    std::atomic<int64_t> end_us{0};
    int result = -1;
    int error = -1;
    vornsim::Board::Thread worker = board().spawn([&] {
        result = wait.act();
        error = Vorn_error;
        end_us = board().now_us();
        done = true;
    });
    const int64_t watch_us = (wait.to_ms * 2 + 10000) * 1000;
    if (!board().wait_until([&] { return done.load(); }, watch_us, 100 * 1000)) {
        ADD_FAILURE() << "still waiting after " << watch_us / 1000 << " ms of board time";
        // Taking the step back lets a wait that follows the wall clock end.
        board().shift_wall_clock(-step.delta_us);
        if (!board().wait_until([&] { return done.load(); }, watch_us, 100 * 1000)) {
            std::fflush(stdout);
            std::_Exit(1);  // nothing can join the waiting thread
        }
    }
    worker.join();

    const int64_t took_ms = (end_us - t0) / 1000;
    EXPECT_GE(took_ms, wait.from_ms) << "ended early";
    EXPECT_LE(took_ms, wait.to_ms) << "ended late";
    EXPECT_EQ(result, wait.result);
    EXPECT_EQ(error, wait.error);
    EXPECT_EQ(board().epoch_us() - board().now_us(),
              board().options().start_epoch_us + step.delta_us)
        << "the step was taken mid-wait";
}

// A platform table without the monotonic clock (one filled before it
// existed) still attaches; the driver then measures on gettimeofday and
// takes a step back of it as no time passed, so the step does not hold the
// wait.
class WithoutMonotonicClock : public vorn_test::BoardTest {};

TEST_F(WithoutMonotonicClock, AStepBackDoesNotHoldAWait) {
    static vorn_platform table = *board().platform();
    table.clock_monotonic = nullptr;
    ASSERT_EQ(vorn_platform_attach(&table), 1);
    ASSERT_TRUE(bring_up());
    settle();
    modem().silence("at+cind");
    const int64_t t0 = board().now_us();
    board().schedule(t0 + 1500 * 1000, [] { board().shift_wall_clock(-kHourUs); });
    NETSTATUS status{};
    EXPECT_EQ(lte_get_status(&status), 0);
    EXPECT_EQ(Vorn_error, ERR_TIMEOUT);
    const int64_t took_ms = (board().now_us() - t0) / 1000;
    EXPECT_GE(took_ms, 3000);
    EXPECT_LE(took_ms, 3050);
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Waits, WallClockStep,
                         ::testing::Combine(::testing::ValuesIn(kWaits),
                                            ::testing::ValuesIn(kSteps)),
                         case_name);

}  // namespace
