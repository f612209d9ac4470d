#pragma once
// Offers to a person and their answers, and the deletion of a chat message for both sides. The
// offer's creation and the deletion post their outcome; a cancel or decline posts only a refusal,
// with the offer as the user saw it, so that the dispatch can put it back (the hub's own events
// tell a success). An id holding "/" is refused before anything is sent: the path must stay one
// route.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gui/tags/tag_jobs.hpp"

namespace quarn::gui {

// POST /offers {"to", "files": [{"n", "s"}…], "totalBytes"}; the outgoing record ("pending") or the
// error, as OfferCreated.
boost::asio::awaitable<TagMsg> create_offer_job(TagJob job, std::string to, std::vector<TagFile> files,
                                                std::uint64_t total_bytes);
void start_offer_job(TagState& s, const TagJobSite& site, std::string_view hub_url, std::string to,
                     std::vector<TagFile> files, std::uint64_t total_bytes);

// POST /offers/{id}/cancel; a refusal is the line "[tag] offer cancel failed: …" and
// OfferAnswerFailed with `offer`.
boost::asio::awaitable<std::optional<TagMsg>> cancel_offer_job(TagJob job, std::string id,
                                                               std::optional<tag::OutgoingOffer> offer);
// POST /offers/{id}/decline; a refusal is "[tag] offer decline failed: …" and OfferAnswerFailed
// with `event`.
boost::asio::awaitable<std::optional<TagMsg>> decline_offer_job(TagJob job, std::string id,
                                                                std::optional<TagEvent> event);

// The user's cancel of an own offer: the job started, nothing else changed (the page clears its
// own record of the offer).
void spawn_cancel_offer(TagState& s, const TagJobSite& site, std::string_view hub_url, std::string offer_id,
                        std::optional<tag::OutgoingOffer> offer = std::nullopt);
// The user's decline of an incoming offer: it leaves the inbox now and comes back when the hub
// refuses.
void start_decline_offer(TagState& s, const TagJobSite& site, std::string_view hub_url, std::string offer_id);

// POST /messages/{id}/delete, posted as MessageDeletion.
boost::asio::awaitable<TagMsg> delete_message_job(TagJob job, std::string message_id);
void start_delete_message(TagState& s, const TagJobSite& site, std::string_view hub_url, std::string message_id);

}  // namespace quarn::gui
