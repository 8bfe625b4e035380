/* The smallest long-running program: the floor the daemon's idle memory is
 * compared with. It sleeps in the same call the daemon pauses in. */
#include <stddef.h>
#include <sys/select.h>

int main(void) {
    for (;;) {
        struct timespec tick = {5, 0};
        pselect(0, NULL, NULL, NULL, &tick, NULL);
    }
}
