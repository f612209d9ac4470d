/*
 * Turns ledger rows into JSON and back, and keeps rows in a bounded queue in memory until they are
 * taken. Writing goes from encode_segment or encode_row through one writer function per record.
 * Reading goes through decode_segment and decode_ledger_rows, which load each row into a tree with
 * read_strict and let to_row match it against a table of fields. Conversion errors are made
 * without a position, and the functions that hold the reader add one. The queue is shared by the
 * whole process and guarded by its own mutex, while the on/off flag is a separate atomic.
 */
#include "agent/ledger/ledger.hpp"

#include <array>
#include <atomic>
#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "core/json_writer.hpp"

namespace quarn {

// ---------------------------------------------------------------------------------------------------
// Row

Row::Row(const Row& other) {
  // A connect row is stored in place and a transfer row behind a unique_ptr, so copying the latter
  // allocates a new record. The source must hold one, as the pointer is dereferenced unchecked.
  if (const auto* c = other.connect()) v_ = *c;
  else v_ = std::make_unique<TransferRow>(*other.transfer());
}

// The copy is finished before this row is touched, so a failed allocation leaves it as it was. The
// temporary has to go to a move assignment; without one this operator would call itself for ever.
Row& Row::operator=(const Row& other) {
  if (this != &other) *this = Row(other);
  return *this;
}

// Null for a connect row. The row keeps ownership, so the pointer is good only as long as the row
// still holds that record.
const TransferRow* Row::transfer() const {
  const auto* p = std::get_if<std::unique_ptr<TransferRow>>(&v_);
  return p ? p->get() : nullptr;
}

// Compares the records and not the pointers, so two separately allocated transfer rows with equal
// content are equal. Rows of different kinds never are.
bool operator==(const Row& a, const Row& b) {
  if (a.connect() && b.connect()) return *a.connect() == *b.connect();
  if (a.transfer() && b.transfer()) return *a.transfer() == *b.transfer();
  return false;
}

// Gives no rate for samples too small to mean much; both limits are exclusive, so exactly 8 MiB or
// exactly 50 ms still yields nothing. The time limit also rules out a division by zero. 16 MiB in
// 100 ms gives 16777216 / 0.1 = 167772160 bytes per second.
std::optional<double> stage_rate(std::uint64_t bytes, std::uint64_t ns) {
  constexpr std::uint64_t MIN_BYTES = 8 * 1024 * 1024;
  constexpr std::uint64_t MIN_NS = 50'000'000;
  if (bytes <= MIN_BYTES || ns <= MIN_NS) return std::nullopt;
  return static_cast<double>(bytes) / (static_cast<double>(ns) / 1e9);
}

// ---------------------------------------------------------------------------------------------------
// Writing

namespace {

// An absent value leaves out its key instead of writing null; the reader takes both as absent.
void optional_number(json::Writer& w, std::string_view key, const std::optional<double>& v) {
  if (v) w.key(key).number(*v);
}

// Empty texts and a zero time are left out, so a rung with nothing set becomes {}. to_rung
// requires none of the three keys and reads that back.
void write_rung(json::Writer& w, const RungOutcome& r) {
  w.begin_object();
  if (!r.rung.empty()) w.key("rung").string(r.rung);
  if (r.ms != 0) w.key("ms").integer(r.ms);
  if (!r.err.empty()) w.key("err").string(r.err);
  w.end_object();
}

// index and bytes are written even when zero because to_link requires them.
void write_link(json::Writer& w, const LinkRow& l) {
  w.begin_object().key("index").integer(l.index).key("bytes").integer(l.bytes);
  optional_number(w, "bps", l.bps);
  w.end_object();
}

void write_hw(json::Writer& w, const HwCeilings& hw) {
  w.begin_object();
  w.key("disk_read_bps").number(hw.disk_read_bps);
  w.key("disk_write_bps").number(hw.disk_write_bps);
  w.key("hash_bps").number(hw.hash_bps);
  w.key("crypto_bps").number(hw.crypto_bps);
  optional_number(w, "crypto_chacha_bps", hw.crypto_chacha_bps);
  w.end_object();
}

// Writes an empty array for an empty list, so a caller that wants the key left out has to test for
// that first, before it calls key().
template <class T, class F>
void write_list(json::Writer& w, const std::vector<T>& items, F write_item) {
  w.begin_array();
  for (const T& item : items) write_item(w, item);
  w.end_array();
}

// The keys follow the order of CONNECT_FIELDS. A new field has to go into both places, and a
// required one must be written unconditionally or the row cannot be read back.
void write_connect(json::Writer& w, const ConnectRow& r) {
  w.begin_object();
  w.key("kind").string("connect");
  w.key("ts").integer(r.ts);
  w.key("role").string(r.role);
  w.key("transport").string(r.transport);
  w.key("relayed").boolean(r.relayed);
  w.key("turn").boolean(r.turn);
  w.key("multiconnect").boolean(r.multiconnect);
  w.key("subflows").integer(r.subflows);
  if (!r.rungs.empty()) write_list(w.key("rungs"), r.rungs, write_rung);
  w.key("net").string(r.net);
  w.end_object();
}

// Keeps the order of TRANSFER_FIELDS. The fields written under a condition here are the ones that
// table marks as not required.
void write_transfer(json::Writer& w, const TransferRow& r) {
  w.begin_object();
  w.key("kind").string("transfer");
  w.key("ts").integer(r.ts);
  w.key("role").string(r.role);
  w.key("transport").string(r.transport);
  w.key("relayed").boolean(r.relayed);
  w.key("turn").boolean(r.turn);
  w.key("relay_limited").boolean(r.relay_limited);
  w.key("multiconnect").boolean(r.multiconnect);
  w.key("subflows").integer(r.subflows);
  w.key("chunk_size").integer(r.chunk_size);
  w.key("streams").integer(r.streams);
  w.key("wall_ms").integer(r.wall_ms);
  w.key("bytes").integer(r.bytes);
  w.key("achieved_bps").number(r.achieved_bps);
  optional_number(w, "read_bps", r.read_bps);
  optional_number(w, "hash_bps", r.hash_bps);
  optional_number(w, "codec_bps", r.codec_bps);
  optional_number(w, "net_bps", r.net_bps);
  optional_number(w, "verify_bps", r.verify_bps);
  optional_number(w, "write_bps", r.write_bps);
  if (r.bottleneck) w.key("bottleneck").string(*r.bottleneck);
  if (!r.links.empty()) write_list(w.key("links"), r.links, write_link);
  if (r.hw) write_hw(w.key("hw"), *r.hw);
  w.key("net").string(r.net);
  w.end_object();
}

// A row that is not a connect row is taken to hold a transfer record, which is dereferenced
// without a check.
void write_row(json::Writer& w, const Row& row) {
  if (const auto* c = row.connect()) write_connect(w, *c);
  else write_transfer(w, *row.transfer());
}

}  // namespace

void write_row(std::string& out, const Row& row) {
  json::Writer w(out);
  write_row(w, row);
}

std::string encode_row(const Row& row) {
  std::string out;
  write_row(out, row);
  return out;
}

// All rows share one writer and one string, so no row is encoded separately and copied in. An
// empty span gives an object with an empty rows array, which decode_segment accepts.
std::string encode_segment(std::span<const Row> rows) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("v").integer(1).key("rows").begin_array();
  for (const Row& row : rows) write_row(w, row);
  w.end_array().end_object();
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Reading

namespace {

using json::ErrorCode;
using json::JsonResult;
using json::Value;

// Used where only the parsed value is at hand. decode_ledger_rows and decode_segment later copy
// the code and message into an error that has the reader's position.
std::unexpected<json::JsonError> bad(ErrorCode code, std::string message) { return json::json_fail(code, std::move(message)); }

std::unexpected<json::JsonError> wrong_type(const Value& v, std::string_view expected) {
  return bad(ErrorCode::InvalidType, fmt::format("invalid type: {}, expected {}", json::describe(v), expected));
}

// Conversions by field type.
JsonResult<std::uint64_t> to_u64(const Value& v, std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
  const auto* u = v.as_uint();
  if (!u) return wrong_type(v, "an unsigned integer");
  // The limit itself is allowed: for 32 bits 4294967295 passes and 4294967296 is refused.
  if (*u > max) return bad(ErrorCode::InvalidValue, fmt::format("integer `{}` out of range, at most {}", *u, max));
  return *u;
}

// An integer may be held as signed or as unsigned, so both are tried. An unsigned value above
// 9223372036854775807 is refused before the cast, which would turn it negative.
JsonResult<std::int64_t> to_i64(const Value& v) {
  if (const auto* i = v.as_int()) return *i;
  if (const auto* u = v.as_uint()) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return bad(ErrorCode::InvalidValue, fmt::format("integer `{}` out of range for i64", *u));
    return static_cast<std::int64_t>(*u);
  }
  return wrong_type(v, "i64");
}

// Integers are accepted too, so a rate written as 1000 reads as 1000.0. Above 2^53 the conversion
// may round to the nearest double.
JsonResult<double> to_f64(const Value& v) {
  if (const auto* d = v.as_double()) return *d;
  if (const auto* u = v.as_uint()) return static_cast<double>(*u);
  if (const auto* i = v.as_int()) return static_cast<double>(*i);
  return wrong_type(v, "f64");
}

// Null counts as no value, the same result as a missing key. Any other type that is not a number
// is still an error.
JsonResult<std::optional<double>> to_opt_f64(const Value& v) {
  if (v.is_null()) return std::optional<double>();
  auto d = to_f64(v);
  if (!d) return std::unexpected(d.error());
  return std::optional<double>(*d);
}

JsonResult<bool> to_bool(const Value& v) {
  if (const auto* b = v.as_bool()) return *b;
  return wrong_type(v, "a boolean");
}

JsonResult<std::string> to_text(const Value& v) {
  if (const auto* s = v.as_string()) return *s;
  return wrong_type(v, "a string");
}

// Null gives no text, while an empty string stays a present, empty text.
JsonResult<std::optional<std::string>> to_opt_text(const Value& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto s = to_text(v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

// Stores a converted value into the record's member.
template <auto Member, auto Convert>
JsonResult<void> set(const Value& v, auto& record) {
  // The member and the converter are template arguments, so each combination is a plain function
  // that fits the pointer in Field. The record is changed only after the conversion has succeeded.
  auto r = Convert(v);
  if (!r) return std::unexpected(r.error());
  record.*Member = std::move(*r);
  return {};
}

// One line of a record's table: the key, whether it must be present, and the function that stores
// its value. Plain function pointers let the tables be constexpr.
template <class R>
struct Field {
  std::string_view key;
  bool required;
  JsonResult<void> (*read)(const Value&, R&);
};

// Builds a record from an object's members or from positional values; unknown keys are ignored,
// required fields must be there, extra positional values fail.
template <class R, std::size_t N>
JsonResult<R> build(const Value& v, std::span<const Value> positional, bool is_object, std::string_view name,
                    const std::array<Field<R>, N>& fields) {
  // Value-initialised, so optional fields that do not appear keep their defaults.
  R record{};
  std::array<bool, N> seen{};
  if (is_object) {
    // Objects were read with repeated keys refused, so each key appears once.
    for (const auto& member : *v.as_object()) {
      // Searches the table for the key. A key with no match passes without an error, and that is
      // also how the "kind" tag of a row gets through, as no table lists it.
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key != member.key) continue;
        auto r = fields[i].read(member.value, record);
        if (!r) return std::unexpected(r.error());
        seen[i] = true;
      }
    }
  } else {
    // Values are matched to fields by index, which makes the order of each table part of the
    // format.
    if (positional.size() > N)
      return bad(ErrorCode::InvalidLength, fmt::format("invalid length {}, expected {} with at most {} elements",
                                                       positional.size(), name, N));
    for (std::size_t i = 0; i < positional.size(); ++i) {
      auto r = fields[i].read(positional[i], record);
      if (!r) return std::unexpected(r.error());
      seen[i] = true;
    }
  }
  // Reports the first missing field in table order. For the positional row ["connect", 5] the 5
  // fills ts, and role is the one reported.
  for (std::size_t i = 0; i < N; ++i)
    if (fields[i].required && !seen[i]) return bad(ErrorCode::MissingField, fmt::format("missing field `{}`", fields[i].key));
  return record;
}

// For records without a tag: an array's first value goes straight to the first field, whereas rows
// pass through to_row, which removes the tag first.
template <class R, std::size_t N>
JsonResult<R> build_record(const Value& v, std::string_view name, const std::array<Field<R>, N>& fields) {
  if (v.is_object()) return build<R>(v, {}, true, name, fields);
  if (const auto* a = v.as_array()) return build<R>(v, std::span<const Value>(*a), false, name, fields);
  return wrong_type(v, name);
}

template <class T, JsonResult<T> (*Item)(const Value&)>
JsonResult<std::vector<T>> to_list(const Value& v) {
  const auto* a = v.as_array();
  if (!a) return wrong_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(a->size());
  // One bad item fails the whole list; no partial list is returned.
  for (const auto& e : *a) {
    auto item = Item(e);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

JsonResult<std::uint32_t> to_u32(const Value& v) {
  auto u = to_u64(v, std::numeric_limits<std::uint32_t>::max());
  if (!u) return std::unexpected(u.error());
  return static_cast<std::uint32_t>(*u);
}

// Converters are called through a template argument with the value alone, and a function pointer
// does not carry to_u64's default for the second parameter, so this wrapper supplies it.
JsonResult<std::uint64_t> to_u64_any(const Value& v) { return to_u64(v); }

JsonResult<RungOutcome> to_rung(const Value& v) {
  static constexpr std::array<Field<RungOutcome>, 3> fields{{
      {"rung", false, set<&RungOutcome::rung, to_text>},
      {"ms", false, set<&RungOutcome::ms, to_u64_any>},
      {"err", false, set<&RungOutcome::err, to_text>},
  }};
  return build_record(v, "struct RungOutcome", fields);
}

JsonResult<LinkRow> to_link(const Value& v) {
  static constexpr std::array<Field<LinkRow>, 3> fields{{
      {"index", true, set<&LinkRow::index, to_u32>},
      {"bytes", true, set<&LinkRow::bytes, to_u64_any>},
      {"bps", false, set<&LinkRow::bps, to_opt_f64>},
  }};
  return build_record(v, "struct LinkRow", fields);
}

// A missing key and null both mean no limits were recorded. Once an object is given, its four
// required numbers must all be there, or the row that contains it fails.
JsonResult<std::optional<HwCeilings>> to_opt_hw(const Value& v) {
  static constexpr std::array<Field<HwCeilings>, 5> fields{{
      {"disk_read_bps", true, set<&HwCeilings::disk_read_bps, to_f64>},
      {"disk_write_bps", true, set<&HwCeilings::disk_write_bps, to_f64>},
      {"hash_bps", true, set<&HwCeilings::hash_bps, to_f64>},
      {"crypto_bps", true, set<&HwCeilings::crypto_bps, to_f64>},
      {"crypto_chacha_bps", false, set<&HwCeilings::crypto_chacha_bps, to_opt_f64>},
  }};
  if (v.is_null()) return std::optional<HwCeilings>();
  auto hw = build_record(v, "struct HwCeilings", fields);
  if (!hw) return std::unexpected(hw.error());
  return std::optional<HwCeilings>(*hw);
}

// The order is fixed by the positional form, so moving a line changes how array rows are read. As
// net is last and required, an array row must give a value for rungs too, if only an empty array.
constexpr std::array<Field<ConnectRow>, 9> CONNECT_FIELDS{{
    {"ts", true, set<&ConnectRow::ts, to_u64_any>},
    {"role", true, set<&ConnectRow::role, to_text>},
    {"transport", true, set<&ConnectRow::transport, to_text>},
    {"relayed", true, set<&ConnectRow::relayed, to_bool>},
    {"turn", true, set<&ConnectRow::turn, to_bool>},
    {"multiconnect", true, set<&ConnectRow::multiconnect, to_bool>},
    {"subflows", true, set<&ConnectRow::subflows, to_u32>},
    {"rungs", false, set<&ConnectRow::rungs, to_list<RungOutcome, to_rung>>},
    {"net", true, set<&ConnectRow::net, to_text>},
}};

// The same order rule holds here. In an array row the optional fields before net can be null for
// the rates, bottleneck and hw, but links needs an array because to_list refuses null.
constexpr std::array<Field<TransferRow>, 23> TRANSFER_FIELDS{{
    {"ts", true, set<&TransferRow::ts, to_u64_any>},
    {"role", true, set<&TransferRow::role, to_text>},
    {"transport", true, set<&TransferRow::transport, to_text>},
    {"relayed", true, set<&TransferRow::relayed, to_bool>},
    {"turn", true, set<&TransferRow::turn, to_bool>},
    {"relay_limited", true, set<&TransferRow::relay_limited, to_bool>},
    {"multiconnect", true, set<&TransferRow::multiconnect, to_bool>},
    {"subflows", true, set<&TransferRow::subflows, to_u32>},
    {"chunk_size", true, set<&TransferRow::chunk_size, to_i64>},
    {"streams", true, set<&TransferRow::streams, to_i64>},
    {"wall_ms", true, set<&TransferRow::wall_ms, to_u64_any>},
    {"bytes", true, set<&TransferRow::bytes, to_u64_any>},
    {"achieved_bps", true, set<&TransferRow::achieved_bps, to_f64>},
    {"read_bps", false, set<&TransferRow::read_bps, to_opt_f64>},
    {"hash_bps", false, set<&TransferRow::hash_bps, to_opt_f64>},
    {"codec_bps", false, set<&TransferRow::codec_bps, to_opt_f64>},
    {"net_bps", false, set<&TransferRow::net_bps, to_opt_f64>},
    {"verify_bps", false, set<&TransferRow::verify_bps, to_opt_f64>},
    {"write_bps", false, set<&TransferRow::write_bps, to_opt_f64>},
    {"bottleneck", false, set<&TransferRow::bottleneck, to_opt_text>},
    {"links", false, set<&TransferRow::links, to_list<LinkRow, to_link>>},
    {"hw", false, set<&TransferRow::hw, to_opt_hw>},
    {"net", true, set<&TransferRow::net, to_text>},
}};

enum class Kind { Connect, Transfer };

// The match is exact, including case, and other names fail the row instead of skipping it.
JsonResult<Kind> to_kind(const Value& v) {
  const auto* s = v.as_string();
  if (!s) return wrong_type(v, "variant identifier");
  if (*s == "connect") return Kind::Connect;
  if (*s == "transfer") return Kind::Transfer;
  return bad(ErrorCode::UnknownVariant, fmt::format("unknown variant `{}`, expected `connect` or `transfer`", *s));
}

template <class R, std::size_t N>
JsonResult<Row> build_row(const Value& v, std::span<const Value> positional, bool is_object,
                          const std::array<Field<R>, N>& fields, std::string_view name) {
  auto record = build<R>(v, positional, is_object, name, fields);
  if (!record) return std::unexpected(record.error());
  return Row(std::move(*record));
}

// Accepts a row as an object with "kind" at any place, or as an array that begins with the kind.
// The kind then selects the table that reads the rest.
JsonResult<Row> to_row(const Value& v) {
  const Value* tag = nullptr;
  std::span<const Value> positional;
  const bool is_object = v.is_object();
  if (const auto* o = v.as_object()) {
    tag = o->find("kind");
  } else if (const auto* a = v.as_array()) {
    if (!a->empty()) {
      tag = &a->front();
      // Cuts off the tag, so that index 0 of what is left is ts, the first entry in both tables.
      positional = std::span<const Value>(*a).subspan(1);
    }
  } else {
    return wrong_type(v, "internally tagged enum Row");
  }
  // Reached by an object without the key and by an empty array.
  if (!tag) return bad(ErrorCode::MissingField, "missing field `kind`");
  auto kind = to_kind(*tag);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == Kind::Connect) return build_row(v, positional, is_object, CONNECT_FIELDS, "struct ConnectRow");
  return build_row(v, positional, is_object, TRANSFER_FIELDS, "struct TransferRow");
}

// Reads one value into a tree with every repeated object key refused, whatever the reader's own
// option says.
JsonResult<Value> read_strict(json::Reader& reader) {
  // Looks at the next token to choose: arrays and objects are built here, simple values go to the
  // reader. Elements and members recurse through this function, so the ban on repeated keys holds
  // at every depth.
  auto token = reader.peek();
  if (!token) return std::unexpected(token.error());
  if (*token == json::Token::Array) {
    if (auto r = reader.begin_array(); !r) return std::unexpected(r.error());
    json::Array items;
    for (;;) {
      auto more = reader.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto item = read_strict(reader);
      if (!item) return std::unexpected(item.error());
      items.push_back(std::move(*item));
    }
    return Value(std::move(items));
  }
  if (*token == json::Token::Object) {
    if (auto r = reader.begin_object(); !r) return std::unexpected(r.error());
    std::vector<json::Member> members;
    for (;;) {
      // Taken before the key is read, so a duplicate is reported where the key begins and not
      // after it.
      const auto key_at = reader.offset();
      auto key = reader.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      // Compared before the value is read, so nothing after a repeated key is parsed.
      for (const auto& m : members)
        if (m.key == **key)
          return std::unexpected(reader.error_at(key_at, ErrorCode::DuplicateField, fmt::format("duplicate field `{}`", **key)));
      auto value = read_strict(reader);
      if (!value) return std::unexpected(value.error());
      members.push_back({std::move(**key), std::move(*value)});
    }
    // The keys are already known to be distinct; should from_members still refuse them, that is
    // passed on as an error.
    auto object = json::Object::from_members(std::move(members), false);
    if (!object) return std::unexpected(reader.error(ErrorCode::DuplicateField, "duplicate field"));
    return Value(std::move(*object));
  }
  return reader.read_value();
}

}  // namespace

// Reads just the array and leaves the reader behind it without calling finish(), because
// decode_segment has more of the same text to read. The first bad row ends the read with an error,
// and the rows before it are discarded.
json::JsonResult<std::vector<Row>> decode_ledger_rows(json::Reader& reader) {
  auto token = reader.peek();
  if (!token) return std::unexpected(token.error());
  if (*token != json::Token::Array)
    return std::unexpected(reader.error(ErrorCode::InvalidType, "invalid type: expected a sequence of rows"));
  if (auto r = reader.begin_array(); !r) return std::unexpected(r.error());
  std::vector<Row> rows;
  for (;;) {
    auto more = reader.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    // Each row is loaded and converted before the next is read, so only one row's tree exists at a
    // time.
    auto element = read_strict(reader);
    if (!element) return std::unexpected(element.error());
    auto row = to_row(*element);
    // Record failures are placed at the end of the row they were found in.
    if (!row) return std::unexpected(reader.error(row.error().code, row.error().message));
    rows.push_back(std::move(*row));
  }
  return rows;
}

json::JsonResult<std::vector<Row>> decode_ledger_rows(std::string_view text) {
  json::Reader reader(text);
  auto rows = decode_ledger_rows(reader);
  if (!rows) return rows;
  // Nothing but the array may be in the text; content left over after it is an error.
  if (auto end = reader.finish(); !end) return std::unexpected(end.error());
  return rows;
}

// Accepts {"v":1,"rows":[...]} with the keys in either order, or the pair [1,[...]]. Rows are
// streamed from the reader and not first loaded as one large tree.
json::JsonResult<Segment> decode_segment(std::string_view text) {
  json::Reader reader(text);
  auto token = reader.peek();
  if (!token) return std::unexpected(token.error());
  Segment segment;
  // Separate flags are needed because a v of 0 and an empty list of rows are valid and would look
  // the same as missing ones.
  bool have_v = false;
  bool have_rows = false;
  auto read_v = [&]() -> JsonResult<void> {
    auto v = read_strict(reader);
    if (!v) return std::unexpected(v.error());
    // Any number that fits 32 bits is accepted and handed on in the result; whether this v can be
    // used is left to the caller.
    auto u = to_u32(*v);
    if (!u) return std::unexpected(reader.error(u.error().code, u.error().message));
    segment.v = *u;
    have_v = true;
    return {};
  };
  auto read_rows = [&]() -> JsonResult<void> {
    auto rows = decode_ledger_rows(reader);
    if (!rows) return std::unexpected(rows.error());
    segment.rows = std::move(*rows);
    have_rows = true;
    return {};
  };
  if (*token == json::Token::Array) {
    if (auto r = reader.begin_array(); !r) return std::unexpected(r.error());
    for (int i = 0;; ++i) {
      auto more = reader.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      // Refuses a third element. An array that is too short is caught after the loop by the flags.
      if (i >= 2) return std::unexpected(reader.error(ErrorCode::InvalidLength, "invalid length, expected struct Segment with 2 elements"));
      auto r = i == 0 ? read_v() : read_rows();
      if (!r) return std::unexpected(r.error());
    }
  } else if (*token == json::Token::Object) {
    if (auto r = reader.begin_object(); !r) return std::unexpected(r.error());
    // Holds unknown keys as well, so a repeated key is refused even when its value is skipped.
    std::vector<std::string> seen;
    for (;;) {
      const auto key_at = reader.offset();
      auto key = reader.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      for (const auto& s : seen)
        if (s == **key)
          return std::unexpected(reader.error_at(key_at, ErrorCode::DuplicateField, fmt::format("duplicate field `{}`", **key)));
      seen.push_back(**key);
      JsonResult<void> r;
      if (**key == "v") r = read_v();
      else if (**key == "rows") r = read_rows();
      else r = reader.skip_value();
      if (!r) return std::unexpected(r.error());
    }
  } else {
    return std::unexpected(reader.error(ErrorCode::InvalidType, "invalid type: expected struct Segment"));
  }
  // Checked after the whole object or array has been read, since the keys may come in any order.
  if (!have_v) return std::unexpected(reader.error(ErrorCode::MissingField, "missing field `v`"));
  if (!have_rows) return std::unexpected(reader.error(ErrorCode::MissingField, "missing field `rows`"));
  if (auto end = reader.finish(); !end) return std::unexpected(end.error());
  return segment;
}

// ---------------------------------------------------------------------------------------------------
// Pending rows

void PendingRows::push(Row row) {
  // Room is made before the new row goes in, so the queue never exceeds its limit and the oldest
  // rows are the ones given up.
  std::lock_guard lock(mutex_);
  while (rows_.size() >= MAX_PENDING_ROWS) rows_.pop_front();
  rows_.push_back(std::move(row));
}

// The rows are swapped out under the lock and moved into the vector after it is released, so other
// threads can push in the meantime. They come back oldest first, and a caller that cannot use them
// can return them with put_back.
std::vector<Row> PendingRows::take_all() {
  std::deque<Row> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(rows_);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

void PendingRows::put_back(std::vector<Row> rows) {
  std::lock_guard lock(mutex_);
  // They go to the front, as they are older than what was pushed since they were taken. Trimming
  // then starts with the oldest: with a limit of 12, 3 rows waiting and 10 returned, the first
  // returned row is dropped.
  rows_.insert(rows_.begin(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  while (rows_.size() > MAX_PENDING_ROWS) rows_.pop_front();
}

void PendingRows::clear() {
  // Declared before the lock and so destroyed after it, which means the rows are freed once the
  // mutex is released. Swapping these two lines would free them while other threads wait.
  std::deque<Row> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(rows_);
}

// A snapshot: other threads may change the count as soon as the lock is released.
std::size_t PendingRows::size() const {
  std::lock_guard lock(mutex_);
  return rows_.size();
}

namespace {
// Recording is on until someone turns it off.
std::atomic<bool> g_ledger_enabled{true};
}  // namespace

// Created on the first call, which C++ makes thread-safe, and shared by all callers in the
// process.
PendingRows& pending_rows() {
  static PendingRows rows;
  return rows;
}

void push_row(Row row) { pending_rows().push(std::move(row)); }

void set_ledger_enabled(bool enabled) {
  // The flag goes down before the queue is emptied, so a thread that asks ledger_enabled after the
  // clearing already sees false. Switching it on again does not bring the dropped rows back.
  g_ledger_enabled.store(enabled);
  if (!enabled) pending_rows().clear();
}

bool ledger_enabled() { return g_ledger_enabled.load(); }

}  // namespace quarn
