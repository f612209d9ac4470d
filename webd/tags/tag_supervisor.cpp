#include "webd/tags/tag_supervisor.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/auth/sign_in.hpp"
#include "core/auth/token_store.hpp"
#include "core/identity.hpp"
#include "core/on_strand.hpp"
#include "core/runtime.hpp"
#include "core/sealed.hpp"
#include "core/settings/settings.hpp"
#include "core/userdirs.hpp"
#include "tag/operations.hpp"
#include "webd/api/s3api/s3api_state.hpp"
#include "webd/events/event_stream.hpp"
#include "webd/settings/profile_store.hpp"
#include "webd/tags/tag_identity.hpp"

namespace quarn::webd {

namespace asio = boost::asio;

namespace {

using Variant = tag::TagError::Variant;

// The stored sign-in's account, opened as the process's active one; none when nobody is signed in
// or the store cannot be read.
asio::awaitable<std::optional<std::string>> read_account() {
  auto read = []() -> Result<std::optional<std::string>> {
    auto profile = auth::read_signed_in_profile();
    if (!profile) return std::unexpected(std::move(profile.error()));
    if (!*profile) return std::optional<std::string>();
    return std::optional<std::string>((*profile)->subject);
  };
  auto op = spawn_blocking(std::move(read), "account task", ErrorKind::Other);
  auto account = co_await std::move(op);
  if (!account) co_return std::nullopt;
  co_return std::move(*account);
}

// Everything account-bound dropped for the new account.
asio::awaitable<void> take_up_account(const AppState& state, std::optional<std::string> account) {
  TagState& tag = *state.tag;
  stop_tag_inbox(tag);
  {
    std::lock_guard lock(tag.info_lock);
    tag.info = TagInfo{};
    tag.info.account_id = std::move(account);
  }
  auto forget = forget_tag_identity(tag);
  co_await std::move(forget);
  set_identity_seed(std::nullopt);
  state.storage->cancel_current_job();
  tag.no_key_reported = false;
  send_profile_event(state);
}

asio::awaitable<void> fetch_key_when_locked(const AppState& state) {
  TagState& tag = *state.tag;
  if (cached_profile_key() || (tag.no_key_reported && !profile_sealed())) co_return;
  auto fetch = fetch_profile_key(state, state.signal_url);
  auto fetched = co_await std::move(fetch);
  if (!fetched) {
    tag_line(tag, "quarnd: profile still locked (" + fetched.error().message + "); retrying next tick");
  } else if (*fetched == tag::ProfileKeyOutcome::NotOffered) {
    if (!tag.no_key_reported.exchange(true))
      tag_line(tag, "quarnd: this server offers no profile key \u2014 local state stays plaintext");
  } else {
    tag.no_key_reported = false;
    send_profile_event(state);
  }
}

// The identity key published once: the latch stays closed while a publication runs or after one
// succeeded, and while the seed cannot be had; a refused publication opens it for the next pass.
asio::awaitable<void> publish_key_once(const AppState& state, const tag::TagClient& client) {
  TagState& tag = *state.tag;
  {
    std::lock_guard lock(tag.info_lock);
    if (tag.info.key_registering) co_return;
    tag.info.key_registering = true;
  }
  auto load = load_tag_public_key();
  auto key = co_await std::move(load);
  if (!key) {
    tag_line(tag, "[tag] identity key unavailable (" + key.error().message + ") \u2014 key not registered");
    co_return;
  }
  auto publish = tag::publish_tag_pubkey(client, *key);
  auto sent = co_await std::move(publish);
  std::lock_guard lock(tag.info_lock);
  if (sent) {
    tag.info.has_key = true;
  } else {
    tag.info.key_registering = false;
    tag_line(tag, "[tag] register_key failed: " + tag::format_tag_error(sent.error()));
  }
}

// A known profile is not read again, so a publication the hub refused is tried again here while
// the latch is open.
asio::awaitable<void> retry_key_publication(const AppState& state) {
  TagState& tag = *state.tag;
  {
    std::lock_guard lock(tag.info_lock);
    if (!tag.info.claimed || tag.info.has_key || tag.info.key_registering) co_return;
  }
  const tag::TagClient client = state.tag->client.get(state.signal_url);
  auto publish = publish_key_once(state, client);
  co_await std::move(publish);
  bool published = false;
  {
    std::lock_guard lock(tag.info_lock);
    published = tag.info.has_key;
  }
  if (published) send_profile_event(state);
}

asio::awaitable<void> load_tag_profile(const AppState& state) {
  TagState& tag = *state.tag;
  const tag::TagClient client = state.tag->client.get(state.signal_url);
  // A claim or a switch answered while this read was under way is newer than its answer: the read
  // is dropped rather than undo it (a claim undone so would keep the inbox down for good).
  const std::uint64_t writes_before = tag.profile_writes.load();
  auto fetch = tag::fetch_tag_profile(client);
  auto profile = co_await std::move(fetch);
  if (!profile) {
    const auto v = profile.error().variant;
    if (v == Variant::NotFound || v == Variant::Unsupported) {
      std::lock_guard lock(tag.info_lock);
      if (tag.profile_writes.load() != writes_before) co_return;
      tag.info.loaded = true;
      tag.info.unsupported = true;
      tag.info.claimed = false;
      tag.info.tag.reset();
    } else {
      tag_line(tag, "[tag] profile fetch failed: " + tag::format_tag_error(profile.error()));
    }
    co_return;
  }
  {
    std::lock_guard lock(tag.info_lock);
    if (tag.profile_writes.load() != writes_before) co_return;
    tag.info.loaded = true;
    tag.info.unsupported = false;
    tag.info.claimed = profile->claimed;
    tag.info.tag = profile->claimed ? profile->tag : std::nullopt;
    tag.info.enabled = profile->enabled;
    tag.info.has_key = profile->has_key;
    if (profile->has_key) tag.info.key_registering = true;
  }
  if (profile->claimed) {
    auto identity = ensure_identity_loaded(state.tag);
    co_await std::move(identity);
    if (!profile->has_key) {
      auto publish = publish_key_once(state, client);
      co_await std::move(publish);
    }
  }
  send_profile_event(state);
}

asio::awaitable<void> decide_inbox(const AppState& state, const TagSupervisorHooks& hooks) {
  TagState& tag = *state.tag;
  auto read = []() -> Result<bool> { return load_settings().tag_enabled.value_or(true); };
  auto op = spawn_blocking(std::move(read), "settings task", ErrorKind::Other);
  auto local = co_await std::move(op);
  const bool local_on = local.value_or(true);
  bool wanted = false;
  {
    std::lock_guard lock(tag.info_lock);
    wanted = tag.info.loaded && !tag.info.unsupported && tag.info.tag && tag.info.enabled && local_on;
  }
  std::shared_ptr<SessionTask> running;
  {
    std::lock_guard lock(tag.inbox_lock);
    running = tag.inbox;
  }
  if (wanted && (!running || running->finished())) {
    if (!hooks.inbox) co_return;
    const auto ex = co_await asio::this_coro::executor;
    auto task = SessionTask::spawn(ex, hooks.inbox(state, tag.generation.load()));
    std::lock_guard lock(tag.inbox_lock);
    tag.inbox = std::move(task);
  } else if (!wanted && running) {
    stop_tag_inbox(tag);
  }
}

// Whichever ends first: the pause or a ring of `wake`; the other is cancelled.
asio::awaitable<void> wait_for_next_pass(const AppState& state, const TagSupervisorHooks& hooks) {
  using namespace asio::experimental::awaitable_operators;
  const auto period = std::chrono::duration_cast<std::chrono::milliseconds>(TAG_SUPERVISOR_PERIOD);
  auto race = [](std::shared_ptr<TagState> tag, TagSupervisorHooks hooks,
                 std::chrono::milliseconds period) -> asio::awaitable<void> {
    asio::awaitable<void> pause;
    if (hooks.pause) {
      pause = hooks.pause(period);
    } else {
      pause = [](std::chrono::milliseconds d) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, d);
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }(period);
    }
    auto rung = [](std::shared_ptr<TagState> tag) -> asio::awaitable<void> {
      auto wait = tag->wake.wait();
      (void)co_await std::move(wait);
    }(tag);
    auto either = std::move(pause) || std::move(rung);
    (void)co_await std::move(either);
  };
  const auto ex = co_await asio::this_coro::executor;
  auto task = race(state.tag, hooks, period);
  auto run = on_strand(asio::make_strand(ex), std::move(task));
  co_await std::move(run);
}

}  // namespace

void follow_refused_sign_ins(std::weak_ptr<TagState> tag) {
  // The listener outlives nothing of the daemon's: it holds the doorbell weakly.
  auth::set_sign_in_refused_listener([tag = std::move(tag)] {
    // The stored sign-in now reads as none, so this opens no account: the folder and settings the
    // routes use are the signed-out ones before any route can answer for the refused account.
    if (auto opened = auth::read_signed_in_profile(); !opened) set_active_account(std::nullopt);
    if (auto held = tag.lock()) held->wake.ring();
  });
}

void send_profile_event(const AppState& state) {
  TagEvent event;
  event.event = "profile";
  (void)broadcast_event(state, WsEvent(std::move(event)));
}

asio::awaitable<void> tag_supervisor_pass(const AppState& state, const TagSupervisorHooks& hooks) {
  TagState& tag = *state.tag;
  auto read = read_account();
  std::optional<std::string> account = co_await std::move(read);
  bool changed = false;
  {
    std::lock_guard lock(tag.info_lock);
    changed = tag.info.account_id != account;
  }
  if (changed) {
    auto take_up = take_up_account(state, account);
    co_await std::move(take_up);
  }
  if (!account) co_return;
  auto key = fetch_key_when_locked(state);
  co_await std::move(key);
  bool loaded = false;
  {
    std::lock_guard lock(tag.info_lock);
    loaded = tag.info.loaded;
  }
  if (!loaded) {
    auto profile = load_tag_profile(state);
    co_await std::move(profile);
  } else {
    auto retry = retry_key_publication(state);
    co_await std::move(retry);
  }
  auto inbox = decide_inbox(state, hooks);
  co_await std::move(inbox);
}

asio::awaitable<void> run_tag_supervisor(AppState state, TagSupervisorHooks hooks) {
  // A grant the provider refused signs the account out under every view at once: a pass at once
  // drops what belonged to the account and sends the profile event, on which the page reads who is
  // signed in again.
  follow_refused_sign_ins(state.tag);
  for (;;) {
    std::optional<std::string> failed;
    try {
      auto pass = tag_supervisor_pass(state, hooks);
      co_await std::move(pass);
    } catch (const std::exception& e) {
      failed = e.what();
    }
    if (failed) {
      // A failed pass leaves the next one to try again; only a stop of the task itself ends it.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
      tag_line(*state.tag, "[tag] supervisor pass failed: " + *failed);
    }
    if (hooks.pass_ended) hooks.pass_ended();
    auto wait = wait_for_next_pass(state, hooks);
    co_await std::move(wait);
  }
}

}  // namespace quarn::webd
