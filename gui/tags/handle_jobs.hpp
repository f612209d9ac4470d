#pragma once
// The account's own handle business: the availability check of a handle, its claim with the
// account's identity key, the receive-by-handle setting, the suggestions for the claim window and
// the installation of the identity key. Each body makes its one request through tag/ and gives one
// TagMsg; the starters take the client and the stamp as every tag job does.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gui/tags/tag_jobs.hpp"

namespace quarn::gui {

// GET /check?tag=…; the message carries the handle as given, not encoded.
boost::asio::awaitable<TagMsg> check_availability_job(TagJob job, std::string handle);
void start_check_availability(TagState& s, const TagJobSite& site, std::string_view hub_url, std::string handle);

// The identity key (minted and stored when there is none) off the frame, then POST /claim with the
// handle as given and the key's 44 characters. No key, no request: "identity key: <cause>".
boost::asio::awaitable<TagMsg> claim_tag_job(TagJob job, std::string handle);
void start_claim(TagState& s, const TagJobSite& site, std::string_view hub_url, std::string handle);

// PUT /settings; a failure travels as its display text.
boost::asio::awaitable<TagMsg> set_tag_enabled_job(TagJob job, bool enabled);
void start_set_tag_enabled(TagState& s, const TagJobSite& site, std::string_view hub_url, bool enabled);

// GET /suggest without a base; a failure gives no message.
boost::asio::awaitable<std::optional<TagMsg>> fetch_suggestions_job(TagJob job);
void start_fetch_suggestions(TagState& s, const TagJobSite& site, std::string_view hub_url);

}  // namespace quarn::gui
