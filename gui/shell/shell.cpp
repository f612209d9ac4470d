#include "gui/shell/shell.hpp"

#include <fcntl.h>
#include <unistd.h>

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "gui/shell/debug_shot.hpp"
#include "gui/shell/glfw_frame.hpp"
#include "gui/shell/shown_frame.hpp"
#include "gui/shell/window_geometry.hpp"

namespace quarn::gui {
namespace {

using Clock = std::chrono::steady_clock;

// Callbacks reach the loop through the window's user pointer.
constexpr int MOUSE_BUTTONS = 5;

struct ButtonChange {
  int button = 0;
  bool down = false;
  ImVec2 at;
};

struct LoopState {
  std::vector<std::string> dropped;
  std::atomic<bool> input{true};  // the first frame is drawn as if input came
  std::atomic<bool> woken{false};
  // The window's pixels were lost or resized: the next frame draws even if its lists are the same.
  bool damaged = true;
  // Keys pressed since the last frame, and those this frame holds down for a press whose release
  // came in the same wait (see hold_tapped_keys).
  std::vector<int> pressed;
  std::vector<int> held;
  // Mouse buttons that went down or up since a frame last took one, each with the pointer's place
  // when it did, and the buttons as the toolkit was last shown them (see feed_button_changes).
  std::deque<ButtonChange> button_changes;
  std::array<bool, MOUSE_BUTTONS> shown_down{};
  // Where the last move put the pointer, as the moves came in order with the presses.
  std::optional<ImVec2> pointer;
};

LoopState* state_of(GLFWwindow* w) { return static_cast<LoopState*>(glfwGetWindowUserPointer(w)); }
void note_input(GLFWwindow* w) { state_of(w)->input = true; }

// Installed before the toolkit's backend, which chains to them.
void install_input_callbacks(GLFWwindow* w) {
  glfwSetKeyCallback(w, [](GLFWwindow* win, int key, int, int action, int) {
    if (action == GLFW_PRESS && key >= 0) state_of(win)->pressed.push_back(key);
    note_input(win);
  });
  glfwSetCharCallback(w, [](GLFWwindow* win, unsigned) { note_input(win); });
  glfwSetMouseButtonCallback(w, [](GLFWwindow* win, int button, int action, int) {
    LoopState& loop = *state_of(win);
    if (button >= 0 && button < MOUSE_BUTTONS && action != GLFW_REPEAT) {
      ImVec2 at;
      if (loop.pointer) {
        at = *loop.pointer;
      } else {
        double x = 0, y = 0;
        glfwGetCursorPos(win, &x, &y);
        at = ImVec2(static_cast<float>(x), static_cast<float>(y));
      }
      loop.button_changes.push_back({button, action == GLFW_PRESS, at});
    }
    note_input(win);
  });
  glfwSetScrollCallback(w, [](GLFWwindow* win, double, double) { note_input(win); });
  glfwSetWindowFocusCallback(w, [](GLFWwindow* win, int) { note_input(win); });
  glfwSetCursorEnterCallback(w, [](GLFWwindow* win, int entered) {
    if (!entered) state_of(win)->pointer.reset();
    note_input(win);
  });
  // The backend of this toolkit version polls the cursor, so its moves are ours alone.
  glfwSetCursorPosCallback(w, [](GLFWwindow* win, double x, double y) {
    state_of(win)->pointer = ImVec2(static_cast<float>(x), static_cast<float>(y));
    note_input(win);
  });
  glfwSetWindowSizeCallback(w, [](GLFWwindow* win, int, int) { note_input(win); });
  glfwSetFramebufferSizeCallback(w, [](GLFWwindow* win, int, int) {
    state_of(win)->damaged = true;
    note_input(win);
  });
  glfwSetWindowRefreshCallback(w, [](GLFWwindow* win) {
    state_of(win)->damaged = true;
    note_input(win);
  });
  glfwSetWindowContentScaleCallback(w, [](GLFWwindow* win, float, float) { note_input(win); });
  glfwSetDropCallback(w, [](GLFWwindow* win, int count, const char** paths) {
    auto& dropped = state_of(win)->dropped;
    dropped.insert(dropped.end(), paths, paths + count);
    note_input(win);
  });
}

void merge_modifiers(ImGuiIO& io) {
  io.KeyCtrl = io.KeysDown[GLFW_KEY_LEFT_CONTROL] || io.KeysDown[GLFW_KEY_RIGHT_CONTROL];
  io.KeyShift = io.KeysDown[GLFW_KEY_LEFT_SHIFT] || io.KeysDown[GLFW_KEY_RIGHT_SHIFT];
  io.KeyAlt = io.KeysDown[GLFW_KEY_LEFT_ALT] || io.KeysDown[GLFW_KEY_RIGHT_ALT];
  io.KeySuper = io.KeysDown[GLFW_KEY_LEFT_SUPER] || io.KeysDown[GLFW_KEY_RIGHT_SUPER];
}

// The toolkit reads keys as held or not at each frame, so a key pressed and released within one
// wait (a quick tap while a frame is slow, or a tool typing) was never seen down. Such a key is held
// down for the frame that follows and let go at its end.
void hold_tapped_keys(LoopState& loop) {
  ImGuiIO& io = ImGui::GetIO();
  for (const int key : std::exchange(loop.pressed, {})) {
    if (key >= IM_ARRAYSIZE(io.KeysDown) || io.KeysDown[key]) continue;
    io.KeysDown[key] = true;
    loop.held.push_back(key);
  }
  if (!loop.held.empty()) merge_modifiers(io);
}

void release_held_keys(LoopState& loop) {
  if (loop.held.empty()) return;
  ImGuiIO& io = ImGui::GetIO();
  for (const int key : std::exchange(loop.held, {})) io.KeysDown[key] = false;
  merge_modifiers(io);
}

// The toolkit's backend of this version reads where the pointer is when a frame starts, not where it
// was when a button went down or up: a click followed at once by a move, while a frame was slow,
// acted where the pointer had gone (or nowhere). Each change is handed over in a frame of its own
// at the place it came, in order; a frame without one shows the buttons as the last change left
// them and the pointer where it is. Returns whether changes are left for the frames after it.
bool feed_button_changes(LoopState& loop) {
  ImGuiIO& io = ImGui::GetIO();
  if (!loop.button_changes.empty()) {
    const ButtonChange change = loop.button_changes.front();
    loop.button_changes.pop_front();
    loop.shown_down[change.button] = change.down;
    io.MousePos = change.at;
  }
  for (int b = 0; b < MOUSE_BUTTONS; ++b) io.MouseDown[b] = loop.shown_down[b];
  return !loop.button_changes.empty();
}

// Whether a mouse button went down or up in this frame. A press and its release that came in one
// wait reach the toolkit a frame apart (feed_button_changes), and a button acts on the release, so
// the frame after the release is the one that shows what the click did.
bool mouse_button_changed() {
  const ImGuiIO& io = ImGui::GetIO();
  for (int i = 0; i < IM_ARRAYSIZE(io.MouseDown); ++i)
    if (io.MouseClicked[i] || io.MouseReleased[i]) return true;
  return false;
}

// Whether every window that sizes itself to its contents (popups, tooltips, auto-sized windows)
// was drawn at the size its contents now take. The toolkit sizes such a window from the contents
// of the frame before, so rows that changed in this frame (a result that arrived) are drawn whole
// only in the next one; without input nobody else asks for it.
bool windows_fit_contents() {
  const ImGuiContext& g = *GImGui;
  for (const ImGuiWindow* w : g.Windows) {
    if (!w->Active || !(w->Flags & ImGuiWindowFlags_AlwaysAutoResize)) continue;
    const float x = w->ContentSizeExplicit.x != 0.0f
                        ? w->ContentSizeExplicit.x
                        : IM_FLOOR(std::max(w->DC.CursorMaxPos.x, w->DC.IdealMaxPos.x) - w->DC.CursorStartPos.x);
    const float y = w->ContentSizeExplicit.y != 0.0f
                        ? w->ContentSizeExplicit.y
                        : IM_FLOOR(std::max(w->DC.CursorMaxPos.y, w->DC.IdealMaxPos.y) - w->DC.CursorStartPos.y);
    if (std::abs(x - w->ContentSizeIdeal.x) >= 1.0f || std::abs(y - w->ContentSizeIdeal.y) >= 1.0f) return false;
  }
  return true;
}

// Frames drawn in a row only because a window had not caught up with its contents: enough for a
// popup whose rows changed to settle, and a bound for contents that never agree with their size.
constexpr int MAX_FITTING_FRAMES = 3;

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Owner-only, through a temporary renamed into place, so a crash mid-write keeps the older file.
void write_private(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  const auto tmp = path.parent_path() / (path.filename().string() + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (ok)
    std::filesystem::rename(tmp, path, ec);
  else
    std::filesystem::remove(tmp, ec);
}

class IniKeeper {
 public:
  explicit IniKeeper(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}

  // Gives the toolkit its part and returns our geometry.
  std::optional<WindowGeometry> load() {
    if (!path_) return std::nullopt;
    const auto text = read_text(*path_);
    if (!text) return std::nullopt;
    written_ = *text;
    IniParts parts = split_ini(*text);
    ImGui::LoadIniSettingsFromMemory(parts.toolkit.c_str(), parts.toolkit.size());
    return parts.geometry;
  }

  void save(GLFWwindow* w) {
    if (!path_) return;
    WindowGeometry g;
    glfwGetWindowPos(w, &g.x, &g.y);
    glfwGetWindowSize(w, &g.width, &g.height);
    const std::string text = join_ini(ImGui::SaveIniSettingsToMemory(), g);
    ImGui::GetIO().WantSaveIniSettings = false;
    if (text == written_) return;  // nothing moved: the disk is left alone
    write_private(*path_, text);
    written_ = text;
  }

 private:
  std::optional<std::filesystem::path> path_;
  std::string written_;
};

void write_shot(const std::filesystem::path& path, int width, int height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  // OpenGL's rows run bottom up; a PNG's top down. The window has no transparency.
  std::vector<std::uint8_t> rows(pixels.size());
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  for (int y = 0; y < height; ++y)
    std::copy_n(&pixels[static_cast<std::size_t>(height - 1 - y) * stride], stride, &rows[y * stride]);
  for (std::size_t i = 3; i < rows.size(); i += 4) rows[i] = 255;
  if (auto r = write_png_file(path, width, height, rows); !r) std::fprintf(stderr, "[gui] %s\n", r.error().message.c_str());
}

void hold_minimum(GLFWwindow* w, int min_w, int min_h) {
  int ww = 0, wh = 0;
  glfwGetWindowSize(w, &ww, &wh);
  if (ww > 0 && wh > 0 && (ww < min_w || wh < min_h)) glfwSetWindowSize(w, std::max(ww, min_w), std::max(wh, min_h));
}

}  // namespace

float linear_to_srgb(float c) {
  c = std::clamp(c, 0.0f, 1.0f);
  return c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}

Result<void> run_shell(const ShellOptions& options, const CreateApp& create) {
  glfwSetErrorCallback([](int code, const char* text) { std::fprintf(stderr, "[gui] glfw %d: %s\n", code, text); });
  if (!glfwInit()) return fail(ErrorKind::Other, "window: GLFW could not start (no display?)");

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;  // saved by us, on our schedule, with the geometry
  IniKeeper ini(options.ini_path);
  const auto saved = ini.load();
  const auto restored = restorable(saved, monitor_work_areas(), options.min_width, options.min_height);

  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, options.title.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.title.c_str());
  // Shown once placed, limited and given its icon, so the desktop never sees it half set up.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  const int width = restored ? restored->width : options.width;
  const int height = restored ? restored->height : options.height;
  GLFWwindow* window = glfwCreateWindow(width, height, options.title.c_str(), nullptr, nullptr);
  if (!window) {
    ImGui::DestroyContext();
    glfwTerminate();
    return fail(ErrorKind::Other, "window: the window or its OpenGL 3.3 context could not be created");
  }
  if (restored) glfwSetWindowPos(window, restored->x, restored->y);
  glfwSetWindowSizeLimits(window, options.min_width, options.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
  if (!options.icon.rgba.empty()) {
    GLFWimage image{options.icon.width, options.icon.height, const_cast<unsigned char*>(options.icon.rgba.data())};
    glfwSetWindowIcon(window, 1, &image);
  }
  glfwShowWindow(window);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  LoopState loop;
  glfwSetWindowUserPointer(window, &loop);
  install_input_callbacks(window);
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 330 core");

  // Wakes the loop from any thread; only while GLFW lives (each waker is stopped before it goes).
  auto wake = [&loop] {
    loop.woken = true;
    glfwPostEmptyEvent();
  };
  auto theme = std::make_unique<platform::DesktopThemeWatcher>(wake);
  std::unique_ptr<ShotRequests> shots;
  if (options.debug_dir) shots = std::make_unique<ShotRequests>(*options.debug_dir, wake);
  // A bench that made frame_times in the debug folder reads each drawn frame's wall time there.
  const int frame_times =
      options.debug_dir ? ::open((*options.debug_dir / "frame_times").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC) : -1;

  float scale_x = 1, scale_y = 1;
  glfwGetWindowContentScale(window, &scale_x, &scale_y);
  std::unique_ptr<ShellApp> app = create(scale_x > 0 ? scale_x : 1);
  const RepaintHandle& repaint = app->repaint();
  repaint.arm(wake);

  Frame frame;
  ShownFrame shown;
  auto next_save = Clock::now() + options.save_interval;
  bool settle = false;  // one more frame after input, and after a mouse button changed
  int fitting = 0;      // frames in a row drawn for windows still finding their size
  while (!glfwWindowShouldClose(window)) {
    if (settle) {
      glfwPollEvents();
    } else {
      // The repaint deadline is on the app's clock, the save on the system's: each is waited for
      // as a span from its own now.
      double wait = std::chrono::duration<double>(next_save - Clock::now()).count();
      if (const auto due = repaint.begin_wait())
        wait = std::min(wait, std::chrono::duration<double>(*due - app_clock().mono_now()).count());
      glfwWaitEventsTimeout(std::max(wait, 0.0));
    }
    const auto app_now = app_clock().mono_now();
    const auto due = repaint.deadline();
    repaint.end_wait(app_now);
    const bool repaint_due = due && *due <= app_now;
    if (Clock::now() >= next_save) {
      ini.save(window);
      next_save = Clock::now() + options.save_interval;
    }
    hold_minimum(window, options.min_width, options.min_height);
    const bool input = loop.input.exchange(false);
    const bool woken = loop.woken.exchange(false);
    if (!(settle || input || woken || repaint_due) || glfwWindowShouldClose(window)) continue;

    const auto frame_start = Clock::now();
    fill_frame(frame, window, theme->current(), loop.dropped, loop.damaged);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    hold_tapped_keys(loop);
    const bool changes_left = feed_button_changes(loop);
    ImGui::NewFrame();
    app->update(frame);
    ImGui::Render();
    settle = input || changes_left || mouse_button_changed();
    if (settle) {
      fitting = 0;
    } else if (!windows_fit_contents() && fitting < MAX_FITTING_FRAMES) {
      ++fitting;
      settle = true;
    } else {
      fitting = 0;
    }
    release_held_keys(loop);
    apply_frame_requests(frame, window);
    int fb_w = 0, fb_h = 0;
    glfwGetFramebufferSize(window, &fb_w, &fb_h);
    const auto shot = shots && fb_w > 0 && fb_h > 0 ? shots->take() : std::nullopt;
    if (std::exchange(loop.damaged, false)) shown.forget();
    // The same lists draw the same pixels: the window keeps what it shows (a shot reads the back
    // buffer, which the last swap left undefined, so it draws).
    const auto c = app->clear_colour();
    if (shown.unchanged(*ImGui::GetDrawData(), {fb_w, fb_h, c}) && !shot) continue;
    glViewport(0, 0, fb_w, fb_h);
    glClearColor(linear_to_srgb(c[0]), linear_to_srgb(c[1]), linear_to_srgb(c[2]), c[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    if (shot) write_shot(*shot, fb_w, fb_h);
    glfwSwapBuffers(window);
    if (frame_times >= 0) {
      const auto swapped = Clock::now();
      const auto us = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
      const std::string line =
          std::to_string(us(swapped - frame_start)) + " " + std::to_string(us(swapped.time_since_epoch())) + "\n";
      (void)!::write(frame_times, line.data(), line.size());
    }
    app->frame_shown();
  }

  // Closing: the application's last words, the toolkit's state, then no task may run or post
  // before the window and GLFW go.
  app->exit_notice();
  if (frame_times >= 0) ::close(frame_times);
  ini.save(window);
  app->stop_runtime();
  repaint.disarm();
  shots.reset();
  theme.reset();
  frame = Frame{};  // its clipboard calls name the window
  app.reset();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  return {};
}

}  // namespace quarn::gui
