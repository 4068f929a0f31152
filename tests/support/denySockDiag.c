/*
 * Runs a program as a confined browser's helper runs: the kernel's socket
 * diagnostics are denied. A seccomp filter, which the program inherits and
 * cannot lift, makes socket(AF_NETLINK, any type, NETLINK_SOCK_DIAG) fail
 * with EACCES; every other call goes through.
 *
 *    denySockDiag [--hide-proc-net] PROGRAM [ARGUMENT...]
 *
 * --hide-proc-net also takes the text tables away: in a mount namespace of
 * its own (root only) an empty folder covers this process's /proc/<pid>/net,
 * so /proc/net/tcp and /proc/net/tcp6 cannot be opened by the program, which
 * keeps the process id through exec.
 */
#define _GNU_SOURCE  /* unshare */
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define DENY_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define DENY_ARCH AUDIT_ARCH_AARCH64
#else
#error "no seccomp architecture for this machine"
#endif

#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the filter reads the low half of an argument at its first bytes"
#endif

/* The low 32 bits of a system call argument. */
#define DENY_ARG_LOW(n) (offsetof(struct seccomp_data, args) + (n) * sizeof(__u64))

static int
DenySockDiag(void)
{
   struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, DENY_ARCH, 0, 7),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, DENY_ARG_LOW(0)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, DENY_ARG_LOW(2)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NETLINK_SOCK_DIAG, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
   };
   struct sock_fprog program = {sizeof code / sizeof code[0], code};
   if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
      perror("denySockDiag: PR_SET_NO_NEW_PRIVS");
      return -1;
   }
   if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      perror("denySockDiag: PR_SET_SECCOMP");
      return -1;
   }
   return 0;
}

static int
HideProcNet(void)
{
   char path[64];
   snprintf(path, sizeof path, "/proc/%d/net", (int)getpid());
   if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
       mount("none", path, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k,mode=0555") != 0) {
      fprintf(stderr, "denySockDiag: cannot cover %s: %s\n", path, strerror(errno));
      return -1;
   }
   return 0;
}

int
main(int argc, char **argv)
{
   int first = 1;
   if (first < argc && strcmp(argv[first], "--hide-proc-net") == 0) {
      if (HideProcNet() != 0) {
         return 125;
      }
      first++;
   }
   if (first >= argc) {
      fprintf(stderr, "usage: denySockDiag [--hide-proc-net] PROGRAM [ARGUMENT...]\n");
      return 125;
   }
   if (DenySockDiag() != 0) {
      return 125;
   }
   execvp(argv[first], argv + first);
   fprintf(stderr, "denySockDiag: cannot run %s: %s\n", argv[first], strerror(errno));
   return 127;
}
