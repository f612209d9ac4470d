#include "gui/tags/handle_jobs.hpp"

#include <utility>

#include "core/runtime.hpp"
#include "core/sealed.hpp"
#include "tag/operations.hpp"
#include "tag/seed.hpp"

namespace quarn::gui {

namespace asio = boost::asio;

asio::awaitable<TagMsg> check_availability_job(TagJob job, std::string handle) {
  auto op = tag::check_tag(job.client, handle);
  auto checked = co_await std::move(op);
  co_return tag_msg::AvailabilityChecked{job.stamp, std::move(handle), std::move(checked)};
}

void start_check_availability(TagState& s, const TagJobSite& site, std::string_view hub_url, std::string handle) {
  start_tag_job(s, site, hub_url, [handle = std::move(handle)](TagJob job) mutable {
    return check_availability_job(std::move(job), std::move(handle));
  });
}

asio::awaitable<TagMsg> claim_tag_job(TagJob job, std::string handle) {
  auto loading = spawn_blocking([]() -> Result<std::string> {
    auto seed = tag::ensure_tag_seed();
    if (!seed) return std::unexpected(std::move(seed.error()));
    std::string text = tag::tag_public_key_text(*seed);
    wipe_bytes(seed->data(), seed->size());
    return text;
  });
  auto pubkey = co_await std::move(loading);
  if (!pubkey)
    co_return tag_msg::Claimed{job.stamp, std::move(handle),
                               std::unexpected(tag::TagError::other(pubkey.error().kind, "identity key: " + pubkey.error().message))};
  auto op = tag::claim_tag(job.client, handle, *pubkey);
  auto claimed = co_await std::move(op);
  co_return tag_msg::Claimed{job.stamp, std::move(handle), std::move(claimed)};
}

void start_claim(TagState& s, const TagJobSite& site, std::string_view hub_url, std::string handle) {
  start_tag_job(s, site, hub_url, [handle = std::move(handle)](TagJob job) mutable {
    return claim_tag_job(std::move(job), std::move(handle));
  });
}

asio::awaitable<TagMsg> set_tag_enabled_job(TagJob job, bool enabled) {
  auto op = tag::set_tag_enabled(job.client, enabled);
  auto saved = co_await std::move(op);
  if (!saved) {
    const tag::TagError& e = saved.error();
    co_return tag_msg::TagSettingsSaved{job.stamp, std::unexpected(tag::TagError::other(e.kind, tag::format_tag_error(e)))};
  }
  co_return tag_msg::TagSettingsSaved{job.stamp, saved->enabled};
}

void start_set_tag_enabled(TagState& s, const TagJobSite& site, std::string_view hub_url, bool enabled) {
  start_tag_job(s, site, hub_url, [enabled](TagJob job) { return set_tag_enabled_job(std::move(job), enabled); });
}

asio::awaitable<std::optional<TagMsg>> fetch_suggestions_job(TagJob job) {
  auto op = tag::suggest_tags(job.client);
  auto got = co_await std::move(op);
  if (!got) co_return std::nullopt;
  co_return TagMsg(tag_msg::Suggestions{job.stamp, std::move(*got)});
}

void start_fetch_suggestions(TagState& s, const TagJobSite& site, std::string_view hub_url) {
  start_tag_job_if(s, site, hub_url, [](TagJob job) { return fetch_suggestions_job(std::move(job)); });
}

void install_identity_key(TagState& s, const TagJobSite& site) {
  if (s.identity_key_installed || s.identity_key_loading) return;
  s.identity_key_loading = true;
  start_local_tag_job(s, site, [](std::uint64_t stamp) -> asio::awaitable<TagMsg> {
    auto loading = spawn_blocking([]() -> Result<std::pair<tag_msg::IdentitySeed, bool>> {
      bool minted = false;
      auto seed = tag::ensure_tag_seed(&minted);
      if (!seed) return std::unexpected(std::move(seed.error()));
      std::pair<tag_msg::IdentitySeed, bool> out{tag_msg::IdentitySeed(*seed), minted};
      wipe_bytes(seed->data(), seed->size());
      return out;
    });
    auto got = co_await std::move(loading);
    tag_msg::IdentityKeyLoaded loaded{stamp, std::unexpected(std::string()), false};
    if (got) {
      loaded.result = std::move(got->first);
      loaded.minted = got->second;
    } else {
      loaded.result = std::unexpected(std::move(got.error().message));
    }
    co_return loaded;
  });
}

}  // namespace quarn::gui
