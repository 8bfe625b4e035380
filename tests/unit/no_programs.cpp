// Linked into every unit test: before main, the test process and everything it
// forks lose the right to execute a program or to reboot, so that no unit
// test can reach the machine's init scripts or /sbin/reboot, whatever the
// code under test does. Where the kernel offers no seccomp (an emulator),
// nothing is installed and unit_tests_guarded() says so.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>

bool unit_tests_guarded();

namespace {

#if defined(__x86_64__)
constexpr unsigned NATIVE_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned NATIVE_ARCH = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr unsigned NATIVE_ARCH = AUDIT_ARCH_I386;
#elif defined(__mips__) && defined(__MIPSEB__)
constexpr unsigned NATIVE_ARCH = AUDIT_ARCH_MIPS;
#elif defined(__mips__)
constexpr unsigned NATIVE_ARCH = AUDIT_ARCH_MIPSEL;
#else
constexpr unsigned NATIVE_ARCH = 0;
#endif

constexpr unsigned DENY = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);

bool install() {
    if (NATIVE_ARCH == 0) return false;
    sock_filter filter[] = {
        // Any other system call convention (32-bit calls on a 64-bit kernel): denied.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, DENY),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 3, 0),  // the x32 calls
#else
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0xffffffffu, 3, 0),  // (keeps the jumps below)
#endif
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execve, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execveat, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_reboot, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, DENY),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

const bool guarded = install();

}  // namespace

bool unit_tests_guarded() { return guarded; }
