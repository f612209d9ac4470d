#pragma once
// The bottom line of a terminal while a live meter owns it. Every text bound for standard error
// passes through it: a line is written above the meter (the meter's line cleared first and drawn
// again after), a prompt (text of ours that ends without a line end) keeps the line until its
// answer has been read, and lines from elsewhere wait until then.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace quarn::cli {

class TerminalLine {
 public:
  using Sink = std::function<void(std::string_view)>;
  explicit TerminalLine(Sink sink) : sink_(std::move(sink)) {}

  // Draws the meter frame in place: a carriage return, the frame, erase to the end of the line.
  void draw(std::string frame);
  // Text of this program: a status line, or a prompt when it ends without a line end. A line that
  // comes while a prompt waits (the engine's, from another task) waits behind it as foreign ones
  // do: true when it was held so.
  bool write_own(std::string_view text);
  // Text that reached standard error from elsewhere (a log line of the engine or a library).
  void write_foreign(std::string_view text);
  // The prompt's answer has been read: the cursor stands at the start of a fresh line.
  void end_prompt();
  // The prompt goes unanswered (its run failed): its line is ended and what waited follows.
  void abandon_prompt();
  // Clears the meter for good; later text is written as it comes. True when it ended the line of a
  // question left open (to write what waited behind it).
  bool finish();

 private:
  void clear_meter();
  void redraw();

  std::mutex mu_;
  Sink sink_;
  std::string frame_;
  bool shown_ = false;
  bool prompt_open_ = false;
  bool finished_ = false;
  std::string held_;  // lines from elsewhere that came while a prompt was open
};

// Standard error routed through a TerminalLine while it runs: descriptor 2 becomes a pipe whose
// reader thread hands each line to the TerminalLine, so a line written by any code (a C stdio call
// included) lands above the meter; the program's own writes (write_stderr) go to it directly.
class StderrTerminal {
 public:
  // None when standard error is not a terminal or the plumbing cannot be set up.
  static std::shared_ptr<StderrTerminal> start();
  StderrTerminal(const StderrTerminal&) = delete;
  StderrTerminal& operator=(const StderrTerminal&) = delete;
  ~StderrTerminal();

  TerminalLine& line() { return *line_; }
  // The terminal's width in columns, 80 when it does not say.
  std::size_t width() const;
  // Clears the meter, gives descriptor 2 back to the terminal and writes what the pipe still holds.
  // Idempotent.
  void stop();
  // Stops the one that runs, if any (an interrupt ending the program from outside the command).
  static void stop_running();

 private:
  StderrTerminal() = default;
  void read_pipe();

  std::shared_ptr<TerminalLine> line_;
  int tty_fd_ = -1;
  int pipe_read_ = -1;
  int wake_fd_ = -1;
  std::thread reader_;
  std::once_flag stopped_;
};

}  // namespace quarn::cli
