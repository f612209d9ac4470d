/*
 * Answers the firewall probe's questions on Linux: child processes are started with posix_spawn
 * and waited for, console bytes are converted with iconv, and registry queries give none. Callers
 * get the layer from firewall_os(), which hands out a built-in instance unless another is
 * installed. Both run methods share the same spawn and wait helpers and differ in where standard
 * output goes and in what they return.
 */
#include "platform/firewall_os.hpp"

#include <fcntl.h>
#include <iconv.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <fmt/core.h>

#include "platform/machine_dirs.hpp"

extern char** environ;

namespace quarn::platform {

namespace {

// Not owned: an installed layer must outlive its use, and null selects the built-in one.
std::atomic<FirewallOs*> installed{nullptr};

// Environment names are matched without regard to case, as Windows does.
std::optional<std::string_view> lookup_env(std::string_view name) {
  const std::string key(name);
  if (const char* v = std::getenv(key.c_str())) return std::string_view(v);
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    // The size test keeps the index in range, and the '=' test stops "PATH" from matching
    // "PATHEXT=...". An exact-case match was already preferred above.
    if (entry.size() > name.size() && entry[name.size()] == '=' && ::strncasecmp(*e, key.c_str(), name.size()) == 0)
      return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

std::optional<std::string> convert_code_page(const char* code_page, std::string_view bytes) {
  iconv_t cd = iconv_open("UTF-8", code_page);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // Four bytes is the longest UTF-8 sequence and the code pages used here have one byte per
  // character, so a single iconv call has room for everything.
  std::string out(bytes.size() * 4 + 4, '\0');
  char* in_p = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char* out_p = out.data();
  std::size_t out_left = out.size();
  const std::size_t r = iconv(cd, &in_p, &in_left, &out_p, &out_left);
  iconv_close(cd);
  if (r == static_cast<std::size_t>(-1)) return std::nullopt;
  // iconv lowers out_left by what it wrote: for "abc" the buffer is 16 bytes, 13 stay free, and 3
  // are kept.
  out.resize(out.size() - out_left);
  if (out.empty()) return std::nullopt;
  return out;
}

// A spawned child with stdin and stderr on /dev/null and stdout either there or on `stdout_fd`.
OsResult<pid_t> spawn(const ProcessCommand& cmd, int stdout_fd) {
  // The child carries these actions out in the order they are added.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
    // Descriptor 1 now holds the pipe, so the child drops the original number.
    posix_spawn_file_actions_addclose(&fa, stdout_fd);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!cmd.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.working_dir.c_str());

  std::vector<std::string> args;
  args.push_back(cmd.program.string());
  args.insert(args.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, cmd.program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns its error number instead of setting errno, so rc is what gets translated.
  if (rc != 0) return os_fail(OsFailure::Unavailable, fmt::format("start {}: {}", cmd.program.string(), std::strerror(rc)));
  return pid;
}

// Collects the child so it does not linger as a zombie. A child ended by a signal has no exit code
// and is reported as a failure.
OsResult<int> wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return os_fail(OsFailure::Failed, fmt::format("wait: {}", std::strerror(errno)));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return os_fail(OsFailure::Failed, fmt::format("terminated by signal {}", WTERMSIG(status)));
}

}  // namespace

std::optional<RegistryValue> SystemFirewallOs::registry_value(std::string_view, std::string_view) {
  return std::nullopt;
}

std::optional<std::vector<RegistryValue>> SystemFirewallOs::registry_values(std::string_view) { return std::nullopt; }

// Scans left to right, pairing percent signs. With A unset and B set to "x", "%A%B%" first copies
// "%A" and resumes at the second mark, which then opens "%B%", giving "%Ax". An empty name, as in
// "%%", is kept as written.
std::optional<std::string> SystemFirewallOs::expand_environment(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find('%', i);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    const std::string_view name = text.substr(open + 1, close - open - 1);
    const auto value = name.empty() ? std::nullopt : lookup_env(name);
    if (value) {
      out.append(*value);
      i = close + 1;
    } else {
      // Left as written; the closing mark may open the next reference.
      out.append(text.substr(open, close - open));
      i = close;
    }
  }
  out.append(text.substr(i));
  return out;
}

std::optional<std::filesystem::path> SystemFirewallOs::program_path() { return current_program_path(); }

std::optional<std::string> SystemFirewallOs::run_capture(const ProcessCommand& cmd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  auto pid = spawn(cmd, fds[1]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  while (true) {
    // The pipe is drained before the wait, since a child with more output than the pipe holds
    // would otherwise block and never exit.
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fds[0]);
  (void)wait_exit(*pid);  // the exit status says nothing the output does not
  return out;
}

OsResult<int> SystemFirewallOs::run_wait(const ProcessCommand& cmd) {
  // A negative descriptor sends standard output to /dev/null.
  auto pid = spawn(cmd, -1);
  if (!pid) return std::unexpected(std::move(pid.error()));
  return wait_exit(*pid);
}

std::optional<std::string> SystemFirewallOs::decode_oem(std::string_view bytes) { return convert_code_page("CP437", bytes); }

std::optional<std::string> SystemFirewallOs::decode_ansi(std::string_view bytes) {
  return convert_code_page("CP1252", bytes);
}

FirewallOs& firewall_os() {
  // Built on the first call, and that initialisation is thread-safe.
  static SystemFirewallOs system;
  FirewallOs* os = installed.load();
  return os ? *os : system;
}

void set_firewall_os(FirewallOs* os) { installed.store(os); }

}  // namespace quarn::platform
