/*
 * Answers the cloud folder routes: the account's status, a folder listing, and making, deleting,
 * renaming, moving and copying entries. Each exported coroutine pairs respond_with with a reply
 * coroutine, which computes the whole answer before anything is sent. The POST replies read the
 * body and CSRF token first and make a client only when both pass, so a refused request never
 * reaches the hub. Nothing is kept here between requests; the status reply also reads the stored
 * speed test from disk.
 */
#include "webd/cloud/cloud_routes.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/files.hpp"
#include "cloud/store.hpp"
#include "core/httpd/status.hpp"
#include "core/json_writer.hpp"
#include "core/runtime.hpp"
#include "webd/cloud/cloud_frame.hpp"
#include "webd/cloud/cloud_requests.hpp"
#include "webd/records/requests.hpp"

namespace quarn::webd {

namespace asio = boost::asio;

namespace {

// JSON can write neither NaN nor infinity, so such a rate goes out as null.
json::Value finite_or_null(double d) { return std::isfinite(d) ? json::Value(d) : json::Value(nullptr); }

// Without a record the whole value is null. Within a record, "quicUp" is null both when there was
// no such measurement and when its figure is not finite.
json::Value speedtest_json(const std::optional<cloud::SpeedtestRecord>& record) {
  if (!record) return nullptr;
  json::Object o;
  o.set("at", record->at);
  o.set("mb", record->mb);
  o.set("parallel", record->parallel);
  o.set("parallelDown", finite_or_null(record->parallel_down_bps));
  o.set("parallelUp", finite_or_null(record->parallel_up_bps));
  o.set("protocol", record->protocol ? json::Value(*record->protocol) : json::Value(nullptr));
  o.set("quicUp", record->quic_up_bps ? finite_or_null(*record->quic_up_bps) : json::Value(nullptr));
  o.set("singleDown", finite_or_null(record->single_down_bps));
  o.set("singleUp", finite_or_null(record->single_up_bps));
  return o;
}

// Holds only what the hub reported; status_reply adds the client's protocol and mode and the speed
// test to the same object.
json::Object status_members(const cloud::CloudStatus& s) {
  json::Object limits;
  limits.set("egressBytes", s.limits.egress_bytes);
  limits.set("ingressBytes", s.limits.ingress_bytes);
  limits.set("storageBytes", s.limits.storage_bytes);
  json::Object usage;
  usage.set("bytes", s.usage.bytes);
  usage.set("objects", s.usage.objects);
  json::Object traffic;
  traffic.set("egress", s.traffic.egress);
  traffic.set("ingress", s.traffic.ingress);
  traffic.set("month", s.traffic.month);
  json::Object o;
  o.set("limits", std::move(limits));
  o.set("plan", s.plan);
  o.set("traffic", std::move(traffic));
  o.set("usage", std::move(usage));
  return o;
}

// The listing reply written straight out: a folder of many entries costs one pass and one text.
// Members in byte order: "entries", "ok", "path"; in each entry "isDir", "modified", "name", "size".
std::string listing_reply(const std::vector<cloud::Entry>& entries, std::string_view path) {
  std::string out;
  // A first guess, not a limit: 1000 entries reserve 64,064 bytes, and longer names just make the
  // string grow.
  out.reserve(64 + entries.size() * 64);
  // The text follows the order of the calls below, so a new key has to be placed by hand to keep
  // the byte order.
  json::Writer w(out);
  w.begin_object().key("entries").begin_array();
  for (const cloud::Entry& e : entries) {
    w.begin_object().key("isDir").boolean(e.is_dir).key("modified");
    // Written even when the time is unknown, so an entry always has the same four members.
    if (e.modified) w.integer(*e.modified);
    else w.null();
    w.key("name").string(e.name).key("size").integer(e.size).end_object();
  }
  w.end_array().key("ok").boolean(true).key("path").string(path).end_object();
  return out;
}

using Reply = asio::awaitable<httpd::StringResponse>;

// Computes the reply, then sends it with the daemon's headers.
asio::awaitable<void> respond_with(WebRequest& req, Reply computing) {
  // The reply is complete before respond is called, so a failure found midway can still become a
  // whole error reply.
  auto res = co_await std::move(computing);
  auto sent = req.respond(std::move(res));
  co_await std::move(sent);
}

// The hub call that gives nothing back: {"ok": true}, or the error body.
httpd::StringResponse done_reply(const cloud::CloudResult<void>& done) {
  return done ? cloud_ok() : cloud_error_json(done.error());
}

// Reads no body, so there is no CSRF step. A failed hub call ends the reply with its error, while
// a failed look into the local store does not.
Reply status_reply(WebRequest& req) {
  const auto client = route_cloud_client(req.state);
  auto asking = cloud::cloud_status(client);
  auto status = co_await std::move(asking);
  if (!status) co_return cloud_error_json(status.error());
  json::Object o = status_members(*status);
  // Read after the answer: the version of this request's own reply.
  const auto version = cloud::last_http_version(client);
  // Null when the client has no version to report.
  o.set("protocol", version ? json::Value(*version) : json::Value(nullptr));
  o.set("httpMode", cloud::http_mode_label(client.http_mode));
  // The store is a file of the account's folder: read off the runtime's threads.
  auto looking = spawn_blocking([base = client.base_url]() -> Result<std::optional<cloud::SpeedtestRecord>> {
    // The lambda owns its copy of the base URL, so it uses nothing of this coroutine's frame from
    // the other thread.
    return cloud::lookup_speed_tune(base);
  });
  const auto record = co_await std::move(looking);
  // Two layers are unwrapped here: the lookup may fail, and a lookup that worked may find no
  // record. Both give a null "speedtest", because the account figures are still worth showing.
  o.set("speedtest", speedtest_json(record ? *record : std::nullopt));
  co_return cloud_ok(std::move(o));
}

Reply list_reply(WebRequest& req) {
  auto reading = read_cloud_body<records::PathReq>(req);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  const auto client = route_cloud_client(req.state);
  // The path is passed without a move because the reply below repeats it to the page as it was
  // sent.
  auto listing = cloud::cloud_list(client, body->path);
  auto entries = co_await std::move(listing);
  if (!entries) co_return cloud_error_json(entries.error());
  // Skips cloud_ok, since listing_reply has already written "ok" into its text.
  co_return httpd::json_reply(200, listing_reply(*entries, body->path));
}

Reply mkdir_reply(WebRequest& req) {
  auto reading = read_cloud_body<records::PathReq>(req);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  const auto client = route_cloud_client(req.state);
  // The path can be moved away here: the reply is a bare success or the hub's error and does not
  // name it.
  auto making = cloud::cloud_mkdir(client, std::move(body->path));
  const auto done = co_await std::move(making);
  co_return done_reply(done);
}

// "dir" is optional and false by default, so a body with only a path never asks for a folder
// delete. The page has to say so itself, as a folder delete takes the contents too.
Reply rm_reply(WebRequest& req) {
  auto reading = read_cloud_body<records::RmReq>(req);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  const auto client = route_cloud_client(req.state);
  auto deleting = cloud::cloud_delete(client, std::move(body->path), body->dir);
  const auto done = co_await std::move(deleting);
  co_return done_reply(done);
}

// Both paths are required by the record and go to the hub as the page gave them, without trimming.
Reply rename_reply(WebRequest& req) {
  auto reading = read_cloud_body<records::RenameReq>(req);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  const auto client = route_cloud_client(req.state);
  auto renaming = cloud::cloud_rename(client, std::move(body->from), std::move(body->to));
  const auto done = co_await std::move(renaming);
  co_return done_reply(done);
}

// Move and copy differ only in the operation word, which is also the hub path's last segment.
Reply move_or_copy_reply(WebRequest& req, std::string op) {
  auto reading = read_cloud_body<records::MoveReq>(req);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  const auto client = route_cloud_client(req.state);
  auto sending = cloud::cloud_copy_or_move(client, std::move(op), std::move(body->from), std::move(body->to),
                                           body->dir, body->overwrite);
  auto done = co_await std::move(sending);
  // Checked before the figures are read: a failed call has no bytes or count to report.
  if (!done) co_return cloud_error_json(done.error());
  json::Object o;
  o.set("bytes", done->bytes);
  o.set("count", done->count);
  co_return cloud_ok(std::move(o));
}

}  // namespace

// status_reply(req) does not run until respond_with awaits it. The request is held by reference
// throughout, so it must outlive this coroutine.
asio::awaitable<void> api_cloud_status(WebRequest& req) {
  auto replying = respond_with(req, status_reply(req));
  co_await std::move(replying);
}

asio::awaitable<void> api_cloud_list(WebRequest& req) {
  auto replying = respond_with(req, list_reply(req));
  co_await std::move(replying);
}

asio::awaitable<void> api_cloud_mkdir(WebRequest& req) {
  auto replying = respond_with(req, mkdir_reply(req));
  co_await std::move(replying);
}

asio::awaitable<void> api_cloud_rm(WebRequest& req) {
  auto replying = respond_with(req, rm_reply(req));
  co_await std::move(replying);
}

asio::awaitable<void> api_cloud_rename(WebRequest& req) {
  auto replying = respond_with(req, rename_reply(req));
  co_await std::move(replying);
}

// The word becomes part of a hub path, so it is a fixed one from the code and never text from the
// request.
asio::awaitable<void> api_cloud_move(WebRequest& req) {
  auto replying = respond_with(req, move_or_copy_reply(req, "move"));
  co_await std::move(replying);
}

// Reads the same record as move, so "dir" and "overwrite" count for a copy as well.
asio::awaitable<void> api_cloud_copy(WebRequest& req) {
  auto replying = respond_with(req, move_or_copy_reply(req, "copy"));
  co_await std::move(replying);
}

}  // namespace quarn::webd
