#pragma once
// One line typed at the keyboard without showing it: a secret answer to a prompt. On a terminal
// the echo is switched off for the read and switched back on every way out of it, a signal that
// ends the process included.

#include <optional>
#include <string>

namespace quarn::platform {

struct HiddenLine {
  // The bytes before the line end; none after a read error or an end of input before any byte.
  std::optional<std::string> text;
  // The descriptor was a terminal whose echo was switched off: its line end was not shown either.
  bool hid_echo = false;
};

// Reads up to and without the first "\n" from `fd`, one byte at a time, so nothing after the line
// is taken from a pipe. On a terminal ECHO is cleared first; SIGINT, SIGTERM, SIGQUIT and SIGHUP
// arriving meanwhile restore the terminal's mode and are then raised again with the disposition
// they had before. One reader at a time per process.
HiddenLine read_hidden_line(int fd);

}  // namespace quarn::platform
