/*
 * Turns a BenchReport into JSON and back, and derives from it the cipher rates and the hardware
 * ceilings. Encoding writes straight into a string; decoding works on an nlohmann tree, which text
 * reaches through parse_bench_report and an already read json::Value through to_nlohmann, so both
 * inputs meet the same checks. DISK_MEMBERS drives the disk figures in both directions. Decoding a
 * tree stops at the first bad member, and decode_error gives that failure its final kind and
 * context.
 */
#include "agent/bench/bench_report.hpp"

#include <cmath>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"

namespace quarn {
namespace {

using Json = nlohmann::ordered_json;

// The DiskBench members in their written order.
constexpr std::pair<const char*, double DiskBench::*> DISK_MEMBERS[] = {
    {"write_bps", &DiskBench::write_bps},           {"read_bps", &DiskBench::read_bps},
    {"write_head_bps", &DiskBench::write_head_bps}, {"write_tail_bps", &DiskBench::write_tail_bps},
    {"rand_read_bps", &DiskBench::rand_read_bps},   {"rand_read_iops", &DiskBench::rand_read_iops},
    {"rand_write_bps", &DiskBench::rand_write_bps}, {"rand_write_iops", &DiskBench::rand_write_iops},
};

// The pointer leads into `obj`, so it may be used only while `obj` lives and is not changed.
Result<const Json*> member(const Json& obj, const char* name) {
  const auto it = obj.find(name);
  if (it == obj.end()) return fail(ErrorKind::Invalid, fmt::format("missing field `{}`", name));
  return &*it;
}

// Null is refused here, unlike in the disk figures and the optional rates. Integers are accepted
// and converted to double.
Result<double> rate_member(const Json& obj, const char* name) {
  auto v = member(obj, name);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_number()) return fail(ErrorKind::Invalid, fmt::format("`{}`: expected a number", name));
  return (*v)->get<double>();
}

// An empty optional is a success and means not measured; only a present value that is neither null
// nor a number is an error.
Result<std::optional<double>> optional_rate(const Json& obj, const char* name) {
  const auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::optional<double>{};
  if (!it->is_number()) return fail(ErrorKind::Invalid, fmt::format("`{}`: expected a number", name));
  return std::optional<double>(it->get<double>());
}

Result<std::uint64_t> count_member(const Json& obj, const char* name) {
  auto v = member(obj, name);
  if (!v) return std::unexpected(v.error());
  // Floats (1.5, but also 1.0) and negative integers are refused; nlohmann parses integers above
  // 2^64-1 as floats, so those fail here too.
  if (!(*v)->is_number_unsigned())
    return fail(ErrorKind::Invalid, fmt::format("`{}`: expected a non-negative integer", name));
  return (*v)->get<std::uint64_t>();
}

void put_optional(json::Writer& w, const char* name, const std::optional<double>& rate) {
  // Absent means not measured; a non-finite rate would be written as null, which means the same.
  if (rate && std::isfinite(*rate)) w.key(name).number(*rate);
}

// Copies the tree recursively. Object members keep their order; a repeated key keeps its first
// place and takes the last value, because the assignment overwrites it.
Json to_nlohmann(const json::Value& v) {
  switch (v.type()) {
    case json::Type::Null: return nullptr;
    case json::Type::Bool: return *v.as_bool();
    // Unsigned and signed integers must stay separate kinds: count_member accepts only nlohmann's
    // unsigned kind, so a value that arrives as Int is refused for `when_ms` and `mib`.
    case json::Type::UInt: return *v.as_uint();
    case json::Type::Int: return *v.as_int();
    case json::Type::Double: return *v.as_double();
    case json::Type::String: return *v.as_string();
    case json::Type::Array: {
      Json out = Json::array();
      for (const json::Value& item : *v.as_array()) out.push_back(to_nlohmann(item));
      return out;
    }
    case json::Type::Object: {
      Json out = Json::object();
      for (const json::Member& m : *v.as_object()) out[m.key] = to_nlohmann(m.value);
      return out;
    }
  }
  return nullptr;
}

// Takes the error by value because it overwrites the kind: whatever a helper reported, callers of
// the decoder see Invalid.
Error decode_error(Error e, std::string_view where) {
  e.kind = ErrorKind::Invalid;
  return std::move(e).context(where);
}

// What a value is, in the words of the refusals: "null", "boolean `true`", "string \"5\"", ...
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    // Dumping the string as JSON supplies the quotes and escapes. The replace handler matters
    // because the default one throws on bytes that are not UTF-8, and this text is itself part of
    // an error.
    case Json::value_t::string: return "string " + Json(v.get<std::string>()).dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace

std::string encode_bench_report(const BenchReport& r, int indent) {
  std::string out;
  // A folder name that is not UTF-8 is replaced rather than refused; rates keep the spelling stored
  // baselines have.
  json::Writer w(out, {.indent = indent, .bad_utf8 = json::BadUtf8::ReplaceSubpart, .doubles = json::DoubleForm::Positional});
  w.begin_object().key("when_ms").integer(r.when_ms).key("mib").integer(r.mib).key("dir").string(r.dir);
  w.key("disk").begin_object();
  // Names and values come from the same table that the decoder walks, so a new disk figure needs
  // one more row there to be both written and read.
  for (const auto& [name, field] : DISK_MEMBERS) w.key(name).number(r.disk.*field);
  w.end_object();
  w.key("hash_bps").number(r.hash_bps).key("crypto_bps").number(r.crypto_bps);
  put_optional(w, "loopback_bps", r.loopback_bps);
  put_optional(w, "crypto_chacha_bps", r.crypto_chacha_bps);
  w.end_object();
  return out;
}

Result<DiskBench> disk_bench_from_value(const Json& value) {
  // Reads one disk figure. A NaN that came from null also makes the report compare unequal to
  // itself, since the defaulted operator== compares doubles.
  const auto figure = [](const Json& v) -> Result<double> {
    if (v.is_null()) return std::numeric_limits<double>::quiet_NaN();
    if (v.is_number()) return v.get<double>();
    return fail(ErrorKind::Invalid, fmt::format("invalid type: {}, expected f64", describe(v)));
  };
  DiskBench disk;
  if (value.is_array()) {
    constexpr std::size_t n = std::size(DISK_MEMBERS);
    // With eight rows in the table, an array of 7 fails here as "invalid length 7, expected struct
    // DiskBench with 8 elements", and one of 9 fails in the next check. Past both, every index in
    // the loop below is valid.
    if (value.size() < n)
      return fail(ErrorKind::Invalid,
                  fmt::format("invalid length {}, expected struct DiskBench with {} elements", value.size(), n));
    if (value.size() > n)
      return fail(ErrorKind::Invalid, fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    for (std::size_t i = 0; i < n; ++i) {
      auto v = figure(value[i]);
      if (!v) return std::unexpected(v.error());
      disk.*DISK_MEMBERS[i].second = *v;
    }
    return disk;
  }
  if (!value.is_object())
    return fail(ErrorKind::Invalid, fmt::format("invalid type: {}, expected struct DiskBench", describe(value)));
  // Looks up by table order, not by the order in the input, so when several members are missing
  // the error names the one that comes first in the table.
  for (const auto& [name, field] : DISK_MEMBERS) {
    const auto it = value.find(name);
    if (it == value.end()) return fail(ErrorKind::Invalid, fmt::format("missing field `{}`", name));
    auto v = figure(*it);
    if (!v) return std::unexpected(v.error());
    disk.*field = *v;
  }
  return disk;
}

// The checks run in the order when_ms, mib, dir, disk, the required rates, the optional rates, and
// the first failure is the one reported.
Result<BenchReport> decode_bench_report(const Json& value) {
  constexpr std::string_view where = "bench report";
  if (!value.is_object()) return std::unexpected(decode_error(Error(ErrorKind::Invalid, "expected an object"), where));
  BenchReport r;
  auto when = count_member(value, "when_ms");
  if (!when) return std::unexpected(decode_error(when.error(), where));
  r.when_ms = *when;
  auto mib = count_member(value, "mib");
  if (!mib) return std::unexpected(decode_error(mib.error(), where));
  r.mib = *mib;

  auto dir = member(value, "dir");
  if (!dir) return std::unexpected(decode_error(dir.error(), where));
  if (!(*dir)->is_string())
    return std::unexpected(decode_error(Error(ErrorKind::Invalid, "`dir`: expected a string"), where));
  r.dir = (*dir)->get<std::string>();

  auto disk_value = member(value, "disk");
  if (!disk_value) return std::unexpected(decode_error(disk_value.error(), where));
  auto disk = disk_bench_from_value(**disk_value);
  // A disk error gets two contexts, "disk" first and then the report's own, so that a missing
  // `read_bps` can be told from a missing member of the outer object.
  if (!disk) return std::unexpected(decode_error(disk.error().context("disk"), where));
  r.disk = *disk;

  // The required and the optional rates need separate loops because their member pointers have
  // different types, double and std::optional<double>.
  for (auto [name, field] : {std::pair{"hash_bps", &BenchReport::hash_bps}, std::pair{"crypto_bps", &BenchReport::crypto_bps}}) {
    auto rate = rate_member(value, name);
    if (!rate) return std::unexpected(decode_error(rate.error(), where));
    r.*field = *rate;
  }
  for (auto [name, field] : {std::pair{"loopback_bps", &BenchReport::loopback_bps},
                             std::pair{"crypto_chacha_bps", &BenchReport::crypto_chacha_bps}}) {
    auto rate = optional_rate(value, name);
    if (!rate) return std::unexpected(decode_error(rate.error(), where));
    r.*field = *rate;
  }
  return r;
}

Result<BenchReport> parse_bench_report(std::string_view text) {
  // The last argument turns exceptions off: malformed text comes back as a discarded value, which
  // has to be tested before anything else uses it.
  auto value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return fail(ErrorKind::Invalid, "bench report: not valid JSON");
  return decode_bench_report(value);
}

Result<BenchReport> decode_bench_report(const json::Value& value) { return decode_bench_report(to_nlohmann(value)); }

AeadRates aead_rates_from_report(const BenchReport& report) {
  const double aes = report.crypto_bps;
  // An unmeasured ChaCha20 rate becomes 0 and so fails `usable`. With AES at 5e9 and no ChaCha20
  // figure the result is {0, 0}, not {5e9, 0}, because a comparison needs both sides.
  const double chacha = report.crypto_chacha_bps.value_or(0);
  const auto usable = [](double v) { return std::isfinite(v) && v > 0; };
  if (!usable(aes) || !usable(chacha)) return {};
  return {aes, chacha};
}

// Copies the rates as they stand, without the filter of aead_rates_from_report: a NaN disk figure
// stays NaN and an unmeasured ChaCha20 rate stays empty. The disk ceilings come from the
// sequential figures, not the random ones.
HwCeilings hw_ceilings_from_report(const BenchReport& report) {
  return {.disk_read_bps = report.disk.read_bps,
          .disk_write_bps = report.disk.write_bps,
          .hash_bps = report.hash_bps,
          .crypto_bps = report.crypto_bps,
          .crypto_chacha_bps = report.crypto_chacha_bps};
}

}  // namespace quarn
