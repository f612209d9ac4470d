#include "webd/tags/tag_handle_routes.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json_writer.hpp"
#include "core/runtime.hpp"
#include "core/tag.hpp"
#include "core/text.hpp"
#include "tag/operations.hpp"
#include "tag/pins.hpp"
#include "webd/http/json_body.hpp"
#include "webd/http/security_headers.hpp"
#include "webd/http/web_request.hpp"
#include "webd/tags/tag_identity.hpp"
#include "webd/tags/tag_replies.hpp"
#include "webd/tags/tag_requests.hpp"

namespace quarn::webd {

namespace {

namespace asio = boost::asio;

void text_list(json::Writer& w, const std::vector<std::string>& items) {
  w.begin_array();
  for (const auto& item : items) w.string(item);
  w.end_array();
}

// The pin store's entry for `tag`, read on the blocking pool from now on.
BlockingTask<Result<std::optional<tag::Pin>>> pin_read(std::string tag) {
  return BlockingTask<Result<std::optional<tag::Pin>>>(
      [name = std::move(tag)]() -> Result<std::optional<tag::Pin>> { return tag::tag_pin(name); });
}

void optional_text(json::Writer& w, const std::optional<std::string>& text) {
  if (text)
    w.string(*text);
  else
    w.null();
}

}  // namespace

asio::awaitable<void> get_tag_suggest(WebRequest& req) {
  auto query = read_query<SuggestQuery>(req);
  if (!query) {
    co_await req.respond(std::move(query.error()));
    co_return;
  }
  const std::string_view base = trim_white_space(query->base);
  const tag::TagClient client = req.state.tag->client.get(req.state.signal_url);
  std::optional<std::string> asked;
  if (!base.empty()) asked = std::string(base);
  auto op = tag::suggest_tags(client, asked);
  auto suggestions = co_await std::move(op);
  if (!suggestions) {
    co_await req.respond(tag_error_reply(suggestions.error()));
    co_return;
  }
  std::string body;
  json::Writer w(body);
  w.begin_object().key("ok").boolean(true).key("suggestions");
  text_list(w, *suggestions);
  w.end_object();
  co_await req.respond(httpd::json_reply(200, std::move(body)));
}

asio::awaitable<void> get_tag_check(WebRequest& req) {
  auto query = read_query<CheckQuery>(req);
  if (!query) {
    co_await req.respond(std::move(query.error()));
    co_return;
  }
  auto tag = normalize_tag(query->tag);
  if (!tag) {
    co_await req.respond(tag_bad_request(tag.error().message));
    co_return;
  }
  const tag::TagClient client = req.state.tag->client.get(req.state.signal_url);
  auto op = tag::check_tag(client, *tag);
  auto availability = co_await std::move(op);
  if (!availability) {
    co_await req.respond(tag_error_reply(availability.error()));
    co_return;
  }
  std::string body;
  json::Writer w(body);
  w.begin_object().key("available").boolean(availability->available).key("ok").boolean(true).key("suggestions");
  text_list(w, availability->suggestions);
  w.key("tag").string(*tag).end_object();
  co_await req.respond(httpd::json_reply(200, std::move(body)));
}

asio::awaitable<void> post_tag_claim(WebRequest& req) {
  auto read = read_json_body<ClaimReq>(req);
  auto claim = co_await std::move(read);
  if (!claim) {
    co_await req.respond(std::move(claim.error()));
    co_return;
  }
  if (auto refused = check_csrf(req, req.route.csrf)) {
    co_await req.respond(std::move(*refused));
    co_return;
  }
  auto tag = normalize_tag(claim->tag);
  if (!tag) {
    co_await req.respond(tag_bad_request(tag.error().message));
    co_return;
  }
  // A seed minted here stays stored whatever the hub answers.
  auto load = load_tag_public_key();
  auto key = co_await std::move(load);
  if (!key) {
    co_await req.respond(identity_key_refusal(key.error().message));
    co_return;
  }
  const tag::TagClient client = req.state.tag->client.get(req.state.signal_url);
  auto op = tag::claim_tag(client, *tag, *key);
  auto profile = co_await std::move(op);
  if (!profile) {
    co_await req.respond(tag_error_reply(profile.error()));
    co_return;
  }
  note_claimed_profile(*req.state.tag, *profile, *tag);
  auto identity = ensure_identity_loaded(req.state.tag);
  co_await std::move(identity);
  req.state.tag->wake.ring();
  std::string body;
  json::Writer w(body);
  w.begin_object().key("enabled").boolean(profile->enabled).key("ok").boolean(true).key("tag");
  optional_text(w, profile->tag);
  w.end_object();
  co_await req.respond(httpd::json_reply(200, std::move(body)));
}

asio::awaitable<void> get_tag_resolve_by_tag(WebRequest& req) {
  const std::string* typed = req.param("tag");
  auto tag = normalize_tag(typed ? *typed : std::string());
  if (!tag) {
    co_await req.respond(tag_bad_request(tag.error().message));
    co_return;
  }
  // The pin is read on the blocking pool while the hub answers, so its two thread hand-overs do not
  // add to the reply's latency; read again only if the hub names the handle otherwise.
  auto pin_task = pin_read(*tag);
  const tag::TagClient client = req.state.tag->client.get(req.state.signal_url);
  auto op = tag::resolve_tag(client, *tag);
  auto resolved = co_await std::move(op);
  if (!resolved) {
    co_await req.respond(tag_error_reply(resolved.error()));
    co_return;
  }
  if (tag::pin_key(resolved->tag) != tag::pin_key(*tag)) pin_task = pin_read(resolved->tag);
  auto pin_op = pin_task.result();
  auto pin = co_await std::move(pin_op);
  const std::optional<tag::Pin> found = pin ? *pin : std::nullopt;
  std::string body;
  json::Writer w(body);
  w.begin_object().key("ok").boolean(true).key("pinned").boolean(found.has_value()).key("pubkey");
  optional_text(w, resolved->pubkey);
  w.key("tag").string(resolved->tag).key("verified").boolean(found && found->verified).end_object();
  co_await req.respond(httpd::json_reply(200, std::move(body)));
}

}  // namespace quarn::webd
