/*
 * Brings the simulated board up with the driver and prints what the driver
 * did on the way: the pins it drove, the bridge registers it wrote and the
 * modem's answer.  The same libvorn.so runs a real board when no simulator
 * is attached.
 */
#include <stdio.h>
#include <string.h>

#include "platform/vorn_platform.h"
#include "sim/c/vornsim.h"
#include "vorn/lte.h"

#ifndef VORN_VERSION
#define VORN_VERSION "0"
#endif

static const char usage[] = "usage: vorn-sim-demo [--help | --version]\n";

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            printf(
                "%s\nBrings the simulated board up with libvorn and prints the pins, the bridge\n"
                "registers and the modem commands the driver went through.\n",
                usage);
            return 0;
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("vorn-sim-demo %s\n", VORN_VERSION);
            return 0;
        }
        fprintf(stderr, "vorn-sim-demo: unknown argument '%s'\n%s", argv[i], usage);
        return 2;
    }

    struct vornsim_options options;
    vornsim_default_options(&options);
    options.modem_boot_ms = 1500;
    if (!vorn_platform_attach(vornsim_open(&options))) {
        fprintf(stderr, "could not attach the simulated board\n");
        return 1;
    }

    int opened = lte_open();
    printf("lte_open -> %d, Vorn_error %d, after %.3f s on the board clock\n", opened,
           (int)Vorn_error, (double)vornsim_now_us() / 1e6);

    int count = vornsim_modem_command_count();
    printf("the modem received %d command line(s):", count);
    for (int i = 0; i < count; i++) {
        printf(" \"%s\"", vornsim_modem_command(i));
    }
    printf("\n\nwhat the driver did to the board (of %ld log entries):\n", vornsim_log_count());
    vornsim_print_log(stdout, 0);

    lte_close();
    return opened ? 0 : 1;
}
