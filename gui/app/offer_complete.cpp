#include "gui/app/offer_complete.hpp"

#include <optional>
#include <string>
#include <utility>

#include "tag/operations.hpp"

namespace quarn::gui {

bool spawn_offer_complete(const boost::asio::any_io_executor& ex, std::string_view signal_url,
                          const Shared<TransferPeer>& peer) {
  std::optional<std::string> id = peer.with([](TransferPeer& p) { return std::exchange(p.offer_id, std::nullopt); });
  if (!id) return false;
  tag::spawn_offer_complete(ex, signal_url, std::move(*id));
  return true;
}

}  // namespace quarn::gui
