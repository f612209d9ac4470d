#pragma once
// Frames of the real application without a window or GL: an ImGui context with the application's
// fonts built into an atlas, a chosen display size, a fake clock behind both io.DeltaTime and the
// app clock, and input fed the way the GLFW backend feeds it (MousePos, MouseDown, KeysDown under
// the backend's KeyMap, AddInputCharacter).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <memory>
#include <mutex>
#include <string_view>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"
#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

struct ImGuiContext;

namespace quarn::gui::testing {

// Stands still until a frame moves it. The wall time starts on a whole second, so a test that reads
// it in seconds (the hub's expiry times are whole seconds) agrees with its next frames'.
class FakeClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::now();

  std::chrono::system_clock::time_point wall_now() override;
  std::chrono::steady_clock::time_point mono_now() override;
  void sleep_for(std::chrono::milliseconds d) override;
  void advance(std::chrono::milliseconds d);

 private:
  std::mutex mu_;  // tasks on the runtime read it too
};

class GuiFrames {
 public:
  explicit GuiFrames(ScreenSize display = {1280, 940}, float content_scale = 1);
  ~GuiFrames();
  GuiFrames(const GuiFrames&) = delete;
  GuiFrames& operator=(const GuiFrames&) = delete;

  GuiApp& app() { return *app_; }
  Frame& frame() { return frame_; }
  FakeClock& clock() { return clock_; }
  // The names of the textures the frames made through Frame::make_texture, in order.
  const std::vector<std::string>& textures_made() const { return textures_made_; }
  // The ids let go through Frame::free_texture, in order (the n-th texture made has id n + 1).
  const std::vector<std::uintptr_t>& textures_freed() const { return textures_freed_; }

  // One frame `dt` after the previous one: NewFrame, frame_update, Render. Keys pressed with
  // press() are down in this frame and up in the next.
  void run_frame(std::chrono::milliseconds dt = std::chrono::milliseconds(16));
  // A frame whose body is `body` instead of frame_update, for tests of the frame's parts.
  void run_frame_with(const std::function<void(GuiApp&, Frame&)>& body,
                      std::chrono::milliseconds dt = std::chrono::milliseconds(16));
  // Frames until ImGui has settled the input given (it acts on some a frame late).
  void settle(int frames = 2);

  // --- Input for the next frame ---
  void move_mouse(float x, float y);
  void mouse_button(bool down, int button = 0);
  // A key by its GLFW code, with Ctrl held or not, down for the next frame only.
  void press(int glfw_key, bool ctrl = false);
  // Several keys down together in the next frame.
  void press_together(const std::vector<int>& glfw_keys, bool ctrl = false);
  void type(std::string_view utf8);
  // A click on the centre of the item with this translation key (or id) of the last frame;
  // false when no such item was drawn. `frame` draws the frames of the move, press and release
  // (run_frame when none is given), for tests that draw one part of the window themselves.
  bool click(std::string_view key_or_id, const std::function<void()>& frame = {});

 private:
  void release_keys();

  // A configuration root of its own unless the test chose one, so no test reads or writes the
  // user's settings.
  std::optional<quarn::testing::TempDir> config_root_;
  std::optional<quarn::testing::ScopedEnv> config_env_;
  FakeClock clock_;
  ImGuiContext* context_ = nullptr;
  std::unique_ptr<GuiApp> app_;
  Frame frame_;
  bool keys_to_release_ = false;
  std::vector<std::string> textures_made_;
  std::vector<std::uintptr_t> textures_freed_;
};

// Records what the application asks of the window's loop: arms the handle with a poster that
// counts, and waits for posts from other threads.
class RepaintRecorder {
 public:
  explicit RepaintRecorder(const RepaintHandle& handle);
  ~RepaintRecorder();

  std::uint64_t posts() const;
  // Until a post after the `seen`-th arrives, or `bound` passes; whether one came.
  bool wait_for_post_after(std::uint64_t seen, std::chrono::milliseconds bound = std::chrono::seconds(30));
  // The delay until the pending deadline from `now`; none when no frame is owed.
  std::optional<std::chrono::milliseconds> deadline_from(std::chrono::steady_clock::time_point now) const;

 private:
  RepaintHandle handle_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t posts_ = 0;
};

// Runs `frame` after each repaint post (or every 2 s) until `done` holds after a frame, or `bound`
// passed; whether it held. For frames whose answers come from other threads (a hub, a store).
bool frames_until_posted(const RepaintHandle& handle, const std::function<void()>& frame,
                         const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(60));

}  // namespace quarn::gui::testing
