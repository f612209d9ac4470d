/*
 * Starts the two jobs that read the account's profile and publish its key; both await their
 * requests on the runtime and reach the state only through the message they post.
 */
#include "gui/tags/tag_jobs.hpp"

#include <string>

#include "core/runtime.hpp"
#include "gui/tags/tag_log.hpp"
#include "tag/operations.hpp"
#include "tag/seed.hpp"

namespace quarn::gui {

namespace asio = boost::asio;

void start_profile_job(TagState& s, const TagJobSite& site, std::string_view hub_url) {
  start_tag_job(s, site, hub_url, [](TagJob job) -> asio::awaitable<TagMsg> {
    auto op = tag::fetch_tag_profile(job.client);
    auto profile = co_await std::move(op);
    co_return tag_msg::ProfileLoaded{job.stamp, std::move(profile)};
  });
}

void start_register_key_job(TagState& s, const TagJobSite& site, std::string_view hub_url) {
  start_tag_job_if(s, site, hub_url, [](TagJob job) -> asio::awaitable<std::optional<TagMsg>> {
    // The key is read on the blocking pool, so the executor's threads stay free for other
    // coroutines.
    auto loading = spawn_blocking([]() -> Result<std::string> { return tag::ensure_tag_public_key(); });
    auto pubkey = co_await std::move(loading);
    if (!pubkey) {
      write_stderr_line("[tag] identity key unavailable (" + pubkey.error().message + ") \u2014 key not registered");
      co_return std::nullopt;
    }
    auto op = tag::publish_tag_pubkey(job.client, *pubkey);
    auto sent = co_await std::move(op);
    // Success needs no message: on_profile and on_claimed mark key_registered before the key load
    // that leads here.
    if (sent) co_return std::nullopt;
    const std::string text = tag::format_tag_error(sent.error());
    write_stderr_line("[tag] register_key failed: " + text);
    co_return TagMsg(tag_msg::KeyRegisterFailed{job.stamp, text});
  });
}

}  // namespace quarn::gui
