// Runs a program in the setting of a locked-down service: with a system call filter
// that refuses epoll_pwait2 with EPERM (as systemd's SystemCallFilter, an older
// filter that does not know the call, or a container's seccomp profile does), and/or
// with a small hard limit on open files. --deny-epoll-ctl-add-from FD refuses adding
// any descriptor from FD up to an epoll set, with EPERM: a kernel that fails the call
// for the connections a server accepts but not for what it set up at start.
//
//   tarvik_restricted_exec [--deny-epoll-pwait2] [--deny-epoll-ctl-add-from FD]
//                          [--nofile N] -- PROGRAM [ARGS...]
#include <linux/audit.h>
#include <sys/epoll.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

#if defined(__x86_64__)
constexpr unsigned THIS_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned THIS_ARCH = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif

#ifndef __NR_epoll_pwait2
#define __NR_epoll_pwait2 441
#endif

// Installs a filter for this architecture's system calls: `rules` start with the
// system call number loaded, and jump past their last instruction to allow the call.
bool install_filter(std::initializer_list<sock_filter> rules) {
  std::vector<sock_filter> code = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, THIS_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  code.insert(code.end(), rules);
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

constexpr sock_filter REFUSE_WITH_EPERM =
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA));

bool deny_epoll_pwait2() {
  return install_filter({
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_epoll_pwait2, 0, 1),
      REFUSE_WITH_EPERM,
  });
}

// The low 32 bits of system call argument `index` (a descriptor or an epoll operation).
constexpr unsigned argument_low_word(int index) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the low word comes first");
  return static_cast<unsigned>(offsetof(seccomp_data, args) + 8 * static_cast<unsigned>(index));
}

bool deny_epoll_ctl_add_from(unsigned first_fd) {
  return install_filter({
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_epoll_ctl, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument_low_word(1)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, EPOLL_CTL_ADD, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument_low_word(2)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, first_fd, 0, 1),
      REFUSE_WITH_EPERM,
  });
}

int usage() {
  std::fprintf(stderr,
               "usage: tarvik_restricted_exec [--deny-epoll-pwait2] [--deny-epoll-ctl-add-from FD]"
               " [--nofile N] -- PROGRAM [ARGS...]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--deny-epoll-pwait2") == 0) {
      if (!deny_epoll_pwait2()) {
        std::perror("seccomp");
        return 1;
      }
    } else if (std::strcmp(argv[i], "--deny-epoll-ctl-add-from") == 0 && i + 1 < argc) {
      const unsigned long first_fd = std::strtoul(argv[++i], nullptr, 10);
      if (!deny_epoll_ctl_add_from(static_cast<unsigned>(first_fd))) {
        std::perror("seccomp");
        return 1;
      }
    } else if (std::strcmp(argv[i], "--nofile") == 0 && i + 1 < argc) {
      const rlim_t n = std::strtoul(argv[++i], nullptr, 10);
      const rlimit limit{n, n};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::perror("setrlimit");
        return 1;
      }
    } else {
      return usage();
    }
  }
  if (i + 1 >= argc) {
    return usage();
  }
  execv(argv[i + 1], argv + i + 1);
  std::perror(argv[i + 1]);
  return 127;
}
