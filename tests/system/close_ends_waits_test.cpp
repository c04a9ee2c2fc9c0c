// lte_close on another thread ends an operation that waits for the modem's
// answer: the wait ends within one read slice with ERR_STATE, instead of
// running out its own limit (up to a minute for the provisioning), and the
// command line written before it was written whole.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sim/board.h"
#include "sim/modem.h"
#include "tests/support/board_fixture.h"
#include "vorn/lte.h"

namespace {

using vornsim::board;
using vornsim::modem;

constexpr int64_t kMs = 1000;

struct Case {
    const char* name;
    // Makes the modem leave the operation waiting; runs before the call.
    std::function<void()> arrange;
    std::function<int()> call;
    // The close comes once this holds (checked every millisecond).
    std::function<bool()> waiting;
    // The command line that must have reached the modem whole.
    const char* sent;
};

bool was_sent(const std::string& command) {
    for (const std::string& line : modem().commands()) {
        if (line == command) {
            return true;
        }
    }
    return false;
}

// The provisioning runs step `step` and has sent `command` on the way.
bool apn_at_step(int step, const char* command) {
    return SetupAPNState == step && was_sent(command);
}

class CloseEndsWaits : public vorn_test::ReadyBoardTest {};

TEST_F(CloseEndsWaits, AWaitingOperationEndsWithinAReadSlice) {
    static const APNINFO apn = {"IP", "iot.example"};
    static EDRXINFO edrx;
    const Case cases[] = {
        {"set_edrx_unanswered", [] { modem().silence("AT+CEDRXS=1"); },
         [] { return lte_set_edrx(1, 20.48f, 5.12f); }, [] { return !modem().commands().empty(); },
         "AT+CEDRXS=1,4,\"0010\",\"0011\""},
        {"get_edrx_unanswered", [] { modem().silence("AT+CEDRXS?"); },
         [] { return lte_get_edrx(&edrx); }, [] { return !modem().commands().empty(); },
         "AT+CEDRXS?"},
        {"apn_command_step", [] { modem().silence("AT+CGAUTH=1"); },
         [] { return lte_setupAPN(&apn); }, [] { return apn_at_step(2, "AT+CGAUTH=1,0"); },
         "AT+CGAUTH=1,0"},
        {"apn_restart_step", [] { modem().silence("at+cfun=6"); },
         [] { return lte_setupAPN(&apn); }, [] { return apn_at_step(5, "at+cfun=6"); },
         "at+cfun=6"},
        {"apn_readiness_step",
         [] {
             // The restart is acknowledged without restarting; then the
             // modem stops answering, so the readiness poll keeps trying.
             modem().on("at+cfun=6", {"OK", "+KEDRXR: 0"});
         },
         [] { return lte_setupAPN(&apn); },
         [] {
             if (!apn_at_step(6, "at+cfun=6")) {
                 return false;
             }
             modem().silence("");
             return true;
         },
         "at"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(lte_open());
        settle();
        c.arrange();
        int result = -1;
        int code = -1;
        int64_t ended = 0;
        auto caller = board().spawn([&] {
            result = c.call();
            code = Vorn_error;
            ended = board().now_us();
        });
        ASSERT_TRUE(board().wait_until(c.waiting, 5000 * kMs, 1 * kMs));
        board().sleep_us(50 * kMs);
        const int64_t closed = board().now_us();
        lte_close();
        caller.join();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(code, ERR_STATE);
        EXPECT_LE(ended - closed, 400 * kMs);
        EXPECT_TRUE(was_sent(c.sent)) << c.sent;
        modem().clear_rules();
    }
}

}  // namespace
