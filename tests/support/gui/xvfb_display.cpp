/*
 * Starts an Xvfb server guarded by a fresh cookie and drives it by running X command-line tools as
 * child processes. The constructor goes step by step and stops at the first failure with the
 * reason in error_: make the cookie, write it for the server, start the server, read the display
 * number it chose, then add the entry clients look up. display_ is set near the end, so ok() turns
 * true only once all of that worked.
 */
#include "tests/support/gui/xvfb_display.hpp"

#include <fmt/core.h>

#include "tests/support/eventually.hpp"
#include "tests/support/process.hpp"

namespace quarn::testing {
namespace {

std::string random_cookie() {
  // od prints the 16 random bytes as hex pairs with blanks between them; keeping just the hex
  // digits gives 32 characters, the length the constructor insists on.
  const auto r = run_command({"od", "-An", "-N16", "-tx1", "/dev/urandom"});
  std::string hex;
  for (char c : r.output)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) hex.push_back(c);
  return hex;
}

}  // namespace

XvfbDisplay::XvfbDisplay(int width, int height) : auth_file_(dir_.path() + "/xauth") {
  if (!have_program("Xvfb") || !have_program("xauth")) {
    error_ = "Xvfb or xauth is not installed";
    return;
  }
  const std::string cookie = random_cookie();
  if (cookie.size() != 32) {
    error_ = "no cookie";
    return;
  }
  // The server loads every entry of its -auth file whatever display it names; clients need the
  // entry of the display chosen, added once it is known.
  auto added = run_command({"xauth", "-f", auth_file_, "add", ":0", "MIT-MAGIC-COOKIE-1", cookie});
  if (added.exit_code != 0) {
    error_ = "xauth: " + added.output;
    return;
  }
  // The 3 after -displayfd must match the descriptor given to PipedChild below, as the server
  // writes its number there. -noreset keeps the server's state when its last client leaves, which
  // happens between two tool runs.
  const ExecPlan plan({"Xvfb", "-displayfd", "3", "-screen", "0", fmt::format("{}x{}x24", width, height),
                       "-nolisten", "tcp", "-auth", auth_file_, "+extension", "GLX", "-noreset"},
                      std::map<std::string, std::string>{});
  server_ = PipedChild(plan, 3, dir_.path() + "/xvfb.log");
  // The line arrives once the server is ready for clients. No line within the minute, or an empty
  // one, counts as a failed start, and the server's log goes into the error.
  const auto number = server_.read_line(std::chrono::seconds(60));
  if (!number || number->empty()) {
    error_ = "Xvfb did not start: " + read_file_text(dir_.path() + "/xvfb.log");
    return;
  }
  const std::string display = ":" + *number;
  added = run_command({"xauth", "-f", auth_file_, "add", display, "MIT-MAGIC-COOKIE-1", cookie});
  if (added.exit_code != 0) {
    error_ = "xauth: " + added.output;
    return;
  }
  display_ = display;
  cookie_ = cookie;
}

XvfbDisplay::~XvfbDisplay() { server_.stop(); }

std::map<std::string, std::string> XvfbDisplay::env() const {
  return {{"DISPLAY", display_}, {"XAUTHORITY", auth_file_}, {"LIBGL_ALWAYS_SOFTWARE", "1"}};
}

CommandResult XvfbDisplay::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const {
  return run_command(argv, env(), timeout);
}

bool XvfbDisplay::set_clipboard(const std::string& text) const {
  // The text travels as the argument $1, not as part of the script, so quotes and dollar signs in
  // it survive. printf %s adds no newline, which would make the comparison below fail.
  if (run({"sh", "-c", "printf %s \"$1\" | xclip -selection clipboard >/dev/null 2>&1", "sh", text}).exit_code != 0)
    return false;
  return eventually([&] { return run({"xclip", "-selection", "clipboard", "-o"}).output == text; },
                    std::chrono::seconds(60), std::chrono::milliseconds(50));
}

bool XvfbDisplay::click(const std::string& window, std::pair<int, int> at) const {
  return run({"xdotool", "mousemove", "--window", window, std::to_string(at.first), std::to_string(at.second), "click",
              "1"})
             .exit_code == 0;
}

bool XvfbDisplay::resize(const std::string& window, int width, int height) const {
  return run({"xdotool", "windowsize", window, std::to_string(width), std::to_string(height)}).exit_code == 0;
}

}  // namespace quarn::testing
