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

// A button whose click is acted on after the frame's items, as the program's dialogs act on their
// answers; each frame writes "<frames> <clicks taken> <frames drawn since the first>" to `report`.
class ClickApp : public ShellApp {
 public:
  explicit ClickApp(std::string report) : report_(std::move(report)) {}
  void update(Frame&) override {
    ++frames_;
    if (clicks_ > 0) ++drawn_after_;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("click", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::SetCursorPos(ImVec2(BUTTON_X, BUTTON_Y));
    const bool clicked = ImGui::Button(clicks_ > 0 ? "taken" : "click me", ImVec2(BUTTON_W, BUTTON_H));
    ImGui::End();
    if (clicked) ++clicks_;
    {
      std::ofstream(report_ + ".tmp") << frames_ << " " << clicks_ << " " << drawn_after_ << "\n";
    }
    std::filesystem::rename(report_ + ".tmp", report_);
  }
  std::array<float, 4> clear_colour() override { return {0, 0, 0, 1}; }
  void exit_notice() override {}
  void stop_runtime() override {}
  const RepaintHandle& repaint() const override { return repaint_; }

 private:
  std::string report_;
  int frames_ = 0, clicks_ = 0, drawn_after_ = 0;
  RepaintHandle repaint_;
};

struct Report {
  int frames = 0, clicks = 0, drawn_after = 0;
};

Report read_report(const std::string& path) {
  Report r;
  std::ifstream in(path);
  in >> r.frames >> r.clicks >> r.drawn_after;
  return r;
}

TEST(ShellClick, WhatAQuickClickChangedIsDrawnWithoutFurtherInput) {
  quarn::testing::XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  quarn::testing::TempDir dir{"quarn-shell-click"};
  const std::string report = dir.path() + "/report";
  const pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [k, v] : x.env()) ::setenv(k.c_str(), v.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    auto ran = run_shell(ShellOptions{}, [&](float) -> std::unique_ptr<ShellApp> { return std::make_unique<ClickApp>(report); });
    ::_exit(ran ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  std::string window;
  const bool up = quarn::testing::eventually([&] {
    const auto found = x.run({"xdotool", "search", "--pid", std::to_string(pid)});
    window = found.output.substr(0, found.output.find('\n'));
    return found.exit_code == 0 && !window.empty() && read_report(report).frames > 0;
  }, std::chrono::seconds(60), std::chrono::milliseconds(50));
  ASSERT_TRUE(up);
  // The pointer comes to rest on the button and the window settles under it.
  ASSERT_EQ(x.run({"xdotool", "mousemove", "--window", window, std::to_string(static_cast<int>(BUTTON_X + BUTTON_W / 2)),
                   std::to_string(static_cast<int>(BUTTON_Y + BUTTON_H / 2))})
                .exit_code,
            0);
  int frames = -1;
  ASSERT_TRUE(quarn::testing::eventually([&] {
    const int now = read_report(report).frames;
    const bool still = now == frames;
    frames = now;
    return still;
  }, std::chrono::seconds(30), std::chrono::milliseconds(500)));
  // Press and release back to back.
  ASSERT_EQ(x.run({"xdotool", "click", "1"}).exit_code, 0);
  const bool drawn = quarn::testing::eventually([&] { return read_report(report).drawn_after > 0; }, std::chrono::seconds(10),
                                         std::chrono::milliseconds(20));
  const Report seen = read_report(report);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(seen.clicks, 1);
  EXPECT_TRUE(drawn) << "the click was taken in frame " << seen.frames << " and no frame followed it";
}

}  // namespace
}  // namespace quarn::gui
