/* Force-included into C++ units built against uClibc-ng with a libstdc++
 * configured for glibc: the C functions below are missing from uClibc-ng as
 * it is configured here, so libstdc++ must not declare its wrappers for
 * them. */
#ifdef __cplusplus
#include <bits/c++config.h>
#undef _GLIBCXX_HAVE_AT_QUICK_EXIT
#undef _GLIBCXX_HAVE_QUICK_EXIT
#undef _GLIBCXX_HAVE_TIMESPEC_GET
#undef _GLIBCXX_USE_WCHAR_T
#undef _GLIBCXX_USE_TMPNAM
#undef _GLIBCXX_HAVE_MBSTATE_T
#endif
