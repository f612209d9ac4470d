#include "signal/tag_event.hpp"

#include "signal/detail/record_io.hpp"

namespace quarn {

using detail::set_if;

namespace {

json::JsonResult<TagFile> read_tag_file(const json::Value& v) {
  static constexpr std::string_view f[] = {"n", "s"};
  return detail::read_record<TagFile>(v, "TagFile", f, 2,
                                      [](json::RecordReader& r, TagFile& t) { r.text(0, t.name).uint(1, t.size); });
}

}  // namespace

json::JsonResult<std::vector<TagFile>> tag_file_from_value(const json::Value& files) {
  return detail::read_list(files, read_tag_file);
}

json::JsonResult<TagEvent> read_tag_event(const json::Value& payload) {
  static constexpr std::string_view f[] = {"kind", "id",   "from", "files", "totalBytes", "key",
                                           "room", "expiresAt", "body", "ts", "replay"};
  return detail::read_record<TagEvent>(payload, "TagEvent", f, 1, [](json::RecordReader& r, TagEvent& e) {
    r.text(0, e.kind).text(1, e.id).text(2, e.from).custom(3, e.files, tag_file_from_value);
    r.uint(4, e.total_bytes).text(5, e.key).text(6, e.room).int64(7, e.expires_at).text(8, e.body);
    r.int64(9, e.ts).boolean(10, e.replay);
  });
}

std::optional<TagEvent> tag_event_from_value(const std::optional<json::Value>& payload) {
  return detail::read_optional(payload, read_tag_event);
}

json::Value to_value(const TagEvent& e) {
  json::Object o;
  o.set("kind", e.kind);
  set_if(o, "id", e.id);
  set_if(o, "from", e.from);
  if (!e.files.empty()) {
    json::Array files;
    files.reserve(e.files.size());
    for (const TagFile& f : e.files) {
      json::Object file;
      file.set("n", f.name);
      file.set("s", f.size);
      files.emplace_back(std::move(file));
    }
    o.set("files", std::move(files));
  }
  set_if(o, "totalBytes", e.total_bytes);
  set_if(o, "key", e.key);
  set_if(o, "room", e.room);
  set_if(o, "expiresAt", e.expires_at);
  set_if(o, "body", e.body);
  set_if(o, "ts", e.ts);
  set_if(o, "replay", e.replay);
  return o;
}

}  // namespace quarn
