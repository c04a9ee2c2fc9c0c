// vorn: the command-line tool of the LTE-M board.  It reads the modem's
// indicators, sets and reads eDRX and PSM, provisions the APN, prints GNSS
// fixes, sends a line to a server and prints the reply, and restarts, shuts
// down or factory-resets the modem, all through libvorn's C interface.  With
// --sim it runs on the simulated board (libvornsim) in real time.
//
// The command line is checked in full (options.cpp) before the board is
// touched; run.cpp brings the board up and runs the command.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "options.h"
#include "platform/vorn_platform.h"
#include "run.h"
#include "sim/c/vornsim.h"

#ifndef VORN_VERSION
#define VORN_VERSION "0"
#endif

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const vorn_cli::Parsed p = vorn_cli::parse(args);
    switch (p.kind) {
        case vorn_cli::Parsed::Help:
            std::fputs(vorn_cli::help_text(p.help_for).c_str(), stdout);
            return vorn_cli::EXIT_OK;
        case vorn_cli::Parsed::Version:
            std::printf("vorn %s\n", VORN_VERSION);
            return vorn_cli::EXIT_OK;
        case vorn_cli::Parsed::Usage:
            std::fprintf(stderr, "vorn: %s\n%s\nTry 'vorn %s--help' for more.\n", p.error.c_str(),
                         vorn_cli::usage_line(p.inv.cmd).c_str(),
                         p.inv.cmd == vorn_cli::Cmd::None
                             ? ""
                             : (std::string(vorn_cli::command_name(p.inv.cmd)) + " ").c_str());
            return vorn_cli::EXIT_USAGE;
        case vorn_cli::Parsed::Run:
            break;
    }

    // The driver prints its diagnostics on standard output; they go to the
    // error stream, so that standard output carries only results.
    std::fflush(stdout);
    const int out_fd = dup(STDOUT_FILENO);
    std::FILE* out = out_fd >= 0 ? fdopen(out_fd, "w") : nullptr;
    if (out == nullptr || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::perror("vorn: standard output");
        return vorn_cli::EXIT_BOARD;
    }
    // Line by line, so that the driver's lines come before the tool's verdict.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const vorn_platform* platform = nullptr;
    if (p.inv.sim) {
        vornsim_options options;
        vornsim_default_options(&options);
        options.real_time = 1;
        platform = vornsim_open(&options);
        if (platform == nullptr || !vorn_platform_attach(platform)) {
            std::fprintf(stderr, "vorn: the simulated board could not be attached\n");
            return vorn_cli::EXIT_BOARD;
        }
    }
    const int status = vorn_cli::run(p.inv, vorn_cli::Io{out, stderr, platform});
    std::fflush(stdout);
    std::fclose(out);
    return status;
}
