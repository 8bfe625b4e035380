/* Put in front of the C library's own features.h when a compiler built for
 * glibc compiles against uClibc-ng or musl: libstdc++'s configuration
 * headers test glibc versions with __GLIBC_PREREQ, which the other C
 * libraries do not define. No glibc version is present. */
#include_next <features.h>
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(maj, min) 0
#endif
