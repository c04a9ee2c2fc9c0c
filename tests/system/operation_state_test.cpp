// Which operations may run when: one command-channel operation at a time,
// nothing sent once the driver is closed, a failed bring-up that leaves the
// driver not ready and says why, and what the library sets up on its own.
#include <gtest/gtest.h>
#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sim/board.h"
#include "sim/modem.h"
#include "tests/support/board_fixture.h"
#include "vorn/lte.h"
#include "vorn/testing.h"

namespace {

using vornsim::board;
using vornsim::Ev;
using vornsim::LogEntry;
using vornsim::modem;

constexpr int kCommand = 0x5C;

struct Operation {
    const char* name;
    std::function<int()> call;
};

// Every operation that exchanges lines with the modem on the command channel.
std::vector<Operation> command_operations() {
    static NETSTATUS status;
    static EDRXINFO edrx;
    static PSMINFO psm;
    static const APNINFO apn = {"IP", "iot"};
    return {
        {"lte_reset", [] { return lte_reset(); }},
        {"lte_factory_reset", [] { return lte_factory_reset(); }},
        {"lte_shutdown", [] { return lte_shutdown(); }},
        {"lte_module_init", [] { return lte_module_init(); }},
        {"lte_set_loc_mode", [] { return lte_set_loc_mode(1); }},
        {"lte_setupAPN", [] { return lte_setupAPN(&apn); }},
        {"lte_set_edrx", [] { return lte_set_edrx(0, 0.0f, 0.0f); }},
        {"lte_get_edrx", [] { return lte_get_edrx(&edrx); }},
        {"lte_set_psm", [] { return lte_set_psm(0, 0, 0); }},
        {"lte_get_psm", [] { return lte_get_psm(&psm); }},
        {"lte_get_status", [] { return lte_get_status(&status); }},
        {"lte_loc_start", [] { return lte_loc_start(); }},
        {"lte_connect", [] { return lte_connect("10.1.2.3", 8501, 1000); }},
    };
}

// Bytes written toward the modem on the command channel since the log was cleared.
std::string command_bytes() {
    std::string bytes;
    for (const LogEntry& e : board().log()) {
        if (e.kind == Ev::SmbusWrite && e.addr == kCommand && e.reg == vorn::REG_FIFO) {
            bytes.append(e.bytes.begin(), e.bytes.end());
        }
    }
    return bytes;
}

class OperationStateTest : public vorn_test::ReadyBoardTest {};

TEST_F(OperationStateTest, StatusDuringAConnectIsRefusedAndTheConnectStillSucceeds) {
    modem().on("at+kdnp", {"CONNECT"}, 200);
    int connected = -1;
    int connect_error = -1;
    vornsim::Board::Thread connecting = board().spawn([&] {
        connected = lte_connect("10.1.2.3", 8501, 4000);
        connect_error = Vorn_error;
    });
    board().sleep_us(50000);
    NETSTATUS status{};
    EXPECT_EQ(lte_get_status(&status), 0);
    EXPECT_EQ(Vorn_error, ERR_STATE);
    connecting.join();
    EXPECT_EQ(connected, 1);
    EXPECT_EQ(connect_error, ERR_NONE);
    EXPECT_EQ(modem().commands(), (std::vector<std::string>{"at+kdnp=10.1.2.3,,8501,1,"}));
    lte_disconnect();
}

TEST_F(OperationStateTest, EveryCommandOperationIsRefusedWhileAnotherRuns) {
    // A connect that waits for an answer that never comes holds the mark.
    modem().silence("at+kdnp");
    int connected = -1;
    vornsim::Board::Thread connecting =
        board().spawn([&connected] { connected = lte_connect("10.1.2.3", 8501, 2000); });
    board().sleep_us(50000);
    vorn::testing::set_locating(1);  // so that lte_loc_stop's own check would pass
    std::vector<Operation> operations = command_operations();
    operations.push_back({"lte_loc_stop", [] { return lte_loc_stop(); }});
    operations.push_back({"lte_open", [] { return lte_open(); }});
    board().clear_log();
    for (const Operation& op : operations) {
        SCOPED_TRACE(op.name);
        const int64_t start_us = board().now_us();
        Vorn_error = ERR_NONE;
        EXPECT_EQ(op.call(), 0);
        EXPECT_EQ(Vorn_error, ERR_STATE);
        EXPECT_LT(board().now_us() - start_us, 1000);
    }
    EXPECT_EQ(command_bytes(), "");
    EXPECT_EQ(vorn::testing::locating(), 1);
    vorn::testing::set_locating(0);
    connecting.join();
    EXPECT_EQ(connected, 0);

    // The mark is gone with the connect that held it.
    EXPECT_EQ(lte_module_init(), 1);
}

TEST_F(OperationStateTest, TheMarkIsClearedOnEveryPath) {
    struct Case {
        const char* name;
        std::function<int()> call;
        int error;
    };
    modem().on("AT+CFUN=9", {"ERROR"});
    modem().silence("at+cind?");
    const Case cases[] = {
        {"refused argument", [] { return lte_get_status(nullptr); }, ERR_INVALID},
        {"out of range", [] { return lte_set_edrx(1, 1.0f, 1.0f); }, ERR_INVALID},
        {"modem says ERROR", [] { return lte_shutdown(); }, ERR_FAIL},
        {"no answer",
         [] {
             NETSTATUS status{};
             return lte_get_status(&status);
         },
         ERR_TIMEOUT},
        {"bad host", [] { return lte_connect("", 8501, 1000); }, ERR_INVALID},
        {"not locating", [] { return lte_loc_stop(); }, ERR_STATE},
        {"not ready",
         [] {
             vorn::testing::set_state(vorn::ST_BUSY);
             const int result = lte_module_init();
             vorn::testing::set_state(vorn::ST_READY);
             return result;
         },
         ERR_STATE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(Vorn_error, c.error);
        EXPECT_FALSE(vorn::testing::operation_held());
        EXPECT_EQ(lte_module_init(), 1);
    }
}

TEST_F(OperationStateTest, AfterCloseNothingIsSent) {
    lte_close();
    board().clear_log();
    std::vector<Operation> operations = command_operations();
    operations.push_back(
        {"lte_connect without a limit", [] { return lte_connect("10.1.2.3", 8501, -1); }});
    for (const Operation& op : operations) {
        SCOPED_TRACE(op.name);
        const int64_t start_us = board().now_us();
        Vorn_error = ERR_NONE;
        EXPECT_EQ(op.call(), 0);
        EXPECT_EQ(Vorn_error, ERR_STATE);
        EXPECT_LT(board().now_us() - start_us, 1000);
    }
    EXPECT_EQ(command_bytes(), "");
    EXPECT_TRUE(modem().commands().empty());
}

TEST_F(OperationStateTest, CloseReleasesAConnectWithoutALimit) {
    modem().silence("at+kdnp");
    int result = -1;
    int error = -1;
    vornsim::Board::Thread connecting = board().spawn([&] {
        result = lte_connect("10.1.2.3", 8501, -1);
        error = Vorn_error;
    });
    board().sleep_us(100000);
    const int64_t close_us = board().now_us();
    lte_close();
    connecting.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(error, ERR_STATE);
    EXPECT_LT(board().now_us() - close_us, 50000);
    EXPECT_EQ(lte_is_connected(), 0);
}

TEST_F(OperationStateTest, FailedBringUpAfterAGoodOneLeavesTheDriverNotReady) {
    modem().silence("at");
    EXPECT_EQ(lte_open(), 0);
    EXPECT_EQ(Vorn_error, ERR_TIMEOUT);
    EXPECT_EQ(vorn::testing::state(), vorn::ST_FAILED);
    modem().clear_rules();
    board().clear_log();
    NETSTATUS status{};
    EXPECT_EQ(lte_get_status(&status), 0);
    EXPECT_EQ(Vorn_error, ERR_STATE);
    EXPECT_EQ(command_bytes(), "");
}

// A process whose standard input is closed gets descriptor 0 for the bus.
class BusOnDescriptorZeroTest : public vorn_test::BoardTest {
  protected:
    vornsim::BoardOptions options() const override {
        vornsim::BoardOptions o = BoardTest::options();
        o.i2c_fd = 0;
        return o;
    }
};

TEST_F(BusOnDescriptorZeroTest, IsUsedAndClosedBeforeTheNextBringUp) {
    EXPECT_EQ(lte_open(), 1);
    EXPECT_EQ(vorn::testing::bus_fd(), 0);
    EXPECT_EQ(vorn::testing::state(), vorn::ST_READY);
    board().clear_log();
    EXPECT_EQ(lte_open(), 1);
    std::vector<std::string> bus_events;
    for (const LogEntry& e : board().log()) {
        if ((e.kind == Ev::Open || e.kind == Ev::Close) && e.path == "/dev/i2c-1") {
            bus_events.push_back(e.kind == Ev::Open ? "open" : "close");
        }
    }
    EXPECT_EQ(bus_events, (std::vector<std::string>{"close", "open"}));
}

// A C program never initialises the semaphores: the library sets them up when
// it is loaded, and never again, so a thread that waits on sem_recv before
// the first bring-up is still woken by the posts that come after it.  Run in
// a fresh process, since the set-up happens once per process.
TEST(Semaphores, ReadyAtLoadAndKeptAcrossBringUp) {
    if (std::getenv("VORN_EMULATOR") != nullptr) {
        // The child is this program started again, which the kernel cannot
        // start for another machine's build run under an emulator.
        GTEST_SKIP()
            << "re-executing the test program needs the kernel to run it (VORN_EMULATOR is set)";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int recv_value = -1;
            int send_value = -1;
            sem_getvalue(&sem_recv, &recv_value);
            sem_getvalue(&sem_send, &send_value);
            std::atomic<bool> woken{false};
            std::thread waiter([&] {
                timespec until{};
                clock_gettime(CLOCK_REALTIME, &until);
                until.tv_sec += 10;
                woken = sem_timedwait(&sem_recv, &until) == 0;
            });
            // Let the waiter block before bring-up runs.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            vornsim::modem();
            board().reset();
            vornsim::modem().set_boot_ms(500);
            vorn_platform_attach(board().platform());
            const int opened = lte_open();
            lte_close();
            vorn_platform_attach(nullptr);
            sem_post(&sem_recv);
            waiter.join();
            exit(opened == 1 && recv_value == 0 && send_value == 0 && woken ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
