#pragma once
// The transfers of offers to a person, as the daemon's own sessions: the receive of an offer this
// account accepted and the send of one the other person accepted, each registered under a new
// transfer id and followed by the page like any joined or hosted transfer, and each reporting the
// offer completed to the hub once it has moved something. The room stays inside the daemon.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/catalog/catalog.hpp"
#include "webd/session/receive_runner.hpp"
#include "webd/state/app_state.hpp"

namespace quarn {
struct SenderFlags;
}

namespace quarn::webd {

// How the sender's watcher looks for the first delivery: every 2 s for at most 12 hours.
struct OfferWatchTiming {
  std::chrono::milliseconds every{2000};
  std::chrono::milliseconds limit{std::chrono::hours(12)};
};

// The offer's completion sent to the hub once; a refusal becomes the line
// "[tag] offer_complete failed: <error>", unless it says the offer is no longer open (the other
// side's report came first).
boost::asio::awaitable<void> report_offer_completed(AppState state, std::string offer_id);

// The receiving side of an accepted offer.
struct OfferReceive {
  std::string transfer_id;
  std::string room;
  std::string offer_id;
  std::filesystem::path destination;
};

// Runs the daemon's receive with the tag transfer options, then starts the offer's completion report
// beside the session when the receive stored any bytes, also when the page's Disconnect ended it.
boost::asio::awaitable<void> run_offer_receive(AppState state, ReceiveJob job, std::string offer_id);
// Registers the session (its record, its two command queues, its task) and starts the receive.
boost::asio::awaitable<void> start_offer_receive(const AppState& state, const boost::asio::any_io_executor& executor,
                                                 OfferReceive receive);

// The sending side of an offer the other person accepted.
struct OfferSend {
  std::string transfer_id;
  std::string room;
  std::string offer_id;
  std::shared_ptr<SharedCatalog> catalog;
};

// The daemon's host session with the tag transfer options and the environment's compression; ends
// with it.
boost::asio::awaitable<void> run_offer_send(AppState state, std::string transfer_id, std::string room,
                                            std::shared_ptr<SharedCatalog> catalog, std::shared_ptr<SenderFlags> flags);
// Looks the session up every `timing.every` until its delivered count is above 0, then reports the
// offer completed once; past `timing.limit` it ends without a report.
boost::asio::awaitable<void> watch_offer_completion(AppState state, std::string transfer_id, std::string offer_id,
                                                    OfferWatchTiming timing = {});
// Registers the host session and its task, and starts the watcher beside it (detached).
boost::asio::awaitable<void> start_offer_send(const AppState& state, const boost::asio::any_io_executor& executor,
                                              OfferSend send, OfferWatchTiming timing = {});

}  // namespace quarn::webd
