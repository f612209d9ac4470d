#include "signal/tag_event.hpp"

#include "signal/detail/record_io.hpp"

namespace quarn {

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

void write_tag_event(json::Writer& w, const TagEvent& e) {
  w.begin_object();
  if (!e.body.empty()) w.key("body").string(e.body);
  if (e.expires_at != 0) w.key("expiresAt").integer(e.expires_at);
  if (!e.files.empty()) {
    w.key("files").begin_array();
    for (const TagFile& f : e.files) w.begin_object().key("n").string(f.name).key("s").integer(f.size).end_object();
    w.end_array();
  }
  if (!e.from.empty()) w.key("from").string(e.from);
  if (!e.id.empty()) w.key("id").string(e.id);
  if (!e.key.empty()) w.key("key").string(e.key);
  w.key("kind").string(e.kind);
  if (e.replay) w.key("replay").boolean(true);
  if (!e.room.empty()) w.key("room").string(e.room);
  if (e.total_bytes != 0) w.key("totalBytes").integer(e.total_bytes);
  if (e.ts != 0) w.key("ts").integer(e.ts);
  w.end_object();
}

json::Value to_value(const TagEvent& e) {
  std::string text;
  json::Writer w(text);
  write_tag_event(w, e);
  // The writer's own text always reads back.
  auto value = json::parse(text);
  return value ? std::move(*value) : json::Value();
}

}  // namespace quarn
