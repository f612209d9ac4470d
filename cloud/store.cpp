/*
 * Keeps upload resume entries and speed-test records together in one sealed JSON document. Reading
 * goes through decode_resume_store_text to read_store, which hands the members of its two maps to
 * read_entry and read_record; writing goes through encode_resume_store_text. The remember and
 * forget functions pass a small change to change_store, which holds the file lock over load,
 * change and write. Lookups load the file themselves, take no lock and return copies.
 */
#include "cloud/store.hpp"

#include <algorithm>
#include <cmath>

#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/sealed.hpp"
#include "core/shared_file_lock.hpp"
#include "core/text.hpp"
#include "core/userdirs.hpp"

namespace quarn::cloud {

namespace fs = std::filesystem;

namespace {

json::JsonResult<void> done(const json::RecordReader& r) { return r.finish(); }

json::JsonError type_error(const json::Value& v, std::string_view expected) {
  return json::JsonError{json::ErrorCode::InvalidType, "invalid type: " + json::describe(v) + ", expected " + std::string(expected)};
}

// The file only ever holds objects; the positional form records also accept is refused.
json::JsonResult<json::RecordReader> open_object(const json::Value& v, std::string_view record,
                                                 std::span<const std::string_view> fields, std::size_t required) {
  if (!v.is_object()) return std::unexpected(type_error(v, "struct " + std::string(record)));
  return json::RecordReader::open(v, record, fields, required);
}

// Any JSON number; null stands for a value that was not finite when written.
json::JsonResult<double> expect_float(const json::Value& v) {
  if (v.is_null()) return std::nan("");
  // The parsed value keeps doubles, unsigned and signed integers apart, so a rate written without
  // a fraction, such as 5, has to be widened here.
  if (const auto* d = v.as_double()) return *d;
  if (const auto* u = v.as_uint()) return static_cast<double>(*u);
  if (const auto* i = v.as_int()) return static_cast<double>(*i);
  return std::unexpected(type_error(v, "f64"));
}

json::JsonResult<std::optional<double>> expect_optional_float(const json::Value& v) {
  // Null must be tested first, because expect_float would turn it into NaN. Here it means that
  // there is no value.
  if (v.is_null()) return std::optional<double>{};
  auto d = expect_float(v);
  if (!d) return std::unexpected(std::move(d.error()));
  return std::optional<double>(*d);
}

json::JsonResult<ResumeEntry> read_entry(const json::Value& v) {
  // The position in this list is the index used in the reads below, so both must change together.
  // The first five fields are required; local_path comes last because entries may lack it.
  static constexpr std::string_view F[] = {"upload_id", "size", "mtime", "part_size", "part_count", "local_path"};
  auto r = open_object(v, "ResumeEntry", F, 5);
  if (!r) return std::unexpected(std::move(r.error()));
  ResumeEntry e;
  // The field reads are chained without checks; whether they worked is learned from the finish
  // call behind done.
  r->text(0, e.upload_id).uint(1, e.size).int64(2, e.mtime).uint(3, e.part_size).uint(4, e.part_count).text(5, e.local_path);
  if (auto ok = done(*r); !ok) return std::unexpected(std::move(ok.error()));
  return e;
}

json::JsonResult<SpeedtestRecord> read_record(const json::Value& v) {
  // The six figures up to parallel_down_bps are required, while protocol, quic_up_bps and at may
  // be missing and then keep their defaults.
  static constexpr std::string_view F[] = {"mb",           "parallel", "single_up_bps", "parallel_up_bps",
                                           "single_down_bps", "parallel_down_bps", "protocol", "quic_up_bps", "at"};
  auto r = open_object(v, "SpeedtestRecord", F, 6);
  if (!r) return std::unexpected(std::move(r.error()));
  SpeedtestRecord s;
  r->uint(0, s.mb).uint(1, s.parallel);
  r->custom(2, s.single_up_bps, expect_float).custom(3, s.parallel_up_bps, expect_float);
  r->custom(4, s.single_down_bps, expect_float).custom(5, s.parallel_down_bps, expect_float);
  r->custom(6, s.protocol, json::expect_optional_string).custom(7, s.quic_up_bps, expect_optional_float);
  r->int64(8, s.at);
  if (auto ok = done(*r); !ok) return std::unexpected(std::move(ok.error()));
  return s;
}

// The first item that fails to read fails the whole map, and through read_store the whole
// document. If a key occurs twice, emplace keeps the first.
template <class T, class F>
json::JsonResult<std::map<std::string, T>> read_map(const json::Value& v, F read) {
  const auto* obj = v.as_object();
  if (!obj) return std::unexpected(type_error(v, "a map"));
  std::map<std::string, T> out;
  for (const auto& member : *obj) {
    auto item = read(member.value);
    if (!item) return std::unexpected(std::move(item.error()));
    out.emplace(member.key, std::move(*item));
  }
  return out;
}

json::JsonResult<ResumeStore> read_store(const json::Value& v) {
  // Neither map is required, so an empty object decodes to an empty store.
  static constexpr std::string_view F[] = {"uploads", "speedtests"};
  auto r = open_object(v, "ResumeStore", F, 0);
  if (!r) return std::unexpected(std::move(r.error()));
  ResumeStore s;
  r->custom(0, s.uploads, [](const json::Value& m) { return read_map<ResumeEntry>(m, read_entry); });
  r->custom(1, s.speedtests, [](const json::Value& m) { return read_map<SpeedtestRecord>(m, read_record); });
  if (auto ok = done(*r); !ok) return std::unexpected(std::move(ok.error()));
  return s;
}

// JSON has no form for infinity or NaN, so both are written as null. For a plain rate expect_float
// reads that back as NaN; for quic_up_bps it comes back as no value.
void write_float(json::Writer& w, double d) {
  if (std::isfinite(d)) w.number(d);
  else w.null();
}

// One read-modify-write under the file's lock; `change` says whether there is anything to write.
template <class Change>
Result<void> change_store(Change change) {
  // Without a configuration folder there is nowhere to store anything, and the change counts as
  // done without being applied.
  auto path = cloud_store_path();
  if (!path) return {};
  // The lock is taken before the load and held until the function returns, so it covers the write
  // too. Loading first would let another process write in between, and its change would then be
  // overwritten.
  auto lock = lock_shared_file_blocking(*path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  ResumeStore store = load_cloud_client_store();
  // A change that returns false leaves the file untouched, as when forgetting a path that has no
  // entry.
  if (!change(store)) return {};
  return encode_resume_store(store);
}

}  // namespace

std::optional<fs::path> cloud_store_path() {
  auto dir = user_config_dir();
  if (!dir) return std::nullopt;
  return *dir / "cloud_uploads.json";
}

std::string encode_resume_store_text(const ResumeStore& store) {
  std::string out;
  json::Writer w(out, json::WriteOptions{.indent = 2, .doubles = json::DoubleForm::Positional});
  w.begin_object().key("uploads").begin_object();
  for (const auto& [path, e] : store.uploads) {
    w.key(path).begin_object();
    w.key("upload_id").string(e.upload_id).key("size").integer(e.size).key("mtime").integer(e.mtime);
    w.key("part_size").integer(e.part_size).key("part_count").integer(e.part_count);
    // Left out when empty, which read_entry accepts because the field is optional.
    if (!e.local_path.empty()) w.key("local_path").string(e.local_path);
    w.end_object();
  }
  w.end_object().key("speedtests").begin_object();
  for (const auto& [base, s] : store.speedtests) {
    w.key(base).begin_object();
    w.key("mb").integer(s.mb).key("parallel").integer(s.parallel);
    // The comma pairs each key with its value: write_float takes the writer itself, so it cannot
    // be chained onto the key call.
    w.key("single_up_bps"), write_float(w, s.single_up_bps);
    w.key("parallel_up_bps"), write_float(w, s.parallel_up_bps);
    w.key("single_down_bps"), write_float(w, s.single_down_bps);
    w.key("parallel_down_bps"), write_float(w, s.parallel_down_bps);
    w.key("protocol");
    // A missing protocol or QUIC rate is written as null rather than left out, and both read back
    // as no value.
    if (s.protocol) w.string(*s.protocol);
    else w.null();
    w.key("quic_up_bps");
    if (s.quic_up_bps) write_float(w, *s.quic_up_bps);
    else w.null();
    w.key("at").integer(s.at);
    w.end_object();
  }
  w.end_object().end_object();
  return out;
}

Result<ResumeStore> decode_resume_store_text(std::string_view text) {
  return json::read_record_result<ResumeStore>(text, read_store);
}

ResumeStore load_cloud_client_store() {
  auto path = cloud_store_path();
  if (!path) return {};
  auto content = read_sealed_file(*path);
  // The read has two layers, an outcome and an optional text. A failure in the first and an absent
  // text in the second both lead to an empty store.
  if (!content || !*content) return {};
  auto store = decode_resume_store_text(**content);
  return store ? std::move(*store) : ResumeStore{};
}

// Takes no lock of its own and replaces the whole file, so a change based on loaded content
// belongs in change_store, which calls this with the lock held.
Result<void> encode_resume_store(const ResumeStore& store) {
  auto path = cloud_store_path();
  if (!path) return {};
  return write_sealed_file(*path, encode_resume_store_text(store));
}

Result<void> remember_upload(std::string_view cloud_path, const ResumeEntry& entry) {
  return change_store([&](ResumeStore& s) {
    s.uploads.insert_or_assign(std::string(cloud_path), entry);
    return true;
  });
}

Result<void> forget_upload(std::string_view cloud_path) {
  return change_store([&](ResumeStore& s) { return s.uploads.erase(std::string(cloud_path)) > 0; });
}

Result<void> remember_speedtest(std::string_view base_url, SpeedtestRecord record) {
  const auto now = unix_now_seconds();
  // Whatever time the caller put in the record is overwritten. The limit keeps the conversion to a
  // signed number in range.
  record.at = static_cast<std::int64_t>(std::min<std::uint64_t>(now, static_cast<std::uint64_t>(INT64_MAX)));
  return change_store([&](ResumeStore& s) {
    s.speedtests.insert_or_assign(std::string(base_url), record);
    return true;
  });
}

Result<void> forget_speedtest(std::string_view base_url) {
  return change_store([&](ResumeStore& s) { return s.speedtests.erase(std::string(base_url)) > 0; });
}

std::optional<ResumeEntry> lookup_upload(std::string_view cloud_path) {
  auto store = load_cloud_client_store();
  auto it = store.uploads.find(std::string(cloud_path));
  if (it == store.uploads.end()) return std::nullopt;
  return it->second;
}

// The key must match exactly: the same address with a trailing slash is another hub to this map.
std::optional<SpeedtestRecord> lookup_speed_tune(std::string_view base_url) {
  auto store = load_cloud_client_store();
  auto it = store.speedtests.find(std::string(base_url));
  if (it == store.speedtests.end()) return std::nullopt;
  return it->second;
}

std::optional<SpeedtestRecord> stored_speed_tune(std::string_view base_url) {
  if (auto v = env_value("QUARN_CLOUD_SPEEDTEST_TUNE")) {
    std::string t;
    // Lowers ASCII letters by arithmetic, so the result does not depend on the locale: 'O' is 79
    // and becomes 111, 'o'. A value of " OFF " thus ends up as "off" and hides the record, while
    // an unset or empty variable, or one such as "1", lets the lookup go ahead.
    for (char c : std::string_view(*v)) t += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    const std::string_view trimmed = trim_white_space(t);
    if (trimmed == "0" || trimmed == "no" || trimmed == "off" || trimmed == "false") return std::nullopt;
  }
  return lookup_speed_tune(base_url);
}

}  // namespace quarn::cloud
