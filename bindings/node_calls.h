// What both addons need to reach the script from their own threads, on
// Node-API alone: a wake of the event loop that any thread may ask for,
// and a call of a script function from the loop.
//
// Nothing here throws: these run where no script called in (the loop, a
// cleanup hook, a finalizer), so every Node-API status is looked at here.
#ifndef VORN_NODE_CALLS_H
#define VORN_NODE_CALLS_H

#include <node_api.h>

#include <atomic>

namespace vorn {
namespace node_calls {

// Calls `fn` with `argc` arguments from the event loop, in the async context
// `context`, with the global object as `this`.  An exception it throws is
// the process's uncaught exception, as for any callback of Node.js: it ends
// the process unless an 'uncaughtException' handler takes it.  False when
// the function could not run at all (the environment is ending).
inline bool call_back(napi_env env, napi_value fn, napi_async_context context, size_t argc,
                      const napi_value* argv) {
    napi_value global = nullptr;
    napi_value result = nullptr;
    if (napi_get_global(env, &global) != napi_ok) {
        return false;
    }
    if (napi_make_callback(env, context, global, fn, argc, argv, &result) == napi_ok) {
        return true;
    }
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) {
        return false;
    }
    napi_value error = nullptr;
    if (napi_get_and_clear_last_exception(env, &error) == napi_ok) {
        napi_fatal_exception(env, error);
    }
    return true;
}

// Runs `on_loop(env, owner)` on the event loop of the environment that
// opened it, soon after any thread asked for it with wake().  Wakes asked
// for while one is pending fold into it.  A thread-safe function of Node-API
// underneath.
//
// `on_loop` makes at most one script call and returns true when it made one
// (there may be more to do): it then runs again, as a call of its own, so
// that the promise jobs and next-tick callbacks that a script call queued
// run before the next one, as after any callback of Node.js.  A script
// that awaits one event is then ready for the next.
class LoopWake {
  public:
    using OnLoop = bool (*)(napi_env env, void* owner);
    using OnClosed = void (*)(napi_env env, void* owner);

    LoopWake() = default;
    LoopWake(const LoopWake&) = delete;
    LoopWake& operator=(const LoopWake&) = delete;

    // On the loop.  The wake starts out not keeping the loop alive.
    // `on_closed(env, owner)` runs on the loop once close() has taken
    // effect, also while the environment ends; it may free the owner.
    bool open(napi_env env, const char* name, void* owner, OnLoop on_loop, OnClosed on_closed) {
        owner_ = owner;
        on_loop_ = on_loop;
        on_closed_ = on_closed;
        napi_value resource_name = nullptr;
        if (napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &resource_name) != napi_ok ||
            napi_create_threadsafe_function(env, nullptr, nullptr, resource_name, 0, 1, this,
                                            &LoopWake::finalized, this, &LoopWake::run,
                                            &fn_) != napi_ok) {
            fn_ = nullptr;
            return false;
        }
        napi_unref_threadsafe_function(env, fn_);
        return true;
    }

    // Any thread, until close().
    void wake() {
        if (!pending_.exchange(true)) {
            napi_call_threadsafe_function(fn_, nullptr, napi_tsfn_nonblocking);
        }
    }

    // On the loop: whether the wake keeps the loop (and the process) alive.
    void keep_alive(napi_env env, bool on) {
        if (on) {
            napi_ref_threadsafe_function(env, fn_);
        } else {
            napi_unref_threadsafe_function(env, fn_);
        }
    }

    // On the loop, once no other thread can call wake() any more: no
    // `on_loop` runs after this.
    void close() { napi_release_threadsafe_function(fn_, napi_tsfn_abort); }

  private:
    static void run(napi_env env, napi_value /*fn*/, void* context, void* /*data*/) {
        if (env == nullptr) {
            return;  // a wake left over when the function was closed
        }
        auto* self = static_cast<LoopWake*>(context);
        self->pending_ = false;
        if (self->on_loop_(env, self->owner_)) {
            self->wake();
        }
    }

    static void finalized(napi_env env, void* data, void* /*hint*/) {
        auto* self = static_cast<LoopWake*>(data);
        self->on_closed_(env, self->owner_);
    }

    napi_threadsafe_function fn_ = nullptr;
    std::atomic<bool> pending_{false};
    void* owner_ = nullptr;
    OnLoop on_loop_ = nullptr;
    OnClosed on_closed_ = nullptr;
};

}  // namespace node_calls
}  // namespace vorn

#endif
