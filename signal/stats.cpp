#include "signal/stats.hpp"

#include "signal/detail/record_io.hpp"

namespace quarn {

using detail::set_if;

json::Value to_value(const RungOutcome& r) {
  json::Object o;
  set_if(o, "rung", r.rung);
  set_if(o, "ms", r.ms);
  set_if(o, "err", r.err);
  return o;
}

json::Value to_value(const Stats& s) {
  json::Object o;
  set_if(o, "transport", s.transport);
  o.set("bytes", s.bytes);
  set_if(o, "files", s.files);
  if (!s.rungs.empty()) {
    json::Array rungs;
    rungs.reserve(s.rungs.size());
    for (const RungOutcome& r : s.rungs) rungs.push_back(to_value(r));
    o.set("rungs", std::move(rungs));
  }
  return o;
}

json::JsonResult<RungOutcome> read_rung_outcome(const json::Value& v) {
  static constexpr std::string_view f[] = {"rung", "ms", "err"};
  return detail::read_record<RungOutcome>(v, "RungOutcome", f, 0, [](json::RecordReader& r, RungOutcome& o) {
    r.text(0, o.rung).uint(1, o.ms).text(2, o.err);
  });
}

namespace {
json::JsonResult<std::vector<RungOutcome>> read_rung_list(const json::Value& v) {
  return detail::read_list(v, read_rung_outcome);
}
}  // namespace
json::JsonResult<Stats> read_stats(const json::Value& payload) {
  static constexpr std::string_view f[] = {"transport", "bytes", "files", "rungs"};
  return detail::read_record<Stats>(payload, "Stats", f, 0, [](json::RecordReader& r, Stats& s) {
    r.text(0, s.transport).uint(1, s.bytes).uint(2, s.files).custom(3, s.rungs, read_rung_list);
  });
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t n = max_bytes;
  // Back off over continuation bytes so the cut lands before the character they belong to.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

std::vector<RungOutcome> clamp_rungs(std::vector<RungOutcome> rungs) {
  if (rungs.size() > MAX_REPORTED_RUNGS) rungs.resize(MAX_REPORTED_RUNGS);
  for (RungOutcome& r : rungs) {
    r.rung = std::string(cut_at_char_boundary(r.rung, MAX_RUNG_TEXT));
    r.err = std::string(cut_at_char_boundary(r.err, MAX_RUNG_TEXT));
    r.ms = std::min<std::uint64_t>(r.ms, 4294967295u);
  }
  return rungs;
}

}  // namespace quarn
