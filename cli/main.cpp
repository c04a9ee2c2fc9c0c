// vorn: the command-line tool of the LTE-M board.  It reads the modem's
// indicators, sets and reads eDRX and PSM, provisions the APN, prints GNSS
// fixes, sends a line to a server and prints the reply, and restarts, shuts
// down or factory-resets the modem, all through libvorn's C interface; and
// it reads the board's real-time clock or writes it from a synchronised
// system clock, on the bus alone.  With --sim it runs on the simulated
// board (libvornsim) in real time.
//
// The command line is checked in full (options.cpp) before the board is
// touched; run.cpp brings the board up and runs the command.  SIGINT and
// SIGTERM are taken by a thread of their own, which asks the command to stop
// (stop.h): the board is always closed before the tool exits.
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "format.h"
#include "options.h"
#include "output.h"
#include "platform/posix_platform.h"
#include "platform/vorn_platform.h"
#include "run.h"
#include "sim/c/vornsim.h"
#include "stop.h"

#ifndef VORN_VERSION
#define VORN_VERSION "0"
#endif

namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// The first SIGINT or SIGTERM asks the command to stop at its next safe
// point; a second one ends the process at once.
void* take_signals(void*) {
    const sigset_t set = stop_signals();
    for (;;) {
        int signo = 0;
        if (sigwait(&set, &signo) != 0)
            continue;
        if (vorn_cli::request_stop(signo) > 1) {
            const int first = vorn_cli::stop_signal();
            vorn_cli::report_forced_stop(first);
            _exit(vorn_cli::signal_exit_status(first));
        }
    }
    return nullptr;
}

// Help, the version and usage errors: no board, signals as usual.
int answer_without_board(const vorn_cli::Parsed& p) {
    vorn_cli::Output out(stdout);
    const bool json = p.inv.json;
    int status = vorn_cli::EXIT_OK;
    switch (p.kind) {
        case vorn_cli::Parsed::Help: {
            const std::string help = vorn_cli::help_text(p.help_for);
            if (json) {
                vorn_cli::JsonObject o;
                out.write(o.str("command", vorn_cli::command_name(p.help_for))
                              .flag("ok", true)
                              .str("help", help)
                              .line());
            } else {
                out.write(help);
            }
            break;
        }
        case vorn_cli::Parsed::Version:
            if (json) {
                vorn_cli::JsonObject o;
                out.write(
                    o.str("command", "vorn").flag("ok", true).str("version", VORN_VERSION).line());
            } else {
                out.write(std::string("vorn ") + VORN_VERSION + "\n");
            }
            break;
        case vorn_cli::Parsed::Usage: {
            const vorn_cli::Cmd cmd = p.inv.cmd;
            std::fprintf(stderr, "vorn: %s\n%s\nTry 'vorn %s--help' for more.\n", p.error.c_str(),
                         vorn_cli::usage_line(cmd).c_str(),
                         cmd == vorn_cli::Cmd::None
                             ? ""
                             : (std::string(vorn_cli::command_name(cmd)) + " ").c_str());
            status = vorn_cli::report_early_failure(p.inv, out, cmd, "usage", p.error,
                                                    vorn_cli::EXIT_USAGE);
            break;
        }
        case vorn_cli::Parsed::Run:
            break;
    }
    out.close();
    return vorn_cli::with_output_status(status, out, stderr);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const vorn_cli::Parsed p = vorn_cli::parse(args);
    if (p.kind != vorn_cli::Parsed::Run)
        return answer_without_board(p);

    // From here on the board must be closed whatever happens.  The stop
    // signals are blocked before any other thread starts, so that every
    // thread inherits the mask and only the signal thread takes them; a
    // closed pipe on standard output is a failed write, not a silent end.
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    pthread_t signal_thread;
    if (pthread_create(&signal_thread, nullptr, take_signals, nullptr) != 0) {
        std::perror("vorn: the signal thread");
        return vorn_cli::EXIT_BOARD;
    }
    pthread_detach(signal_thread);

    // The driver prints its diagnostics on standard output; they go to the
    // error stream, so that standard output carries only results.
    std::fflush(stdout);
    const int out_fd = dup(STDOUT_FILENO);
    std::FILE* out_file = out_fd >= 0 ? fdopen(out_fd, "w") : nullptr;
    if (out_file == nullptr || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::perror("vorn: standard output");
        return vorn_cli::EXIT_OUTPUT;
    }
    // Line by line, so that the driver's lines come before the tool's verdict.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    vorn_cli::Output out(out_file);

    // The driver keeps its own POSIX table unless the simulated board is
    // attached; the tool's own calls go through the same board's table.
    const vorn_platform* platform = &vorn_posix_platform;
    if (p.inv.sim) {
        vornsim_options options;
        vornsim_default_options(&options);
        options.real_time = 1;
        platform = vornsim_open(&options);
        if (platform == nullptr || !vorn_platform_attach(platform)) {
            const char* message = "the simulated board could not be attached";
            std::fprintf(stderr, "vorn: %s\n", message);
            const int status = vorn_cli::report_early_failure(p.inv, out, p.inv.cmd, "board",
                                                              message, vorn_cli::EXIT_BOARD);
            out.close();
            return vorn_cli::with_output_status(status, out, stderr);
        }
    }
    int status = vorn_cli::run(p.inv, vorn_cli::Io{&out, stderr, platform});
    std::fflush(stdout);
    out.close();
    return vorn_cli::with_output_status(status, out, stderr);
}
