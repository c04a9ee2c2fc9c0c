// The simulated modem on a small host of the test's own: a manual clock, an
// event list, the lines it watches and the bytes it sends toward the host.
#include "sim/modem.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "sim/board.h"
#include "sim/modem/tcp.h"

namespace {

using vornsim::Modem;

// A modem owns its state through a pointer: a copy would free it twice.
static_assert(!std::is_copy_constructible_v<Modem> && !std::is_copy_assignable_v<Modem>,
              "a Modem cannot be copied");

// Stands in for the board: tests drive it from the main thread while the modem's socket reader may
// call into it from its own. One recursive mutex covers both. The overrides take no lock
// themselves; the helpers that hand input or time to the modem hold it throughout, and because it
// is recursive, modem code that takes lock() again on the same thread does not deadlock.
class FakeHost : public vornsim::ModemHost {
  public:
    int64_t now_us() const override { return now_; }
    // Events are keyed by absolute time. A multimap keeps equal keys in insertion order, so two
    // events due at the same microsecond run in the order they were scheduled. The notify lets a
    // waiting test check its condition again.
    void schedule(int64_t at_us, std::function<void()> fn) override {
        events_.emplace(at_us, std::move(fn));
        changed_.notify_all();
    }
    // Appends by count, not up to a terminator, so zero bytes survive; the raw-bytes test depends
    // on that.
    void to_host(int channel, const void* bytes, size_t count) override {
        out_[channel].append(static_cast<const char*>(bytes), count);
        changed_.notify_all();
    }
    void set_status(int level) override { status_ = level; }
    // -1 means the line was never set, which differs from 0, driven low. The levels outlive
    // modem.reset(), so a test that loops over cases has to set each line its case depends on.
    int host_line(int gpio) const override {
        auto it = lines_.find(gpio);
        return it == lines_.end() ? -1 : it->second;
    }
    // There is no bridge here, so its outputs read as unknown. Tests that need one to change call
    // modem.on_bridge_output() directly.
    int bridge_output(int, int) const override { return -1; }
    // Only UART1 can be made to look backed up; the other channels report nothing waiting.
    size_t pending_to_host(int channel) const override { return channel == 1 ? pending_ : 0; }
    std::recursive_mutex& lock() override { return mutex_; }
    void note(const std::string& text) override { notes_.push_back(text); }

    // Moves the clock on by `ms`, running the events that fall due in order.
    void advance_ms(int64_t ms) {
        // Held for the whole advance, events included, so the socket reader cannot slip output in
        // between two events.
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        const int64_t until = now_ + ms * 1000;
        // The bound is inclusive and the first entry is looked up afresh each time round. An event
        // due exactly at the end runs, and so does one that a running event schedules inside the
        // window. With a boot due at 2,500,000 us, stopping at 2,499,000 leaves it queued and one
        // more millisecond runs it.
        while (!events_.empty() && events_.begin()->first <= until) {
            auto first = events_.begin();
            // The clock steps to the event's own time before it runs, so whatever the event
            // schedules relative to now_us() is exact and does not depend on how large the advance
            // was.
            now_ = first->first;
            // The callback is moved out and its entry erased before the call, so it is no longer
            // queued while it runs and may add events freely.
            std::function<void()> fn = std::move(first->second);
            events_.erase(first);
            fn();
        }
        // Covers the stretch after the last event, or the whole advance when nothing was due.
        now_ = until;
    }
    // The level is stored before the modem is told, so a modem that asks host_line() from within
    // on_host_line() sees the new value.
    void set_line(Modem& modem, int gpio, int level) {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        lines_[gpio] = level;
        modem.on_host_line(gpio, level);
    }
    // Delivers the bytes one at a time, as a UART would, without moving the clock. Answers to them
    // appear only after a later advance_ms().
    void type(Modem& modem, int channel, const std::string& bytes) {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        for (char c : bytes) {
            modem.from_host(channel, static_cast<uint8_t>(c));
        }
    }
    // Returns what has been sent on the channel since the last call and empties it, so comparing
    // the next call with "" proves silence since then.
    std::string take(int channel) {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        std::string bytes;
        bytes.swap(out_[channel]);
        return bytes;
    }
    int status() {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        return status_;
    }
    std::vector<std::string> notes() {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        return notes_;
    }
    // Waits (for the socket reader, which runs in real time) until `done`
    // holds; the host lock is held while `done` is evaluated.
    bool wait_for(const std::function<bool()>& done) { return wait_for_ms(done, 5000); }
    // Waits in real time; the manual clock stands still. Must be called without the host lock
    // held: the wait releases one level of the recursive mutex, and with a second level held the
    // socket reader could never get in to make the condition true. Returns the condition's value
    // at the end, so false means the time ran out.
    bool wait_for_ms(const std::function<bool()>& done, int ms) {
        std::unique_lock<std::recursive_mutex> hold(mutex_);
        return changed_.wait_for(hold, std::chrono::milliseconds(ms), done);
    }
    // Takes no lock because it is meant for the condition passed to wait_for(), which is evaluated
    // with the lock held.
    bool output_contains(int channel, const std::string& text) {
        return out_[channel].find(text) != std::string::npos;
    }
    // Bytes the host side reports still on their way over UART1.
    void set_pending(size_t bytes) {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        // Nothing is notified here: the new figure counts the next time the modem asks
        // pending_to_host().
        pending_ = bytes;
    }

  private:
    // Microseconds, moved only by advance_ms(). Resetting the modem does not turn it back, so
    // loops over cases run on one growing clock.
    int64_t now_ = 0;
    // Nothing here cancels an entry. Events the modem scheduled before a reset still fall due
    // afterwards, and it is up to the modem that they then have no effect.
    std::multimap<int64_t, std::function<void()>> events_;
    std::map<int, int> lines_;
    std::map<int, std::string> out_;
    std::vector<std::string> notes_;
    // -1 until the modem first reports a level, then 1 while it is off or booting and 0 once it is
    // ready.
    int status_ = -1;
    size_t pending_ = 0;
    std::recursive_mutex mutex_;
    // The _any variant, because std::condition_variable works only with a std::unique_lock on a
    // plain std::mutex.
    std::condition_variable_any changed_;
};

// Host GPIO numbers. The modem can start only while 26 and 20 are high; 20 low holds it in reset.
// The key on 27 is active low, so a press is a 0 followed by a 1.
constexpr int kBoardPower = 26;
constexpr int kPowerKey = 27;
constexpr int kReset = 20;

// A switched-off modem attached to a fresh host. The members are public because case tables hold
// lambdas that take the fixture as an argument.
class ModemTest : public ::testing::Test {
  public:
    // Also called in mid-test to start a second pass, so attaching the same host twice has to
    // work. After it the status line reads 1, not the host's initial -1.
    void SetUp() override {
        modem.attach(&host);
        modem.reset();
    }

    // The clock moves between the two edges, which is what gives the press its length. The line is
    // left high, and a boot is timed from that rise.
    void press_key(int ms) {
        host.set_line(modem, kPowerKey, 0);
        host.advance_ms(ms);
        host.set_line(modem, kPowerKey, 1);
    }
    // Board powered, reset released, power key pulsed for 1 s, boot done.
    void power_on() {
        // Supply and reset line go high before the key is touched, since a press with either of
        // them low starts nothing.
        host.set_line(modem, kBoardPower, 1);
        host.set_line(modem, kReset, 1);
        press_key(1000);
        // 2000 ms is exactly the default boot time, so this helper also fails when a changed boot
        // time survived a reset.
        host.advance_ms(2000);
        // A failed ASSERT returns only from this helper; the calling test carries on.
        ASSERT_TRUE(modem.ready());
        // Drops whatever the boot sent, so the first ask() of a test returns its own answer alone.
        host.take(2);
    }
    // Sends a command line and returns what UART2 carried back within `ms`.
    std::string ask(const std::string& line, int ms = 50) {
        // Each call moves the clock by `ms`, far more than the 5 ms answer delay, and tests that
        // count time have to allow for those 50 ms. The result is everything UART2 sent in that
        // time, unsolicited lines included.
        host.type(modem, 2, line + "\r");
        host.advance_ms(ms);
        return host.take(2);
    }

    FakeHost host;  // declared first: the modem goes before its host
    Modem modem;
};

// --- Power and boot ----------------------------------------------------------

TEST_F(ModemTest, PowerKeyBootsForBootMsWithStatusHighThenAnswers) {
    // Differs from the default 2000 so that the 1499 + 1 ms boundary below shows the setting is
    // used.
    modem.set_boot_ms(1500);
    EXPECT_EQ(host.status(), 1);
    EXPECT_EQ(ask("at"), "");  // off: nothing answers

    host.set_line(modem, kBoardPower, 1);
    host.set_line(modem, kReset, 1);
    press_key(1000);
    // powered() turns true at the key's rise, ready() only when the boot is done; the status line
    // follows ready().
    EXPECT_TRUE(modem.powered());
    host.advance_ms(1499);
    EXPECT_EQ(host.status(), 1);
    EXPECT_FALSE(modem.ready());
    host.type(modem, 2, "at\r");  // still booting: ignored, not even recorded
    host.advance_ms(1);
    EXPECT_EQ(host.status(), 0);
    EXPECT_TRUE(modem.ready());
    EXPECT_EQ(host.take(2), "");
    // The empty take above proves little, since an answer would come only 5 ms after the return.
    // The empty record, and the single OK from the next command, show that the early line was
    // dropped.
    EXPECT_TRUE(modem.commands().empty());
    EXPECT_EQ(ask("at"), "\r\nOK\r\n");
}

// Controls given an argument out of range refuse it and change nothing:
// the modem still answers as before the call.
TEST_F(ModemTest, ControlsRefuseBadArgumentsAndChangeNothing) {
    struct Case {
        const char* name;
        std::function<bool(Modem&)> call;
    };
    // Each call is made on a modem just reset, so a bad value that slipped through would show up
    // in the timings and answers checked afterwards. The call itself has to return false.
    const std::vector<Case> cases = {
        {"rule used up after 0 matches", [](Modem& m) { return m.on("AT", {"X"}, 0, 0); }},
        {"rule with a count below -1", [](Modem& m) { return m.on("", {"X"}, 0, -2); }},
        {"rule with a negative delay", [](Modem& m) { return m.on("", {"X"}, -1); }},
        {"raw rule used up after 0", [](Modem& m) { return m.on_raw("", "X", 0, 0); }},
        {"silence used up after 0", [](Modem& m) { return m.silence("", 0); }},
        {"line emitted in the past", [](Modem& m) { return m.emit_line("X", -1); }},
        {"raw bytes emitted in the past", [](Modem& m) { return m.emit_raw("X", -1); }},
        {"data emitted in the past", [](Modem& m) { return m.emit_data("X", -1); }},
        {"negative answer delay", [](Modem& m) { return m.set_answer_delay_ms(-1); }},
        {"negative failure cause", [](Modem& m) { return m.set_connect_failure_cause(-1); }},
        {"negative boot time", [](Modem& m) { return m.set_boot_ms(-1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        modem.reset();
        EXPECT_FALSE(c.call(modem));
        // Still the default boot time, answer delay, cause and built-in answers.
        host.set_line(modem, kBoardPower, 1);
        host.set_line(modem, kReset, 1);
        press_key(1000);
        host.advance_ms(1999);
        EXPECT_FALSE(modem.ready());
        host.advance_ms(1);
        ASSERT_TRUE(modem.ready());
        // Three seconds have passed since the refused calls, so a line or data queued in spite of
        // the refusal would be here by now.
        EXPECT_EQ(host.take(1), "");
        EXPECT_EQ(host.take(2), "");
        host.type(modem, 2, "at\r");
        // Brackets the default answer delay: nothing at 4 ms, the answer at 5 ms. The OK also
        // shows that no refused rule or silence was installed.
        host.advance_ms(4);
        EXPECT_EQ(host.take(2), "");
        host.advance_ms(1);
        EXPECT_EQ(host.take(2), "\r\nOK\r\n");
        // The address is not loopback, so the connect fails at once and reports the failure cause,
        // which must still be the default 3.
        EXPECT_EQ(ask("at+kdnp=192.0.2.1,,80,1,"), "\r\nNO CARRIER4NP: 3\r\n");
        host.advance_ms(1000);
        EXPECT_EQ(host.take(1), "");
        EXPECT_EQ(host.take(2), "");
    }
}

TEST_F(ModemTest, PowerKeyPressSwitchesOnOnlyWhenLongEnoughAndBoardPowered) {
    struct Case {
        int board_power;
        int reset_line;
        int press_ms;  // -1: only the rise
        bool boots;
    };
    // The shortest press that counts lies above 50 ms and at or below 100 ms. A long press does
    // nothing without supply or with the reset line low.
    const Case cases[] = {
        {1, 1, 1000, true},  {1, 1, 100, true},   {1, 1, 50, false},
        {0, 1, 1000, false}, {1, 0, 1000, false},  // held in reset
        {1, 1, -1, true},  // a rise from a line exported low without a write
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "power " << c.board_power << " reset " << c.reset_line
                                        << " press " << c.press_ms << " ms");
        modem.reset();
        host.set_line(modem, kBoardPower, c.board_power);
        host.set_line(modem, kReset, c.reset_line);
        // Here the modem is told only of a high level, with no low seen since its reset, and must
        // still take it as the end of a press.
        if (c.press_ms < 0) {
            host.set_line(modem, kPowerKey, 1);
        } else {
            press_key(c.press_ms);
        }
        host.advance_ms(2000);
        EXPECT_EQ(modem.ready(), c.boots);
        EXPECT_EQ(host.status(), c.boots ? 0 : 1);
    }
}

TEST_F(ModemTest, RunningModemAndItsLines) {
    struct Case {
        const char* what;
        std::function<void(ModemTest&)> act;
        bool ready_after;
    };
    // The press length decides between leaving a running modem alone and switching it off: 1 s
    // changes nothing, 3 s ends it. Writing the idle level again is not a press.
    const Case cases[] = {
        {"driver's 1 s pulse again", [](ModemTest& t) { t.press_key(1000); }, true},
        {"3 s press", [](ModemTest& t) { t.press_key(3000); }, false},
        {"power key written high again",
         [](ModemTest& t) { t.host.set_line(t.modem, kPowerKey, 1); }, true},
        {"reset low", [](ModemTest& t) { t.host.set_line(t.modem, kReset, 0); }, false},
        {"board power off", [](ModemTest& t) { t.host.set_line(t.modem, kBoardPower, 0); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        modem.reset();
        power_on();
        c.act(*this);
        // Longer than the 2000 ms boot, so "not ready" afterwards means switched off, not still on
        // its way back up.
        host.advance_ms(3000);
        EXPECT_EQ(modem.ready(), c.ready_after);
        EXPECT_EQ(host.status(), c.ready_after ? 0 : 1);
        // Compares two truths, so one line covers both outcomes: an OK when the modem should run,
        // anything else when it should not.
        EXPECT_EQ(ask("at") == "\r\nOK\r\n", c.ready_after);
    }
}

TEST_F(ModemTest, ResetLineRiseRestartsTheBoot) {
    power_on();
    host.set_line(modem, kReset, 0);
    host.advance_ms(10);
    EXPECT_FALSE(modem.powered());
    // The rise alone starts the boot, with no key press, and the full 2000 ms count from here, not
    // from when the line went low.
    host.set_line(modem, kReset, 1);
    EXPECT_EQ(host.status(), 1);
    host.advance_ms(1999);
    EXPECT_FALSE(modem.ready());
    host.advance_ms(1);
    EXPECT_TRUE(modem.ready());
    EXPECT_EQ(host.status(), 0);
}

// --- Framing, echo, restart, power-down, master reset --------------------------

TEST_F(ModemTest, AnswersAreFramedDelayedAndCommandsRecorded) {
    power_on();
    host.type(modem, 2, "at\r\n");  // the line feed after the return is ignored
    host.advance_ms(4);
    EXPECT_EQ(host.take(2), "");
    host.advance_ms(1);
    EXPECT_EQ(host.take(2), "\r\nOK\r\n");
    EXPECT_EQ(ask("AT+NOSUCH=1"), "\r\nERROR\r\n");
    // Commands match in any mix of case, while the record checked below keeps them as typed.
    EXPECT_EQ(ask("At+CiNd?"), "\r\n+CIND: 5,3,1,0,0,0,1,0\r\n\r\nOK\r\n");
    modem.set_echo(true);
    // The echo is "at" with its return, followed by the framed answer, hence two returns in a row
    // before the line feed. The recorded command leaves the return out.
    EXPECT_EQ(ask("at"), "at\r\r\nOK\r\n");
    EXPECT_EQ(modem.commands(), (std::vector<std::string>{"at", "AT+NOSUCH=1", "At+CiNd?", "at"}));
    modem.clear_commands();
    EXPECT_TRUE(modem.commands().empty());
}

TEST_F(ModemTest, RestartCommandsReportKedrxrAfterTheBoot) {
    for (const char* command : {"at+cfun=6", "AT+CFUN=6,0"}) {
        SCOPED_TRACE(command);
        modem.reset();
        power_on();
        EXPECT_EQ(ask(command), "\r\nOK\r\n");
        EXPECT_EQ(host.status(), 1);
        EXPECT_EQ(ask("at"), "");  // restarting
        // The two asks used 100 ms, so this ends 2050 ms after the command, a little past a full
        // boot. By then the report has been sent and nothing else.
        host.advance_ms(1950);
        EXPECT_EQ(host.status(), 0);
        EXPECT_EQ(host.take(2), "\r\n+KEDRXR: 0\r\n");
        EXPECT_EQ(ask("at"), "\r\nOK\r\n");
    }
}

TEST_F(ModemTest, PowerDownCommandNeedsThePowerKeyAgain) {
    power_on();
    EXPECT_EQ(ask("AT+CFUN=1,0"), "\r\nOK\r\n");
    // After CFUN=1,0 the modem still answers; CFUN=9,0 is acknowledged first and then switches it
    // off.
    EXPECT_EQ(ask("AT+CFUN=9,0"), "\r\nOK\r\n");
    // More than twice the boot time, to tell a power-down from a restart, which would have come
    // back by itself.
    host.advance_ms(5000);
    EXPECT_EQ(host.status(), 1);
    EXPECT_EQ(ask("at"), "");
    press_key(1000);
    host.advance_ms(2000);
    EXPECT_EQ(ask("at"), "\r\nOK\r\n");
}

TEST_F(ModemTest, MasterResetNeedsTheCode) {
    power_on();
    // Moves one setting off its default so that a master reset, or its absence after a wrong code,
    // can be seen.
    ask("AT+KNIPR=9600");
    EXPECT_EQ(ask("at+cmar=Tq9Lvx"), "\r\nERROR\r\n");
    EXPECT_EQ(ask("at+cmar=tq9lvb"), "\r\nERROR\r\n");  // the code is case sensitive
    EXPECT_EQ(modem.settings().knipr, 9600);
    EXPECT_EQ(modem.settings().factory_resets, 0);
    EXPECT_EQ(ask("at+cmar=Tq9Lvb"), "\r\nOK\r\n");
    EXPECT_EQ(modem.settings().knipr, 115200);
    EXPECT_EQ(modem.settings().factory_resets, 1);

    // A new code replaces the old one completely: the one that worked a moment ago is refused now.
    modem.set_master_code("Zx81ab");
    EXPECT_EQ(ask("at+cmar=Tq9Lvb"), "\r\nERROR\r\n");
    EXPECT_EQ(ask("at+cmar=Zx81ab"), "\r\nOK\r\n");
    EXPECT_EQ(modem.settings().factory_resets, 2);
    // No note may hold a code, right or wrong. The first search uses the five characters that the
    // default code and the first wrong attempt share, so it covers both.
    for (const std::string& note : host.notes()) {
        EXPECT_EQ(note.find("Tq9Lv"), std::string::npos) << note;
        EXPECT_EQ(note.find("Zx81ab"), std::string::npos) << note;
    }
}

// --- Settings and queries ------------------------------------------------------

TEST_F(ModemTest, ProvisioningIsStoredAndReportedInTheQueryFormats) {
    power_on();
    const char* const sequence[] = {
        "AT+CGDCONT=1,\"IPV4V6\",\"iot.example\"",
        "AT+CGAUTH=1,0",
        "AT+CGDCONT=2,\"IP\",\"iot.example\"",
        "AT+CGAUTH=2,0",
        "AT+KCOMSET=0",
        "AT+CEDRXS=1,4,\"0101\",\"0111\"",
        "AT+CPSMS=1,,,\"01000111\",\"00001111\"",
        "AT+KNIPR=9600",
        "AT+IPR=9600",
        "AT+KXCFGNP=3000,1372",
        "at+kslcm=-1",
    };
    for (const char* command : sequence) {
        EXPECT_EQ(ask(command), "\r\nOK\r\n") << command;
    }
    // A reference, not a snapshot: it shows the settings as later commands change them.
    const vornsim::ModemSettings& s = modem.settings();
    // Everything after the context number is kept as sent, quotes included.
    EXPECT_EQ(s.contexts.at(1), "\"IPV4V6\",\"iot.example\"");
    EXPECT_EQ(s.contexts.at(2), "\"IP\",\"iot.example\"");
    EXPECT_EQ(s.auth.at(1), "0");
    EXPECT_EQ(s.auth.at(2), "0");
    EXPECT_EQ(s.kcomset, "0");
    EXPECT_EQ(s.kxcfgnp, "3000,1372");
    EXPECT_EQ(s.knipr, 9600);
    EXPECT_EQ(s.ipr, 9600);
    EXPECT_EQ(s.kslcm, -1);
    EXPECT_EQ(s.edrx_mode, 1);
    EXPECT_EQ(s.psm_mode, 1);

    // The query leaves out the leading mode: what was set as 1,4,"0101","0111" comes back as
    // 4,"0101","0111".
    EXPECT_EQ(ask("AT+CEDRXS?"), "\r\n+CEDRXS: 4,\"0101\",\"0111\"\r\n\r\nOK\r\n");
    EXPECT_EQ(ask("AT+CPSMS?"), "\r\n+CPSMS: 1,,,\"01000111\",\"00001111\"\r\n\r\nOK\r\n");

    // Switching off is reported differently by the two: CEDRXS shrinks to a bare 0, while CPSMS
    // keeps showing its stored timers after the 0.
    EXPECT_EQ(ask("AT+CEDRXS=0"), "\r\nOK\r\n");
    EXPECT_EQ(ask("AT+CEDRXS?"), "\r\n+CEDRXS: 0\r\n\r\nOK\r\n");
    EXPECT_EQ(ask("AT+CPSMS=0"), "\r\nOK\r\n");
    EXPECT_EQ(ask("AT+CPSMS?"), "\r\n+CPSMS: 0,,,\"01000111\",\"00001111\"\r\n\r\nOK\r\n");
    // New timers are stored even when the same command switches the mode off.
    EXPECT_EQ(ask("AT+CPSMS=0,,,\"10000010\",\"00100001\""), "\r\nOK\r\n");
    EXPECT_EQ(ask("AT+CPSMS?"), "\r\n+CPSMS: 0,,,\"10000010\",\"00100001\"\r\n\r\nOK\r\n");

    // Tests may write the settings directly. The text is reported as it stands, here with nine
    // values instead of the usual eight.
    modem.settings().cind = "0,5,1,0,0,0,0,0,2";
    EXPECT_EQ(ask("at+cind?"), "\r\n+CIND: 0,5,1,0,0,0,0,0,2\r\n\r\nOK\r\n");
}

TEST_F(ModemTest, MalformedSettingsAreRefusedAndChangeNothing) {
    power_on();
    // Each entry breaks one kind of rule: bit strings of the wrong length (eDRX takes 4 digits,
    // the CPSMS timers 8) or with other characters, modes out of range, numbers that are not
    // numbers, and an empty value.
    const char* const refused[] = {
        "AT+CEDRXS=1,4,\"012\",\"0011\"",
        "AT+CEDRXS=1,4,\"0010\",\"00111\"",
        "AT+CEDRXS=7",
        "AT+CPSMS=1,,,\"0100011\",\"00001111\"",
        "AT+CPSMS=1,,,\"01000111\",\"0000111x\"",
        "AT+CPSMS=x",
        "AT+KNIPR=fast",
        "at+kslcm=",
        "AT+CGDCONT=x,\"IP\"",
        "AT+CFUN=5",
        "at+klbs=2",
    };
    for (const char* command : refused) {
        EXPECT_EQ(ask(command), "\r\nERROR\r\n") << command;
    }
    // A fresh object supplies the expected values, so the test follows the defaults if they
    // change.
    const vornsim::ModemSettings defaults;
    const vornsim::ModemSettings& s = modem.settings();
    EXPECT_EQ(s.edrx_mode, defaults.edrx_mode);
    EXPECT_EQ(s.edrx_value, defaults.edrx_value);
    EXPECT_EQ(s.psm_tau, defaults.psm_tau);
    EXPECT_EQ(s.psm_active, defaults.psm_active);
    EXPECT_EQ(s.knipr, defaults.knipr);
    EXPECT_EQ(s.kslcm, defaults.kslcm);
    EXPECT_TRUE(s.contexts.empty());
    EXPECT_FALSE(s.gnss_on);
}

// --- GNSS ----------------------------------------------------------------------

std::vector<std::string> framed_lines(const std::string& bytes) {
    // Each line carries its own leading and trailing pair, so neighbours are separated by two. For
    // "\r\nA\r\n\r\nB\r\n" the first round finds the end at 3, keeps "A" and moves to 5; the
    // second finds 8, keeps "B" and stops at 10.
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < bytes.size()) {
        EXPECT_EQ(bytes.compare(at, 2, "\r\n"), 0) << bytes;
        // Searches past the leading pair, which would otherwise be found as the end of an empty
        // line.
        size_t end = bytes.find("\r\n", at + 2);
        if (end == std::string::npos) {
            ADD_FAILURE() << "unframed: " << bytes.substr(at);
            // Without the break `at` would never advance and the loop would not end. The lines cut
            // so far are still returned.
            break;
        }
        lines.push_back(bytes.substr(at + 2, end - at - 2));
        at = end + 2;
    }
    return lines;
}

bool checksum_ok(const std::string& sentence) {
    const size_t star = sentence.rfind('*');
    if (sentence.empty() || sentence[0] != '$' || star == std::string::npos) {
        return false;
    }
    // The checksum is the XOR of the characters strictly between '$' and '*', given in hex after
    // the star. "$A*41" passes, since 'A' is 0x41.
    unsigned sum = 0;
    for (size_t i = 1; i < star; ++i) {
        sum ^= static_cast<unsigned char>(sentence[i]);
    }
    return std::stoul(sentence.substr(star + 1), nullptr, 16) == sum;
}

TEST_F(ModemTest, DefaultTrackSendsOneBurstASecondUntilStopped) {
    power_on();
    EXPECT_EQ(ask("at+klbs=1"), "\r\nOK\r\n");
    host.advance_ms(940);  // one second after the answer: nothing yet
    EXPECT_EQ(host.take(2), "");
    // Gathered over all three bursts: a sentence type need not appear in each of them, only
    // somewhere in the three seconds.
    bool rmc_fix = false;
    bool rmc_no_fix = false;
    bool gga = false;
    bool gsv = false;
    for (int second = 0; second < 3; ++second) {
        // The clock stands 990 ms after the command when the loop starts, so each full second from
        // here takes in one burst.
        host.advance_ms(1000);
        const std::vector<std::string> burst = framed_lines(host.take(2));
        ASSERT_FALSE(burst.empty()) << "second " << second;
        for (const std::string& s : burst) {
            EXPECT_TRUE(checksum_ok(s)) << s;
            if (s.rfind("$GNRMC,", 0) == 0) {
                // Position users need at least twelve commas in the sentence.
                EXPECT_GE(std::count(s.begin(), s.end(), ','), 12) << s;
                (s.find(",A,") != std::string::npos ? rmc_fix : rmc_no_fix) = true;
            }
            gga = gga || s.rfind("$GNGGA,", 0) == 0;
            gsv = gsv || s.rfind("$GPGSV,", 0) == 0;
        }
    }
    EXPECT_TRUE(rmc_fix && rmc_no_fix && gga && gsv);
    EXPECT_TRUE(modem.settings().gnss_on);
    EXPECT_EQ(ask("at+klbs=0"), "\r\nOK\r\n");
    host.advance_ms(5000);
    EXPECT_EQ(host.take(2), "");
    EXPECT_FALSE(modem.settings().gnss_on);
}

TEST_F(ModemTest, TrackLoopsAndStopsWithARestart) {
    power_on();
    // Two seconds' worth: one sentence in the first burst, two in the second, so both the order
    // and the wrap show in the output.
    modem.set_gnss_track({{"$GNRMC,a"}, {"$GNRMC,b", "$GPGSV,b"}});
    ask("at+klbs=1");
    host.advance_ms(1000);
    std::string seen;
    // Each round takes the burst already sent and then lets the next one come, so four rounds
    // collect a, b, a, b. The fifth burst stays behind and goes with the discarded answer of the
    // ask() below.
    for (int second = 0; second < 4; ++second) {
        seen += host.take(2);
        host.advance_ms(1000);
    }
    EXPECT_EQ(seen,
              "\r\n$GNRMC,a\r\n\r\n$GNRMC,b\r\n\r\n$GPGSV,b\r\n"
              "\r\n$GNRMC,a\r\n\r\n$GNRMC,b\r\n\r\n$GPGSV,b\r\n");
    ask("at+cfun=6");
    host.advance_ms(5000);
    // The restart report alone: GNSS output does not resume after the boot.
    EXPECT_EQ(host.take(2), "\r\n+KEDRXR: 0\r\n");
}

// --- Scripting ---------------------------------------------------------------------

TEST_F(ModemTest, RulesOverrideBuiltInAnswers) {
    struct Step {
        const char* command;
        const char* answer;
    };
    struct Case {
        const char* what;
        std::function<void(Modem&)> script;
        std::vector<Step> steps;
    };
    // After the answer, on() and on_raw() take an extra delay in ms and a number of uses; without
    // a number the rule stays. With 2 uses, the first two CPSMS commands get ERROR and the third
    // the built-in OK.
    const Case cases[] = {
        {"prefix in any case, used up after times",
         [](Modem& m) { m.on("AT+CPSMS", {"ERROR"}, 0, 2); },
         {{"at+cpsms?", "\r\nERROR\r\n"},
          {"AT+CPSMS=0", "\r\nERROR\r\n"},
          {"AT+CPSMS=0", "\r\nOK\r\n"}}},
        {"newest matching rule wins, older one comes back when it is used up",
         [](Modem& m) {
             // The order matters: registered last, the general "at" rule would win over "at+cind"
             // as the newer match.
             m.on("at", {"first"});
             m.on("at+cind", {"+CIND: 1", "OK"}, 0, 1);
         },
         {{"at+cind?", "\r\n+CIND: 1\r\n\r\nOK\r\n"},
          {"at+cind?", "\r\nfirst\r\n"},
          {"at", "\r\nfirst\r\n"}}},
        {"empty prefix matches every command",
         [](Modem& m) { m.on("", {"X"}); },
         {{"at", "\r\nX\r\n"}, {"ATI", "\r\nX\r\n"}}},
        {"silence", [](Modem& m) { m.silence("at", 1); }, {{"at", ""}, {"at", "\r\nOK\r\n"}}},
        {"raw bytes as given",
         [](Modem& m) { m.on_raw("at", "\rO", 0, 1); },
         {{"at", "\rO"}, {"at", "\r\nOK\r\n"}}},
        {"a rule replaces the restart",
         [](Modem& m) { m.on("at+cfun=6", {"OK"}); },
         {{"at+cfun=6", "\r\nOK\r\n"}, {"at", "\r\nOK\r\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        modem.reset();
        power_on();
        c.script(modem);
        for (const Step& step : c.steps) {
            // Three seconds outlast a boot, so if the CFUN rule did not replace the restart, the
            // +KEDRXR report would be in the answer and break the comparison.
            EXPECT_EQ(ask(step.command, 3000), step.answer) << step.command;
        }
        // Commands are recorded even when a rule or a silence deals with them.
        EXPECT_EQ(modem.commands().size(), c.steps.size());
    }
}

TEST_F(ModemTest, RawBytesKeepZeroBytes) {
    power_on();
    // The length is given because the constructor would otherwise stop at the zero byte and keep
    // only "O".
    const std::string garbage("O\0K\xff\r", 5);
    modem.on_raw("at", garbage);
    EXPECT_EQ(ask("at"), garbage);
}

TEST_F(ModemTest, DelaysAndUnsolicitedTraffic) {
    power_on();
    modem.on("at", {"OK"}, 100);
    host.type(modem, 2, "at\r");
    host.advance_ms(104);
    EXPECT_EQ(host.take(2), "");
    host.advance_ms(1);  // the usual 5 ms plus the rule's 100 ms
    EXPECT_EQ(host.take(2), "\r\nOK\r\n");

    modem.set_answer_delay_ms(20);
    // Removes the rule with its 100 ms, so the new 20 ms delay is measured alone.
    modem.clear_rules();
    host.type(modem, 2, "at\r");
    host.advance_ms(19);
    EXPECT_EQ(host.take(2), "");
    host.advance_ms(1);
    EXPECT_EQ(host.take(2), "\r\nOK\r\n");

    // A line split across two deliveries, and data on UART1.
    modem.emit_raw("\r\n+KEDR", 10);
    // All four are queued at the same moment and their delays count from it, with no answer delay
    // added. emit_raw() sends bytes as given, emit_line() adds the framing, and emit_data() goes
    // to UART1.
    modem.emit_raw("XR: 0\r\n", 30);
    modem.emit_line("RING", 50);
    modem.emit_data("hello\n", 5);
    host.advance_ms(10);
    EXPECT_EQ(host.take(2), "\r\n+KEDR");
    EXPECT_EQ(host.take(1), "hello\n");
    host.advance_ms(20);
    EXPECT_EQ(host.take(2), "XR: 0\r\n");
    host.advance_ms(20);
    EXPECT_EQ(host.take(2), "\r\nRING\r\n");
}

TEST_F(ModemTest, ResetRestoresDefaultsAndDropsPendingEvents) {
    power_on();
    modem.set_boot_ms(10);
    modem.set_echo(true);
    modem.set_answer_delay_ms(50);
    modem.on("at", {"scripted"});
    ask("AT+IPR=9600", 10);  // its answer is still pending at the reset
    modem.emit_line("late", 100);
    modem.reset();
    // Long enough for both leftovers to fall due: the answer, 40 ms short of its time at the
    // reset, and the line meant for 100 ms.
    host.advance_ms(1000);
    EXPECT_EQ(host.take(2), "");
    EXPECT_FALSE(modem.powered());
    EXPECT_EQ(host.status(), 1);
    EXPECT_TRUE(modem.commands().empty());
    EXPECT_EQ(modem.settings().ipr, 115200);
    power_on();                   // fails unless boot_ms is 2000 again
    EXPECT_EQ(ask("at", 4), "");  // echo off, delay 5 ms, no rules
    host.advance_ms(1);
    EXPECT_EQ(host.take(2), "\r\nOK\r\n");
}

// --- The data connection -----------------------------------------------------------

// A TCP listener on 127.0.0.1 with an ephemeral port.
class Listener {
  public:
    // Binds to port 0, so the kernel picks a free one, which is then read back. It does not listen
    // yet: until listen_now() the port is reserved but connects to it are refused.
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() {
        if (peer_ >= 0) {
            close(peer_);
        }
        close(fd_);
    }
    void listen_now() { EXPECT_EQ(listen(fd_, 4), 0); }
    // Before listen_now(): the accepted connection takes this buffer size.
    void set_receive_buffer(int bytes) {
        EXPECT_EQ(setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)), 0);
    }
    int port() const { return port_; }
    // The accepted connection, or -1 when none comes within 5 s.
    int accept_peer() {
        // Polling first turns a connection that never comes into a failed check instead of a test
        // that hangs in accept().
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) {
            return -1;
        }
        peer_ = accept(fd_, nullptr, nullptr);
        return peer_;
    }
    // Stops early at the end of the connection, on an error or after 5 s without data, so the
    // result may be short. It may also run up to 255 bytes over `count`, since it reads in blocks
    // of 256.
    std::string receive(size_t count) {
        std::string got;
        while (got.size() < count) {
            pollfd p{peer_, POLLIN, 0};
            char buf[256];
            if (poll(&p, 1, 5000) != 1) {
                break;
            }
            ssize_t n = recv(peer_, buf, sizeof(buf), 0);
            if (n <= 0) {
                break;
            }
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    void send_text(const std::string& text) {
        // MSG_NOSIGNAL makes a send to a closed connection fail this check instead of ending the
        // test program with SIGPIPE.
        EXPECT_EQ(send(peer_, text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }
    void close_peer() {
        close(peer_);
        // Keeps the destructor from closing the descriptor a second time.
        peer_ = -1;
    }

  private:
    int fd_ = -1;
    int peer_ = -1;
    int port_ = 0;
};

// Builds the numeric form, with the address first and the name field after it left empty.
std::string connect_command(const std::string& host, int port) {
    return "at+kdnp=" + host + ",," + std::to_string(port) + ",1,";
}

TEST_F(ModemTest, ConnectCarriesDataBothWaysUntilTheHostEndsIt) {
    power_on();
    Listener server;
    server.listen_now();
    // The kernel completes connections to a listening socket by itself, so CONNECT can arrive
    // before the test accepts the peer.
    EXPECT_EQ(ask(connect_command("127.0.0.1", server.port())), "\r\nCONNECT\r\n");
    EXPECT_TRUE(modem.connected());
    EXPECT_EQ(modem.connect_attempts(), 1);
    ASSERT_GE(server.accept_peer(), 0);

    host.type(modem, 1, "ping\n");
    EXPECT_EQ(server.receive(5), "ping\n");
    server.send_text("pong 1\npong 2\n");
    // Data from the server comes through the socket reader in real time; advancing the manual
    // clock would not bring it.
    EXPECT_TRUE(host.wait_for([&] { return host.output_contains(1, "pong 1\npong 2\n"); }));

    // A second connect is refused while one is open, and the open one is left as it was.
    EXPECT_EQ(ask(connect_command("127.0.0.1", server.port())), "\r\nERROR\r\n");
    {
        // Calls that reach the modem without a FakeHost helper have to take the host lock
        // themselves, as the socket reader may be running.
        std::lock_guard<std::recursive_mutex> hold(host.lock());
        modem.on_bridge_output(1, 0, 1);
    }
    EXPECT_FALSE(modem.connected());
    EXPECT_EQ(server.receive(1), "");  // the server sees the end of the connection
    host.advance_ms(1000);
    EXPECT_EQ(host.take(2), "");  // no carrier report when the host ends it
}

TEST_F(ModemTest, ConnectByNameForm) {
    power_on();
    Listener server;
    server.listen_now();
    EXPECT_EQ(ask("at+kdnp=,localhost," + std::to_string(server.port()) + ",1,"),
              "\r\nCONNECT\r\n");
    EXPECT_GE(server.accept_peer(), 0);
}

TEST_F(ModemTest, NonLoopbackHostsAreRefusedWithoutAnAttempt) {
    power_on();
    // Lookalikes are included on purpose: an address just above 127.x.x.x, a name made of five
    // numbers, and one that merely begins with "localhost".
    const char* const commands[] = {
        "at+kdnp=10.1.2.3,,8501,1,",          "at+kdnp=,example.invalid,8501,1,",
        "at+kdnp=,10.0.0.1.5,8501,1,",        "at+kdnp=128.0.0.1,,80,1,",
        "at+kdnp=,localhost.example,8501,1,",
    };
    for (const char* command : commands) {
        // Answered after the usual 5 ms: no resolver was waited for.
        host.type(modem, 2, std::string(command) + "\r\n");
        host.advance_ms(5);
        EXPECT_EQ(host.take(2), "\r\nNO CARRIER4NP: 3\r\n") << command;
    }
    modem.set_connect_failure_cause(1);
    EXPECT_EQ(ask("at+kdnp=8.8.8.8,,53,1,"), "\r\nNO CARRIER4NP: 1\r\n");
    // Turned away before a socket is tried, these do not count as attempts, unlike a connect that
    // the TCP peer refuses.
    EXPECT_EQ(modem.connect_attempts(), 0);
    EXPECT_FALSE(modem.connected());
}

TEST_F(ModemTest, MalformedConnectIsAnError) {
    power_on();
    // Port 0, a port that is no number, neither address nor name, and missing fields. These give
    // ERROR, while a well-formed but failing connect gives NO CARRIER.
    for (const char* command : {"at+kdnp=127.0.0.1,,0,1,", "at+kdnp=127.0.0.1,,x,1,",
                                "at+kdnp=,,8501,1,", "at+kdnp=127.0.0.1"}) {
        EXPECT_EQ(ask(command), "\r\nERROR\r\n") << command;
    }
    EXPECT_EQ(modem.connect_attempts(), 0);
}

TEST_F(ModemTest, RefusedTcpConnectGivesNoCarrier) {
    power_on();
    int port = 0;
    {
        Listener closed;  // bound but not listening: the connect is refused
        port = closed.port();
        // Asked while the listener still holds the port, so no other program can take it and
        // accept the connection.
        EXPECT_EQ(ask(connect_command("127.0.0.1", port)), "\r\nNO CARRIER4NP: 3\r\n");
    }
    EXPECT_EQ(modem.connect_attempts(), 1);
    EXPECT_FALSE(modem.connected());
}

TEST_F(ModemTest, ServerCloseReportsNoCarrierAfterTheLastData) {
    power_on();
    Listener server;
    server.listen_now();
    ASSERT_EQ(ask(connect_command("127.0.0.1", server.port())), "\r\nCONNECT\r\n");
    ASSERT_GE(server.accept_peer(), 0);
    const std::string last = std::string(999, 'x') + "\n";
    server.send_text(last);
    server.close_peer();
    // The modem may drop the connection only after passing on the last bytes, so the take below
    // has to find all 1000.
    EXPECT_TRUE(host.wait_for([&] { return !modem.connected(); }));
    EXPECT_EQ(host.take(1), last);
    // 1000 bytes take about 87 ms on the UART; the report waits for them.
    host.advance_ms(80);
    EXPECT_EQ(host.take(2), "");
    host.advance_ms(120);
    const std::string report = host.take(2);
    // An ASSERT, because substr(2) on an empty report would throw.
    ASSERT_EQ(report.compare(0, 2, "\r\n"), 0) << report;
    const std::string line = report.substr(2);  // as the host cuts it, "\r\n" included
    EXPECT_GE(line.size(), 16u);
    EXPECT_EQ(line.compare(0, 10, "NO CARRIER"), 0) << line;
    // The colon has to come within five characters of the words, as in the refused-connect text,
    // where "4NP: " follows them.
    EXPECT_NE(line.substr(10, 5).find(':'), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");

    // A new connection may follow.
    Listener again;
    again.listen_now();
    EXPECT_EQ(ask(connect_command("127.0.0.1", again.port())), "\r\nCONNECT\r\n");
}

TEST_F(ModemTest, DataTowardAServerThatIsNotReadingWaitsUntilItReadsOrTooMuchWaits) {
    struct Case {
        size_t bytes;
        bool some_lost;
    };
    // The first is far more than the sockets hold while the server takes
    // nothing; the second more than the modem keeps on top of that.
    const Case cases[] = {{512 * 1024, false}, {vornsim::ModemTcp::kMaxUnsent + 512 * 1024, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        // The second pass needs a reset modem, but the host keeps its notes. The lossy case
        // therefore has to stay last: the first one expects no loss note at all.
        SetUp();
        power_on();
        Listener server;
        server.set_receive_buffer(4096);
        server.listen_now();
        ASSERT_EQ(ask(connect_command("127.0.0.1", server.port())), "\r\nCONNECT\r\n");
        ASSERT_GE(server.accept_peer(), 0);
        std::string data;
        // Numbered lines, so a gap, a repeat or a swap anywhere shows up in the comparison.
        for (int i = 0; data.size() < c.bytes; ++i) {
            data += "line " + std::to_string(i) + "\n";
        }
        // Typed in one go before the server reads anything, so the data has to wait in the socket
        // buffers and in the modem.
        host.type(modem, 1, data);
        auto end_connection = [&] {
            std::lock_guard<std::recursive_mutex> hold(host.lock());
            modem.on_bridge_output(1, 0, 1);
        };
        auto lost_noted = [&] {
            int n = 0;
            for (const std::string& note : host.notes()) {
                n += note.find("server not reading") != std::string::npos;
            }
            return n;
        };
        if (!c.some_lost) {
            const std::string got = server.receive(data.size());
            EXPECT_EQ(got.size(), data.size());
            // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both half-megabyte texts on
            // a mismatch.
            EXPECT_TRUE(got == data);
            EXPECT_EQ(lost_noted(), 0);
            end_connection();
            continue;
        }
        // What was kept arrives in order and whole; the rest is lost, and
        // the log says so once.
        std::string got = server.receive(vornsim::ModemTcp::kMaxUnsent);
        // Ended before the rest is read, so the second receive() finishes at the end of the
        // connection with what the sockets still held.
        end_connection();
        got += server.receive(data.size());
        EXPECT_GE(got.size(), vornsim::ModemTcp::kMaxUnsent);
        EXPECT_LT(got.size(), data.size());
        // What arrived has to be an exact beginning of what was typed: loss is allowed at the tail
        // only, not in the middle.
        EXPECT_TRUE(data.compare(0, got.size(), got) == 0);
        EXPECT_EQ(lost_noted(), 1);
    }
}

// A server that sends while the UART toward the host is backed up is held
// back by TCP: the modem takes nothing more from the socket until there is
// room, and then everything arrives.
TEST_F(ModemTest, ServerDataWaitsInTheSocketWhileTheHostSideIsBackedUp) {
    power_on();
    Listener server;
    server.listen_now();
    EXPECT_EQ(ask(connect_command("127.0.0.1", server.port())), "\r\nCONNECT\r\n");
    ASSERT_GE(server.accept_peer(), 0);
    // The reader has had time to find room and wait on the socket before
    // the host side backs up: the room counts when bytes are taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    host.set_pending(1 << 20);
    server.send_text("held\n");
    // Nothing is expected, so this uses its full 200 ms of real time on each run.
    EXPECT_FALSE(host.wait_for_ms([&] { return host.output_contains(1, "held"); }, 200));
    host.set_pending(0);
    EXPECT_TRUE(host.wait_for([&] { return host.output_contains(1, "held\n"); }));
}

TEST_F(ModemTest, RestartEndsTheConnection) {
    power_on();
    Listener server;
    server.listen_now();
    ASSERT_EQ(ask(connect_command("127.0.0.1", server.port())), "\r\nCONNECT\r\n");
    ASSERT_GE(server.accept_peer(), 0);
    ask("at+cfun=6");
    // The connection goes as soon as the restart starts, well before the 2 s boot is over.
    EXPECT_FALSE(modem.connected());
    EXPECT_EQ(server.receive(1), "");
}

// --- On the simulated board ------------------------------------------------------

// Drives the board the way the driver does: sysfs value writes and SMBus
// transfers through the platform table, time through the board clock.
class ModemOnBoardTest : public ::testing::Test {
  public:
    void SetUp() override {
        vornsim::modem();  // installed first, so the board's reset resets it too
        vornsim::board().reset();
        p = vornsim::board().platform();
        // Preset high after the board's reset: supply on, reset released and the power key idle.
        // The modem still starts switched off, as presetting the key high is not a press.
        for (int gpio : {26, 21, 20, 27}) {
            vornsim::board().preset_gpio(gpio, "out", 1);
        }
        i2c = p->open("/dev/i2c-1", O_RDWR);
        ASSERT_GE(i2c, 0);
    }
    void TearDown() override { p->close(i2c); }

    void write_line(int gpio, const char* value) {
        const std::string path = "/sys/class/gpio/gpio" + std::to_string(gpio) + "/value";
        const int fd = p->open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0) << path;
        // Sends exactly two characters, so `value` has to be a digit with its newline.
        EXPECT_EQ(p->write(fd, value, 2), 2);
        p->close(fd);
    }
    int smbus(uint8_t rw, uint8_t reg, uint32_t size, i2c_smbus_data* data) {
        // The slave address is selected before each transfer, so no call depends on what an
        // earlier one left set.
        if (p->ioctl(i2c, I2C_SLAVE, 0x5C) != 0) {
            return -1;
        }
        i2c_smbus_ioctl_data d{rw, reg, size, data};
        return p->ioctl(i2c, I2C_SMBUS, reinterpret_cast<unsigned long>(&d));
    }
    int status_bit() {
        i2c_smbus_data data{};
        EXPECT_EQ(smbus(I2C_SMBUS_READ, 0x19, I2C_SMBUS_BYTE_DATA, &data), 0);
        // Bit 1 of the register carries the modem's status line: 1 while off or booting, 0 when
        // ready.
        return (data.byte >> 1) & 1;
    }
    void send_uart2(const std::string& text) {
        i2c_smbus_data data{};
        // An SMBus block starts with its length and holds at most 32 bytes, so `text` must not be
        // longer.
        data.block[0] = static_cast<uint8_t>(text.size());
        std::memcpy(&data.block[1], text.data(), text.size());
        EXPECT_EQ(smbus(I2C_SMBUS_WRITE, 0x00, I2C_SMBUS_I2C_BLOCK_DATA, &data), 0);
    }
    std::string read_uart2() {
        const int level = vornsim::board().rx_level(0x5C);
        if (level <= 0) {
            return "";
        }
        i2c_smbus_data data{};
        // The first byte says how many to read and is read back below as the count. One call
        // returns at most 32 bytes; longer output needs several.
        data.block[0] = static_cast<uint8_t>(std::min(level, 32));
        EXPECT_EQ(smbus(I2C_SMBUS_READ, 0x00, I2C_SMBUS_I2C_BLOCK_DATA, &data), 0);
        return std::string(reinterpret_cast<const char*>(&data.block[1]), data.block[0]);
    }

    const vorn_platform* p = nullptr;
    int i2c = -1;
};

TEST_F(ModemOnBoardTest, PowerKeyBootsAndTheModemAnswersThroughTheBridge) {
    EXPECT_EQ(status_bit(), 1);
    write_line(27, "0\n");
    vornsim::board().sleep_us(1000 * 1000);
    write_line(27, "1\n");
    // The boot takes 2000 ms from the key's rise. This stops 10 ms short and the next sleep ends
    // 10 ms past it.
    vornsim::board().sleep_us(1990 * 1000);
    EXPECT_EQ(status_bit(), 1);
    vornsim::board().sleep_us(20 * 1000);
    EXPECT_EQ(status_bit(), 0);

    send_uart2("at\r");
    vornsim::board().sleep_us(20 * 1000);
    EXPECT_EQ(read_uart2(), "\r\nOK\r\n");
    EXPECT_EQ(vornsim::modem().commands(), std::vector<std::string>{"at"});
}

TEST_F(ModemOnBoardTest, BoardResetPowersTheModemOffAndDropsItsScript) {
    auto power_key = [this] {
        write_line(27, "0\n");
        vornsim::board().sleep_us(1000 * 1000);
        write_line(27, "1\n");
        vornsim::board().sleep_us(2100 * 1000);
    };
    // Set, like the scripted answer below, only to be undone by the board's reset.
    vornsim::modem().set_boot_ms(100);
    power_key();
    ASSERT_TRUE(vornsim::modem().ready());
    vornsim::modem().on("at", {"scripted"});

    vornsim::board().reset();
    EXPECT_FALSE(vornsim::modem().powered());
    // SetUp() opens the bus again and overwrites the descriptor, so the old one is closed first;
    // TearDown() closes only the new one.
    p->close(i2c);
    SetUp();
    EXPECT_EQ(status_bit(), 1);
    power_key();  // boots in the default 2 s again
    EXPECT_EQ(status_bit(), 0);
    send_uart2("at\r");
    vornsim::board().sleep_us(20 * 1000);
    // The built-in answer instead of "scripted" shows that the rule went with the board's reset.
    EXPECT_EQ(read_uart2(), "\r\nOK\r\n");
}

}  // namespace
