#include "signal-server/base/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace quarn::hub {
namespace {

std::mutex& console_lock() {
  static std::mutex m;
  return m;
}

void write_line(int fd, std::string_view line) {
  std::string buf(line);
  buf += '\n';
  std::lock_guard lock(console_lock());
  const char* p = buf.data();
  std::size_t left = buf.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

Console Console::process() {
  return Console{[](std::string_view l) { write_line(2, l); }, [](std::string_view l) { write_line(1, l); }};
}

}  // namespace quarn::hub
