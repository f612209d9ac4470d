#pragma once
// What a task of the open connection gets of it, the local addresses transfers bond over, and the
// block of running transfers under the browser.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "gui/pages/storage/storage_view.hpp"
#include "gui/widgets/kit_items.hpp"

namespace quarn::gui {

struct StorageSnapshot {
  s3::StorageClient client;  // a copy: it shares the backend with the view's
  std::string connection_id;
  std::uint64_t generation = 0;
};

// Only while the selected connection is open and settled: connected, not connecting, the client
// there. Reads only.
std::optional<StorageSnapshot> active_connection_snapshot(const StorageView& view);

// With multiconnect on, the chosen addresses that parse, in their order; else none.
std::vector<boost::asio::ip::address> bond_addresses(const StorageView& view);

// The running transfers: 12 pt, a separator, the header when more than one runs, a row each. A
// row's cancel button chooses CancelTransfer, over any earlier choice of the frame.
void draw_transfers_panel(const StorageView& view, ItemTable& items, StorageAction& action);

// The height the panel takes this frame with its first `rows` transfers (0 without transfers).
float transfers_panel_height(const StorageView& view, std::size_t rows = SIZE_MAX);

// The header row of more than one transfer: "Transfers ({n})" and "Cancel all".
void draw_transfers_header(const StorageView& view, ItemTable& items, StorageAction& action);

}  // namespace quarn::gui
