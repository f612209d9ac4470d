#pragma once
// One X server per test: Xvfb on a display number it picks itself (-displayfd), with GLX and an
// xauth cookie, so nothing else on the machine can draw on it or read it. Clients get the
// environment from env(); software GL (llvmpipe) is forced.

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "tests/support/gui/piped_child.hpp"
#include "tests/support/process.hpp"

namespace quarn::testing {

class XvfbDisplay {
 public:
  // A screen of width × height at 24 bits. Check ok() (Xvfb or xauth missing, or the server did not
  // come up: the reason is in error()).
  explicit XvfbDisplay(int width = 1920, int height = 1200);
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }  // ":N"
  const std::string& xauthority() const { return auth_file_; }
  const std::string& cookie_hex() const { return cookie_; }
  // DISPLAY, XAUTHORITY and LIBGL_ALWAYS_SOFTWARE for a client.
  std::map<std::string, std::string> env() const;

  // Runs an X client (xdotool, xprop) against this display.
  CommandResult run(const std::vector<std::string>& argv,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  // Puts `text` on the clipboard (xclip serving it) and waits until a reader gets it back: xclip
  // takes the selection from a child it leaves behind, so its own end says nothing of that.
  bool set_clipboard(const std::string& text) const;

  // Moves the pointer to `at` inside `window` (an X window id) and clicks the first button.
  bool click(const std::string& window, std::pair<int, int> at) const;
  bool click(unsigned long window, std::pair<int, int> at) const { return click(std::to_string(window), at); }
  // Sizes `window` (an X window id) to `width` × `height`.
  bool resize(const std::string& window, int width, int height) const;
  bool resize(unsigned long window, int width, int height) const { return resize(std::to_string(window), width, height); }

 private:
  TempDir dir_{"quarn-xvfb"};
  std::string auth_file_;
  std::string cookie_;
  std::string display_;
  std::string error_;
  PipedChild server_;
};

}  // namespace quarn::testing
