#pragma once
// Writes into the session status by whoever runs for a session: each carries the epoch the session
// was started under and writes nothing once a newer start or a disconnect has moved it on, so a
// late driver never revives a stopped session.

#include <cstdint>
#include <utility>

#include "gui/app/repaint.hpp"
#include "gui/state/session_status.hpp"
#include "gui/state/shared.hpp"

namespace quarn::gui {

// Runs `f` on the record when it still belongs to `epoch`, then asks for a frame; whether it did.
template <class F>
bool write_status(const Shared<SessionStatus>& status, std::uint64_t epoch, const RepaintHandle& repaint, F&& f) {
  const bool wrote = status.with([&](SessionStatus& s) {
    if (s.epoch != epoch) return false;
    std::forward<F>(f)(s);
    return true;
  });
  if (wrote) repaint.request();
  return wrote;
}

}  // namespace quarn::gui
