/* Force-included into dnsmasq's sources. The router's uClibc-ng is
 * configured without IPv6: it declares struct in6_addr but not the library's
 * in6addr_any, which dnsmasq only ever assigns, so a constant does. (The
 * headers netinet/ip6.h and icmp6.h come from the same uClibc-ng source.) */
#include <netinet/in.h>
#if defined(__UCLIBC__) && !defined(__UCLIBC_HAS_IPV6__) && !defined(in6addr_any)
#define in6addr_any ((struct in6_addr)IN6ADDR_ANY_INIT)
#endif
