#include "gui/app/gui_main.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/notices.hpp"
#include "core/userdirs.hpp"
#include "gui/app/debug_output.hpp"
#include "gui/app/frame_update.hpp"
#include "gui/app/gui_app.hpp"
#include "gui/launch/app_icon.hpp"
#include "gui/launch/launch_request.hpp"
#include "gui/launch/notification_id.hpp"
#include "gui/shell/shell.hpp"
#include "platform/known_folders.hpp"
#include "platform/machine_dirs.hpp"
#include "platform/running_marker.hpp"

namespace quarn::gui {
namespace {

// The application record as the shell drives it.
class GuiShellApp : public ShellApp {
 public:
  GuiShellApp(std::unique_ptr<GuiApp> app, GuiHooks hooks) : app_(std::move(app)), hooks_(std::move(hooks)) {}
  void update(Frame& frame) override {
    if (hooks_.before_frame) hooks_.before_frame(*app_);
    frame_update(*app_, frame);
  }
  void frame_shown() override {
    if (hooks_.shown) hooks_.shown(*app_);
  }
  std::array<float, 4> clear_colour() override { return gui::clear_colour(*app_); }
  void exit_notice() override { gui::exit_notice(*app_); }
  void stop_runtime() override { app_->runtime.reset(); }  // stops and joins its threads
  const RepaintHandle& repaint() const override { return app_->repaint; }

 private:
  std::unique_ptr<GuiApp> app_;
  GuiHooks hooks_;
};

// Async-signal-safe: the line is made with no allocation, then the signal does what it would have.
extern "C" void told_end(int signal_number) {
  char line[96] = "[gui] ended by signal ";
  std::size_t n = std::strlen(line);
  char digits[8];
  std::size_t d = 0;
  for (int v = signal_number; v > 0 && d < sizeof digits; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
  while (d > 0) line[n++] = digits[--d];
  const char* name = sigabbrev_np(signal_number);
  if (name != nullptr) {
    line[n++] = ' ';
    line[n++] = '(';
    line[n++] = 'S';
    line[n++] = 'I';
    line[n++] = 'G';
    for (; *name != '\0' && n < sizeof line - 3; ++name) line[n++] = *name;
    line[n++] = ')';
  }
  line[n++] = '\n';
  (void)!::write(STDERR_FILENO, line, n);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// A desktop program that ends says why on its standard error, which a launcher keeps: a write to
// a pipe or socket whose reader has gone is an error of that write (it would otherwise end the
// program with no word at all), and an ending signal is named before it takes effect.
void tell_how_the_program_ends() {
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction told {};
  told.sa_handler = told_end;
  sigemptyset(&told.sa_mask);
  for (const int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(s, &told, nullptr);
}

ShellOptions window_options() {
  ShellOptions o;
  o.icon = render_app_icon();
  if (auto local = platform::local_app_data_dir()) o.ini_path = *local / "quarn" / "gui_window.ini";
  o.debug_dir = gui_debug_dir();
  o.save_interval = AUTO_SAVE_INTERVAL;
  return o;
}

}  // namespace

int gui_main(int argc, char** argv, GuiHooks hooks) {
  // Read before anything else: a help request or a refusal needs no window, display or profile.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  LaunchCommandLine command_line = read_launch_command_line(args);
  if (command_line.help) {
    std::fwrite(GUI_USAGE.data(), 1, GUI_USAGE.size(), stdout);
    return 0;
  }
  if (!command_line.refusal.empty()) {
    std::fprintf(stderr, "%s\n", command_line.refusal.c_str());
    std::fwrite(GUI_USAGE.data(), 1, GUI_USAGE.size(), stderr);
    return 2;
  }
  tell_how_the_program_ends();
  // The library's lines for the user land where a desktop program's own diagnostics do: its
  // standard error, which a launcher keeps in the session log.
  set_notice_writer([](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  });
  std::optional<std::filesystem::path> config_dir;
  if (auto root = resolve_app_dirs()) config_dir = *root;
  // Held until the process ends; a second window still opens.
  const platform::RunningMarker marker = platform::hold_running_marker(config_dir);
  register_notification_id(system_tool_seams(), platform::current_program_path());
  std::optional<LaunchRequest> request = std::move(command_line.request);

  auto ran = run_shell(window_options(), [&](float content_scale) -> std::unique_ptr<ShellApp> {
    std::unique_ptr<GuiApp> app = create_app(AppStart{content_scale});
    if (request) {
      if (auto* receive = std::get_if<ReceiveLaunch>(&*request))
        open_receive(*app, std::move(receive->code));
      else if (auto* send = std::get_if<SendLaunch>(&*request))
        open_send(*app, std::move(send->paths));
      request.reset();
    }
    if (hooks.created) hooks.created(*app);
    return std::make_unique<GuiShellApp>(std::move(app), std::move(hooks));
  });
  if (!ran) {
    std::fprintf(stderr, "%s\n", ran.error().message.c_str());
    return 1;
  }
  std::fputs("[gui] the window was closed\n", stderr);
  return 0;
}

}  // namespace quarn::gui
