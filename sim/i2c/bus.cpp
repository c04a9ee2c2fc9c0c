// The bus as a shared wire: who holds it, how long a transaction keeps its
// caller, and what it carried.
#include "sim/i2c/bus.h"

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace vornsim {
namespace {

// The board time `bits` bit times after `start_us`, rounded up.
int64_t after_bits(int64_t start_us, int64_t bits, int hz) {
    return start_us + (bits * 1000000 + hz - 1) / hz;
}

// Real time: sleeps until the board clock reads `at_us`, without the board
// lock.  The kernel's timer slack would add tens of microseconds to every
// wake-up, several bit times; the wire has none, so the sleep asks for none.
void sleep_until_board_time(const Clock& clock, int64_t at_us, BoardLock& lk) {
    const int64_t left_us = at_us - clock.now();
    if (left_us <= 0) {
        return;
    }
    const auto wake = std::chrono::steady_clock::now() + std::chrono::microseconds(left_us);
    lk.unlock();
    const int slack = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    ::prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
    std::this_thread::sleep_until(wake);
    if (slack > 0) {
        ::prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0);
    }
    lk.lock();
}

}  // namespace

void I2cBus::reset(int clock_hz) {
    clock_hz_ = clock_hz;
    stats_ = BusStats();
}

BusStats I2cBus::stats() const {
    BusStats s = stats_;
    s.clock_hz = clock_hz_;
    return s;
}

BusCount& I2cBus::count(Kind kind) {
    switch (kind) {
        case Kind::ReadByte:
            return stats_.read_byte;
        case Kind::WriteByte:
            return stats_.write_byte;
        case Kind::ReadBlock:
            return stats_.read_block;
        case Kind::WriteBlock:
            return stats_.write_block;
        default:
            return stats_.rdwr;
    }
}

void I2cBus::hold_until(ThreadRec* me, int64_t at_us, BoardLock& lk) {
    if (clock_.mode() == TimeMode::Real) {
        sleep_until_board_time(clock_, at_us, lk);
        return;
    }
    if (me == nullptr) {
        return;  // not a thread the clock knows: it cannot be held
    }
    while (clock_.now() < at_us) {
        clock_.block(me, at_us, lk);
    }
}

bool I2cBus::take(ThreadRec* me, BoardLock& lk) {
    if (clock_.mode() == TimeMode::Real) {
        const uint64_t ticket = next_ticket_++;
        while (serving_ != ticket) {
            free_.wait(lk);
        }
        return true;
    }
    if (!busy_) {
        busy_ = true;
        owner_ = me;
        return true;
    }
    if (me == nullptr) {
        return false;
    }
    // The holder hands the bus over at its stop, as a mutex is handed over.
    waiters_.push_back(me);
    while (owner_ != me) {
        if (!clock_.block(me, -1, lk)) {
            waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), me), waiters_.end());
            return false;
        }
    }
    return true;
}

void I2cBus::give() {
    if (clock_.mode() == TimeMode::Real) {
        ++serving_;
        free_.notify_all();
        return;
    }
    if (waiters_.empty()) {
        busy_ = false;
        owner_ = nullptr;
        return;
    }
    owner_ = waiters_.front();
    waiters_.pop_front();
    clock_.unblock(owner_);
}

I2cBus::Transaction::Transaction(I2cBus& bus, BoardLock* lk)
    : bus_(bus), lk_(lk), hz_(bus.clock_hz_) {
    if (hz_ > 0 && lk_ != nullptr) {
        me_ = bus_.clock_.self();
        const int64_t asked_us = bus_.clock_.now();
        owner_ = bus_.take(me_, *lk_);
        bus_.stats_.wait_ns += (bus_.clock_.now() - asked_us) * 1000;
    }
    start_us_ = bus_.clock_.now();
}

I2cBus::Transaction::~Transaction() {
    if (owner_) {
        bus_.give();
    }
}

void I2cBus::Transaction::reach(int64_t bits) {
    if (hz_ > 0 && lk_ != nullptr) {
        bus_.hold_until(me_, after_bits(start_us_, bits, hz_), *lk_);
    }
}

void I2cBus::Transaction::finish(Kind kind, int64_t bits, int64_t data_bytes, bool failed) {
    if (finished_) {
        return;
    }
    finished_ = true;
    const int64_t busy_ns = hz_ > 0 ? bits * 1000000000 / hz_ : 0;
    for (BusCount* c : {&bus_.stats_.total, &bus_.count(kind)}) {
        ++c->transactions;
        c->bits += bits;
        c->busy_ns += busy_ns;
        c->data_bytes += data_bytes;
    }
    if (failed) {
        ++bus_.stats_.failed;
    }
    reach(bits);
    if (owner_) {
        owner_ = false;
        bus_.give();
    }
}

}  // namespace vornsim
