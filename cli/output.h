// Standard output of the `vorn` tool: every write checked.  A write that
// fails (a full disk, a closed pipe) is remembered, so that the command
// stops at its next safe point and the tool exits with EXIT_OUTPUT.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace vorn_cli {

class Output {
  public:
    explicit Output(std::FILE* out) : out_(out) {}
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Writes `text` and flushes it; false when that failed (now or before:
    // after a failure nothing more is written).  Safe from any thread.
    bool write(const std::string& text);
    // As write(), but gives up at once when another thread is writing.
    bool try_write(const std::string& text);
    // Flushes and closes the stream; false when that failed.
    bool close();

    bool failed() const { return failed_.load(); }
    // The errno of the first failure (0 while none).
    int error() const { return error_.load(); }
    // True the first time it is asked after a failure: whoever gets true
    // says so on standard error.
    bool take_failure_report() { return failed_.load() && !reported_.exchange(true); }

  private:
    bool write_locked(const std::string& text);
    std::FILE* out_;
    std::mutex mutex_;
    std::atomic<bool> failed_{false};
    std::atomic<int> error_{0};
    std::atomic<bool> reported_{false};
};

}  // namespace vorn_cli
