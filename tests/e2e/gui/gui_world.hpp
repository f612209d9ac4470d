#pragma once
// The desktop program among the hosted world's users. A `GuiUser` is a `CloudUser` whose HOME,
// keyring and session bus also serve a real quarn_gui on an X server of its own, so `quarn login`
// and `quarn config` in that home are what the window signs in with and reads. Its file chooser is
// a stand-in zenity that answers with the paths the test hands it. The test drives the window only
// through the X server (xdotool at the rectangles of items.json) and waits by polling items.json,
// rows or files up to a deadline. `GuiSuite` starts the world and keeps each step's shot under
// build/artefacts/gui/e2e/<test>/, beside the shots of the daemon pages its scripts drive.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/cloud/world.hpp"
#include "tests/e2e/daemon/daemon_world.hpp"
#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/xvfb_display.hpp"

namespace quarn::e2e {

// Clicks the middle of `id` in `gui`, a window of `display`, once it is drawn and takes input, as
// a hand does it; false when it never did.
bool click_item(const quarn::testing::XvfbDisplay& display, quarn::testing::GuiProc& gui, unsigned long window,
                const std::string& id, std::chrono::milliseconds limit = std::chrono::seconds(120));

class GuiUser : public CloudUser {
 public:
  GuiUser(std::string login, std::map<std::string, std::string> env, int width = 1280, int height = 940);
  ~GuiUser() override;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  quarn::testing::XvfbDisplay& display() { return *display_; }

  // The chooser's next answer: these paths, as the person picked them. Its last call's arguments
  // are kept (chooser_args).
  void answer_chooser(const std::vector<std::string>& paths) const;
  std::string chooser_args() const;

  // The window is to see its home at `path` (below /home, say "/home/dora"), the same text in every
  // run, where the home's own folder has a name made afresh each time: the page that shows the
  // download folder then shows the same path. The program runs in a mount namespace of its own
  // where the home is bound there; everything else it reads and writes stays where it was.
  void show_home_as(std::string path) { shown_home_ = std::move(path); }

  // quarn_gui in this home with `args`; empty once its window is up, else what failed.
  std::string start_gui(const std::vector<std::string>& args = {});
  void stop_gui();
  quarn::testing::GuiProc& gui() { return *gui_; }
  unsigned long window() const { return window_; }

  // The item `id` once it is drawn and `also` holds for it, within `limit`.
  std::optional<quarn::testing::ShownItem> wait_item(
      const std::string& id, const std::function<bool(const quarn::testing::ShownItem&)>& also = {},
      std::chrono::milliseconds limit = std::chrono::seconds(120));
  // Clicks the middle of `id` once it is drawn and takes input; false when it never did.
  bool click(const std::string& id, std::chrono::milliseconds limit = std::chrono::seconds(120));
  // Whether some item or text of the last frame is `label` exactly (or, `part`, holds it).
  bool shows(const std::string& label, bool part = false) const;
  // Whether one frame shows every label of `labels` (each exactly or, with its flag, as a part). The
  // panels of a frame read the session each at its own moment, so labels of two panels are judged
  // in one frame, never across two reads of items.json.
  bool shows_together(const std::vector<std::pair<std::string, bool>>& labels) const;
  // Moves the pointer off the window's items, so no hover look stays in a shot.
  void park_pointer();

 private:
  std::unique_ptr<quarn::testing::XvfbDisplay> display_;
  quarn::testing::TempDir chooser_dir_{"quarn-gui-chooser"};
  quarn::testing::TempDir stage_dir_{"quarn-gui-stage"};
  std::string shown_home_;
  std::unique_ptr<quarn::testing::GuiProc> gui_;
  unsigned long window_ = 0;
  int width_, height_;  // the screen's
  std::string error_;
};

class GuiSuite : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Options for the world before SetUp makes it.
  WorldOptions options_;
  // A user of the world with a window of their own, signed in through `quarn login` in the same
  // home (before the window starts, so it starts signed in).
  GuiUser& gui_user(const std::string& login);
  // The user's window with `args`, once it names them as signed in; the handle it offers an
  // account without one is left for later, as a first start shows it (the step "signed-in").
  void open_window(GuiUser& user, const std::vector<std::string>& args = {});
  // `quarn config set` of each pair in the user's home.
  void configure(CloudUser& user, const std::vector<std::pair<std::string, std::string>>& values);

  // A user whose quarnd serves a page in headless Chromium (the daemon's suite's `DaemonUser`),
  // signed in and with the daemon started on the world's hub with `more` arguments.
  DaemonUser& page_user(const std::string& login, const std::vector<std::string>& more = {});
  // This folder's page `script` with `config` (its shots go beside the window's), acting at its
  // steps as the daemon's suite does.
  std::future<Outcome> run_script(const std::string& script, json::Object config) const;
  quarn::testing::PageSteps steps_;

  // The window's shot of this step, kept as build/artefacts/gui/e2e/<test>/<NN>-<step>.png; the
  // test fails when none comes.
  void shoot(GuiUser& user, const std::string& step);
  // Clicks `id` where two frames in a row (each drawn for a shot) put it: a popup or dialog finds
  // its size and place over its first frames, and rows that arrive later move what is below them.
  static bool click_settled(GuiUser& user, const std::string& id);
  // The window's steady shot at width × height in the palette the portal asks for, kept as this
  // step's (<NN>-<name>) and held against the golden `name` in `goldens_dir`: "" when it matches,
  // else what differs (the shot and the difference picture are then kept beside the steps').
  std::string golden_step(GuiUser& user, const std::string& goldens_dir, const std::string& name, int width, int height);
  static std::string shots_dir();

  std::unique_ptr<CloudWorld> world_;
  std::unique_ptr<quarn::testing::HttpStub> echo_;

 private:
  // The file `name` of the window's debug folder kept as the next step's shot.
  void keep_shot(GuiUser& user, const std::string& name, const std::string& step);
  int shots_ = 0;
};

// The digits of the first 8-digit security code in `text` (spaces or dashes between groups).
std::string eight_digits(const std::string& text);
// The code of the window's security-code dialog once it asks, as the window drew it; empty when it
// never asked.
std::string asked_security_code(GuiUser& user);

// Each file below `root` by its path there, with the BLAKE3 of its bytes; folders as "<path>/".
std::map<std::string, std::string> tree_blake3(const std::string& root);

}  // namespace quarn::e2e
