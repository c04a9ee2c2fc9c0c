// What the tool's command tests share: a command run on the simulated board
// with its output caught, and an action taken from a board thread while a
// command runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cli/options.h"
#include "cli/run.h"
#include "cli/stop.h"
#include "tests/support/board_fixture.h"

namespace cli_test {

struct Result {
    int status;
    std::string out;
    std::string err;
};

inline std::string slurp(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    std::fclose(f);
    return s;
}

inline vorn_cli::Invocation parsed(const std::vector<std::string>& args) {
    const vorn_cli::Parsed p = vorn_cli::parse(args);
    EXPECT_EQ(p.kind, vorn_cli::Parsed::Run) << p.error;
    return p.inv;
}

// Runs the tool's command with standard output going to `out` (a temporary
// file when null), its own calls through `platform` (the board's when null).
inline Result run(const std::vector<std::string>& args, std::FILE* out = nullptr,
                  const vorn_platform* platform = nullptr) {
    const bool own = out == nullptr;
    if (own)
        out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    int status;
    {
        vorn_cli::Output output(out);
        status = vorn_cli::run(
            parsed(args),
            vorn_cli::Io{&output, err, platform ? platform : vornsim::board().platform()});
    }
    return Result{status, own ? slurp(out) : std::string(), slurp(err)};
}

inline bool sent(const std::string& command) {
    for (const std::string& c : vornsim::modem().commands()) {
        if (c == command)
            return true;
    }
    return false;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    return lines;
}

// Every test starts with no stop request pending.
class CliBoardTest : public vorn_test::BoardTest {
  protected:
    void SetUp() override {
        vorn_cli::reset_stop();
        BoardTest::SetUp();
    }
};

// Runs `act` from a board thread once `when()` has held for `delay_ms` (at
// once for a null `when`), or gives up when the run is over.
class BoardAction {
  public:
    BoardAction(std::function<bool()> when, int delay_ms, std::function<void()> act) {
        thread_ = vornsim::board().spawn([this, when, delay_ms, act] {
            if (when && !vornsim::board().wait_until([&] { return done_.load() || when(); },
                                                     600 * kSecond, 1000)) {
                return;
            }
            if (done_)
                return;
            held_us_ = vornsim::board().now_us();
            vornsim::board().sleep_us(delay_ms * 1000LL);
            at_us_ = vornsim::board().now_us();
            act();
        });
    }
    ~BoardAction() { finish(); }
    BoardAction(const BoardAction&) = delete;
    BoardAction& operator=(const BoardAction&) = delete;
    // The run is over: the thread ends.
    void finish() {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    // Board time at which `when()` was seen to hold, and at which `act` ran
    // (0: not yet).
    int64_t held_us() const { return held_us_; }
    int64_t at_us() const { return at_us_; }

  private:
    static constexpr int64_t kSecond = 1000000;
    std::atomic<bool> done_{false};
    std::atomic<int64_t> held_us_{0};
    std::atomic<int64_t> at_us_{0};
    vornsim::Board::Thread thread_;
};

// A stop request with `signo`, as SIGINT or SIGTERM would make through the
// tool's signal thread.
class StopRequest : public BoardAction {
  public:
    StopRequest(int signo, std::function<bool()> when, int delay_ms)
        : BoardAction(std::move(when), delay_ms, [signo] { vorn_cli::request_stop(signo); }) {}
};

}  // namespace cli_test
