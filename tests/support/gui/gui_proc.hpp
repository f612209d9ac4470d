#pragma once
// The real quarn_gui under a test's own X server: its own HOME and XDG folders, a debug folder
// (QUARN_GUI_DEBUG_DIR) where it writes the frame number each frame, items.json whenever the frame's
// items change, and shots on request; and a session bus of the test's choosing (none by default, so
// nothing of the desktop's is reached).

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/gui/piped_child.hpp"
#include "tests/support/gui/xvfb_display.hpp"
#include "tests/support/process.hpp"

namespace quarn::testing {

struct GuiOptions {
  std::vector<std::string> args;             // after the program's name
  std::optional<std::string> bus_address;    // DBUS_SESSION_BUS_ADDRESS; none: an address nobody serves
  std::map<std::string, std::string> env;    // put over the rest
  std::optional<std::string> home;           // a HOME to share between two programs; none: a fresh one
  // The security level the program finds chosen in its settings file (added to a file the test
  // wrote when it names none); none leaves it unchosen, so the first-run dialog asks for one.
  std::optional<std::string> security_level = "standard";
  // The program appends a line for each frame it swaps to frame_times in the debug folder (for
  // benches): see FrameTime.
  bool frame_times = false;
  // The window's size saved from an earlier run, so the window opens at it: a dialog a scene opens
  // at once is then placed for that size, not for the default one before a resize reaches it. At
  // most the default 1280 x 940: a window opened taller than that at the screen's corner gave no
  // shot of its size (not looked into further).
  std::optional<std::pair<int, int>> window_size;
};

// One line of frame_times: the frame's wall time from its start to the return of its swap, and
// when the swap returned on the steady clock (CLOCK_MONOTONIC, so the bench's clock too), in us.
struct FrameTime {
  double wall_us = 0;
  double swapped_us = 0;
};
std::vector<FrameTime> read_frame_times(const std::string& debug_dir);

// A decoded PNG, 8-bit RGBA rows top first.
struct PngImage {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;
  std::array<int, 4> at(int x, int y) const;
};
std::optional<PngImage> read_png(const std::string& path);

// ASAN_OPTIONS for the window program: its leaks are checked at exit, with suppressions only for
// the named allocations of the libraries under it (tests/support/gui/lsan_suppressions.txt).
std::string gui_asan_options();

// One item of the frame the program described last (items.json): its label, its rectangle in
// window pixels and whether it takes input.
struct ShownItem {
  std::string label;
  float x = 0, y = 0, width = 0, height = 0;
  bool enabled = true;
  int cx() const { return static_cast<int>(x + width / 2); }
  int cy() const { return static_cast<int>(y + height / 2); }
  std::pair<int, int> centre() const { return {cx(), cy()}; }
};

class GuiProc {
 public:
  GuiProc(const std::string& program, const XvfbDisplay& display, GuiOptions options = {});
  ~GuiProc();
  GuiProc(const GuiProc&) = delete;
  GuiProc& operator=(const GuiProc&) = delete;

  const std::string& home() const { return home_; }
  const std::string& debug_dir() const { return debug_dir_; }
  // The frame times written so far (GuiOptions::frame_times), oldest first.
  std::vector<FrameTime> frame_times() const { return read_frame_times(debug_dir_); }
  const std::string& runtime_dir() const { return runtime_dir_; }
  std::string log() const;
  pid_t pid() const { return child_.pid(); }

  // Waits until `ready` holds, looking again whenever the debug folder changes (and at least every
  // quarter second); false when it still does not after `timeout` or the program ended.
  bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Asks the next frame for a shot named `name` in the debug folder and waits for it.
  std::optional<PngImage> shot(const std::string& name = "shot.png",
                               std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // items.json as the program wrote it last; empty before its first frame.
  std::string items_text() const;
  // The item of the last described frame with `id`; none while it is not drawn.
  std::optional<ShownItem> item(const std::string& id) const;
  std::optional<std::pair<int, int>> item_centre(const std::string& id) const;

  // The number of the frame the program drew last (it writes it each frame); none before the first.
  std::optional<long> frame_number() const;

  // The room code the program put on the clipboard (26 characters or more), once it is there.
  std::optional<std::string> copied_room_code(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // The program's top-level window (by its _NET_WM_PID), once it has one.
  std::optional<unsigned long> window(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // The window's place and inner size as the X server has them.
  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
  };
  std::optional<Geometry> window_geometry();

  // Asks the window to close as a window manager would (WM_DELETE_WINDOW).
  bool request_close();
  // Moves the pointer to `at` in the window straight through Xlib (no helper program in between);
  // the moment the move went to the server, for timing what the window does with it.
  std::optional<std::chrono::steady_clock::time_point> move_pointer(std::pair<int, int> at);
  // The exit status once the program ended within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  const XvfbDisplay& display_;
  TempDir dir_{"quarn-gui"};
  std::string home_, debug_dir_, runtime_dir_;
  PipedChild child_;
};

}  // namespace quarn::testing
