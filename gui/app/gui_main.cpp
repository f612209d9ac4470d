#include "gui/app/gui_main.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "core/env.hpp"
#include "core/userdirs.hpp"
#include "gui/launch/app_icon.hpp"
#include "gui/launch/launch_request.hpp"
#include "gui/launch/notification_id.hpp"
#include "gui/shell/shell.hpp"
#include "platform/known_folders.hpp"
#include "platform/machine_dirs.hpp"
#include "platform/running_marker.hpp"

namespace quarn::gui {
namespace {

// The window's own application until the frame update takes its place: draws the backdrop only.
class BackdropApp : public ShellApp {
 public:
  void update(GlfwFrame&) override {}
  std::array<float, 4> clear_colour() override { return {0.0144f, 0.0144f, 0.0144f, 1.0f}; }
  void exit_notice() override {}
  void stop_runtime() override {}
  std::optional<std::chrono::steady_clock::time_point> next_repaint() override { return std::nullopt; }
  void arm_repaint(std::function<void()>) override {}
  void disarm_repaint() override {}
};

ShellOptions window_options() {
  ShellOptions o;
  o.icon = render_app_icon();
  if (auto local = platform::local_app_data_dir()) o.ini_path = *local / "quarn" / "gui_window.ini";
  if (auto dir = env_text("QUARN_GUI_DEBUG_DIR")) o.debug_dir = std::filesystem::path(*dir);
  return o;
}

}  // namespace

int gui_main(int argc, char** argv) {
  std::optional<std::filesystem::path> config_dir;
  if (auto root = resolve_app_dirs()) config_dir = *root;
  // Held until the process ends; a second window still opens.
  const platform::RunningMarker marker = platform::hold_running_marker(config_dir);
  register_notification_id(system_tool_seams(), platform::current_program_path());
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::optional<LaunchRequest> request = parse_launch_args(args);

  auto ran = run_shell(window_options(), [&](GlfwFrame&) -> std::unique_ptr<ShellApp> {
    (void)request;
    return std::make_unique<BackdropApp>();
  });
  if (!ran) {
    std::fprintf(stderr, "%s\n", ran.error().message.c_str());
    return 1;
  }
  return 0;
}

}  // namespace quarn::gui
