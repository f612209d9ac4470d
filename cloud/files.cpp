/*
 * Carries out the small storage operations: each coroutine builds an HTTP request, awaits it
 * through the shared request helpers and either decodes the reply or keeps only its success. A
 * CloudError from the helpers is passed on unchanged, while a reply that arrives but does not
 * decode becomes an Invalid "bad response" error. The coroutines hold their strings by value but
 * the client by reference, so the client must outlive the awaited operation.
 */
#include "cloud/files.hpp"

#include "cloud/request.hpp"
#include "core/json_list.hpp"
#include "core/json_writer.hpp"
#include "core/percent_encode.hpp"

namespace quarn::cloud {

namespace asio = boost::asio;

namespace {

// Made with message(), so it carries no HTTP status: cloud_error_status() gives none for a reply
// that was received but could not be read.
CloudError bad_response(const json::JsonError& e) { return CloudError::message(ErrorKind::Invalid, "bad response: " + e.text()); }

// `path` is appended to base_url as it stands, so it must start with a slash and already be
// percent-encoded where that is needed.
http::StreamRequest json_request(const CloudClient& client, std::string method, std::string path, std::string body) {
  http::StreamRequest r;
  r.method = std::move(method);
  r.url = client.base_url + path;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

}  // namespace

json::JsonResult<OpResult> decode_op_result(const json::Value& v) {
  static constexpr std::string_view fields[] = {"count", "bytes"};
  // Checked before the reader is opened so that an array or a number in place of the object is
  // reported with the type that was found.
  if (!v.is_object()) return json::json_fail(json::ErrorCode::InvalidType, "invalid type: " + json::describe(v) + ", expected struct OpResult");
  auto r = json::RecordReader::open(v, "OpResult", fields, 0);
  if (!r) return std::unexpected(std::move(r.error()));
  OpResult out;
  // The numbers are positions in `fields`, so reordering that array means changing them too. The
  // chained reads are not checked one by one; finish() is where a failure shows, and `out` counts
  // only after it succeeds.
  r->uint(0, out.count).uint(1, out.bytes);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

// Whether a member is set decides if it is written, not its value: a patch with only `enabled` set
// to false gives {"enabled":false}, and a count of 0 is written as well. A patch with nothing set
// gives {}.
std::string encode_portal_patch(const PortalPatch& p) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  auto text = [&](std::string_view key, const std::optional<std::string>& v) {
    if (v) w.key(key).string(*v);
  };
  auto flag = [&](std::string_view key, std::optional<bool> v) {
    if (v) w.key(key).boolean(*v);
  };
  auto count = [&](std::string_view key, std::optional<std::uint64_t> v) {
    if (v) w.key(key).integer(*v);
  };
  text("name", p.name);
  text("destPath", p.dest_path);
  text("message", p.message);
  flag("requireEmail", p.require_email);
  text("password", p.password);
  count("maxPackageBytes", p.max_package_bytes);
  count("maxDailyBytes", p.max_daily_bytes);
  text("notifyEmails", p.notify_emails);
  count("expiresSecs", p.expires_secs);
  flag("enabled", p.enabled);
  w.end_object();
  return out;
}

// The keys are written in alphabetical order, not parameter order: "a" to "b" with both flags
// false gives {"dir":false,"from":"a","overwrite":false,"to":"b"}.
std::string encode_copy_or_move(std::string_view from, std::string_view to, bool is_dir, bool overwrite) {
  std::string out;
  json::Writer(out)
      .begin_object()
      .key("dir").boolean(is_dir)
      .key("from").string(from)
      .key("overwrite").boolean(overwrite)
      .key("to").string(to)
      .end_object();
  return out;
}

asio::awaitable<CloudResult<CloudStatus>> cloud_status(const CloudClient& client) {
  http::StreamRequest r;
  r.url = client.base_url + "/status";
  auto sending = cloud_request(client, std::move(r));
  auto value = co_await std::move(sending);
  if (!value) co_return std::unexpected(std::move(value.error()));
  auto status = records::decode_cloud_status(*value);
  if (!status) co_return std::unexpected(bad_response(status.error()));
  // The move is needed to avoid a copy: `*status` is a reference into the local result, which
  // co_return would not move from by itself.
  co_return std::move(*status);
}

asio::awaitable<CloudResult<void>> cloud_mkdir(const CloudClient& client, std::string path) {
  std::string body;
  json::Writer(body).begin_object().key("path").string(path).end_object();
  auto request = json_request(client, "POST", "/mkdir", std::move(body));
  auto sending = cloud_request(client, std::move(request));
  auto reply = co_await std::move(sending);
  // Only failure matters here; a successful reply's value is never looked at, so its shape cannot
  // make the call fail at this point.
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return CloudResult<void>{};
}

asio::awaitable<CloudResult<void>> cloud_rename(const CloudClient& client, std::string from, std::string to) {
  std::string body;
  json::Writer(body).begin_object().key("from").string(from).key("to").string(to).end_object();
  auto request = json_request(client, "POST", "/rename", std::move(body));
  auto sending = cloud_request(client, std::move(request));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return CloudResult<void>{};
}

asio::awaitable<CloudResult<std::vector<Entry>>> cloud_list(const CloudClient& client, std::string path) {
  http::StreamRequest r;
  r.url = client.base_url + "/list?path=" + percent_encode_path(path);
  auto reading = cloud_request_text(client, std::move(r));
  auto body = co_await std::move(reading);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // Read from the text: a folder of many entries never becomes a tree of the whole reply.
  auto entries = records::decode_listing_text(*body);
  if (!entries) co_return std::unexpected(bad_response(entries.error()));
  co_return std::move(*entries);
}

asio::awaitable<CloudResult<void>> cloud_delete(const CloudClient& client, std::string path, bool is_dir) {
  http::StreamRequest r;
  r.method = "DELETE";
  // The folder flag is added after the path has been encoded, so it stays a query parameter of its
  // own: deleting the folder "docs" asks for /file?path=docs&dir=1.
  r.url = client.base_url + "/file?path=" + percent_encode_path(path) + (is_dir ? "&dir=1" : "");
  auto reply = co_await cloud_request(client, std::move(r));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return CloudResult<void>{};
}

asio::awaitable<CloudResult<OpResult>> cloud_copy_or_move(const CloudClient& client, std::string op, std::string from,
                                                          std::string to, bool is_dir, bool overwrite) {
  // `op` becomes the route, so "copy" posts to /copy. Both paths travel in the JSON body and are
  // therefore not percent-encoded, unlike those in the list and delete URLs.
  auto request = json_request(client, "POST", "/" + op, encode_copy_or_move(from, to, is_dir, overwrite));
  auto reply = co_await cloud_request(client, std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto result = decode_op_result(*reply);
  if (!result) co_return std::unexpected(bad_response(result.error()));
  co_return *result;
}

asio::awaitable<CloudResult<void>> update_portal(const CloudClient& client, std::string token, PortalPatch patch) {
  auto segment = percent_encode_segment(token);
  // The token has to stay within one route segment, hence the segment encoder instead of the path
  // one. It can fail, and the error then reads "portal token: " followed by the cause.
  if (!segment) co_return std::unexpected(CloudError::from(segment.error(), "portal token"));
  auto request = json_request(client, "PATCH", "/portals/" + *segment, encode_portal_patch(patch));
  auto reply = co_await cloud_request(client, std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return CloudResult<void>{};
}

}  // namespace quarn::cloud
