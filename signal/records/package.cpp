/*
 * Converts uploaded packages to JSON and back, alone, as a bare list, and inside two reply
 * objects. The reply codecs wrap the list codec, which runs the single-package codec on each
 * element, so a change to one package's form reaches every reply. Statuses travel as words, and a
 * word the code doesn't know is read as Other instead of failing the package.
 */
#include "signal/records/package.hpp"

#include <fmt/core.h>

#include "core/json_list.hpp"
#include "signal/records/nullable.hpp"
#include "signal/records/record_shape.hpp"

namespace quarn::records {

namespace {

// The array form's order, and the source of the indexes used in REQUIRED and decode_package.
// Inserting a name in the middle shifts every later index in both.
constexpr std::string_view PACKAGE_FIELDS[] = {"id",        "portalToken", "portalName",    "senderName",
                                               "senderEmail", "packageName", "message",       "tag",
                                               "folder",    "path",        "status",        "error",
                                               "files",     "bytes",       "declaredFiles", "declaredBytes",
                                               "createdAt", "completedAt"};
// `id`, `portalToken` and `status`. The optional fields between index 1 and index 10 are why a
// plain count of leading required fields can't describe this record.
constexpr std::size_t REQUIRED[] = {0, 1, 10};
// An array form stops no earlier than `status`.
constexpr RecordShape PACKAGE_SHAPE{"Package", PACKAGE_FIELDS, REQUIRED, 11};

}  // namespace

// There is no default label: Other breaks out to the shared return, which also covers a value
// outside the enumerators.
std::string_view package_status_word(PackageStatus status) {
  switch (status) {
    case PackageStatus::Uploading: return "uploading";
    case PackageStatus::Complete: return "complete";
    case PackageStatus::Abandoned: return "abandoned";
    case PackageStatus::Other: break;
  }
  return "other";
}

// Not a full inverse of package_status_word, since an unknown word isn't kept: "paused" reads as
// Other and would be written back as "other".
PackageStatus package_status(std::string_view word) {
  if (word == "uploading") return PackageStatus::Uploading;
  if (word == "complete") return PackageStatus::Complete;
  if (word == "abandoned") return PackageStatus::Abandoned;
  return PackageStatus::Other;
}

// Only the shape of the value can cause an error here. Both accepted forms end in package_status,
// so {"paused": null} succeeds as Other, while {"complete": 1} fails because its value isn't null.
json::JsonResult<PackageStatus> decode_package_status(const json::Value& v) {
  if (const auto* word = v.as_string()) return package_status(*word);
  // The unit-variant form an enum writer may use: {"complete": null}.
  if (const json::Object* o = v.as_object()) {
    // Must come before the first member is taken below, as an empty object has none.
    if (o->size() != 1)
      return json::json_fail(json::ErrorCode::InvalidValue,
                             fmt::format("invalid length {}, expected map with a single key", o->size()));
    const json::Member& only = *o->begin();
    if (!only.value.is_null())
      return json::json_fail(json::ErrorCode::InvalidType,
                             fmt::format("invalid type: {}, expected unit variant", json::describe(only.value)));
    return package_status(only.key);
  }
  return json::json_fail(json::ErrorCode::InvalidType,
                         fmt::format("invalid type: {}, expected enum PackageStatus", json::describe(v)));
}

// Keys are set in alphabetical order, which is not the order of PACKAGE_FIELDS. A new member needs
// a line here, a name in that list and a read in decode_package.
json::Object package_json(const Package& p) {
  json::Object o;
  o.set("bytes", p.bytes);
  o.set("completedAt", nullable(p.completed_at));
  o.set("createdAt", p.created_at);
  o.set("declaredBytes", p.declared_bytes);
  o.set("declaredFiles", p.declared_files);
  o.set("error", nullable(p.error));
  o.set("files", p.files);
  o.set("folder", nullable(p.folder));
  o.set("id", p.id);
  o.set("message", nullable(p.message));
  o.set("packageName", nullable(p.package_name));
  o.set("path", nullable(p.path));
  o.set("portalName", p.portal_name);
  o.set("portalToken", p.portal_token);
  o.set("senderEmail", nullable(p.sender_email));
  o.set("senderName", nullable(p.sender_name));
  o.set("status", package_status_word(p.status));
  o.set("tag", nullable(p.tag));
  return o;
}

json::JsonResult<Package> decode_package(const json::Value& v) {
  // For an array form this refuses ten values and lets eleven through, the eleventh being `status`
  // at index 10.
  auto r = open_record(v, PACKAGE_SHAPE);
  if (!r) return std::unexpected(std::move(r.error()));
  Package p;
  // The chain isn't tested step by step; finish below is where a failed read comes out, so `p`
  // must not be used before that check. Members that may be null go through the optional readers,
  // the others through the plain ones.
  r->text(0, p.id)
      .text(1, p.portal_token)
      .text(2, p.portal_name)
      .custom(3, p.sender_name, json::expect_optional_string)
      .custom(4, p.sender_email, json::expect_optional_string)
      .custom(5, p.package_name, json::expect_optional_string)
      .custom(6, p.message, json::expect_optional_string)
      .custom(7, p.tag, json::expect_optional_string)
      .custom(8, p.folder, json::expect_optional_string)
      .custom(9, p.path, json::expect_optional_string)
      .custom(10, p.status, decode_package_status)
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

json::Array packages_json(std::span<const Package> packages) {
  json::Array items;
  items.reserve(packages.size());
  for (const Package& p : packages) items.emplace_back(package_json(p));
  return items;
}

json::JsonResult<std::vector<Package>> decode_packages(const json::Value& v) { return json::read_list(v, decode_package); }

json::Object portal_packages_json(std::span<const Package> packages) {
  json::Object o;
  o.set("packages", packages_json(packages));
  return o;
}

json::JsonResult<std::vector<Package>> decode_portal_packages(const json::Value& v) {
  static constexpr std::string_view fields[] = {"packages"};
  // The count 1 makes `packages` itself required, so an empty list has to be sent as [] and can't
  // be expressed by leaving the key out.
  auto r = json::RecordReader::open(v, "PortalPackages", fields, 1);
  if (!r) return std::unexpected(std::move(r.error()));
  std::vector<Package> out;
  r->custom(0, out, decode_packages);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

json::Object packages_since_json(const PackagesSince& since) {
  json::Object o;
  o.set("now", since.now);
  o.set("packages", packages_json(since.packages));
  return o;
}

// In array form the list comes first and the clock second, the reverse of the order in which the
// writer sets the keys.
json::JsonResult<PackagesSince> decode_packages_since(const json::Value& v) {
  static constexpr std::string_view fields[] = {"packages", "now"};
  auto r = json::RecordReader::open(v, "PackagesSince", fields, 2);
  if (!r) return std::unexpected(std::move(r.error()));
  PackagesSince out;
  r->custom(0, out.packages, decode_packages).int64(1, out.now);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace quarn::records
