#pragma once
// Shots for tests and bug reports: with QUARN_GUI_DEBUG_DIR set, a file named "shot" put there asks
// the next frame for a PNG of the window. The request file holds the PNG's name (a plain file name,
// "shot.png" when empty or unusable); it is taken away when served. A watcher wakes the loop when a
// request arrives, so an idle window still answers.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"

namespace quarn::gui {

// The PNG name a request text asks for.
std::string shot_name(std::string_view request);

// Writes 8-bit RGBA rows (top first) as a PNG, readable by the owner alone, through a temporary
// file renamed into place.
Result<void> write_png_file(const std::filesystem::path& path, int width, int height,
                            const std::vector<std::uint8_t>& rgba);

class ShotRequests {
 public:
  // Watches `dir` and calls `wake` (from its own thread) when a request appears.
  ShotRequests(std::filesystem::path dir, std::function<void()> wake);
  ~ShotRequests();
  ShotRequests(const ShotRequests&) = delete;
  ShotRequests& operator=(const ShotRequests&) = delete;

  // The PNG's path when a request waits, taking the request away.
  std::optional<std::filesystem::path> take();

 private:
  std::filesystem::path dir_;
  std::function<void()> wake_;
  int inotify_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace quarn::gui
