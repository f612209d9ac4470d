#pragma once
// Request records read straight from a JSON body: a record is a struct and one table of its
// fields (key, required or defaulted, member). The body is an object keyed by the field names or
// an array of the fields in order; undeclared keys are passed over unbuilt at any depth. A fault
// is either of the text (malformed) or of the record, and says where it was found.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarn::webd::records {

// The Opt kinds also take null, which reads as absent (the member stays none).
enum class FieldKind : std::uint8_t { Text, Bool, TextList, U32List, OptText, OptU32, OptU64, OptBool };

// One field's description without its record.
struct FieldSpec {
  std::string_view key;
  FieldKind kind;
  bool required;
};

using FieldValue = std::variant<std::string, bool, std::vector<std::string>, std::vector<std::uint32_t>,
                                std::optional<std::string>, std::optional<std::uint32_t>, std::optional<std::uint64_t>,
                                std::optional<bool>>;

struct RecordFault {
  bool malformed = false;    // the text is not JSON (400), rather than not this record (422)
  std::string description;   // "missing field `token`", "token: invalid type: ...", ...
  std::size_t line = 1;
  std::size_t column = 0;

  // The description, " at line ", the line, " column ", the column.
  std::string text() const;
};

// The record's names in messages: "struct TokenReq" and "struct TokenReq with 1 element" (empty
// when an array can never be too short).
struct RecordNames {
  std::string_view object;
  std::string_view length;
};

// Every field's value in table order, none for an absent one.
std::expected<std::vector<std::optional<FieldValue>>, RecordFault> read_fields(std::string_view body,
                                                                               RecordNames names,
                                                                               std::span<const FieldSpec> fields);

// A field of record R: its key, whether it is required, and the member it fills. Absent optional
// fields keep the member's default.
template <class R>
struct Field {
  std::string_view key;
  bool required;
  std::variant<std::string R::*, bool R::*, std::vector<std::string> R::*, std::vector<std::uint32_t> R::*,
               std::optional<std::string> R::*, std::optional<std::uint32_t> R::*, std::optional<std::uint64_t> R::*,
               std::optional<bool> R::*>
      member;
};

// R declares `static constexpr RecordNames NAMES` and `static constexpr Field<R> FIELDS[]`.
template <class R>
std::expected<R, RecordFault> read_record(std::string_view body) {
  constexpr std::size_t n = std::size(R::FIELDS);
  FieldSpec specs[n];
  for (std::size_t i = 0; i < n; ++i)
    specs[i] = {R::FIELDS[i].key, static_cast<FieldKind>(R::FIELDS[i].member.index()), R::FIELDS[i].required};
  auto values = read_fields(body, R::NAMES, specs);
  if (!values) return std::unexpected(std::move(values.error()));
  R out{};
  for (std::size_t i = 0; i < n; ++i) {
    auto& value = (*values)[i];
    if (!value) continue;
    std::visit(
        [&](auto member) {
          using M = std::remove_reference_t<decltype(out.*member)>;
          out.*member = std::move(std::get<M>(*value));
        },
        R::FIELDS[i].member);
  }
  return out;
}

}  // namespace quarn::webd::records
