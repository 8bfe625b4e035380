/* clean_exec PROGRAM [ARG...]: runs PROGRAM with descriptors 0, 1 and 2 only,
 * so that whatever the probe's shell happens to hold is not counted as the
 * program's own. */
#define _GNU_SOURCE
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: clean_exec PROGRAM [ARG...]\n");
        return 2;
    }
    if (close_range(3, ~0U, 0) != 0) {
        perror("clean_exec: close_range");
        return 111;
    }
    execv(argv[1], argv + 1);
    perror(argv[1]);
    return 127;
}
