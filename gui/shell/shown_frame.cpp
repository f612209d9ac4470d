/*
 * Flattens a frame's draw data and its backdrop into one byte string and compares that with the
 * string kept from the frame on screen. describe() fills next_; unchanged() either finds it equal
 * to kept_ or swaps it in as the new reference, so a false result commits the caller to drawing
 * that frame.
 */
#include "gui/shell/shown_frame.hpp"

#include <imgui.h>

#include <cstring>
#include <type_traits>

namespace quarn::gui {
namespace {

template <typename T>
void put(std::vector<std::byte>& out, const T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  const auto* p = reinterpret_cast<const std::byte*>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}

void put_bytes(std::vector<std::byte>& out, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::byte*>(data);
  out.insert(out.end(), p, p + size);
}

// A vertex is two positions and a colour, with no padding, so its bytes compare as its fields.
static_assert(sizeof(ImDrawVert) == 2 * sizeof(ImVec2) + sizeof(ImU32));

// Everything the OpenGL backend reads of the lists; commands field by field (they have padding).
bool describe(const ImDrawData& data, const Backdrop& backdrop, std::vector<std::byte>& out) {
  out.clear();
  put(out, backdrop.width);
  put(out, backdrop.height);
  put(out, backdrop.clear);
  put(out, data.DisplayPos);
  put(out, data.DisplaySize);
  put(out, data.FramebufferScale);
  put(out, data.CmdListsCount);
  for (int l = 0; l < data.CmdListsCount; ++l) {
    const ImDrawList& list = *data.CmdLists[l];
    put(out, list.CmdBuffer.Size);
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      // What a foreign callback draws can't be read from the list, so the description stops here
      // half written; the next call's clear() discards it.
      if (cmd.UserCallback && cmd.UserCallback != ImDrawCallback_ResetRenderState) return false;
      put(out, cmd.ClipRect);
      // Only the id goes in, not the texture's pixels: new pixels under an old id need forget().
      put(out, cmd.TextureId);
      put(out, cmd.VtxOffset);
      put(out, cmd.IdxOffset);
      put(out, cmd.ElemCount);
      put(out, cmd.UserCallback != nullptr);
    }
    put(out, list.VtxBuffer.Size);
    put(out, list.IdxBuffer.Size);
    put_bytes(out, list.VtxBuffer.Data, static_cast<std::size_t>(list.VtxBuffer.Size) * sizeof(ImDrawVert));
    put_bytes(out, list.IdxBuffer.Data, static_cast<std::size_t>(list.IdxBuffer.Size) * sizeof(ImDrawIdx));
  }
  return true;
}

}  // namespace

bool ShownFrame::unchanged(const ImDrawData& data, const Backdrop& backdrop) {
  if (!describe(data, backdrop, next_)) {
    kept_valid_ = false;
    return false;
  }
  if (kept_valid_ && next_ == kept_) return true;
  // Swapping keeps both allocations, so later frames of similar size need no new memory.
  kept_.swap(next_);
  kept_valid_ = true;
  return false;
}

}  // namespace quarn::gui
