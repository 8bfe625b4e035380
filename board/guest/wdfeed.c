/* A bare watchdog feeder, to prove the board's watchdog device itself before
 * the daemon is trusted to it. A test fixture of the board, not part of a
 * firmware.
 *
 *   wdfeed TIMEOUT PERIOD SECONDS END
 *
 * Opens /dev/watchdog, asks for TIMEOUT seconds (0: keeps the driver's),
 * reports what the driver says of itself, then feeds every PERIOD seconds
 * for SECONDS seconds and ends as END says:
 *   magic  writes 'V' and closes: the driver stops the timer
 *   hold   stops feeding but keeps the device open, and sleeps: the board
 *          must reset TIMEOUT seconds after the last feed
 * Every line goes to standard output (the board's result channel):
 *   RESULT wd-open identity=... options=0x... timeout=N bootstatus=N
 *   RESULT wd-feed n=N uptime=S
 *   RESULT wd-end how=magic|hold uptime=S
 *   RESULT fail=wd-... errno=...
 * Exit status 0 after a magic close, 1 on any refusal. */
#include <errno.h>
#include <fcntl.h>
#include <linux/watchdog.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

static void uptime(char *out, size_t len)
{
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    snprintf(out, len, "%ld.%02ld", (long)ts.tv_sec, ts.tv_nsec / 10000000L);
}

static int fail(const char *what)
{
    printf("RESULT fail=wd-%s errno=%s\n", what, strerror(errno));
    fflush(stdout);
    return 1;
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: wdfeed TIMEOUT PERIOD SECONDS magic|hold\n");
        return 2;
    }
    int timeout = atoi(argv[1]);
    int period = atoi(argv[2]);
    int seconds = atoi(argv[3]);
    const char *end = argv[4];
    if (period < 1 || seconds < 0 || (strcmp(end, "magic") != 0 && strcmp(end, "hold") != 0)) {
        fprintf(stderr, "wdfeed: bad arguments\n");
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);

    int fd = open("/dev/watchdog", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return fail("open");
    if (timeout > 0 && ioctl(fd, WDIOC_SETTIMEOUT, &timeout) != 0)
        return fail("settimeout");
    struct watchdog_info info;
    int got = 0, boot = 0;
    memset(&info, 0, sizeof info);
    if (ioctl(fd, WDIOC_GETSUPPORT, &info) != 0)
        return fail("getsupport");
    if (ioctl(fd, WDIOC_GETTIMEOUT, &got) != 0)
        return fail("gettimeout");
    if (ioctl(fd, WDIOC_GETBOOTSTATUS, &boot) != 0)
        return fail("getbootstatus");
    /* The identity may hold blanks: they become underscores, so that the
     * line stays one key=value per word. */
    for (char *p = (char *)info.identity; *p; p++)
        if (*p == ' ')
            *p = '_';
    printf("RESULT wd-open identity=%.32s options=0x%x timeout=%d bootstatus=%d\n",
           (const char *)info.identity, info.options, got, boot);

    char up[32];
    for (int n = 1, elapsed = 0;; n++) {
        if (ioctl(fd, WDIOC_KEEPALIVE, 0) != 0)
            return fail("keepalive");
        uptime(up, sizeof up);
        printf("RESULT wd-feed n=%d uptime=%s\n", n, up);
        if (elapsed + period > seconds)
            break;
        sleep(period);
        elapsed += period;
    }
    uptime(up, sizeof up);
    printf("RESULT wd-end how=%s uptime=%s\n", end, up);
    if (strcmp(end, "hold") == 0) {
        for (;;)
            pause();
    }
    if (write(fd, "V", 1) != 1)
        return fail("magic");
    if (close(fd) != 0)
        return fail("close");
    return 0;
}
