#pragma once
// The project's one strict JSON reader and compact writer.
//
// Reader: RFC 8259 text only (no comments, no byte-order mark, no trailing commas), valid UTF-8,
// nesting at most 127 levels, duplicate object keys refused or last-wins by option, failures carry a
// kind plus the line and column where they were found. It builds a `Value` tree whose objects keep
// their keys sorted in byte order, or, through `Reader`, walks the text and passes over values the
// caller does not want without building them.
//
// Writer: the streaming one of core/json_writer.hpp, which every JSON text the project writes goes
// through; `write` and `quote` below give its compact form, a tree's keys in their byte order.

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace quarn::json {

// ---------------------------------------------------------------------------------------------------
// Errors

enum class ErrorCode {
  Syntax,              // malformed text, bad escape or UTF-8, number out of range, unexpected end
  RecursionLimit,      // a 128th level of arrays/objects
  TrailingCharacters,  // more than white space after the value (or an extra element)
  DuplicateField,
  MissingField,
  InvalidType,
  InvalidValue,
  InvalidLength,
  UnknownVariant,
};

struct JsonError {
  ErrorCode code = ErrorCode::Syntax;
  std::string message;
  // 1-based; 0 when the failure was found in a value tree rather than while reading text.
  std::size_t line = 0;
  std::size_t column = 0;

  // "missing field `code` at line 1 column 14", or just the message without a position.
  std::string text() const;
  operator quarn::Error() const { return quarn::Error(ErrorKind::Invalid, text()); }
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

inline std::unexpected<JsonError> json_fail(ErrorCode code, std::string message) {
  return std::unexpected(JsonError{code, std::move(message)});
}

// ---------------------------------------------------------------------------------------------------
// Value tree

class Value;
struct Member;
using Array = std::vector<Value>;

// An object: members kept sorted by key in ascending byte order, keys unique.
class Object {
 public:
  // Defined where `Member` is complete: a vector's special members need its element type.
  Object();
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Inserts or replaces (the later value wins).
  Value& set(std::string key, Value value);
  bool erase(std::string_view key);

  std::size_t size() const;
  bool empty() const;
  std::vector<Member>::const_iterator begin() const;
  std::vector<Member>::const_iterator end() const;

  // Takes members in any order. With `last_wins` a repeated key keeps its last value; otherwise the
  // index (into `members`) of the second occurrence of the first repeated key is returned instead.
  static std::expected<Object, std::size_t> from_members(std::vector<Member> members, bool last_wins);

  friend bool operator==(const Object&, const Object&);

 private:
  std::size_t lower_bound(std::string_view key) const;
  std::vector<Member> members_;
};

enum class Type { Null, Bool, UInt, Int, Double, String, Array, Object };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) : v_(from_integer(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }
  bool is_number() const { return type() == Type::UInt || type() == Type::Int || type() == Type::Double; }

  // Typed views: nullptr when the value holds another type.
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const std::uint64_t* as_uint() const { return std::get_if<std::uint64_t>(&v_); }
  const std::int64_t* as_int() const { return std::get_if<std::int64_t>(&v_); }
  const double* as_double() const { return std::get_if<double>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  const Object* as_object() const { return std::get_if<Object>(&v_); }
  Object* as_object() { return std::get_if<Object>(&v_); }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  using Storage = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;

  // Integers: non-negative ones are always held as UInt, negative ones as Int.
  template <class I>
  static Storage from_integer(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) return Storage(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(i));
    }
    return Storage(std::in_place_type<std::uint64_t>, static_cast<std::uint64_t>(i));
  }

  Storage v_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// How a value shows in error messages: `string "x"`, `integer `5``, `map`, ...
std::string describe(const Value& v);

// ---------------------------------------------------------------------------------------------------
// Reading

inline constexpr std::size_t MAX_DEPTH = 127;

enum class Duplicates { Fail, LastWins };

struct ReadOptions {
  Duplicates duplicates = Duplicates::Fail;
  // Skip mode for the top-level object: when set, members whose key is not listed are checked and
  // passed over without being built (a repeated unlisted key still counts as a duplicate).
  std::optional<std::span<const std::string_view>> top_level_keys;
};

// Kinds of the next value, as seen from its first character.
enum class Token { Null, Bool, Number, String, Array, Object };

// Pull reader over one text. Every operation skips leading white space. Depth is counted across
// begin_object/begin_array and the nested values they hold, skipped ones included.
class Reader {
 public:
  explicit Reader(std::string_view text, ReadOptions options = {});

  JsonResult<Token> peek();
  JsonResult<Value> read_value();
  // Checks one value's syntax and depth without building it.
  JsonResult<void> skip_value();
  JsonResult<std::string> read_string();
  JsonResult<void> read_null();

  JsonResult<void> begin_object();
  // The next member's key (its colon consumed), or none at the closing brace.
  JsonResult<std::optional<std::string>> next_key();
  JsonResult<void> begin_array();
  // True when another element follows (its comma consumed), false at the closing bracket.
  JsonResult<bool> next_element();

  // Only white space may remain.
  JsonResult<void> finish();

  // An error located at the current position (or at `offset`).
  JsonError error(ErrorCode code, std::string message) const;
  JsonError error_at(std::size_t offset, ErrorCode code, std::string message) const;
  std::size_t offset() const { return pos_; }

 private:
  void skip_ws();
  JsonResult<void> enter();
  JsonResult<Value> value_at(bool top);
  JsonResult<Value> object_value(bool top);
  JsonResult<Value> number_value();
  // Reads a string literal at pos_; appends its text to `out` unless null (skipping).
  JsonResult<void> string_into(std::string* out);
  JsonResult<void> literal(std::string_view word);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  bool first_ = false;  // inside a container whose first member/element has not been read
  std::size_t key_offset_ = 0;  // where the last key read by next_key() began
  ReadOptions options_;
};

// Parses one whole text into a tree; trailing white space only.
JsonResult<Value> parse(std::string_view text, ReadOptions options = {});

// Line and column (1-based) of a byte offset.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset);

// ---------------------------------------------------------------------------------------------------
// Writing

void write(std::string& out, const Value& v);
std::string to_string(const Value& v);
// Appends `s` as a JSON string literal with the writer's escaping.
void write_string(std::string& out, std::string_view s);
std::string quote(std::string_view s);

// ---------------------------------------------------------------------------------------------------
// Records from values: object by key or array by position, exact field types, integers within their
// width, explicit null never a substitute for an absent field, any failure fails the record.

class RecordReader {
 public:
  // `fields` in declaration order (the array form's order); the record's name is used in messages.
  static JsonResult<RecordReader> open(const Value& v, std::string_view record,
                                       std::span<const std::string_view> fields,
                                       std::size_t required_prefix);

  // The field's value, or nullptr when absent.
  const Value* slot(std::size_t i) const { return slots_[i]; }

  // Each reads field i into `out` when present and leaves `out` alone when absent. Required fields
  // (the first `required_prefix`) were checked by open(). The first failure is kept and later calls
  // do nothing.
  RecordReader& text(std::size_t i, std::string& out);
  RecordReader& boolean(std::size_t i, bool& out);
  RecordReader& text_list(std::size_t i, std::vector<std::string>& out);
  RecordReader& int64(std::size_t i, std::int64_t& out);
  template <std::unsigned_integral U>
  RecordReader& uint(std::size_t i, U& out) {
    std::uint64_t wide = 0;
    if (uint_impl(i, wide, std::numeric_limits<U>::max(), sizeof(U) * 8)) out = static_cast<U>(wide);
    return *this;
  }
  // Field i handed to the caller's reader, a function from `const Value&` to JsonResult<T>.
  template <class T, class F>
  RecordReader& custom(std::size_t i, T& out, F&& read) {
    if (const Value* v = present(i)) {
      auto r = read(*v);
      if (!r) error_ = std::move(r.error());
      else out = std::move(*r);
    }
    return *this;
  }

  JsonResult<void> finish() const;

 private:
  const Value* present(std::size_t i) const { return error_ ? nullptr : slots_[i]; }
  bool uint_impl(std::size_t i, std::uint64_t& out, std::uint64_t max, unsigned bits);

  std::span<const std::string_view> fields_;
  std::vector<const Value*> slots_;
  std::optional<JsonError> error_;
};

// Field-level checks, usable on their own.
JsonResult<std::string> expect_string(const Value& v);
JsonResult<std::vector<std::string>> expect_string_list(const Value& v);
JsonResult<std::uint64_t> expect_uint(const Value& v, std::uint64_t max, unsigned bits);
JsonResult<std::int64_t> expect_int64(const Value& v);
JsonResult<bool> expect_bool(const Value& v);
// A string or unsigned 64-bit member that may also be null (none).
JsonResult<std::optional<std::string>> expect_optional_string(const Value& v);
JsonResult<std::optional<std::uint64_t>> expect_optional_u64(const Value& v);
JsonResult<std::optional<std::int64_t>> expect_optional_int64(const Value& v);

// Parses text with duplicate keys refused and reads one record from it; a record failure is placed
// at the end of the text.
template <class F>
auto read_record_text(std::string_view text, F&& from_value)
    -> std::invoke_result_t<F, const Value&> {
  auto v = parse(text);
  if (!v) return std::unexpected(std::move(v.error()));
  auto r = from_value(*v);
  if (!r && r.error().line == 0) {
    auto [line, col] = line_column(text, text.size());
    r.error().line = line;
    r.error().column = col;
  }
  return r;
}

// read_record_text with the reader's own error description as an Invalid error value.
template <class T, class F>
Result<T> read_record_result(std::string_view text, F&& from_value) {
  auto r = read_record_text(text, std::forward<F>(from_value));
  if (!r) return fail(ErrorKind::Invalid, r.error().text());
  return std::move(*r);
}

}  // namespace quarn::json
