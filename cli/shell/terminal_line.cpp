/*
 * Keeps a live meter on the terminal's bottom line while other text scrolls above it. start()
 * points descriptor 2 at a pipe, and read_pipe(), on its own thread, hands whole lines to the
 * TerminalLine, which writes to a duplicate of the real terminal. One mutex there orders meter,
 * prompts and foreign lines, and lines that come during a prompt are held until it ends. stop()
 * finishes the line, restores the descriptor, then drains the pipe and joins the reader.
 */
#include "cli/shell/terminal_line.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "cli/shell/output.hpp"

namespace quarn::cli {

namespace {
constexpr std::string_view ERASE_LINE = "\r\x1b[K";

std::mutex g_running_mutex;
std::weak_ptr<StderrTerminal> g_running;
}  // namespace

// The caller must hold mu_, as for redraw().
void TerminalLine::clear_meter() {
  if (!shown_) return;
  sink_(ERASE_LINE);
  shown_ = false;
}

void TerminalLine::redraw() {
  // frame_ is kept while a prompt is open, so after several draw() calls in that time only the
  // latest frame appears when the prompt ends.
  if (finished_ || prompt_open_ || frame_.empty()) return;
  sink_("\r" + frame_ + "\x1b[K");
  shown_ = true;
}

void TerminalLine::draw(std::string frame) {
  std::lock_guard lock(mu_);
  if (finished_) return;
  frame_ = std::move(frame);
  redraw();
}

bool TerminalLine::write_own(std::string_view text) {
  if (text.empty()) return false;
  std::lock_guard lock(mu_);
  // Only text with a line end waits; a further piece of a prompt goes out at once and keeps the
  // prompt open.
  if (prompt_open_ && text.back() == '\n') {
    held_ += text;
    return true;
  }
  clear_meter();
  sink_(text);
  if (text.back() != '\n') {
    prompt_open_ = true;
    return false;
  }
  prompt_open_ = false;
  if (!held_.empty()) sink_(std::exchange(held_, {}));
  redraw();
  return false;
}

void TerminalLine::write_foreign(std::string_view text) {
  if (text.empty()) return;
  std::lock_guard lock(mu_);
  if (prompt_open_) {
    held_ += text;
    return;
  }
  clear_meter();
  sink_(text);
  redraw();
}

void TerminalLine::end_prompt() {
  std::lock_guard lock(mu_);
  if (!prompt_open_) return;
  prompt_open_ = false;
  if (!held_.empty()) sink_(std::exchange(held_, {}));
  redraw();
}

void TerminalLine::abandon_prompt() {
  std::lock_guard lock(mu_);
  if (!prompt_open_) return;
  prompt_open_ = false;
  sink_("\n");
  if (!held_.empty()) sink_(std::exchange(held_, {}));
  redraw();
}

bool TerminalLine::finish() {
  std::lock_guard lock(mu_);
  clear_meter();
  // From here redraw() does nothing but text still passes, so what the pipe yields later reaches
  // the terminal without a meter.
  finished_ = true;
  // What waited behind a question left open starts below it.
  const bool ended_question = prompt_open_ && !held_.empty();
  if (ended_question) sink_("\n");
  prompt_open_ = false;
  frame_.clear();
  if (!held_.empty()) sink_(std::exchange(held_, {}));
  return ended_question;
}

std::shared_ptr<StderrTerminal> StderrTerminal::start() {
  if (::isatty(STDERR_FILENO) != 1) return nullptr;
  std::shared_ptr<StderrTerminal> t(new StderrTerminal());
  // The duplicate keeps the terminal reachable once descriptor 2 is the pipe; otherwise the sink
  // would write back into its own reader.
  t->tty_fd_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  int fds[2] = {-1, -1};
  // Until line_ is set, a failing return leaves the cleanup to the destructor's stop(). The pipe's
  // write end is no member, so later failures close it by hand.
  if (t->tty_fd_ < 0 || ::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  t->pipe_read_ = fds[0];
  t->wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (t->wake_fd_ < 0) {
    ::close(fds[1]);
    return nullptr;
  }
  const int tty = t->tty_fd_;
  t->line_ = std::make_shared<TerminalLine>([tty](std::string_view text) {
    try {
      write_fd(tty, text);
    } catch (const OutputError&) {
      // A terminal that went away takes nothing more; the transfer goes on.
    }
  });
  route_stderr_through(t->line_);
  if (::dup2(fds[1], STDERR_FILENO) < 0) {
    route_stderr_through(nullptr);
    ::close(fds[1]);
    return nullptr;
  }
  ::close(fds[1]);
  // A shared pointer here would keep the object alive, and the destructor that stops this thread
  // would not run.
  t->reader_ = std::thread([raw = t.get()] { raw->read_pipe(); });
  {
    std::lock_guard lock(g_running_mutex);
    g_running = t;
  }
  return t;
}

void StderrTerminal::read_pipe() {
  std::string pending;
  char buf[16384];
  bool draining = false;
  for (;;) {
    if (!draining) {
      pollfd fds[2] = {{pipe_read_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) {
        // Stopping: take what the pipe holds now without waiting for writers that may outlive us.
        draining = true;
        ::fcntl(pipe_read_, F_SETFL, ::fcntl(pipe_read_, F_GETFL) | O_NONBLOCK);
      }
    }
    const ssize_t n = ::read(pipe_read_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Once the pipe is non-blocking, an empty one gives EAGAIN, which ends the loop just as the
    // end of the pipe does.
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    const auto last = pending.rfind('\n');
    // After "ab\ncd", "ab\n" goes on and "cd" stays until its line end arrives or the loop ends.
    if (last != std::string::npos) {
      line_->write_foreign(std::string_view(pending).substr(0, last + 1));
      pending.erase(0, last + 1);
    }
  }
  if (!pending.empty()) line_->write_foreign(pending);
}

std::size_t StderrTerminal::width() const {
  winsize ws{};
  if (::ioctl(tty_fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

void StderrTerminal::stop() {
  std::call_once(stopped_, [this] {
    if (!line_) {  // a start that failed half way
      for (int fd : {pipe_read_, wake_fd_, tty_fd_})
        if (fd >= 0) ::close(fd);
      return;
    }
    if (line_->finish()) stderr_line_ended();
    ::dup2(tty_fd_, STDERR_FILENO);
    route_stderr_through(nullptr);
    // The reader is woken only after descriptor 2 is the terminal again, so new writes through it
    // no longer enter the pipe being drained.
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    if (reader_.joinable()) reader_.join();
    ::close(pipe_read_);
    ::close(wake_fd_);
    ::close(tty_fd_);
  });
}

StderrTerminal::~StderrTerminal() { stop(); }

void StderrTerminal::stop_running() {
  std::shared_ptr<StderrTerminal> t;
  {
    std::lock_guard lock(g_running_mutex);
    // The shared pointer keeps the object alive through stop(), which runs outside the mutex
    // because it may wait for the reader.
    t = g_running.lock();
  }
  if (t) t->stop();
}

}  // namespace quarn::cli
