/*
 * Answers the contact and key pin routes. Contact changes all pass through one coroutine that
 * checks, canonicalises the tag and asks the hub; the POST routes take the tag from the JSON body,
 * the DELETE routes from the path. The contact list joins the hub's answer with the locally stored
 * pins, while the pin routes work on the local store alone. Pin access goes through
 * spawn_blocking.
 */
#include "webd/tags/tag_contact_routes.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json_writer.hpp"
#include "core/runtime.hpp"
#include "core/tag.hpp"
#include "tag/contact_state.hpp"
#include "tag/operations.hpp"
#include "tag/pins.hpp"
#include "webd/http/json_body.hpp"
#include "webd/http/security_headers.hpp"
#include "webd/http/web_request.hpp"
#include "webd/records/requests.hpp"
#include "webd/tags/tag_replies.hpp"

namespace quarn::webd {

namespace {

namespace http = httpd::http;
namespace asio = boost::asio;

enum class ContactAction { Request, Accept, Decline, Remove };

httpd::StringResponse no_store(httpd::StringResponse res) {
  res.set(http::field::cache_control, "no-store");
  return res;
}

// The operation on the contact named by `typed`: the CSRF check, the tag canonicalised, the hub
// asked; whatever body the hub answers with, success is {"ok":true,"tag":<canonical>}.
asio::awaitable<void> contact_action(WebRequest& req, std::string_view typed, ContactAction action) {
  if (auto refused = check_csrf(req, req.route.csrf)) {
    co_await req.respond(std::move(*refused));
    co_return;
  }
  // The canonical form is what the hub is asked about and what the reply carries, so the page may
  // get back a different spelling from the one it sent.
  auto tag = normalize_tag(typed);
  if (!tag) {
    co_await req.respond(tag_bad_request(tag.error().message));
    co_return;
  }
  const tag::TagClient client = req.state.tag->client.get(req.state.signal_url);
  // Every action has a case below, so this starting value is always overwritten before it is
  // tested.
  tag::TagResult<void> done;
  switch (action) {
    case ContactAction::Request: {
      auto op = tag::request_contact(client, *tag);
      done = co_await std::move(op);
      break;
    }
    case ContactAction::Accept: {
      auto op = tag::accept_contact(client, *tag);
      done = co_await std::move(op);
      break;
    }
    case ContactAction::Decline: {
      auto op = tag::decline_contact(client, *tag);
      done = co_await std::move(op);
      break;
    }
    case ContactAction::Remove: {
      auto op = tag::remove_contact(client, *tag);
      done = co_await std::move(op);
      break;
    }
  }
  if (!done) {
    co_await req.respond(tag_error_reply(done.error()));
    co_return;
  }
  std::string body;
  json::Writer(body).begin_object().key("ok").boolean(true).key("tag").string(*tag).end_object();
  co_await req.respond(httpd::json_reply(200, std::move(body)));
}

// The body is read before contact_action runs its CSRF check, so an unreadable body is refused
// first.
asio::awaitable<void> post_contact(WebRequest& req, ContactAction action) {
  auto read = read_json_body<records::PeerReq>(req);
  auto peer = co_await std::move(read);
  if (!peer) {
    co_await req.respond(std::move(peer.error()));
    co_return;
  }
  auto op = contact_action(req, peer->tag, action);
  // Awaited here, not returned: contact_action holds only a view of the tag, and `peer` must stay
  // alive in this frame until it is done.
  co_await std::move(op);
}

// A hub contact on its way to the page: `state` is the parsed form of the text in `wire`, and
// `pin` stays empty until the lookup has run.
struct ListedContact {
  tag::Wire wire;
  tag::ContactState state;
  std::optional<tag::Pin> pin;
};

// The key shown is the one the hub sent, or null, never the pinned one. `pinned` and `verified`
// differ when a pin exists but is not verified: true and false. Without a pin both are false.
void write_contact(json::Writer& w, const ListedContact& c) {
  w.begin_object().key("online").boolean(c.wire.online).key("pinned").boolean(c.pin.has_value()).key("pubkey");
  if (c.wire.pubkey)
    w.string(*c.wire.pubkey);
  else
    w.null();
  w.key("since").integer(c.wire.since).key("state").string(tag::contact_state_text(c.state));
  w.key("tag").string(c.wire.tag).key("verified").boolean(c.pin && c.pin->verified).end_object();
}

}  // namespace

asio::awaitable<void> get_tag_contacts(WebRequest& req) {
  const tag::TagClient client = req.state.tag->client.get(req.state.signal_url);
  auto op = tag::list_contacts(client);
  auto wires = co_await std::move(op);
  if (!wires) {
    co_await req.respond(tag_error_reply(wires.error()));
    co_return;
  }
  std::vector<ListedContact> listed;
  for (auto& wire : *wires) {
    auto state = tag::contact_state(wire.state);
    // A contact whose state text is not recognised is left out of the list; the others are still
    // shown.
    if (state) listed.push_back({std::move(wire), *state, std::nullopt});
  }
  // Each lookup reads the pin file anew; one that cannot be read holds no pins.
  auto work = [listed = std::move(listed)]() mutable -> Result<std::vector<ListedContact>> {
    for (auto& c : listed) c.pin = tag::tag_pin(c.wire.tag);
    // `listed` is a capture and not a local of the lambda, so without the explicit move the whole
    // vector would be copied.
    return std::move(listed);
  };
  auto pins_op = spawn_blocking(std::move(work), "pin lookup", ErrorKind::Other);
  auto with_pins = co_await std::move(pins_op);
  // Unlike the pin list, which falls back to an empty one, a failure here answers 500 and shows no
  // contacts.
  if (!with_pins) {
    co_await req.respond(tag_failure(500, with_pins.error().message));
    co_return;
  }
  std::string body;
  json::Writer w(body);
  w.begin_object().key("contacts").begin_array();
  for (const auto& c : *with_pins) write_contact(w, c);
  w.end_array().key("ok").boolean(true).end_object();
  co_await req.respond(httpd::json_reply(200, std::move(body)));
}

asio::awaitable<void> post_tag_contacts_request(WebRequest& req) { return post_contact(req, ContactAction::Request); }
asio::awaitable<void> post_tag_contacts_accept(WebRequest& req) { return post_contact(req, ContactAction::Accept); }
asio::awaitable<void> post_tag_contacts_decline(WebRequest& req) { return post_contact(req, ContactAction::Decline); }

// No coroutine of its own: the word is a string literal, which lives for the whole program, so the
// view handed on stays valid after this function returns.
asio::awaitable<void> delete_tag_contacts_request(WebRequest& req) {
  return contact_action(req, "request", ContactAction::Remove);
}
asio::awaitable<void> delete_tag_contacts_accept(WebRequest& req) {
  return contact_action(req, "accept", ContactAction::Remove);
}
asio::awaitable<void> delete_tag_contacts_decline(WebRequest& req) {
  return contact_action(req, "decline", ContactAction::Remove);
}
asio::awaitable<void> delete_tag_contacts_by_tag(WebRequest& req) {
  const std::string* typed = req.param("tag");
  // A local copy, kept in this frame for as long as contact_action uses its view. A missing
  // parameter becomes an empty string, and normalize_tag decides what to make of it.
  const std::string tag = typed ? *typed : std::string();
  auto op = contact_action(req, tag, ContactAction::Remove);
  co_await std::move(op);
}

// Lists the pins from the local store without asking the hub. The sort must be stable to keep tag
// order among equals: a, b and c last verified at 5, 9 and 5 come out as b, a, c.
asio::awaitable<void> get_tag_pins(WebRequest& req) {
  // An absent, locked or undecodable file lists no pins.
  auto work = []() -> Result<std::vector<std::pair<std::string, tag::Pin>>> { return tag::list_tag_pins(); };
  auto op = spawn_blocking(std::move(work), "pin list", ErrorKind::Other);
  auto pins = co_await std::move(op);
  // A failed blocking call is treated the same way, as an empty list with status 200.
  std::vector<std::pair<std::string, tag::Pin>> listed = pins ? std::move(*pins) : decltype(listed){};
  // Newest confirmation first; equal ones stay in tag order.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const auto& a, const auto& b) { return a.second.last_verified > b.second.last_verified; });
  std::string body;
  json::Writer w(body);
  w.begin_object().key("ok").boolean(true).key("pins").begin_array();
  for (const auto& [tag, pin] : listed) {
    w.begin_object().key("firstSeen").integer(pin.first_seen).key("lastVerified").integer(pin.last_verified);
    w.key("pubkey").string(pin.pubkey).key("tag").string(tag).key("verified").boolean(pin.verified).end_object();
  }
  w.end_array().end_object();
  co_await req.respond(no_store(httpd::json_reply(200, std::move(body))));
}

// Forgets one pin locally; the hub is not told and the contact stays. The CSRF check comes before
// the tag is even looked at.
asio::awaitable<void> delete_tag_pins_by_tag(WebRequest& req) {
  if (auto refused = check_csrf(req, req.route.csrf)) {
    co_await req.respond(std::move(*refused));
    co_return;
  }
  const std::string* typed = req.param("tag");
  auto tag = normalize_tag(typed ? *typed : std::string());
  if (!tag) {
    co_await req.respond(tag_bad_request(tag.error().message));
    co_return;
  }
  // No pin stored and a file that cannot be loaded are both done; a rewrite that fails is not, and
  // the pin then stays.
  auto work = [name = *tag]() { return tag::forget_tag_pin(name); };
  auto op = spawn_blocking(std::move(work), "pin forget", ErrorKind::Other);
  auto forgotten = co_await std::move(op);
  if (!forgotten) {
    co_await req.respond(tag_failure(500, forgotten.error().message));
    co_return;
  }
  // The reply is the same whether a pin was removed or none was stored, so repeating the request
  // does no harm.
  std::string body;
  json::Writer(body).begin_object().key("ok").boolean(true).end_object();
  co_await req.respond(httpd::json_reply(200, std::move(body)));
}

}  // namespace quarn::webd
