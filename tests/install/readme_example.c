/* The C example of the README, as a whole program. */
#include <vorn/lte.h>

int main(void) {
    if (lte_open() && lte_connect("192.0.2.10", 8501, 4000)) {
        lte_send("hello\n", 6, 1000);
        sem_wait(&sem_recv);
        char line[1024];
        lte_receive_line_ch1(line, sizeof line);
    }
    lte_close();
    return 0;
}
