#include "cloud/packages.hpp"

#include <array>

#include <fmt/core.h>

#include "cloud/request.hpp"
#include "core/json_list.hpp"

namespace quarn::cloud {

namespace asio = boost::asio;

namespace {

json::JsonResult<PackageStatus> read_status(const json::Value& v) {
  auto word = json::expect_string(v);
  if (!word) return std::unexpected(std::move(word.error()));
  if (*word == "uploading") return PackageStatus::Uploading;
  if (*word == "complete") return PackageStatus::Complete;
  if (*word == "abandoned") return PackageStatus::Abandoned;
  return PackageStatus::Other;
}

constexpr std::string_view PACKAGE_FIELDS[] = {"id",        "portalToken", "portalName",    "senderName",
                                               "senderEmail", "packageName", "message",       "tag",
                                               "path",      "folder",      "status",        "error",
                                               "files",     "bytes",       "declaredFiles", "declaredBytes",
                                               "createdAt", "completedAt"};
// Those a record cannot do without; the rest may be absent or null.
constexpr std::array<std::size_t, 9> REQUIRED = {0, 1, 2, 10, 12, 13, 14, 15, 16};

json::JsonResult<Package> decode_package(const json::Value& v) {
  auto r = json::RecordReader::open(v, "Package", PACKAGE_FIELDS, 0);
  if (!r) return std::unexpected(std::move(r.error()));
  if (v.is_object()) {
    for (std::size_t i : REQUIRED)
      if (!r->slot(i)) return json::json_fail(json::ErrorCode::MissingField, fmt::format("missing field `{}`", PACKAGE_FIELDS[i]));
  }
  Package p;
  r->text(0, p.id)
      .text(1, p.portal_token)
      .text(2, p.portal_name)
      .custom(3, p.sender_name, json::expect_optional_string)
      .custom(4, p.sender_email, json::expect_optional_string)
      .custom(5, p.package_name, json::expect_optional_string)
      .custom(6, p.message, json::expect_optional_string)
      .custom(7, p.tag, json::expect_optional_string)
      .custom(8, p.path, json::expect_optional_string)
      .custom(9, p.folder, json::expect_optional_string)
      .custom(10, p.status, read_status)
      .custom(11, p.error, json::expect_optional_string)
      .uint(12, p.files)
      .uint(13, p.bytes)
      .uint(14, p.declared_files)
      .uint(15, p.declared_bytes)
      .int64(16, p.created_at)
      .custom(17, p.completed_at, json::expect_optional_int64);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return p;
}

}  // namespace

std::string_view package_status_word(PackageStatus status) {
  switch (status) {
    case PackageStatus::Uploading: return "uploading";
    case PackageStatus::Complete: return "complete";
    case PackageStatus::Abandoned: return "abandoned";
    case PackageStatus::Other: break;
  }
  return "other";
}

json::JsonResult<std::vector<Package>> decode_packages(const json::Value& v) {
  return json::read_list(v, decode_package);
}

json::JsonResult<PackagesSince> decode_packages_since(const json::Value& v) {
  static constexpr std::string_view fields[] = {"packages", "now"};
  auto r = json::RecordReader::open(v, "PackagesSince", fields, 2);
  if (!r) return std::unexpected(std::move(r.error()));
  PackagesSince out;
  r->custom(0, out.packages, decode_packages).int64(1, out.now);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

asio::awaitable<CloudResult<PackagesSince>> list_packages_since(const CloudClient& client, std::int64_t since) {
  http::StreamRequest r;
  r.url = fmt::format("{}/portals/packages?since={}", client.base_url, since);
  auto sending = cloud_request(client, std::move(r));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto listed = decode_packages_since(*reply);
  if (!listed) co_return std::unexpected(CloudError::message(ErrorKind::Invalid, "bad response: " + listed.error().text()));
  co_return std::move(*listed);
}

}  // namespace quarn::cloud
