"""The daemon's log texts, as the tests expect them (one place for all)."""

import re

CHECKING = "checking board name"
OPENED = "Opened /dev/watchdog - polling every 5 seconds"
EXCLUDED = "Running on TL-WR1043ND v1 - will not use hardware watchdog"
STOPPING = "Stopping watchdog timer"
RELOAD = "zarvik config changed, reloading"

CRON = "The cron process died, restarting"
SSH = "The ssh process died, restarting"
OPENVPN = "The openvpn process died, calling zarvik_init, restarting vpn"
PULSE = "We have no VPN route, get new server via pulse"
REBOOT = "We still have no VPN route, rebooting..."
CHILLI = "The chilli process died, restarting"
TM_TCP = "The tm_tcp process died, restarting"
NTP = "The ntpclient process died, restarting"
DNSMASQ = "The dnsmasq process died, restarting"
LOAD = "Critical system load level, triggering reset!"

EXEC_FAILED_NOENT = "Unable to execute action: No such file or directory"
FORK_FAILED_AGAIN = "Unable to fork child: Resource temporarily unavailable"
CHILD_RETURNED = re.compile(r"^Child returned \(pid (\d+)\)$")
EXEC_FAILED = re.compile(r"^Unable to execute action: ")


def got_board(name):
    return f"got board: [{name}]"
