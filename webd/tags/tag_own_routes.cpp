/*
 * Answers for the account's own tag from the shared TagState, and changes the key and the switch
 * at the hub. The GET handler asks the hub nothing: it writes out the state that the supervisor
 * and the POST handlers leave in `info`. Each handler takes info_lock for short blocks without a
 * co_await inside, so the mutex is not held across a suspension. The switch has two halves, the
 * stored local setting and the hub's value, and they can differ after a failure.
 */
#include "webd/tags/tag_own_routes.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/json_writer.hpp"
#include "core/runtime.hpp"
#include "core/settings/settings.hpp"
#include "tag/operations.hpp"
#include "webd/http/json_body.hpp"
#include "webd/http/security_headers.hpp"
#include "webd/http/web_request.hpp"
#include "webd/tags/tag_identity.hpp"
#include "webd/tags/tag_replies.hpp"
#include "webd/tags/tag_requests.hpp"

namespace quarn::webd {

namespace {

namespace http = httpd::http;
namespace asio = boost::asio;

// An absent text still gets a value, null, so the key written before the call is not left without
// one.
void optional_text(json::Writer& w, const std::optional<std::string>& text) {
  if (text)
    w.string(*text);
  else
    w.null();
}

// The switch in force: the stored `tag_enabled`, on when unset.
bool local_switch() { return load_settings().tag_enabled.value_or(true); }

// `tag_enabled` written into the stored settings under the settings lock. A missing file is begun
// from the settings in force, as the settings route does; a file that cannot be read (locked) is
// left alone. Gives the switch the file holds afterwards.
asio::awaitable<bool> write_local_switch(const AppState& state, bool enabled) {
  // The guard lives until the blocking write has come back, so another holder of this lock cannot
  // change the settings between their read and their write.
  auto lock = state.settings_lock;
  auto guard = co_await lock->lock();
  auto work = [enabled]() -> Result<bool> {
    auto saved = update_user_settings([enabled](AppSettings& settings) -> Result<void> {
      settings.tag_enabled = enabled;
      return {};
    });
    // A failed save is not reported as an error; the caller gets the switch still in force.
    // Turning off a switch stored as true, with the save failing, gives true.
    if (!saved) return local_switch();
    return enabled;
  };
  auto op = spawn_blocking(std::move(work), "settings task", ErrorKind::Other);
  auto held = co_await std::move(op);
  co_return held ? *held : local_switch();
}

}  // namespace

asio::awaitable<void> get_tag_me(WebRequest& req) {
  TagState& tag = *req.state.tag;
  // Read before info_lock is taken, so loading the settings does not hold up other users of the
  // tag state.
  const bool local = local_switch();
  std::string body;
  {
    std::lock_guard lock(tag.info_lock);
    const TagInfo& i = tag.info;
    json::Writer w(body);
    w.begin_object();
    w.key("chatCapable");
    // Null means the hub's capabilities are not known yet; false means they are known and lack
    // "chat". An empty list therefore gives false.
    if (i.hub_caps) {
      bool chat = false;
      for (const auto& cap : *i.hub_caps) chat = chat || cap == "chat";
      w.boolean(chat);
    } else {
      w.null();
    }
    w.key("claimed").boolean(i.claimed);
    w.key("enabled").boolean(i.enabled);
    w.key("hasKey").boolean(i.has_key);
    w.key("identityReady").boolean(i.identity_ready);
    w.key("inboxUp").boolean(i.inbox_up);
    w.key("loaded").boolean(i.loaded);
    w.key("localEnabled").boolean(local);
    w.key("ok").boolean(true);
    w.key("serverCaps");
    if (i.hub_caps) {
      w.begin_array();
      for (const auto& cap : *i.hub_caps) w.string(cap);
      w.end_array();
    } else {
      w.null();
    }
    // Only the fact of a sign-in goes out, not the account id.
    w.key("signedIn").boolean(i.account_id.has_value());
    w.key("supported").boolean(!i.unsupported);
    w.key("tag");
    optional_text(w, i.tag);
    w.end_object();
  }
  auto res = httpd::json_reply(200, std::move(body));
  res.set(http::field::cache_control, "no-store");
  co_await req.respond(std::move(res));
}

asio::awaitable<void> post_tag_key(WebRequest& req) {
  if (auto refused = check_csrf(req, req.route.csrf)) {
    co_await req.respond(std::move(*refused));
    co_return;
  }
  auto load = load_tag_public_key();
  auto key = co_await std::move(load);
  if (!key) {
    co_await req.respond(identity_key_refusal(key.error().message));
    co_return;
  }
  // The key is sent even when has_key is already set, unlike the supervisor's publication, which
  // the latch can skip.
  const tag::TagClient client = req.state.tag->client.get(req.state.signal_url);
  auto publish = tag::publish_tag_pubkey(client, *key);
  auto sent = co_await std::move(publish);
  if (!sent) {
    co_await req.respond(tag_error_reply(sent.error()));
    co_return;
  }
  {
    std::lock_guard lock(req.state.tag->info_lock);
    req.state.tag->info.has_key = true;
    // Closes the latch that publish_key_once checks, so the supervisor does not publish the same
    // key again.
    req.state.tag->info.key_registering = true;
  }
  auto identity = ensure_identity_loaded(req.state.tag);
  co_await std::move(identity);
  co_await req.respond(httpd::json_reply(200, R"({"ok":true})"));
}

asio::awaitable<void> post_tag_settings(WebRequest& req) {
  auto read = read_json_body<EnabledReq>(req);
  auto wanted = co_await std::move(read);
  if (!wanted) {
    co_await req.respond(std::move(wanted.error()));
    co_return;
  }
  if (auto refused = check_csrf(req, req.route.csrf)) {
    co_await req.respond(std::move(*refused));
    co_return;
  }
  // Nothing may look reachable while the hub is asked.
  if (!wanted->enabled) stop_tag_inbox(*req.state.tag);
  // The local half is written before the hub is asked and is not rolled back if the hub refuses.
  auto write = write_local_switch(req.state, wanted->enabled);
  const bool local = co_await std::move(write);
  const tag::TagClient client = req.state.tag->client.get(req.state.signal_url);
  auto put = tag::set_tag_enabled(client, wanted->enabled);
  auto hub = co_await std::move(put);
  // Rung before the hub's answer is checked, because the local switch may have changed even when
  // the hub failed; the supervisor then decides about the inbox without waiting out its pause.
  req.state.tag->wake.ring();
  if (!hub) {
    co_await req.respond(tag_error_reply(hub.error()));
    co_return;
  }
  {
    std::lock_guard lock(req.state.tag->info_lock);
    // Counted under the same lock as the change, so load_tag_profile can spot an older read. If it
    // noted 4 before its fetch and finds 5 now, it drops its answer instead of undoing this
    // switch.
    req.state.tag->profile_writes.fetch_add(1);
    req.state.tag->info.enabled = hub->enabled;
  }
  std::string body;
  json::Writer(body)
      .begin_object()
      .key("enabled")
      .boolean(hub->enabled)
      .key("localEnabled")
      .boolean(local)
      .key("ok")
      .boolean(true)
      .end_object();
  co_await req.respond(httpd::json_reply(200, std::move(body)));
}

}  // namespace quarn::webd
