#include "webd/tags/tag_identity.hpp"

#include <unistd.h>

#include <optional>
#include <utility>

#include "core/identity.hpp"
#include "core/runtime.hpp"
#include "core/sealed.hpp"
#include "tag/seed.hpp"

namespace quarn::webd {

void tag_line(const TagState& tag, std::string_view text) {
  if (tag.line) {
    tag.line(text);
    return;
  }
  std::string out(text);
  out += '\n';
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

boost::asio::awaitable<void> ensure_identity_loaded(std::shared_ptr<TagState> tag) {
  {
    std::lock_guard lock(tag->info_lock);
    if (tag->info.identity_ready) co_return;
  }
  auto load = [] { return tag::ensure_tag_seed(); };
  auto op = spawn_blocking(std::move(load), "identity task", ErrorKind::Other);
  auto seed = co_await std::move(op);
  if (!seed) {
    tag_line(*tag, "[tag] identity key unavailable (" + seed.error().message + ") \u2014 transfers verify via SAS only");
    co_return;
  }
  set_identity_seed(*seed);
  wipe_bytes(seed->data(), seed->size());
  std::lock_guard lock(tag->info_lock);
  tag->info.identity_ready = true;
}

void stop_tag_inbox(TagState& tag) {
  tag.generation.fetch_add(1);
  std::shared_ptr<SessionTask> task;
  {
    std::lock_guard lock(tag.inbox_lock);
    task = std::exchange(tag.inbox, nullptr);
  }
  if (task) task->abort();
  std::lock_guard lock(tag.info_lock);
  tag.info.inbox_up = false;
}

void note_claimed_profile(TagState& tag, const tag::TagProfile& profile, const std::string& asked) {
  std::lock_guard lock(tag.info_lock);
  tag.profile_writes.fetch_add(1);
  TagInfo& i = tag.info;
  i.loaded = true;
  i.unsupported = false;
  i.claimed = true;
  i.tag = profile.tag ? *profile.tag : asked;
  i.enabled = profile.enabled;
  i.has_key = true;
  i.key_registering = true;
}

boost::asio::awaitable<void> set_expected_peer(TagState& tag, std::string room, std::string peer_tag) {
  auto guard = co_await tag.lock.lock();
  if (!guard) co_return;
  tag.expected_peer[std::move(room)] = std::move(peer_tag);
}

boost::asio::awaitable<void> forget_tag_identity(TagState& tag) {
  auto guard = co_await tag.lock.lock();
  if (!guard) co_return;
  tag.expected_peer.clear();
}

boost::asio::awaitable<Result<std::string>> load_tag_public_key() {
  auto load = [] { return tag::ensure_tag_public_key(); };
  auto op = spawn_blocking(std::move(load), "identity task", ErrorKind::Other);
  co_return co_await std::move(op);
}

}  // namespace quarn::webd
