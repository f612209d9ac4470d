// A click whose press and release reach the window in one batch (a quick click, or any click on a
// busy machine): the toolkit takes the release a frame after the press, and what the click changed
// must still reach the screen without any further input. The shell runs in a child process under a
// private X server; the click comes through the X server.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "gui/app/repaint.hpp"
#include "gui/shell/shell.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/gui/xvfb_display.hpp"
#include "tests/support/process.hpp"

namespace quarn::gui {
namespace {

constexpr float BUTTON_X = 100, BUTTON_Y = 100, BUTTON_W = 200, BUTTON_H = 100;
// A second button to the right of the first, where a pointer may go on to.
constexpr float OTHER_X = 400;

// Two buttons whose clicks are acted on after the frame's items, as the program's dialogs act on
// their answers; each frame writes "<frames> <first's clicks> <frames drawn since the first click>
// <second's clicks>" to `report`. `slow` is how long each frame takes, as on a busy machine.
class ClickApp : public ShellApp {
 public:
  ClickApp(std::string report, std::chrono::milliseconds slow) : report_(std::move(report)), slow_(slow) {}
  void update(Frame&) override {
    ++frames_;
    if (clicks_ > 0) ++drawn_after_;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("click", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::SetCursorPos(ImVec2(BUTTON_X, BUTTON_Y));
    const bool clicked = ImGui::Button(clicks_ > 0 ? "taken" : "click me", ImVec2(BUTTON_W, BUTTON_H));
    ImGui::SetCursorPos(ImVec2(OTHER_X, BUTTON_Y));
    const bool other = ImGui::Button("other", ImVec2(BUTTON_W, BUTTON_H));
    ImGui::End();
    if (clicked) ++clicks_;
    if (other) ++other_clicks_;
    {
      std::ofstream(report_ + ".tmp") << frames_ << " " << clicks_ << " " << drawn_after_ << " " << other_clicks_ << "\n";
    }
    std::filesystem::rename(report_ + ".tmp", report_);
    if (slow_.count() > 0) std::this_thread::sleep_for(slow_);
  }
  std::array<float, 4> clear_colour() override { return {0, 0, 0, 1}; }
  void exit_notice() override {}
  void stop_runtime() override {}
  const RepaintHandle& repaint() const override { return repaint_; }

 private:
  std::string report_;
  std::chrono::milliseconds slow_;
  int frames_ = 0, clicks_ = 0, drawn_after_ = 0, other_clicks_ = 0;
  RepaintHandle repaint_;
};

struct Report {
  int frames = 0, clicks = 0, drawn_after = 0, other_clicks = 0;
};

Report read_report(const std::string& path) {
  Report r;
  std::ifstream in(path);
  in >> r.frames >> r.clicks >> r.drawn_after >> r.other_clicks;
  return r;
}

// The shell with a ClickApp in a child process under `x`, its pointer at rest on the first button
// and the window settled under it.
class ClickShell {
 public:
  ClickShell(const quarn::testing::XvfbDisplay& x, std::chrono::milliseconds slow) : x_(x) {
    pid_ = fork();
    if (pid_ == 0) {
      for (const auto& [k, v] : x.env()) ::setenv(k.c_str(), v.c_str(), 1);
      ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
      const std::string path = report();
      auto ran = run_shell(ShellOptions{},
                           [&](float) -> std::unique_ptr<ShellApp> { return std::make_unique<ClickApp>(path, slow); });
      ::_exit(ran ? 0 : 1);
    }
  }
  ~ClickShell() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  std::string report() const { return dir_.path() + "/report"; }
  const std::string& window() const { return window_; }

  // Whether the window came up and settled with the pointer on the first button.
  bool ready() {
    if (pid_ <= 0) return false;
    if (!quarn::testing::eventually([&] {
          const auto found = x_.run({"xdotool", "search", "--pid", std::to_string(pid_)});
          window_ = found.output.substr(0, found.output.find('\n'));
          return found.exit_code == 0 && !window_.empty() && read_report(report()).frames > 0;
        }, std::chrono::seconds(60), std::chrono::milliseconds(50)))
      return false;
    if (x_.run({"xdotool", "mousemove", "--window", window_, std::to_string(static_cast<int>(BUTTON_X + BUTTON_W / 2)),
                std::to_string(static_cast<int>(BUTTON_Y + BUTTON_H / 2))})
            .exit_code != 0)
      return false;
    return settled();
  }

  // Whether no frame was drawn over half a second.
  bool settled() {
    int frames = -1;
    return quarn::testing::eventually([&] {
      const int now = read_report(report()).frames;
      const bool still = now == frames;
      frames = now;
      return still;
    }, std::chrono::seconds(30), std::chrono::milliseconds(500));
  }

 private:
  const quarn::testing::XvfbDisplay& x_;
  quarn::testing::TempDir dir_{"quarn-shell-click"};
  pid_t pid_ = -1;
  std::string window_;
};

TEST(ShellClick, WhatAQuickClickChangedIsDrawnWithoutFurtherInput) {
  quarn::testing::XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  ClickShell shell(x, std::chrono::milliseconds(0));
  ASSERT_TRUE(shell.ready());
  // Press and release back to back.
  ASSERT_EQ(x.run({"xdotool", "click", "1"}).exit_code, 0);
  const bool drawn = quarn::testing::eventually([&] { return read_report(shell.report()).drawn_after > 0; },
                                                std::chrono::seconds(10), std::chrono::milliseconds(20));
  const Report seen = read_report(shell.report());
  EXPECT_EQ(seen.clicks, 1);
  EXPECT_TRUE(drawn) << "the click was taken in frame " << seen.frames << " and no frame followed it";
}

// A click and, at once, the pointer on its way to the next thing, all while a frame is slow: the
// click acts where it came, not where the pointer went while the frame was busy.
TEST(ShellClick, AClickFollowedAtOnceByAMoveActsWhereItCame) {
  quarn::testing::XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  ClickShell shell(x, std::chrono::milliseconds(300));
  ASSERT_TRUE(shell.ready());
  ASSERT_EQ(x.run({"xdotool", "click", "1", "mousemove", "--window", shell.window(),
                   std::to_string(static_cast<int>(OTHER_X + BUTTON_W / 2)),
                   std::to_string(static_cast<int>(BUTTON_Y + BUTTON_H / 2))})
                .exit_code,
            0);
  ASSERT_TRUE(shell.settled());
  const Report seen = read_report(shell.report());
  EXPECT_EQ(seen.clicks, 1);
  EXPECT_EQ(seen.other_clicks, 0);
}

}  // namespace
}  // namespace quarn::gui
