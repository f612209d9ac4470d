/*
 * Runs the application's frames inside the test process, on the test's own thread. The constructor
 * puts the fake clock in place, then the ImGui context, then the application, and the destructor
 * takes them down in reverse. Input calls write into ImGui's IO state, and the next run_frame_with
 * reads it, moves the clock and draws; run_frame, settle and click all end there unless the caller
 * draws the frames itself. RepaintRecorder and frames_until_posted cover work done on other
 * threads: they count repaint posts, so a test draws again when there is something new instead of
 * polling.
 */
#include "tests/support/gui/gui_frames.hpp"

#include <chrono>
#include <thread>

#include "core/env.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui.h>

#include "gui/app/frame_update.hpp"

namespace quarn::gui::testing {

std::chrono::system_clock::time_point FakeClock::wall_now() {
  std::lock_guard lock(mu_);
  return wall;
}
std::chrono::steady_clock::time_point FakeClock::mono_now() {
  std::lock_guard lock(mu_);
  return mono;
}
// Returns at once: a sleeper moves the time on itself, so code that waits on this clock costs the
// test no real time.
void FakeClock::sleep_for(std::chrono::milliseconds d) { advance(d); }
// Both times move under one lock by the same amount, so wall and steady time never drift apart.
void FakeClock::advance(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  wall += d;
  mono += d;
}

namespace {

// The key map the GLFW backend installs: ImGui's named keys onto GLFW key codes.
void install_glfw_key_map(ImGuiIO& io) {
  io.KeyMap[ImGuiKey_Tab] = GLFW_KEY_TAB;
  io.KeyMap[ImGuiKey_LeftArrow] = GLFW_KEY_LEFT;
  io.KeyMap[ImGuiKey_RightArrow] = GLFW_KEY_RIGHT;
  io.KeyMap[ImGuiKey_UpArrow] = GLFW_KEY_UP;
  io.KeyMap[ImGuiKey_DownArrow] = GLFW_KEY_DOWN;
  io.KeyMap[ImGuiKey_PageUp] = GLFW_KEY_PAGE_UP;
  io.KeyMap[ImGuiKey_PageDown] = GLFW_KEY_PAGE_DOWN;
  io.KeyMap[ImGuiKey_Home] = GLFW_KEY_HOME;
  io.KeyMap[ImGuiKey_End] = GLFW_KEY_END;
  io.KeyMap[ImGuiKey_Insert] = GLFW_KEY_INSERT;
  io.KeyMap[ImGuiKey_Delete] = GLFW_KEY_DELETE;
  io.KeyMap[ImGuiKey_Backspace] = GLFW_KEY_BACKSPACE;
  io.KeyMap[ImGuiKey_Space] = GLFW_KEY_SPACE;
  io.KeyMap[ImGuiKey_Enter] = GLFW_KEY_ENTER;
  io.KeyMap[ImGuiKey_Escape] = GLFW_KEY_ESCAPE;
  io.KeyMap[ImGuiKey_KeyPadEnter] = GLFW_KEY_KP_ENTER;
  io.KeyMap[ImGuiKey_A] = GLFW_KEY_A;
  io.KeyMap[ImGuiKey_C] = GLFW_KEY_C;
  io.KeyMap[ImGuiKey_V] = GLFW_KEY_V;
  io.KeyMap[ImGuiKey_X] = GLFW_KEY_X;
  io.KeyMap[ImGuiKey_Y] = GLFW_KEY_Y;
  io.KeyMap[ImGuiKey_Z] = GLFW_KEY_Z;
}

}  // namespace

// The order matters: the configuration root and the clock must be in place before create_app,
// which may read either, and the context must be current before GetIO is called.
GuiFrames::GuiFrames(ScreenSize display, float content_scale) {
  if (!env_value("QUARN_CONFIG_ROOT")) {
    config_root_.emplace("quarn-gui-config");
    config_env_.emplace("QUARN_CONFIG_ROOT", config_root_->path().c_str());
  }
  set_app_clock(&clock_);
  context_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // tests keep nothing across runs
  io.DisplaySize = ImVec2(display.width, display.height);
  install_glfw_key_map(io);
  app_ = create_app(AppStart{.content_scale = content_scale});
  // The start-up firewall check runs on a thread of its own (and finds nothing here). A test
  // starts once it has stored its finding: it then never overwrites a state the test set, and no
  // frame waits on it.
  const auto check_bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The bound is read from the real steady clock, since the fake one stands still here and would
  // never reach it. After 60 s the constructor goes on without the finding.
  while (!app_->firewall_state.copy().checked && std::chrono::steady_clock::now() < check_bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The atlas as the GL backend would build it, without a texture.
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  // NewFrame asserts that the font atlas is built, and this call builds it. The pixels themselves
  // are not used.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(1)));
  frame_.content_scale = content_scale;
  frame_.inner = ScreenRect{{0, 0}, display};
  frame_.outer = frame_.inner;
  // Textures without GL: each gets an id of its own past the font atlas's.
  frame_.make_texture = [this](std::string_view name, int, int, const std::uint8_t*) -> std::uintptr_t {
    textures_made_.emplace_back(name);
    // The size is read after the name is added, so the first texture gets id 2; id 1 is the
    // atlas's.
    return 1 + textures_made_.size();
  };
  frame_.free_texture = [this](std::uintptr_t id) { textures_freed_.push_back(id); };
}

GuiFrames::~GuiFrames() {
  app_.reset();  // the runtime stops while the context still exists
  ImGui::DestroyContext(context_);
  set_app_clock(nullptr);
}

void GuiFrames::run_frame(std::chrono::milliseconds dt) {
  run_frame_with([](GuiApp& app, Frame& frame) { frame_update(app, frame); }, dt);
}

void GuiFrames::run_frame_with(const std::function<void(GuiApp&, Frame&)>& body, std::chrono::milliseconds dt) {
  ImGui::SetCurrentContext(context_);
  clock_.advance(dt);
  ImGuiIO& io = ImGui::GetIO();
  io.DeltaTime = std::chrono::duration<float>(dt).count();
  // ImGui asserts a positive delta after its first frame, so a `dt` of zero is shown to it as 1 ms
  // while the fake clock stays where it was.
  if (io.DeltaTime <= 0) io.DeltaTime = 0.001f;
  ImGui::NewFrame();
  body(*app_, frame_);
  ImGui::Render();
  // Only after Render, so the pressed keys are seen down by exactly one frame.
  if (keys_to_release_) release_keys();
}

void GuiFrames::settle(int frames) {
  for (int i = 0; i < frames; ++i) run_frame();
}

void GuiFrames::move_mouse(float x, float y) { ImGui::GetIO().MousePos = ImVec2(x, y); }

void GuiFrames::mouse_button(bool down, int button) { ImGui::GetIO().MouseDown[button] = down; }

void GuiFrames::press(int glfw_key, bool ctrl) { press_together({glfw_key}, ctrl); }

// Keys of several calls before one frame add up, but Ctrl is that of the last call.
void GuiFrames::press_together(const std::vector<int>& glfw_keys, bool ctrl) {
  ImGuiIO& io = ImGui::GetIO();
  for (int key : glfw_keys) io.KeysDown[key] = true;
  io.KeysDown[GLFW_KEY_LEFT_CONTROL] = ctrl;
  io.KeyCtrl = ctrl;
  keys_to_release_ = true;
}

void GuiFrames::release_keys() {
  ImGuiIO& io = ImGui::GetIO();
  for (bool& down : io.KeysDown) down = false;
  io.KeyCtrl = false;
  keys_to_release_ = false;
}

void GuiFrames::type(std::string_view utf8) { ImGui::GetIO().AddInputCharactersUTF8(std::string(utf8).c_str()); }

// True says that the item was found and the input given, not that the item reacted.
bool GuiFrames::click(std::string_view key_or_id, const std::function<void()>& frame) {
  const KitItem* item = app_->items.find(key_or_id);
  if (!item) return false;
  const auto next = [&] {
    if (frame)
      frame();
    else
      run_frame();
  };
  // Worked out before the first frame runs, as the frames may replace the items that `item` points
  // into. An item at x 100 with width 40 is clicked at 120.
  const float x = item->rect.x + item->rect.width / 2, y = item->rect.y + item->rect.height / 2;
  move_mouse(x, y);
  next();
  mouse_button(true);
  next();
  mouse_button(false);
  next();
  return true;
}

RepaintRecorder::RepaintRecorder(const RepaintHandle& handle) : handle_(handle) {
  handle_.arm([this] {
    std::lock_guard lock(mu_);
    ++posts_;
    cv_.notify_all();
  });
}

// The poster captures `this`, so it is disarmed before the mutex and the condition it uses are
// gone.
RepaintRecorder::~RepaintRecorder() { handle_.disarm(); }

std::uint64_t RepaintRecorder::posts() const {
  std::lock_guard lock(mu_);
  return posts_;
}

bool RepaintRecorder::wait_for_post_after(std::uint64_t seen, std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  // A post that came between reading `seen` and this call already satisfies the condition, so it
  // is not missed.
  return cv_.wait_for(lock, bound, [&] { return posts_ > seen; });
}

std::optional<std::chrono::milliseconds> RepaintRecorder::deadline_from(std::chrono::steady_clock::time_point now) const {
  const auto at = handle_.deadline();
  if (!at) return std::nullopt;
  // Negative once the deadline has passed. Parts of a millisecond are cut towards zero: 1.9 ms
  // gives 1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(*at - now);
}

bool frames_until_posted(const RepaintHandle& handle, const std::function<void()>& frame,
                         const std::function<bool()>& done, std::chrono::milliseconds bound) {
  RepaintRecorder repaints(handle);
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Read before the frame, so a post made while it is drawn ends the wait below at once.
    const std::uint64_t seen = repaints.posts();
    frame();
    if (done()) return true;
    // Checked after the frame, so at least one is drawn even with a bound of zero, and the last
    // wait may run up to 2 s past the bound.
    if (std::chrono::steady_clock::now() > until) return false;
    repaints.wait_for_post_after(seen, std::chrono::seconds(2));
  }
}

}  // namespace quarn::gui::testing
