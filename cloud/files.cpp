#include "cloud/files.hpp"

#include "cloud/request.hpp"
#include "core/json_list.hpp"
#include "core/json_writer.hpp"
#include "core/percent_encode.hpp"

namespace quarn::cloud {

namespace asio = boost::asio;

namespace {

json::JsonResult<std::optional<std::int64_t>> read_modified(const json::Value& v) {
  if (v.is_null()) return std::optional<std::int64_t>();
  auto n = json::expect_int64(v);
  if (!n) return std::unexpected(std::move(n.error()));
  return std::optional<std::int64_t>(*n);
}

CloudError bad_response(const json::JsonError& e) { return CloudError::message(ErrorKind::Invalid, "bad response: " + e.text()); }

http::StreamRequest json_request(const CloudClient& client, std::string method, std::string path, std::string body) {
  http::StreamRequest r;
  r.method = std::move(method);
  r.url = client.base_url + path;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

}  // namespace

json::JsonResult<Entry> decode_entry(const json::Value& v) {
  static constexpr std::string_view fields[] = {"name", "isDir", "size", "modified"};
  auto r = json::RecordReader::open(v, "Entry", fields, 2);
  if (!r) return std::unexpected(std::move(r.error()));
  Entry e;
  r->text(0, e.name).boolean(1, e.is_dir).uint(2, e.size).custom(3, e.modified, read_modified);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return e;
}

json::JsonResult<std::vector<Entry>> decode_listing(const json::Value& v) {
  return json::read_list_record(v, "L", "entries", decode_entry);
}

json::JsonResult<OpResult> decode_op_result(const json::Value& v) {
  static constexpr std::string_view fields[] = {"count", "bytes"};
  if (!v.is_object()) return json::json_fail(json::ErrorCode::InvalidType, "invalid type: " + json::describe(v) + ", expected struct OpResult");
  auto r = json::RecordReader::open(v, "OpResult", fields, 0);
  if (!r) return std::unexpected(std::move(r.error()));
  OpResult out;
  r->uint(0, out.count).uint(1, out.bytes);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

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

json::JsonResult<PortalCreated> decode_portal_created(const json::Value& v) {
  static constexpr std::string_view fields[] = {"token", "url"};
  auto r = json::RecordReader::open(v, "PortalCreated", fields, 2);
  if (!r) return std::unexpected(std::move(r.error()));
  PortalCreated out;
  r->text(0, out.token).text(1, out.url);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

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

asio::awaitable<CloudResult<std::vector<Entry>>> cloud_list(const CloudClient& client, std::string path) {
  http::StreamRequest r;
  r.url = client.base_url + "/list?path=" + percent_encode_path(path);
  auto value = co_await cloud_request(client, std::move(r));
  if (!value) co_return std::unexpected(std::move(value.error()));
  auto entries = decode_listing(*value);
  if (!entries) co_return std::unexpected(bad_response(entries.error()));
  co_return std::move(*entries);
}

asio::awaitable<CloudResult<void>> cloud_delete(const CloudClient& client, std::string path, bool is_dir) {
  http::StreamRequest r;
  r.method = "DELETE";
  r.url = client.base_url + "/file?path=" + percent_encode_path(path) + (is_dir ? "&dir=1" : "");
  auto reply = co_await cloud_request(client, std::move(r));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return CloudResult<void>{};
}

asio::awaitable<CloudResult<OpResult>> cloud_copy_or_move(const CloudClient& client, std::string op, std::string from,
                                                          std::string to, bool is_dir, bool overwrite) {
  auto request = json_request(client, "POST", "/" + op, encode_copy_or_move(from, to, is_dir, overwrite));
  auto reply = co_await cloud_request(client, std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto result = decode_op_result(*reply);
  if (!result) co_return std::unexpected(bad_response(result.error()));
  co_return *result;
}

asio::awaitable<CloudResult<void>> update_portal(const CloudClient& client, std::string token, PortalPatch patch) {
  auto segment = percent_encode_segment(token);
  if (!segment) co_return std::unexpected(CloudError::from(segment.error(), "portal token"));
  auto request = json_request(client, "PATCH", "/portals/" + *segment, encode_portal_patch(patch));
  auto reply = co_await cloud_request(client, std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return CloudResult<void>{};
}

}  // namespace quarn::cloud
