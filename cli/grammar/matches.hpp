#pragma once
// The parse results of one command line, independent of the argument parser: per command level the
// typed values by argument id, and the chosen subcommand with its own results. The conversions into
// command records read only this tree, so they can be fed trees built by hand.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/grammar/value_sets.hpp"

namespace quarn::cli {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> octets{};  // IPv4 uses the first four

  static std::optional<IpAddress> parse(std::string_view text);  // dotted IPv4, else IPv6 text form
  std::string to_string() const;
  bool operator==(const IpAddress&) const = default;
};

enum class ValueKind : std::uint8_t { Flag, Text, Path, U64, I64, USize, F64, Ip, Choice };
std::string_view kind_name(ValueKind kind);

struct Value {
  ValueKind kind = ValueKind::Text;
  std::variant<bool, std::string, std::filesystem::path, std::uint64_t, std::int64_t, double, IpAddress> data;
  const ValueSet* set = nullptr;  // for Choice: the set the code belongs to

  static Value flag(bool v) { return {ValueKind::Flag, v}; }
  static Value text(std::string v) { return {ValueKind::Text, std::move(v)}; }
  static Value path(std::filesystem::path v) { return {ValueKind::Path, std::move(v)}; }
  static Value u64(std::uint64_t v) { return {ValueKind::U64, v}; }
  static Value i64(std::int64_t v) { return {ValueKind::I64, v}; }
  static Value usize(std::size_t v) { return {ValueKind::USize, std::uint64_t{v}}; }
  static Value f64(double v) { return {ValueKind::F64, v}; }
  static Value ip(IpAddress v) { return {ValueKind::Ip, v}; }
  static Value choice(const ValueSet& s, std::uint8_t code) { return {ValueKind::Choice, std::uint64_t{code}, &s}; }
  template <class E>
  static Value choice(E v) { return choice(value_set_of<E>(), static_cast<std::uint8_t>(v)); }
};

enum class ConvErrorKind : std::uint8_t { MissingSubcommand, InvalidSubcommand, MissingRequiredArgument };

struct ConvError {
  ConvErrorKind kind;
  std::string message;
};
template <class T>
using ConvResult = std::expected<T, ConvError>;

ConvError missing_subcommand();
ConvError invalid_subcommand(std::string_view name);
ConvError missing_argument(std::string_view id);

// A definition and the record that reads it disagree on an argument's kind: a defect of the
// program, not of the command line. Prints the reason and ends the process with status 101.
[[noreturn]] void definition_mismatch(std::string_view id, std::string_view reason);

class Matches {
 public:
  struct Sub;

  Matches() = default;
  Matches(Matches&&) noexcept = default;
  Matches& operator=(Matches&&) noexcept = default;
  ~Matches();

  // Building (the parser's extraction and tests).
  Matches& add(std::string id, Value v);
  Matches& set_subcommand(std::string name, Matches sub);
  bool has(std::string_view id) const;
  const std::vector<Value>* values(std::string_view id) const;
  const Sub* subcommand() const { return sub_.get(); }

  // Taking the chosen subcommand out; the results are left without it.
  std::optional<std::pair<std::string, Matches>> take_subcommand();

  // Typed reads, checked against the stored kind (a disagreement is definition_mismatch).
  std::optional<Value> take_one(std::string_view id, ValueKind kind, const ValueSet* set = nullptr);
  std::vector<Value> take_all(std::string_view id, ValueKind kind);

 private:
  std::map<std::string, std::vector<Value>, std::less<>> args_;
  std::unique_ptr<Sub> sub_;
};

struct Matches::Sub {
  std::string name;
  Matches matches;
};

// Reads a record's fields in declaration order; the first missing required value is remembered and
// returned by finish(), later reads yield empty values that finish() throws away.
class Reader {
 public:
  explicit Reader(Matches& m) : m_(m) {}

  bool flag(std::string_view id);
  std::string text(std::string_view id);
  std::optional<std::string> opt_text(std::string_view id);
  std::vector<std::string> texts(std::string_view id);
  std::filesystem::path path(std::string_view id);
  std::optional<std::filesystem::path> opt_path(std::string_view id);
  std::uint64_t u64(std::string_view id);
  std::optional<std::uint64_t> opt_u64(std::string_view id);
  std::int64_t i64(std::string_view id);
  std::optional<std::int64_t> opt_i64(std::string_view id);
  std::size_t usize(std::string_view id);
  std::vector<std::size_t> usizes(std::string_view id);
  double f64(std::string_view id);
  std::vector<IpAddress> ips(std::string_view id);
  template <class E>
  E choice(std::string_view id) {
    auto v = required(id, ValueKind::Choice, &value_set_of<E>());
    return v ? static_cast<E>(std::get<std::uint64_t>(v->data)) : E{};
  }
  template <class E>
  std::optional<E> opt_choice(std::string_view id) {
    auto v = m_.take_one(id, ValueKind::Choice, &value_set_of<E>());
    if (!v) return std::nullopt;
    return static_cast<E>(std::get<std::uint64_t>(v->data));
  }

  // Embedded groups and nested commands: their conversion runs unless an error came before.
  template <class T, class F>
  T nested(F&& convert) {
    if (error_) return T{};
    ConvResult<T> r = convert(m_);
    if (!r) {
      error_ = std::move(r.error());
      return T{};
    }
    return std::move(*r);
  }
  void fail(ConvError e) {
    if (!error_) error_ = std::move(e);
  }

  template <class T>
  ConvResult<T> finish(T&& record) {
    if (error_) return std::unexpected(std::move(*error_));
    return std::forward<T>(record);
  }

  Matches& matches() { return m_; }

 private:
  std::optional<Value> required(std::string_view id, ValueKind kind, const ValueSet* set = nullptr);

  Matches& m_;
  std::optional<ConvError> error_;
};

// Reads one record with `build(Reader&)` and wraps it in R (a variant holding it, or itself).
template <class R, class F>
ConvResult<R> read_record(Matches& m, F&& build) {
  Reader r(m);
  auto record = build(r);
  auto done = r.finish(std::move(record));
  if (!done) return std::unexpected(std::move(done.error()));
  return R{std::move(*done)};
}

// Picks the variant named by the chosen subcommand from a table of (name, converter) rows, in
// declaration order: the three conversion errors are produced here.
template <class R>
struct SubcommandRow {
  std::string_view name;
  ConvResult<R> (*convert)(Matches&);
};

template <class R, std::size_t N>
ConvResult<R> convert_subcommand(Matches& parent, const std::array<SubcommandRow<R>, N>& table) {
  auto sub = parent.take_subcommand();
  if (!sub) return std::unexpected(missing_subcommand());
  for (const auto& row : table) {
    if (row.name == sub->first) return row.convert(sub->second);
  }
  return std::unexpected(invalid_subcommand(sub->first));
}

}  // namespace quarn::cli
