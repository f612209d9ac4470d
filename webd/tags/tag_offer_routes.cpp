#include "webd/tags/tag_offer_routes.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "agent/catalog/catalog.hpp"
#include "agent/jobs/host_offer.hpp"
#include "agent/send/send.hpp"
#include "core/json_writer.hpp"
#include "core/runtime.hpp"
#include "core/tag.hpp"
#include "core/text.hpp"
#include "tag/operations.hpp"
#include "tag/pins.hpp"
#include "webd/http/json_body.hpp"
#include "webd/http/security_headers.hpp"
#include "webd/http/web_request.hpp"
#include "webd/picker/picker.hpp"
#include "webd/tags/tag_identity.hpp"
#include "webd/tags/tag_offer_transfers.hpp"
#include "webd/tags/tag_replies.hpp"
#include "webd/tags/tag_requests.hpp"

namespace quarn::webd {

namespace {

namespace asio = boost::asio;

constexpr std::string_view NOT_PICKED = "refusing to offer a path not chosen via the file picker: ";
constexpr std::string_view NOT_GRANTED = "refusing to save into a folder not chosen via the file picker: ";
constexpr std::string_view NO_FILES = "no files to offer";
// A path that adds no file: an offer to a person carries files only.
constexpr std::string_view NOTHING_IN_PATH = "no files to send (folder empty or all entries skipped)";

// The hub's states after which an offer is never sent.
bool offer_ended(std::string_view state) { return state == "declined" || state == "canceled" || state == "done"; }

void write_files(json::Writer& w, const std::vector<quarn::TagFile>& files) {
  w.begin_array();
  for (const quarn::TagFile& f : files) w.begin_object().key("n").string(f.name).key("s").integer(f.size).end_object();
  w.end_array();
}

httpd::StringResponse ok_reply() {
  std::string body;
  json::Writer(body).begin_object().key("ok").boolean(true).end_object();
  return httpd::json_reply(200, std::move(body));
}

std::string path_param(const WebRequest& req) {
  const std::string* id = req.param("id");
  return id ? *id : std::string();
}

// What the walk of the offered paths left: the hashing jobs of every path that could be offered,
// and the notices in the order they arose.
struct Walked {
  std::vector<HashJob> jobs;
  std::vector<std::string> notices;
};

Walked walk_offer_paths(SharedCatalog& catalog, const std::vector<std::string>& paths) {
  Walked out;
  for (const std::string& path : paths) {
    auto added = build_send_catalog(catalog, std::filesystem::path(path));
    if (!added) {
      out.notices.push_back(path + ": " + added.error().message);
      continue;
    }
    if (added->jobs.empty()) {
      out.notices.push_back(path + ": " + std::string(NOTHING_IN_PATH));
      continue;
    }
    for (auto& job : added->jobs) out.jobs.push_back(std::move(job));
    for (auto& skipped : added->skipped) out.notices.push_back(std::move(skipped));
  }
  return out;
}

}  // namespace

asio::awaitable<void> get_tag_offers(WebRequest& req) {
  const tag::TagClient client = req.state.tag->client.get(req.state.signal_url);
  auto op = tag::list_tag_offers(client);
  auto offers = co_await std::move(op);
  if (!offers) {
    co_await req.respond(tag_error_reply(offers.error()));
    co_return;
  }
  // Each lookup reads the pin file anew; one that cannot be read holds no pins.
  std::vector<std::string> senders;
  for (const auto& in : offers->incoming) senders.push_back(in.from);
  auto lookup = [senders = std::move(senders)]() -> Result<std::vector<bool>> {
    std::vector<bool> verified;
    for (const std::string& from : senders) {
      const auto pin = tag::tag_pin(from);
      verified.push_back(pin && pin->verified);
    }
    return verified;
  };
  auto pins_op = spawn_blocking(std::move(lookup), "pin lookup", ErrorKind::Other);
  auto verified = co_await std::move(pins_op);
  std::vector<bool> staged;
  {
    TagState& tag = *req.state.tag;
    std::lock_guard lock(tag.info_lock);
    for (const auto& out : offers->outgoing) {
      const bool held = tag.info.staged_offers.contains(out.id);
      // An offer the hub reports ended is never sent: its files are let go.
      if (held && offer_ended(out.state)) tag.info.staged_offers.erase(out.id);
      staged.push_back(held && !offer_ended(out.state));
    }
  }
  std::string body;
  json::Writer w(body);
  w.begin_object().key("incoming").begin_array();
  for (std::size_t i = 0; i < offers->incoming.size(); ++i) {
    const auto& in = offers->incoming[i];
    w.begin_object().key("createdAt").integer(in.created_at).key("expiresAt").integer(in.expires_at).key("files");
    write_files(w, in.files);
    w.key("from").string(in.from).key("fromKey");
    if (in.from_key)
      w.string(*in.from_key);
    else
      w.null();
    w.key("id").string(in.id).key("isContact").boolean(in.is_contact).key("totalBytes").integer(in.total_bytes);
    w.key("verified").boolean(verified && i < verified->size() && (*verified)[i]).end_object();
  }
  w.end_array().key("ok").boolean(true).key("outgoing").begin_array();
  for (std::size_t i = 0; i < offers->outgoing.size(); ++i) {
    const auto& out = offers->outgoing[i];
    w.begin_object().key("expiresAt").integer(out.expires_at).key("id").string(out.id).key("staged").boolean(staged[i]);
    w.key("state").string(out.state).key("to").string(out.to).key("totalBytes").integer(out.total_bytes).end_object();
  }
  w.end_array().end_object();
  co_await req.respond(httpd::json_reply(200, std::move(body)));
}

asio::awaitable<void> post_tag_offers(WebRequest& req) {
  auto read = read_json_body<OfferCreateReq>(req);
  auto create = co_await std::move(read);
  if (!create) {
    co_await req.respond(std::move(create.error()));
    co_return;
  }
  if (auto refused = check_csrf(req, req.route.csrf)) {
    co_await req.respond(std::move(*refused));
    co_return;
  }
  auto to = normalize_tag(create->to);
  if (!to) {
    co_await req.respond(tag_bad_request(to.error().message));
    co_return;
  }
  if (create->paths.empty()) {
    co_await req.respond(tag_bad_request(NO_FILES));
    co_return;
  }
  if (auto known = co_await picked_path_known(req.state, create->paths); !known) {
    co_await req.respond(tag_failure(403, std::string(NOT_PICKED) + known.error().message));
    co_return;
  }

  auto catalog = new_shared_catalog();
  auto walking = spawn_blocking([catalog, paths = create->paths]() -> Result<Walked> { return walk_offer_paths(*catalog, paths); },
                                "listing the offer", ErrorKind::Io);
  auto walked = co_await std::move(walking);
  if (!walked) {
    co_await req.respond(tag_failure(500, walked.error().message));
    co_return;
  }
  // What the account's plan does not allow goes before anything is offered, with its notice.
  apply_plan_size_limit(*catalog, walked->notices);
  const std::vector<EntryView> entries = catalog_snapshot(*catalog);
  if (entries.empty()) {
    const std::string refusal = walked->notices.empty() ? std::string(NO_FILES) : fmt::format("{}", fmt::join(walked->notices, "; "));
    co_await req.respond(tag_bad_request(refusal));
    co_return;
  }
  std::vector<quarn::TagFile> files;
  std::uint64_t total = 0;
  for (const EntryView& e : entries) {
    files.push_back({e.name, e.size});
    total += e.size;
  }
  const tag::TagClient client = req.state.tag->client.get(req.state.signal_url);
  auto op = tag::create_tag_offer(client, *to, files, total);
  auto created = co_await std::move(op);
  if (!created) {
    co_await req.respond(tag_error_reply(created.error()));
    co_return;
  }
  {
    TagState& tag = *req.state.tag;
    std::lock_guard lock(tag.info_lock);
    tag.info.staged_offers.insert_or_assign(created->offer_id, StagedOffer{*to, catalog});
  }
  std::string body;
  json::Writer w(body);
  w.begin_object().key("expiresAt").integer(created->expires_at).key("files");
  write_files(w, files);
  w.key("id").string(created->offer_id).key("notices").begin_array();
  for (const std::string& n : walked->notices) w.string(n);
  w.end_array().key("ok").boolean(true).key("to").string(*to).key("totalBytes").integer(total).end_object();
  co_await req.respond(httpd::json_reply(200, std::move(body)));
  // Hashed once the hub holds the offer and the page has its answer: its worker threads would
  // otherwise slow the route's own answer, and an offer the hub refuses needs no hashes. The
  // files are ready long before the other person accepts.
  hash_offer_in_background(co_await asio::this_coro::executor, catalog, std::move(walked->jobs));
}

asio::awaitable<void> post_tag_offers_by_id_accept(WebRequest& req) {
  auto read = read_json_body<OfferAcceptReq>(req);
  auto accept = co_await std::move(read);
  if (!accept) {
    co_await req.respond(std::move(accept.error()));
    co_return;
  }
  if (auto refused = check_csrf(req, req.route.csrf)) {
    co_await req.respond(std::move(*refused));
    co_return;
  }
  const std::string id = path_param(req);
  const tag::TagClient client = req.state.tag->client.get(req.state.signal_url);
  auto listing = tag::list_tag_offers(client);
  auto offers = co_await std::move(listing);
  if (!offers) {
    co_await req.respond(tag_error_reply(offers.error()));
    co_return;
  }
  std::optional<std::string> from;
  for (const auto& in : offers->incoming)
    if (in.id == id) {
      from = in.from;
      break;
    }
  if (!from) {
    co_await req.respond(tag_error_reply(tag::TagError::not_found()));
    co_return;
  }
  std::string dest(trim_white_space(accept->out_dir));
  if (dest.empty()) dest = req.state.download_dir.string();
  if (auto granted = co_await path_is_granted(req.state, dest); !granted) {
    co_await req.respond(tag_failure(403, std::string(NOT_GRANTED) + granted.error().message));
    co_return;
  }
  auto accepting = tag::accept_tag_offer(client, id, accept->also_trust);
  auto accepted = co_await std::move(accepting);
  if (!accepted) {
    co_await req.respond(tag_error_reply(accepted.error()));
    co_return;
  }
  auto expecting = set_expected_peer(*req.state.tag, accepted->room, *from);
  co_await std::move(expecting);
  OfferReceive receive;
  receive.transfer_id = new_transfer_id();
  receive.room = accepted->room;
  receive.offer_id = id;
  receive.destination = dest;
  const std::string transfer_id = receive.transfer_id;
  auto starting = start_offer_receive(req.state, co_await asio::this_coro::executor, std::move(receive));
  co_await std::move(starting);
  std::string body;
  json::Writer(body).begin_object().key("from").string(*from).key("ok").boolean(true)
      .key("senderOnline").boolean(accepted->sender_online).key("transferId").string(transfer_id).end_object();
  co_await req.respond(httpd::json_reply(200, std::move(body)));
}

asio::awaitable<void> post_tag_offers_by_id_decline(WebRequest& req) {
  if (auto refused = check_csrf(req, req.route.csrf)) {
    co_await req.respond(std::move(*refused));
    co_return;
  }
  // The id outlives the hub call: the operation keeps only a view of it.
  const std::string id = path_param(req);
  const tag::TagClient client = req.state.tag->client.get(req.state.signal_url);
  auto op = tag::decline_tag_offer(client, id);
  auto declined = co_await std::move(op);
  httpd::StringResponse reply = declined ? ok_reply() : tag_error_reply(declined.error());
  co_await req.respond(std::move(reply));
}

asio::awaitable<void> post_tag_offers_by_id_cancel(WebRequest& req) {
  if (auto refused = check_csrf(req, req.route.csrf)) {
    co_await req.respond(std::move(*refused));
    co_return;
  }
  const std::string id = path_param(req);
  {
    TagState& tag = *req.state.tag;
    std::lock_guard lock(tag.info_lock);
    tag.info.staged_offers.erase(id);
  }
  const tag::TagClient client = req.state.tag->client.get(req.state.signal_url);
  auto op = tag::cancel_tag_offer(client, id);
  auto canceled = co_await std::move(op);
  httpd::StringResponse reply = canceled ? ok_reply() : tag_error_reply(canceled.error());
  co_await req.respond(std::move(reply));
}

}  // namespace quarn::webd
