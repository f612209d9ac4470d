#include "gui/app/offer_complete.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace quarn::gui {
namespace {

TEST(OfferComplete, EachOfferIsCompletedAtMostOnce) {
  // The completions are only queued here: the context never runs, so nothing reaches a hub.
  boost::asio::io_context io;
  Shared<TransferPeer> peer(TransferPeer{"ann", "offer-1", false});
  EXPECT_TRUE(spawn_offer_complete(io.get_executor(), "ws://127.0.0.1:9/ws", peer));
  EXPECT_EQ(peer.copy().offer_id, std::nullopt);
  EXPECT_EQ(peer.copy().tag, "ann");  // the rest of the cell stays
  EXPECT_FALSE(spawn_offer_complete(io.get_executor(), "ws://127.0.0.1:9/ws", peer));  // a reconnect's call
  Shared<TransferPeer> none;
  EXPECT_FALSE(spawn_offer_complete(io.get_executor(), "ws://127.0.0.1:9/ws", none));
}

}  // namespace
}  // namespace quarn::gui
