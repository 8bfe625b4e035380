/* malloc_count.so: an LD_PRELOAD library that counts the heap calls of one
 * program and writes one line per main-loop pause (every pselect call):
 *
 *   <pause number> <allocations so far> <frees so far>
 *
 * to the file named by ZV_ALLOC_LOG. The interval between two lines is one
 * tick of the daemon; every sixth one holds a check cycle. Processes whose
 * name is not ZV_ALLOC_PROGRAM (default zv_watchd) are left alone, so the
 * library may sit in the environment of a whole sandbox.
 *
 * Allocations: malloc, calloc, realloc (every call), memalign, posix_memalign,
 * aligned_alloc, valloc, pvalloc. The log descriptor is opened at the first
 * pause and is the only one the library adds.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

extern char *program_invocation_short_name;

static void *(*real_malloc)(size_t);
static void *(*real_calloc)(size_t, size_t);
static void *(*real_realloc)(void *, size_t);
static void (*real_free)(void *);
static void *(*real_memalign)(size_t, size_t);
static int (*real_posix_memalign)(void **, size_t, size_t);
static void *(*real_aligned_alloc)(size_t, size_t);
static void *(*real_valloc)(size_t);
static void *(*real_pvalloc)(size_t);
static int (*real_pselect)(int, fd_set *, fd_set *, fd_set *, const struct timespec *,
                           const sigset_t *);

static unsigned long allocs, frees, pauses;
static int active = -1;   /* -1: not decided yet */
static int log_fd = -1;
static int resolving;

/* dlsym may allocate before the real functions are known: serve it from here. */
static char bootstrap[4096] __attribute__((aligned(16)));
static size_t bootstrap_used;

static void *bootstrap_alloc(size_t n) {
    n = (n + 15) & ~(size_t)15;
    if (bootstrap_used + n > sizeof bootstrap) return NULL;
    void *p = bootstrap + bootstrap_used;
    bootstrap_used += n;
    return p;
}

static int from_bootstrap(const void *p) {
    return (const char *)p >= bootstrap && (const char *)p < bootstrap + sizeof bootstrap;
}

static void resolve(void) {
    if (real_malloc || resolving) return;
    resolving = 1;
    real_calloc = dlsym(RTLD_NEXT, "calloc");
    real_realloc = dlsym(RTLD_NEXT, "realloc");
    real_free = dlsym(RTLD_NEXT, "free");
    real_memalign = dlsym(RTLD_NEXT, "memalign");
    real_posix_memalign = dlsym(RTLD_NEXT, "posix_memalign");
    real_aligned_alloc = dlsym(RTLD_NEXT, "aligned_alloc");
    real_valloc = dlsym(RTLD_NEXT, "valloc");
    real_pvalloc = dlsym(RTLD_NEXT, "pvalloc");
    real_pselect = dlsym(RTLD_NEXT, "pselect");
    real_malloc = dlsym(RTLD_NEXT, "malloc");
    resolving = 0;
}

static int counting(void) {
    if (active < 0) {
        const char *want = getenv("ZV_ALLOC_PROGRAM");
        active = strcmp(program_invocation_short_name, want ? want : "zv_watchd") == 0;
    }
    return active;
}

static void count_alloc(void) {
    if (counting()) ++allocs;
}

void *malloc(size_t n) {
    resolve();
    if (!real_malloc) return bootstrap_alloc(n);
    count_alloc();
    return real_malloc(n);
}

void *calloc(size_t k, size_t n) {
    resolve();
    if (!real_calloc || !real_malloc) {
        void *p = bootstrap_alloc(k * n);  /* static storage: already zero */
        return p;
    }
    count_alloc();
    return real_calloc(k, n);
}

void *realloc(void *p, size_t n) {
    resolve();
    count_alloc();
    if (from_bootstrap(p)) {
        void *q = real_malloc(n);
        const size_t left = (size_t)(bootstrap + sizeof bootstrap - (char *)p);
        if (q) memcpy(q, p, n < left ? n : left);
        return q;
    }
    return real_realloc(p, n);
}

void free(void *p) {
    if (p == NULL || from_bootstrap(p)) return;
    resolve();
    if (counting()) ++frees;
    real_free(p);
}

void *memalign(size_t a, size_t n) { resolve(); count_alloc(); return real_memalign(a, n); }
int posix_memalign(void **p, size_t a, size_t n) { resolve(); count_alloc(); return real_posix_memalign(p, a, n); }
void *aligned_alloc(size_t a, size_t n) { resolve(); count_alloc(); return real_aligned_alloc(a, n); }
void *valloc(size_t n) { resolve(); count_alloc(); return real_valloc(n); }
void *pvalloc(size_t n) { resolve(); count_alloc(); return real_pvalloc(n); }

static char *put_number(char *at, unsigned long v) {
    char digits[24];
    int n = 0;
    do digits[n++] = (char)('0' + v % 10); while ((v /= 10) != 0);
    while (n > 0) *at++ = digits[--n];
    return at;
}

int pselect(int nfds, fd_set *r, fd_set *w, fd_set *e, const struct timespec *timeout,
            const sigset_t *mask) {
    resolve();
    if (counting()) {
        const int saved = errno;
        if (log_fd < 0) {
            const char *path = getenv("ZV_ALLOC_LOG");
            if (path) log_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        }
        if (log_fd >= 0) {
            char line[80], *at = line;
            at = put_number(at, ++pauses);
            *at++ = ' ';
            at = put_number(at, allocs);
            *at++ = ' ';
            at = put_number(at, frees);
            *at++ = '\n';
            (void)!write(log_fd, line, (size_t)(at - line));
        }
        errno = saved;
    }
    return real_pselect(nfds, r, w, e, timeout, mask);
}
