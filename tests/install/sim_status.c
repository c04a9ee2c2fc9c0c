/* A C program on the simulated board: brings it up through the installed
 * libvorn and libvornsim and prints the modem's indicators. */
#include <stdio.h>
#include <vorn/lte.h>
#include <vorn/vornsim.h>

int main(void) {
    if (!vorn_platform_attach(vornsim_open(NULL))) {
        fprintf(stderr, "could not attach the simulated board\n");
        return 1;
    }
    NETSTATUS status;
    int ok = lte_open() && lte_get_status(&status);
    if (ok) {
        printf("ind2=%d ind3=%d ind7=%d\n", (int)status.ind2, (int)status.ind3, (int)status.ind7);
    } else {
        fprintf(stderr, "failed with result code %d\n", (int)Vorn_error);
    }
    lte_close();
    return ok ? 0 : 1;
}
