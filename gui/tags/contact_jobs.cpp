#include "gui/tags/contact_jobs.hpp"

#include <utility>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "tag/contact_state.hpp"
#include "tag/operations.hpp"
#include "tag/pins.hpp"

namespace quarn::gui {

namespace asio = boost::asio;

std::vector<PinnedEntry> load_pinned_keys() {
  std::vector<PinnedEntry> out;
  for (auto& [tag, pin] : tag::list_tag_pins())
    out.push_back({tag, std::move(pin.pubkey), pin.first_seen, pin.last_verified, pin.verified});
  return out;
}

std::vector<ContactEntry> contact_entries(const std::vector<tag::Wire>& wire) {
  std::vector<ContactEntry> out;
  for (const tag::Wire& w : wire) {
    const auto state = tag::contact_state(w.state);
    if (!state) continue;
    std::uint8_t code = CONTACT_TRUSTED;
    if (*state == tag::ContactState::PendingOut) code = CONTACT_PENDING_OUT;
    if (*state == tag::ContactState::PendingIn) code = CONTACT_PENDING_IN;
    out.push_back(ContactEntry{.since = w.since, .tag = w.tag, .pubkey = w.pubkey, .online = w.online, .state = code});
  }
  return out;
}

namespace {

// The pins file is read on the blocking pool, never on the frame's thread; a read that ended
// without a result leaves the pins as they were.
asio::awaitable<std::optional<std::vector<PinnedEntry>>> read_pins() {
  auto reading = spawn_blocking([] { return Result<std::vector<PinnedEntry>>(load_pinned_keys()); }, "pinned keys",
                                ErrorKind::Io);
  auto pins = co_await std::move(reading);
  if (!pins) co_return std::nullopt;
  co_return std::move(*pins);
}

}  // namespace

asio::awaitable<TagMsg> refresh_contacts_job(TagJob job, std::uint64_t pins_read) {
  auto reading = read_pins();
  std::optional<std::vector<PinnedEntry>> read = co_await std::move(reading);
  auto op = tag::list_contacts(job.client);
  auto listed = co_await std::move(op);
  if (!listed)
    co_return tag_msg::ContactsLoaded{job.stamp, std::unexpected(std::move(listed.error())), std::move(read),
                                      pins_read};
  co_return tag_msg::ContactsLoaded{job.stamp, contact_entries(*listed), std::move(read), pins_read};
}

void start_pins_reload(TagState& s, const TagJobSite& site) {
  start_local_tag_job(s, site, [pins_read = ++s.pins_reads](std::uint64_t stamp) -> asio::awaitable<TagMsg> {
    auto reading = read_pins();
    std::optional<std::vector<PinnedEntry>> read = co_await std::move(reading);
    co_return tag_msg::PinsLoaded{stamp, std::move(read), pins_read};
  });
}

void poll_tag_updates(TagState& s, const TagJobSite& site, std::string_view hub_url, std::chrono::seconds interval) {
  if (!s.account || s.tag_unsupported) return;
  if (s.contacts_refreshed_at) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(app_clock().mono_now() - *s.contacts_refreshed_at);
    if (elapsed < interval) return;
  }
  if (s.contacts_refreshing) return;
  s.contacts_refreshing = true;
  start_tag_job(s, site, hub_url,
                [pins_read = ++s.pins_reads](TagJob job) { return refresh_contacts_job(std::move(job), pins_read); });
}

asio::awaitable<TagMsg> contact_action_job(TagJob job, ContactVerb verb, std::string peer) {
  tag::TagResult<void> done;
  switch (verb) {
    case ContactVerb::Request: {
      auto op = tag::request_contact(job.client, peer);
      done = co_await std::move(op);
      break;
    }
    case ContactVerb::Accept: {
      auto op = tag::accept_contact(job.client, peer);
      done = co_await std::move(op);
      break;
    }
    case ContactVerb::Decline: {
      auto op = tag::decline_contact(job.client, peer);
      done = co_await std::move(op);
      break;
    }
    case ContactVerb::Remove: {
      auto op = tag::remove_contact(job.client, peer);
      done = co_await std::move(op);
      break;
    }
  }
  co_return tag_msg::ContactAction{job.stamp, std::move(done), std::move(peer)};
}

void start_contact_action(TagState& s, const TagJobSite& site, std::string_view hub_url, ContactVerb verb,
                          std::string peer) {
  start_tag_job(s, site, hub_url, [verb, peer = std::move(peer)](TagJob job) mutable {
    return contact_action_job(std::move(job), verb, std::move(peer));
  });
}

}  // namespace quarn::gui
