#pragma once
// The transfer role a page stands for: the Send page hosts, the Receive page receives.

#include <cstdint>

#include "gui/app/gui_app.hpp"
#include "gui/widgets/bodies/page_bodies.hpp"

namespace quarn::gui {

inline TransferRole transfer_role(std::uint8_t page) {
  if (page == PAGE_SEND) return TransferRole::Hosting;
  if (page == PAGE_RECEIVE) return TransferRole::Receiving;
  return TransferRole::None;
}

}  // namespace quarn::gui
