#pragma once
// Where `quarn` writes: an invocation's output mode, whole-line writes to the standard streams,
// and the JSON event lines that replace the human lines under --json.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/line_sink.hpp"
#include "core/proto.hpp"

namespace quarn::cli {

// How one invocation prints: its human lines, or under --json the event lines instead. The
// dispatcher makes it from the parsed command line; what writes for the command is handed it.
class Output {
 public:
  constexpr Output() = default;
  constexpr explicit Output(bool json) : json_(json) {}
  constexpr bool json() const { return json_; }
  // Under --json: the value compactly on one line of standard output, members in ascending byte
  // order. Nothing in human mode.
  void event(const json::Value& event) const;

 private:
  bool json_ = false;
};

// A standard stream refused a line (a closed pipe, a full disk). It is an internal fault of the
// task that wrote the line.
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes the text with as few calls as the stream allows, so a line never interleaves with
// another. A stream that does not exist (no console attached) swallows the text; any other
// failure throws OutputError.
void write_fd(int fd, std::string_view text);
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// The invocation's detail level: with --verbose (or QUARN_VERBOSE) the engine's detail lines and
// its hints reach standard error as they come; without, details stay off the terminal and hints
// wait for a failure to explain. Set as a run starts: no hint of an earlier run is kept.
void set_verbose_lines(bool on);
// One line of a component, by its level: a user line always; a detail only when verbose; a hint
// once per run, at once when verbose, else held for write_held_hints. `text` ends as the caller's
// lines do (a sink of whole lines adds its own line end first).
void write_stderr_line(LineLevel level, std::string_view text);
// The held hints, each once, before a failure's message; none are held afterwards.
void write_held_hints();
// A sink writing each line, with its line end, through write_stderr_line.
LineSink stderr_line_sink();
// The same for sinks whose lines come without their line end.
LineSink stderr_bare_line_sink();

class TerminalLine;
// While a meter owns the terminal, write_stderr hands its text to that line; none writes again.
void route_stderr_through(std::shared_ptr<TerminalLine> line);
// A prompt's answer has been read: lines that waited behind the prompt follow it.
void end_stderr_prompt();
// A prompt left unanswered (the command failed while it waited): ends its line, so what follows
// starts a line of its own. Nothing when no prompt is open.
void abandon_stderr_prompt();
// The terminal line ended an open question's line itself: nothing is left to abandon.
void stderr_line_ended();

// The wire kind a failed command reports: the one the error carries (the peer's, or its own
// class), else the one its kind stands for; never what its message reads as.
WireErrorKind wire_kind(const Error& error);

// The machine-readable record of a failed command: event, kind, message, transient.
json::Value error_event(const Error& error);

}  // namespace quarn::cli
