/*
 * Changes what the calling thread may do or see through Linux calls that act on that thread alone.
 * Each function returns an empty string on success, else text about what failed, which
 * on_sandboxed_thread tests with empty(). Nothing here undoes a change, so callers need a thread
 * they can discard.
 */
#include "tests/support/thread_sandbox.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace quarn::testing {

std::string enter_netns(const std::string& name) {
  const std::string path = "/var/run/netns/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return path + ": " + std::strerror(errno);
  const int rc = ::setns(fd, CLONE_NEWNET);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  return rc == 0 ? std::string() : std::string("setns: ") + std::strerror(err);
}

std::string refuse_ipv6_sockets() {
#if defined(__x86_64__)
  // Jump numbers count instructions to skip. On x86-64 the first test skips the early allow; a
  // call other than socket then skips three, landing on the last allow. socket(AF_INET, ...) skips
  // one to the same place, while AF_INET6 falls through to the error.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // Without CAP_SYS_ADMIN the kernel accepts a filter only after this flag is set.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return std::string("no_new_privs: ") + std::strerror(errno);
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
    return std::string("seccomp: ") + std::strerror(errno);
  }
  return {};
#else
  return "seccomp filter written for x86-64 only";
#endif
}

std::string drop_net_admin() {
  // Capabilities belong to the thread: capset on this one leaves the rest of the process as it was.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return std::string("capget: ") + std::strerror(errno);
  const unsigned bit = 1u << (CAP_NET_ADMIN % 32);
  auto& word = data[CAP_NET_ADMIN / 32];
  word.effective &= ~bit;
  // Clearing effective alone would let the thread raise the capability again from permitted.
  word.permitted &= ~bit;
  word.inheritable &= ~bit;
  if (::syscall(SYS_capset, &header, data) != 0) return std::string("capset: ") + std::strerror(errno);
  return {};
}

}  // namespace quarn::testing
