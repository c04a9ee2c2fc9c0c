// The simulated board: its devices wired together, and the interface that
// tests and programs use to drive and inspect it.
#include "sim/board/board.h"

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/monotonic_wait.h"
#include "sim/board/board_impl.h"
#include "sim/wiring.h"

namespace vornsim {
namespace {

// Lets code with no Board at hand, namely the exit handler, Thread::join and a spawned thread's
// body, reach the one board's internals.
Board::Impl& the() {
    return board().impl();
}

// Runs at process exit, registered by the Board constructor. The clock is shut down under the
// lock, but its event thread is stopped with the lock free, because a callback that calls into
// Host needs that lock to return. The modem is reset last, once that thread has been stopped.
void shut_down_board() {
    Board::Impl& b = the();
    {
        BoardLock lk(b.lock);
        b.clock.shut_down();
    }
    b.clock.stop_event_thread();
    // The modem's socket and its reader thread end here rather than run on
    // through the rest of the process's teardown.
    BoardLock lk(b.lock);
    if (b.modem) {
        b.modem->reset();
    }
}

// The longest single wait of a real-time semaphore wait; longer ones loop.
constexpr int64_t kLongestWaitUs = 1000LL * 1000000;

// A control refused for a bad argument: says which and why.
bool refuse(const char* control, const char* reason) {
    std::fprintf(stderr, "vornsim: %s: %s\n", control, reason);
    // The result is the same false for each refusal, so a control can report and leave in one
    // return statement.
    return false;
}

bool valid_i2c_clock(int hz) {
    // Zero is accepted apart from the range, so 0 and 1000 pass while 999 is refused.
    return hz == 0 || (hz >= kMinI2cClockHz && hz <= kMaxI2cClockHz);
}

// Why the options cannot make a board, or null when they can.
const char* bad_options(const BoardOptions& o) {
    if (o.start_epoch_us < 0) {
        return "start_epoch_us is negative";
    }
    if (o.monotonic_start_us < 0) {
        return "monotonic_start_us is negative";
    }
    if (o.uart_baud <= 0) {
        return "uart_baud must be positive";
    }
    if (o.gpio_base < 0 || o.gpio_ngpio < 1) {
        return "gpio_base must be >= 0 and gpio_ngpio >= 1";
    }
    if (o.gpio_udev_ms < 0) {
        return "gpio_udev_ms is negative";
    }
    if (o.i2c_fd < -1) {
        return "i2c_fd must be -1 or a descriptor number";
    }
    if (!valid_i2c_clock(o.i2c_clock_hz)) {
        return "i2c_clock_hz must be 0 or 1000 to 5000000";
    }
    return nullptr;
}

}  // namespace

// --- Wiring ----------------------------------------------------------------

Board::Impl::Impl()
    : clock(lock),
      log(clock),
      sysfs(clock, *this),
      bridge(clock, *this),
      rtc(clock),
      i2c(log, clock),
      host(*this) {
    // The adapter is handed pointers to parts of this same Impl, so they last as long as it does.
    // Both bridge channels answer at their own address through separate ports.
    i2c.attach(wiring::kUart1Addr, &bridge.port(0));
    i2c.attach(wiring::kUart2Addr, &bridge.port(1));
    i2c.attach(wiring::kRtcAddr, &rtc);
    clock.set_reporter([this](const std::string& text) { log.note("board: " + text); });
}

// Puts each part back to its starting state from the options. Board::reset calls it with the lock
// held, the options already checked and the event thread stopped. The clock goes first, ahead of
// the log, sysfs and bridge that were built on it. The modem model is kept and reset last, so it
// starts against a board that is already in its new state.
void Board::Impl::reset(const BoardOptions& o) {
    options = o;
    clock.reset(o.time);
    files.clear();
    next_fd = kFirstFd;
    dirs.clear();
    i2c.clear_faults();
    i2c.bus().reset(o.i2c_clock_hz);
    file_faults.clear();
    // Threads that live across a reset stay counted until joined.
    const int live = host_faults.live_threads;
    host_faults = HostFaults();
    host_faults.live_threads = live;
    system_clock = SystemClock();
    log.reset(o.log_capacity);
    SysfsLayout layout;
    layout.present = o.gpio_export;
    layout.base = o.gpio_base;
    layout.ngpio = o.gpio_ngpio;
    layout.label = o.gpio_label;
    layout.other_chips = o.gpio_other_chips;
    // The cast comes before the multiplication so that a long delay is worked out in 64 bits:
    // 2147484 ms times 1000 would no longer fit a 32-bit int. A delay of 100 ms becomes 100000 us.
    layout.udev_us = static_cast<int64_t>(o.gpio_udev_ms) * 1000;
    sysfs.reset(layout);
    bridge.reset(o.uart_baud, o.rx_flow_control);
    // The status line reads high while no powered modem drives it low.
    bridge.set_input(wiring::kStatusChannel, wiring::kStatusBit, 1);
    rtc.reset(o.start_epoch_us);
    if (modem) {
        modem->reset();
    }
}

// In virtual time the result is built from the options: a start of 5000000, a clock at 2000000 and
// a shift of -1000000 give 6000000. In real time the start epoch plays no part and the system's
// own time is used. The shift from shift_wall_clock applies in both modes.
int64_t Board::Impl::wall_us() const {
    if (options.time == TimeMode::Virtual) {
        return options.start_epoch_us + clock.now() + host_faults.wall_shift_us;
    }
    struct timeval tv {};
    ::gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec + host_faults.wall_shift_us;
}

// Finds the rule that makes this operation fail, or null to let it through. A rule counts each
// matching operation that reaches it: with skip 2 and count 1, the first two pass, the third fails
// and later ones pass. A count of -1 never runs out. The pointer leads into the rule list, so it
// must not be kept once that list changes.
const FileFault* Board::Impl::file_fault(const std::string& path, bool on_open) {
    for (FileRule& r : file_faults) {
        const FileFault& f = r.rule;
        if (f.path != path || f.on_open != on_open) {
            continue;
        }
        ++r.seen;
        if (r.seen <= f.skip || (f.count >= 0 && r.failed >= f.count)) {
            continue;
        }
        ++r.failed;
        // The search ends at the first rule that fires, so later rules for the same path do not
        // count this operation. Two equal rules with skip 0 and count 1 therefore fail the first
        // and the second operation, one each.
        return &f;
    }
    return nullptr;
}

// Derives the bridge's power from two host lines. Power must be driven to exactly 1, while only an
// exact 0 on the reset line holds the bridge down; any other reading of that line does not. Both
// sysfs callbacks, lines_changed and value_written, end up here, so the bridge follows each change
// they report.
void Board::Impl::update_power() {
    const bool fed = sysfs.output_level(wiring::kBoardPower) == 1;
    const bool in_reset = sysfs.output_level(wiring::kBridgeReset) == 0;
    bridge.set_power(fed && !in_reset);
}

void Board::Impl::byte_sent(int ch, uint8_t byte) {
    if (modem) {
        // Bridge channels count from 0 and the modem's from 1, so channel 0 here is channel 1 to
        // the model. The Host methods subtract the 1 again on the way back.
        modem->from_host(ch + 1, byte);
    }
}

void Board::Impl::output_changed(int ch, int bit, int level) {
    LogEntry e;
    e.kind = Ev::BridgePin;
    e.addr = wiring::bridge_address(ch);
    e.reg = bit;
    e.result = level;
    log.add(std::move(e));
    if (modem) {
        modem->on_bridge_output(ch + 1, bit, level);
    }
}

void Board::Impl::lines_changed() {
    update_power();
}

// The order matters to the modem: the write is logged and the bridge's power is brought up to date
// before the model hears of the line, so whatever it asks of the bridge in its handler reflects
// the new level.
void Board::Impl::value_written(int line, int level) {
    LogEntry e;
    e.kind = Ev::Pin;
    e.addr = line;
    e.result = level;
    log.add(std::move(e));
    update_power();
    if (modem) {
        modem->on_host_line(line, level);
    }
}

// Host is the modem model's view of the board. Its methods take the board lock themselves, and
// since the lock is recursive, a model may call them from inside a callback that the board makes
// with the lock already held.
int64_t Board::Impl::Host::now_us() const {
    BoardLock lk(board_.lock);
    return board_.now();
}

void Board::Impl::Host::schedule(int64_t at_us, std::function<void()> fn) {
    BoardLock lk(board_.lock);
    board_.clock.schedule(at_us, std::move(fn));
}

void Board::Impl::Host::to_host(int channel, const void* bytes, size_t count) {
    BoardLock lk(board_.lock);
    // Bytes for a channel other than 1 or 2 are dropped without a report.
    if (channel == 1 || channel == 2) {
        board_.bridge.to_host(channel - 1, static_cast<const uint8_t*>(bytes), count);
    }
}

void Board::Impl::Host::set_status(int level) {
    BoardLock lk(board_.lock);
    board_.bridge.set_input(wiring::kStatusChannel, wiring::kStatusBit, level);
}

int Board::Impl::Host::host_line(int gpio) const {
    BoardLock lk(board_.lock);
    return board_.sysfs.output_level(gpio);
}

int Board::Impl::Host::bridge_output(int channel, int bit) const {
    BoardLock lk(board_.lock);
    if (channel != 1 && channel != 2) {
        return -1;
    }
    return board_.bridge.output_level(channel - 1, bit);
}

size_t Board::Impl::Host::pending_to_host(int channel) const {
    BoardLock lk(board_.lock);
    return channel == 1 || channel == 2 ? board_.bridge.rx_pending(channel - 1) : 0;
}

// Hands out the board's own lock, so a model can hold it across several Host calls and have them
// act as one step.
std::recursive_mutex& Board::Impl::Host::lock() {
    return board_.lock;
}

void Board::Impl::Host::note(const std::string& text) {
    BoardLock lk(board_.lock);
    board_.log.note(text);
}

// --- Board -----------------------------------------------------------------

void set_kernel_gpio(BoardOptions& options, int base, const std::string& label) {
    options.gpio_base = base;
    options.gpio_label = label;
    options.gpio_other_chips.clear();
    if (label == "pinctrl-bcm2711" || label == "pinctrl-bcm2835") {
        // The firmware's GPIO expander right above the header's lines.
        options.gpio_ngpio = label == "pinctrl-bcm2711" ? 58 : 54;
        options.gpio_other_chips.push_back({base + options.gpio_ngpio, 8, "raspberrypi-exp-gpio"});
    } else if (label == "pinctrl-rp1") {
        // The SoC's own banks below the RP1's lines (512 to 570 under 571).
        options.gpio_ngpio = 54;
        // The lowest bank starts 59 below the base, so a smaller base would give it a negative
        // number; the other banks are then left out altogether. Base 59 is the smallest that lists
        // them, with the first bank at 0.
        if (base < 59) {
            return;
        }
        // With base 571 the banks cover 512 to 543, 544 to 547, 548 to 564 and 565 to 570, which
        // fills the space below the RP1's lines without a gap.
        options.gpio_other_chips = {
            {base - 59, 32, "gpio-brcmstb@107d508500"},
            {base - 27, 4, "gpio-brcmstb@107d508520"},
            {base - 23, 17, "gpio-brcmstb@107d517c00"},
            {base - 6, 6, "gpio-brcmstb@107d517c20"},
        };
    } else {
        options.gpio_ngpio = 54;
    }
}

Board& board() {
    // The first call builds the board, and the language makes that happen once even when threads
    // race to it. As the object is never deleted, code that runs late in the process can still use
    // it.
    static Board* const instance = new Board();  // lives until the process ends
    return *instance;
}

// Runs inside the static initialisation in board(), so nothing called on this thread from here may
// call board() again before it returns. The exit handler is registered only after the first reset
// has built a usable board.
Board::Board() : impl_(std::make_unique<Impl>()) {
    reset();
    std::atexit(shut_down_board);
}

Board::~Board() = default;

Board::Impl& Board::impl() {
    return *impl_;
}

bool Board::reset(const BoardOptions& options) {
    // The check comes before anything is touched: a refused reset leaves the board, its options
    // and its event thread just as they were.
    if (const char* reason = bad_options(options)) {
        return refuse("reset", reason);
    }
    Impl& b = *impl_;
    // The event thread is stopped before the lock is taken and started again after it is released,
    // and only for real time. No event thread runs while the state is being replaced.
    b.clock.stop_event_thread();
    {
        BoardLock lk(b.lock);
        b.reset(options);
    }
    if (options.time == TimeMode::Real) {
        b.clock.start_event_thread();
    }
    return true;
}

const BoardOptions& Board::options() const {
    return impl_->options;
}

const vorn_platform* Board::platform() {
    return &board_platform();
}

int64_t Board::now_us() const {
    BoardLock lk(impl_->lock);
    return impl_->now();
}

int64_t Board::epoch_us() const {
    BoardLock lk(impl_->lock);
    return impl_->wall_us();
}

// A thread known to the clock waits in board time, with a negative duration counted as zero. For
// other threads self() gives null, and they sleep in real time with the lock released, so the rest
// of the board can go on.
void Board::sleep_us(int64_t us) {
    Impl& b = *impl_;
    BoardLock lk(b.lock);
    if (ThreadRec* me = b.clock.self()) {
        b.clock.block(me, b.clock.now() + std::max<int64_t>(us, 0), lk);
        return;
    }
    lk.unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// Polls without holding the board lock, so the condition may take it or call other Board methods.
// With limit 10 and step 4 in virtual time the sleeps are 4, 4 and 2, as the last one is cut to
// the time left. A condition that comes true just at the limit still counts, since it is tested
// again before giving up.
bool Board::wait_until(const std::function<bool()>& done, int64_t limit_us, int64_t step_us) {
    const int64_t start = now_us();
    for (;;) {
        if (done()) {
            return true;
        }
        const int64_t left = start + limit_us - now_us();
        if (left <= 0) {
            return done();
        }
        // The step is raised to at least 1, because a zero step would sleep for no time and could
        // spin without moving virtual time on.
        sleep_us(std::min(std::max<int64_t>(step_us, 1), left));
    }
}

// Takes the semaphore within the limit, or waits without end when the limit is negative. Threads
// known to the clock wait in board time; others use the real semaphore calls with the board lock
// released, since holding it would shut out a thread that needs the board before it can post. Only
// a successful wait is logged.
bool Board::sem_wait_for(sem_t* sem, int64_t limit_us) {
    Impl& b = *impl_;
    BoardLock lk(b.lock);
    if (b.clock.self() != nullptr) {
        const bool taken = b.clock.sem_wait(sem, limit_us < 0 ? -1 : b.now() + limit_us, lk);
        if (taken) {
            b.log.add(Ev::SemWait, sem);
        }
        return taken;
    }
    lk.unlock();
    int rc;
    if (limit_us < 0) {
        do {
            rc = ::sem_wait(sem);
        } while (rc != 0 && errno == EINTR);
    } else {
        // On the monotonic clock, as the board clock is: a step of the wall
        // clock neither holds the wait nor ends it early.
        const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(limit_us);
        for (;;) {
            const int64_t left_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                        end - std::chrono::steady_clock::now())
                                        .count();
            rc = vorn::sem_wait_monotonic(sem, static_cast<unsigned>(std::min<int64_t>(
                                                   std::max<int64_t>(left_us, 0), kLongestWaitUs)));
            // A signal restarts the wait with the time left worked out afresh. A timeout is final
            // only if this round covered all that was left: a limit of 2500 s waits 1000, 1000 and
            // 500 s, and the first two timeouts merely start the next round. Other errors end the
            // wait at once.
            if (rc == 0 || (errno != EINTR && (errno != ETIMEDOUT || left_us <= kLongestWaitUs))) {
                break;
            }
        }
    }
    lk.lock();
    if (rc == 0) {
        b.log.add(Ev::SemWait, sem);
    }
    return rc == 0;
}

struct Board::Thread::State {
    std::thread thread;
    std::shared_ptr<ThreadRec> rec;  // null in real time
};

Board::Thread::Thread(Thread&&) noexcept = default;

// The thread already held is joined first, because destroying a std::thread that is still joinable
// ends the process. The destructor joins for the same reason, so dropping a Thread waits for its
// body to return.
Board::Thread& Board::Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        if (joinable()) {
            join();
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

Board::Thread::~Thread() {
    if (joinable()) {
        join();
    }
}

bool Board::Thread::joinable() const {
    return state_ && state_->thread.joinable();
}

// Waits in two stages. A caller known to the clock first waits there for the thread's record to
// finish, so virtual time need not stand still while the other thread sleeps. The real join comes
// after the lock is released, because the ending thread needs that lock to call finish(), and
// joining with it held could deadlock.
void Board::Thread::join() {
    if (!joinable()) {
        return;
    }
    if (state_->rec) {
        Impl& b = the();
        BoardLock lk(b.lock);
        if (ThreadRec* me = b.clock.self()) {
            b.clock.wait_finished(me, state_->rec.get(), lk);
        }
    }
    state_->thread.join();
}

// The clock record is made before the thread starts, so join() has something to wait on even if
// the new thread has not run yet. The thread adopts the record, runs the body without the board
// lock and then marks the record finished.
Board::Thread Board::spawn(std::function<void()> body) {
    Thread t;
    t.state_ = std::make_shared<Thread::State>();
    {
        BoardLock lk(impl_->lock);
        impl_->clock.self();
        t.state_->rec = impl_->clock.preregister();
    }
    std::shared_ptr<ThreadRec> rec = t.state_->rec;
    // The thread captures its own shared reference to the record, which keeps it alive for adopt()
    // and finish() whatever happens to the Thread object. An exception leaving the body would end
    // the process, as with any std::thread.
    t.state_->thread = std::thread([rec, body = std::move(body)] {
        Impl& b = the();
        if (rec) {
            BoardLock lk(b.lock);
            b.clock.adopt(rec);
        }
        body();
        if (rec) {
            BoardLock lk(b.lock);
            b.clock.finish(rec);
        }
    });
    return t;
}

void Board::schedule(int64_t at_us, std::function<void()> fn) {
    BoardLock lk(impl_->lock);
    impl_->clock.schedule(at_us, std::move(fn));
}

bool Board::exported(int gpio) const {
    BoardLock lk(impl_->lock);
    return impl_->sysfs.exported(gpio);
}

std::string Board::direction(int gpio) const {
    BoardLock lk(impl_->lock);
    return impl_->sysfs.direction(gpio);
}

int Board::host_level(int gpio) const {
    BoardLock lk(impl_->lock);
    return impl_->sysfs.level(gpio);
}

bool Board::preset_gpio(int gpio, const std::string& direction, int value) {
    BoardLock lk(impl_->lock);
    // The number is an offset on the controller, without gpio_base added: with 54 lines, 0 to 53
    // are accepted.
    if (gpio < 0 || gpio >= impl_->options.gpio_ngpio) {
        return refuse("preset_gpio", "no such line on the header's controller");
    }
    if (direction != "in" && direction != "out") {
        return refuse("preset_gpio", "direction must be \"in\" or \"out\"");
    }
    impl_->sysfs.preset(gpio, direction == "out", value);
    return true;
}

bool Board::add_file_fault(const FileFault& f) {
    // A count of -1 means no limit, while 0 is refused as a rule that could never fire. The error
    // number must be positive.
    if (f.path.empty() || f.skip < 0 || (f.count != -1 && f.count < 1) || f.err <= 0 ||
        f.short_write < -1) {
        return refuse("add_file_fault", "a field is out of range");
    }
    BoardLock lk(impl_->lock);
    // Both counters start at zero, so skip counts only operations made after the rule was added.
    impl_->file_faults.push_back({f, 0, 0});
    return true;
}

bool Board::bridge_powered() const {
    BoardLock lk(impl_->lock);
    return impl_->bridge.operational();
}

namespace {

// Runs `fn` on the bridge channel at `addr` with the board lock held, or
// gives `none` for an address that is no channel's.
template <typename R, typename Fn>
R on_channel(Board::Impl& b, int addr, R none, Fn fn) {
    BoardLock lk(b.lock);
    const int ch = wiring::bridge_channel(addr);
    return ch < 0 ? none : fn(b.bridge, ch);
}

}  // namespace

uint8_t Board::reg(int addr, uint8_t r) const {
    return on_channel(*impl_, addr, uint8_t{0},
                      [r](Bridge& br, int ch) { return br.stored(ch, r); });
}

void Board::set_reg(int addr, uint8_t r, uint8_t v) {
    on_channel(*impl_, addr, 0, [r, v](Bridge& br, int ch) {
        br.set_stored(ch, r, v);
        return 0;
    });
}

void Board::set_input(int addr, int bit, int level) {
    on_channel(*impl_, addr, 0, [bit, level](Bridge& br, int ch) {
        br.set_input(ch, bit, level);
        return 0;
    });
}

int Board::tx_level(int addr) const {
    return on_channel(*impl_, addr, 0, [](Bridge& br, int ch) { return br.tx_level(ch); });
}

int Board::rx_level(int addr) const {
    return on_channel(*impl_, addr, 0, [](Bridge& br, int ch) { return br.rx_level(ch); });
}

void Board::inject(int addr, const std::string& bytes) {
    on_channel(*impl_, addr, 0, [&bytes](Bridge& br, int ch) {
        br.to_host(ch, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        return 0;
    });
}

bool Board::set_rx_rate(int addr, int64_t bytes_per_s) {
    const int ch = wiring::bridge_channel(addr);
    if (ch < 0 || bytes_per_s < 0) {
        return refuse("set_rx_rate", ch < 0 ? "not a bridge channel" : "negative rate");
    }
    BoardLock lk(impl_->lock);
    impl_->bridge.set_rx_rate(ch, bytes_per_s);
    return true;
}

int64_t Board::rx_overruns(int addr) const {
    return on_channel(*impl_, addr, int64_t{0},
                      [](Bridge& br, int ch) { return br.rx_overruns(ch); });
}

size_t Board::rx_pending(int addr) const {
    return on_channel(*impl_, addr, size_t{0},
                      [](Bridge& br, int ch) { return br.rx_pending(ch); });
}

std::string Board::take_sent(int addr) {
    return on_channel(*impl_, addr, std::string(),
                      [](Bridge& br, int ch) { return br.take_sent(ch); });
}

void Board::set_tx_draining(int addr, bool draining) {
    on_channel(*impl_, addr, 0, [draining](Bridge& br, int ch) {
        br.set_tx_draining(ch, draining);
        return 0;
    });
}

bool Board::add_bus_fault(const BusFault& fault) {
    if (!I2cAdapter::valid(fault)) {
        return refuse("add_bus_fault", "a field is out of range");
    }
    BoardLock lk(impl_->lock);
    impl_->i2c.add_fault(fault);
    return true;
}

bool Board::set_i2c_clock(int hz) {
    if (!valid_i2c_clock(hz)) {
        return refuse("set_i2c_clock", "the clock must be 0 or 1000 to 5000000 Hz");
    }
    BoardLock lk(impl_->lock);
    impl_->i2c.bus().set_clock_hz(hz);
    // The options are updated too, so options() reports the clock in use. The next reset replaces
    // it with the value it is given.
    impl_->options.i2c_clock_hz = hz;
    return true;
}

BusStats Board::bus_stats() const {
    BoardLock lk(impl_->lock);
    return impl_->i2c.bus().stats();
}

// Each call replaces the earlier setting rather than adding to it. A count of 0 is accepted and -1
// is the lowest allowed, but the error number must be positive in every case.
bool Board::fail_thread_creation(int count, int err) {
    if (count < -1 || err <= 0) {
        return refuse("fail_thread_creation", "count must be >= -1 and err > 0");
    }
    BoardLock lk(impl_->lock);
    impl_->host_faults.thread_failures = count;
    impl_->host_faults.thread_err = err;
    return true;
}

void Board::shift_wall_clock(int64_t delta_us) {
    BoardLock lk(impl_->lock);
    // Shifts add up: 5000000 followed by -2000000 leaves the wall clock 3000000 us ahead. A reset
    // takes the sum back to zero.
    impl_->host_faults.wall_shift_us += delta_us;
}

void Board::set_clock_synchronised(bool synchronised) {
    BoardLock lk(impl_->lock);
    impl_->system_clock.synchronised = synchronised;
}

bool Board::clock_synchronised() const {
    BoardLock lk(impl_->lock);
    return impl_->system_clock.synchronised;
}

bool Board::fail_clock_setting(int count, int err) {
    if (count < -1 || err <= 0) {
        return refuse("fail_clock_setting", "count must be >= -1 and err > 0");
    }
    BoardLock lk(impl_->lock);
    impl_->system_clock.set_failures = count;
    impl_->system_clock.set_err = err;
    return true;
}

std::vector<int64_t> Board::clock_settings() const {
    BoardLock lk(impl_->lock);
    return impl_->system_clock.settings;
}

int Board::seam_threads() const {
    BoardLock lk(impl_->lock);
    return impl_->host_faults.live_threads;
}

// Drops the bus and file rules only. Failures set by fail_thread_creation and fail_clock_setting
// stay in place until they are set anew or the board is reset.
void Board::clear_faults() {
    BoardLock lk(impl_->lock);
    impl_->i2c.clear_faults();
    impl_->file_faults.clear();
}

bool Board::rtc_present() const {
    BoardLock lk(impl_->lock);
    return impl_->rtc.present();
}

void Board::set_rtc_present(bool present) {
    BoardLock lk(impl_->lock);
    impl_->rtc.set_present(present);
}

uint8_t Board::rtc_reg(uint8_t r) const {
    BoardLock lk(impl_->lock);
    return impl_->rtc.reg(r);
}

void Board::set_rtc_reg(uint8_t r, uint8_t value) {
    BoardLock lk(impl_->lock);
    impl_->rtc.set_reg(r, value);
}

std::string Board::rtc_time() const {
    BoardLock lk(impl_->lock);
    return impl_->rtc.time_text();
}

void Board::set_modem(std::unique_ptr<ModemModel> modem) {
    BoardLock lk(impl_->lock);
    // The board owns the model. The one it replaces is destroyed here, under the lock, so pointers
    // from modem_model() must not be used afterwards. Passing null leaves the board without a
    // modem, which the callbacks above check for.
    impl_->modem = std::move(modem);
    if (impl_->modem) {
        impl_->modem->attach(&impl_->host);
    }
}

ModemModel* Board::modem_model() const {
    BoardLock lk(impl_->lock);
    return impl_->modem.get();
}

// Returns a copy taken under the lock, so the caller can go through it while the board keeps
// logging.
std::vector<LogEntry> Board::log() const {
    BoardLock lk(impl_->lock);
    return impl_->log.entries();
}

void Board::clear_log() {
    BoardLock lk(impl_->lock);
    impl_->log.clear();
}

void Board::set_logging(bool on) {
    BoardLock lk(impl_->lock);
    impl_->log.set_enabled(on);
}

void Board::note(const std::string& text) {
    impl_->host.note(text);
}

}  // namespace vornsim
