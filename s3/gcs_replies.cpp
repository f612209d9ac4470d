/*
 * Turns the JSON text of GCS answers into the store's own types, with no I/O and no state kept
 * between calls. Text fields are looked up through text_of, which treats a missing field and one
 * that is not a string alike; object_from builds on it for single objects and listing items.
 */
#include "s3/gcs_replies.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "core/json.hpp"
#include "s3/endpoint.hpp"

namespace quarn::s3 {

namespace {

const std::string* text_of(const json::Object& o, std::string_view name) {
  const json::Value* v = o.find(name);
  return v ? v->as_string() : nullptr;
}

std::string text_or_empty(const json::Object& o, std::string_view name) {
  const std::string* s = text_of(o, name);
  return s ? *s : std::string();
}

// Only the name is required. The size comes as decimal text, so "1024" gives 1024; a missing one,
// or a JSON number, reads as empty text and gives 0.
std::optional<ObjectInfo> object_from(const json::Value& v) {
  const json::Object* o = v.as_object();
  if (!o || !text_of(*o, "name")) return std::nullopt;
  ObjectInfo info;
  info.key = *text_of(*o, "name");
  info.size = std::strtoull(text_or_empty(*o, "size").c_str(), nullptr, 10);
  info.modified = parse_utc_time(text_or_empty(*o, "updated"), "%Y-%m-%dT%H:%M:%S");
  info.etag = text_or_empty(*o, "etag");
  return info;
}

std::unexpected<Error> unreadable() { return fail(ErrorKind::Invalid, "unreadable reply"); }

}  // namespace

Result<ObjectInfo> decode_gcs_object(std::string_view body) {
  auto v = json::parse(body);
  auto info = v ? object_from(*v) : std::nullopt;
  if (!info) return unreadable();
  return std::move(*info);
}

Result<ListingPage> decode_gcs_list_page(std::string_view body) {
  auto v = json::parse(body);
  if (!v || !v->as_object()) return unreadable();
  const json::Object& o = *v->as_object();
  ListingPage page;
  // A prefix that is not a string is skipped, while one bad item below fails the whole page.
  if (const json::Value* p = o.find("prefixes"); p && p->as_array())
    for (const json::Value& f : *p->as_array())
      if (f.as_string()) page.folders.push_back(*f.as_string());
  if (const json::Value* items = o.find("items"); items && items->as_array())
    for (const json::Value& item : *items->as_array()) {
      auto info = object_from(item);
      if (!info) return unreadable();
      page.objects.push_back(std::move(*info));
    }
  std::string next = text_or_empty(o, "nextPageToken");
  // An empty or missing token leaves next unset, which the listing loops take as the last page.
  if (!next.empty()) page.next = std::move(next);
  return page;
}

Result<std::optional<std::string>> decode_gcs_rewrite(std::string_view body) {
  auto v = json::parse(body);
  if (!v || !v->as_object()) return unreadable();
  const json::Value* done = v->as_object()->find("done");
  // Success holding an empty optional means finished. This comes before the token check, so a done
  // answer needs no token.
  if (done && done->as_bool() && *done->as_bool()) return std::optional<std::string>();
  std::string token = text_or_empty(*v->as_object(), "rewriteToken");
  if (token.empty()) return fail(ErrorKind::Invalid, "not done and nothing to go on from");
  return std::optional<std::string>(std::move(token));
}

// A 403 whose body is {"error":{"message":"denied"}} gives "403: denied"; an empty or non-JSON
// body gives "403: " followed by what.
Error decode_gcs_refusal(unsigned status, std::string_view body, std::string_view what) {
  auto v = json::parse(body);
  if (v && v->as_object()) {
    if (const json::Value* e = v->as_object()->find("error"); e && e->as_object()) {
      if (const std::string* m = text_of(*e->as_object(), "message"))
        return Error(s3_status_kind(status), fmt::format("{}: {}", status, *m));
    }
  }
  return Error(s3_status_kind(status), fmt::format("{}: {}", status, what));
}

}  // namespace quarn::s3
