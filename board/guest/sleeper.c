/* Stand-in for a firmware service (crond, dropbear, ntpclient) on the
 * emulated board. It is installed under each service's name: the kernel
 * names a process after the file it executed, and that name is all the
 * supervisor looks at. It sleeps until a signal ends it. */
#include <unistd.h>

int main(void)
{
    for (;;)
        pause();
}
