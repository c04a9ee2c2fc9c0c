#include "vorn/link/diag.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/board_fixture.h"
#include "vorn/lte.h"

namespace {

using vorn_test::BoardTest;
using vorn_test::Output;

// Every text a handler was given, with its stream, in order.
struct Heard {
    std::mutex lock;
    std::vector<std::pair<int, std::string>> texts;

    static void handler(int stream, const char* text, void* arg) {
        auto* self = static_cast<Heard*>(arg);
        std::lock_guard<std::mutex> guard(self->lock);
        self->texts.emplace_back(stream, text);
    }
    // What the texts would have made of standard output or standard error.
    std::string stream(int which) {
        std::string all;
        for (const auto& [stream, text] : texts) {
            if (stream == which) {
                all += text;
            }
        }
        return all;
    }
};

class DiagRouteTest : public BoardTest {
  protected:
    void TearDown() override {
        lte_set_diag_handler(nullptr, nullptr);
        BoardTest::TearDown();
    }
};

// With a handler the driver prints nothing itself, and the handler gets the
// very texts, on the very streams, that are printed without one.
TEST_F(DiagRouteTest, AHandlerGetsWhatWouldHaveBeenPrinted) {
    struct Case {
        const char* name;
        std::function<void()> print;
    };
    const Case cases[] = {
        {"a hex dump", [] { memDump(0x20, "ABCDEFGHIJKLMNOPQ", 17); }},
        {"a system error", [] { vorn::diag_errno("open 1", EACCES); }},
        {"a marker before a system error",
         [] {
             vorn::diag(vorn::Sink::Out, "%s:%d ", "i2c_read", 502);
             vorn::diag_errno("i2c_smbus_read_i2c_block_data", EREMOTEIO);
         }},
        {"a close", [] { lte_close(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Output printed = capture(c.print);
        ASSERT_FALSE(printed.out.empty() && printed.err.empty());
        Heard heard;
        lte_set_diag_handler(&Heard::handler, &heard);
        const Output routed = capture(c.print);
        lte_set_diag_handler(nullptr, nullptr);
        EXPECT_EQ(routed.out, "");
        EXPECT_EQ(routed.err, "");
        EXPECT_EQ(heard.stream(LTE_DIAG_STDOUT), printed.out);
        EXPECT_EQ(heard.stream(LTE_DIAG_STDERR), printed.err);
    }
}

// A bring-up that fails on a board without /dev/i2c-1: the explanation and
// the bus errors reach the handler, from every thread that prints them.
class DiagNoBusTest : public DiagRouteTest {
  protected:
    vornsim::BoardOptions options() const override {
        vornsim::BoardOptions o;
        o.i2c_device = false;
        return o;
    }
};

TEST_F(DiagNoBusTest, AFailedBringUpSaysWhyThroughTheHandler) {
    Heard heard;
    lte_set_diag_handler(&Heard::handler, &heard);
    const Output routed = capture([] {
        EXPECT_EQ(lte_open(), 0);
        lte_close();
    });
    EXPECT_EQ(routed.out, "");
    EXPECT_EQ(routed.err, "");
    ASSERT_FALSE(heard.texts.empty());
    EXPECT_EQ(heard.texts.front().first, LTE_DIAG_STDERR);
    EXPECT_NE(heard.texts.front().second.find("/dev/i2c-1 does not exist"), std::string::npos)
        << heard.texts.front().second;
}

// While other threads print, the route changes back and forth; once a
// change has returned, the handler it replaced is never called again.
TEST(DiagRouteChange, AReplacedHandlerIsNeverCalledAfterTheChangeReturns) {
    struct Slot {
        std::atomic<bool> retired{false};
        std::atomic<int> late_calls{0};
        std::atomic<int> calls{0};
    };
    static Slot slots[2];
    auto handler = [](int, const char*, void* arg) {
        auto* slot = static_cast<Slot*>(arg);
        slot->calls.fetch_add(1);
        if (slot->retired.load()) {
            slot->late_calls.fetch_add(1);
        }
    };
    std::atomic<bool> stop{false};
    std::vector<std::thread> printers;
    for (int t = 0; t < 3; ++t) {
        printers.emplace_back([&stop] {
            while (!stop.load()) {
                vorn::diag(vorn::Sink::Err, "tick %d\n", 1);
            }
        });
    }
    for (int round = 0; round < 2000; ++round) {
        Slot& slot = slots[round % 2];
        slot.retired = false;
        const int calls_before = slot.calls.load();
        lte_set_diag_handler(handler, &slot);
        // Every tenth round waits until a printer has called the new handler,
        // so that the changes below always race with calls in progress (on a
        // loaded machine the printers might otherwise not run at all).
        if (round % 10 == 0) {
            while (slot.calls.load() == calls_before) {
                std::this_thread::yield();
            }
        } else {
            std::this_thread::yield();
        }
        // Replaced, alternately by the other slot and by nothing at all.
        if (round % 3 == 0) {
            lte_set_diag_handler(nullptr, nullptr);
        } else {
            Slot& next = slots[(round + 1) % 2];
            next.retired = false;
            lte_set_diag_handler(handler, &next);
        }
        slot.retired = true;
    }
    // The printers go on printing to standard error meanwhile; keep that quiet.
    lte_set_diag_handler([](int, const char*, void*) {}, nullptr);
    stop = true;
    for (std::thread& printer : printers) {
        printer.join();
    }
    lte_set_diag_handler(nullptr, nullptr);
    EXPECT_EQ(slots[0].late_calls.load(), 0);
    EXPECT_EQ(slots[1].late_calls.load(), 0);
    EXPECT_GT(slots[0].calls.load() + slots[1].calls.load(), 0);
}

// A handler may change the route itself without waiting for its own call.
TEST(DiagRouteChange, AHandlerMayReplaceItself) {
    static std::atomic<int> calls{0};
    auto once = [](int, const char*, void*) {
        calls.fetch_add(1);
        lte_set_diag_handler([](int, const char*, void*) {}, nullptr);
    };
    lte_set_diag_handler(once, nullptr);
    vorn::diag(vorn::Sink::Out, "first\n");
    vorn::diag(vorn::Sink::Out, "second\n");
    lte_set_diag_handler(nullptr, nullptr);
    EXPECT_EQ(calls.load(), 1);
}

}  // namespace
