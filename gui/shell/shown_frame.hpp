#pragma once
// What the window shows: the draw lists of the last frame rasterised into it. A frame whose lists
// match them byte for byte draws the same pixels, so the shell leaves the window as it is instead
// of clearing, rasterising and swapping again (under a software rasteriser that is nearly all of a
// frame's cost, and the frame that settles input usually changes nothing).

#include <array>
#include <cstddef>
#include <vector>

struct ImDrawData;

namespace quarn::gui {

// What the lists are drawn over: the framebuffer's size and the colour it is cleared to.
struct Backdrop {
  int width = 0, height = 0;
  std::array<float, 4> clear{};
};

class ShownFrame {
 public:
  // True when `data` over `backdrop` draws what the window already shows; otherwise it becomes
  // what the window shows (the caller then draws it). Lists with a callback of their own never
  // count as the same.
  bool unchanged(const ImDrawData& data, const Backdrop& backdrop);
  // The window's pixels are no longer the kept frame's (exposed, a texture made): the next frame
  // draws whatever it holds.
  void forget() { kept_valid_ = false; }

 private:
  std::vector<std::byte> kept_;
  std::vector<std::byte> next_;
  bool kept_valid_ = false;
};

}  // namespace quarn::gui
