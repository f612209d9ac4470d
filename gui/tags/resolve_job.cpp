/*
 * Looks a handle up on the runtime while a flag in the state marks the lookup as running until its
 * reply is applied.
 */
#include "gui/tags/resolve_job.hpp"

#include <utility>

#include "tag/operations.hpp"

namespace quarn::gui {

namespace asio = boost::asio;

asio::awaitable<TagMsg> resolve_tag_job(TagJob job, std::string handle) {
  // The handle is moved only into the message, after the request has ended.
  auto op = tag::resolve_tag(job.client, handle);
  auto resolved = co_await std::move(op);
  co_return tag_msg::Resolved{job.stamp, std::move(resolved), std::move(handle)};
}

void start_resolve(TagState& s, const TagJobSite& site, std::string_view hub_url, std::string handle) {
  s.lookup_running = true;
  start_tag_job(s, site, hub_url, [handle = std::move(handle)](TagJob job) mutable {
    return resolve_tag_job(std::move(job), std::move(handle));
  });
}

}  // namespace quarn::gui
