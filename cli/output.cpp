/*
 * Puts text on a stdio stream in whole, flushed writes under one mutex and keeps the errno of the
 * first failure, after which further writes are refused.
 */
#include "output.h"

#include <cerrno>

namespace vorn_cli {

bool Output::write_locked(const std::string& text) {
    if (failed_.load() || out_ == nullptr)
        return false;
    // Cleared so that a failure that sets no errno is recorded as EIO.
    errno = 0;
    const bool ok = std::fwrite(text.data(), 1, text.size(), out_) == text.size() &&
                    std::fflush(out_) == 0 && !std::ferror(out_);
    if (!ok) {
        // Stored before failed_, so a thread that sees failed() also finds the errno.
        error_ = errno != 0 ? errno : EIO;
        failed_ = true;
    }
    return ok;
}

bool Output::write(const std::string& text) {
    const std::lock_guard<std::mutex> hold(mutex_);
    return write_locked(text);
}

bool Output::try_write(const std::string& text) {
    std::unique_lock<std::mutex> hold(mutex_, std::try_to_lock);
    return hold.owns_lock() && write_locked(text);
}

bool Output::close() {
    const std::lock_guard<std::mutex> hold(mutex_);
    if (out_ == nullptr)
        return !failed_.load();
    errno = 0;
    const bool flushed = std::fflush(out_) == 0 && !std::ferror(out_);
    const bool closed = std::fclose(out_) == 0;
    // A second close() then returns the remembered result.
    out_ = nullptr;
    if ((!flushed || !closed) && !failed_.load()) {
        error_ = errno != 0 ? errno : EIO;
        failed_ = true;
    }
    return !failed_.load();
}

}  // namespace vorn_cli
