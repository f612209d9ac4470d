#pragma once
// The lookup of the handle typed as a transfer's recipient: one GET through tag/'s resolve_tag,
// posted as Resolved with the handle asked for.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "gui/tags/tag_jobs.hpp"

namespace quarn::gui {

// The job's body: the reply (or the client's error) and the handle asked for.
boost::asio::awaitable<TagMsg> resolve_tag_job(TagJob job, std::string handle);

// Sets lookup_running and starts the job for a normalized handle.
void start_resolve(TagState& s, const TagJobSite& site, std::string_view hub_url, std::string handle);

}  // namespace quarn::gui
