#include "platform/hidden_line.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

namespace quarn::platform {
namespace {

constexpr std::array<int, 4> WATCHED = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

// What the handler needs, in static storage: it may run on any thread while the reader waits.
std::mutex g_reader;
int g_fd = -1;
termios g_saved{};
termios g_hidden{};
struct sigaction g_ours {};
std::array<struct sigaction, WATCHED.size()> g_previous{};
std::array<bool, WATCHED.size()> g_installed{};

std::size_t slot_of(int signal_number) {
  for (std::size_t i = 0; i < WATCHED.size(); ++i)
    if (WATCHED[i] == signal_number) return i;
  return 0;
}

// Async-signal-safe: tcsetattr, sigaction and raise only. The mode comes back before the signal
// goes on to what would have handled it, so a process ended by it leaves the terminal usable; a
// process that lives on (its own handler returned) keeps reading hidden.
extern "C" void restore_then_raise(int signal_number) {
  const int saved_errno = errno;
  ::tcsetattr(g_fd, TCSANOW, &g_saved);
  const std::size_t i = slot_of(signal_number);
  ::sigaction(signal_number, &g_previous[i], nullptr);
  ::raise(signal_number);
  ::sigaction(signal_number, &g_ours, nullptr);
  ::tcsetattr(g_fd, TCSANOW, &g_hidden);
  errno = saved_errno;
}

void install_handlers() {
  g_ours = {};
  g_ours.sa_handler = restore_then_raise;
  sigemptyset(&g_ours.sa_mask);
  // Not blocked while ours runs: raise() must hand the signal on at once, to the disposition it had,
  // not once ours is back in place. No SA_RESTART either: a signal that returns ends the read.
  g_ours.sa_flags = SA_NODEFER;
  for (std::size_t i = 0; i < WATCHED.size(); ++i) {
    g_installed[i] = false;
    struct sigaction previous {};
    if (::sigaction(WATCHED[i], nullptr, &previous) != 0) continue;
    // An ignored signal stays ignored: it cannot end the read, so the mode is restored below.
    if (previous.sa_handler == SIG_IGN) continue;
    g_previous[i] = previous;
    if (::sigaction(WATCHED[i], &g_ours, nullptr) == 0) g_installed[i] = true;
  }
}

void remove_handlers() {
  for (std::size_t i = 0; i < WATCHED.size(); ++i) {
    if (!g_installed[i]) continue;
    ::sigaction(WATCHED[i], &g_previous[i], nullptr);
    g_installed[i] = false;
  }
}

std::optional<std::string> read_line(int fd) {
  std::string line;
  bool any = false;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) return std::nullopt;
    if (n < 0) return std::nullopt;
    if (n == 0) return any ? std::optional<std::string>(std::move(line)) : std::nullopt;
    any = true;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

HiddenLine read_hidden_line(int fd) {
  std::lock_guard lock(g_reader);
  termios mode{};
  if (!::isatty(fd) || ::tcgetattr(fd, &mode) != 0) return {read_line(fd), false};

  g_fd = fd;
  g_saved = mode;
  g_hidden = mode;
  install_handlers();
  g_hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  const bool hid = ::tcsetattr(fd, TCSANOW, &g_hidden) == 0;
  HiddenLine out{read_line(fd), hid};
  ::tcsetattr(fd, TCSANOW, &mode);
  remove_handlers();
  g_fd = -1;
  return out;
}

}  // namespace quarn::platform
