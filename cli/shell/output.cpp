#include "cli/shell/output.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "cli/shell/terminal_line.hpp"
#include "core/error_class.hpp"
#include "core/proto.hpp"

namespace quarn::cli {

namespace {
// The program's last text on standard error ended without a line end: a prompt stands open.
std::atomic<bool> g_prompt_open{false};

std::mutex g_line_mutex;
std::shared_ptr<TerminalLine> g_line;

std::shared_ptr<TerminalLine> current_line() {
  std::lock_guard lock(g_line_mutex);
  return g_line;
}

std::atomic<bool> g_verbose{false};

// The hints of this run: each said once, those of a plain run kept until a failure asks for them.
struct Hints {
  std::mutex mutex;
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> held;
};
Hints g_hints;

// Whether the hint is new to this run; a new one is held unless `verbose` shows it now.
bool take_new_hint(std::string_view text, bool verbose) {
  std::lock_guard lock(g_hints.mutex);
  if (g_hints.seen.contains(text)) return false;
  g_hints.seen.emplace(text);
  if (!verbose) g_hints.held.emplace_back(text);
  return true;
}
}  // namespace

void set_verbose_lines(bool on) {
  g_verbose.store(on);
  std::lock_guard lock(g_hints.mutex);
  g_hints.seen.clear();
  g_hints.held.clear();
}

void write_stderr_line(LineLevel level, std::string_view text) {
  const bool verbose = g_verbose.load();
  switch (level) {
    case LineLevel::User: return write_stderr(text);
    case LineLevel::Detail:
      if (verbose) write_stderr(text);
      return;
    case LineLevel::Hint:
      if (take_new_hint(text, verbose) && verbose) write_stderr(text);
      return;
  }
}

void write_held_hints() {
  std::vector<std::string> held;
  {
    std::lock_guard lock(g_hints.mutex);
    held.swap(g_hints.held);
  }
  for (const std::string& text : held) write_stderr(text);
}

LineSink stderr_line_sink() {
  return [](LineLevel level, std::string_view text) { write_stderr_line(level, text); };
}

LineSink stderr_bare_line_sink() {
  return [](LineLevel level, std::string_view text) { write_stderr_line(level, std::string(text) + "\n"); };
}

void route_stderr_through(std::shared_ptr<TerminalLine> line) {
  std::lock_guard lock(g_line_mutex);
  g_line = std::move(line);
}

void end_stderr_prompt() {
  g_prompt_open.store(false);
  if (auto line = current_line()) line->end_prompt();
}

void abandon_stderr_prompt() {
  if (!g_prompt_open.exchange(false)) return;
  if (auto line = current_line()) return line->abandon_prompt();
  write_fd(STDERR_FILENO, "\n");
}

void stderr_line_ended() { g_prompt_open.store(false); }

void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EBADF) return;  // no such stream: nobody is reading
      throw OutputError(fmt::format("write to descriptor {}: {}", fd, std::strerror(errno)));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_stdout(std::string_view text) { write_fd(STDOUT_FILENO, text); }
void write_stderr(std::string_view text) {
  if (text.empty()) return;
  if (auto line = current_line()) {
    // A line held behind an open question leaves it open.
    if (!line->write_own(text)) g_prompt_open.store(text.back() != '\n');
    return;
  }
  g_prompt_open.store(text.back() != '\n');
  write_fd(STDERR_FILENO, text);
}

void Output::event(const json::Value& event) const {
  if (!json_) return;
  std::string line = json::to_string(event);
  line.push_back('\n');
  write_stdout(line);
}

WireErrorKind wire_kind(const Error& error) {
  // This side's own file-system failure (its disk full) is named as the peer's report of one is.
  if (!error.wire && error.kind == ErrorKind::Io) return WireErrorKind::Io;
  return wire_kind_of(error);
}

json::Value error_event(const Error& error) {
  const WireErrorKind wire = wire_kind(error);
  // A cancellation (this side's interrupt) has no wire kind: it is named by its own, whatever its
  // text reads as, and no retry undoes it.
  const bool cancelled = !error.wire && error.kind == ErrorKind::Cancelled;
  // What was asked for is not there (no route between the two sides): named so, and a retry of the
  // same request finds it no more.
  const bool not_found = error.kind == ErrorKind::NotFound;
  // A signalling hub that was never reached (its name unknown to the name server, the connection
  // refused) is given up at once rather than retried: nor is it worth a script's retry.
  const bool final = not_found || (error.kind == ErrorKind::Unreachable && wire == WireErrorKind::Signal);
  std::string_view kind = wire_error_kind_name(wire);
  if (cancelled) kind = "Cancelled";
  else if (not_found && !error.wire) kind = "NotFound";
  json::Object o;
  o.set("event", "error");
  o.set("kind", kind);
  o.set("message", error.message);
  o.set("transient", !cancelled && !final && is_connection_level(wire));
  return o;
}

}  // namespace quarn::cli
