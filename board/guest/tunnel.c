/* Stand-in for the VPN client (openvpn) on the emulated router: it creates
 * the tunnel interface tun.zv (a tun device, which lives as long as this
 * process holds it open), gives it the tunnel's address with a /24, and
 * brings it up, so that the kernel's routing table has the tunnel's network
 * over tun.zv. Then it sleeps holding the device; packets routed into the
 * tunnel are read and dropped. The route goes with the link (ifconfig
 * tun.zv down) and with this process; ifconfig tun.zv up brings it back.
 *
 *   openvpn [ADDRESS]     (default 10.8.0.2) */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#define TUN_NAME "tun.zv"

static int set_addr(int s, unsigned long req, const char *addr)
{
    struct ifreq ifr;
    struct sockaddr_in *sin = (struct sockaddr_in *)&ifr.ifr_addr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, TUN_NAME, IFNAMSIZ - 1);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, addr, &sin->sin_addr);
    return ioctl(s, req, &ifr);
}

static int fail(const char *what)
{
    syslog(LOG_ERR, "%s: %s", what, strerror(errno));
    return 1;
}

int main(int argc, char **argv)
{
    const char *addr = argc > 1 ? argv[1] : "10.8.0.2";
    struct ifreq ifr;

    openlog("openvpn", 0, LOG_DAEMON);
    int fd = open("/dev/net/tun", O_RDWR);
    if (fd < 0)
        return fail("open /dev/net/tun");
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, TUN_NAME, IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (ioctl(fd, TUNSETIFF, &ifr) < 0)
        return fail("TUNSETIFF " TUN_NAME);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return fail("socket");
    if (set_addr(s, SIOCSIFADDR, addr) < 0)
        return fail("SIOCSIFADDR");
    if (set_addr(s, SIOCSIFNETMASK, "255.255.255.0") < 0)
        return fail("SIOCSIFNETMASK");
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, TUN_NAME, IFNAMSIZ - 1);
    if (ioctl(s, SIOCGIFFLAGS, &ifr) < 0)
        return fail("SIOCGIFFLAGS");
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0)
        return fail("SIOCSIFFLAGS");
    close(s);
    syslog(LOG_NOTICE, "tunnel " TUN_NAME " up, %s/24", addr);
    char buf[2048];
    for (;;) {
        if (read(fd, buf, sizeof buf) < 0 && errno != EINTR)
            pause();
    }
}
