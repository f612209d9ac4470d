/*
 * Turns signalling envelopes and control-stream error records into JSON text and back.
 * decode_envelope peeks at the first token and hands its reader to the object or the array form.
 * Both forms use the same small readers for kind, code, role and payload, which pull from that one
 * json::Reader and so must run in the order of the text. Names become enum values by their
 * position in two tables, which the encoder indexes the other way. Failures travel up as
 * JsonResult values, and the first one ends the decode.
 */
#include "signal/message.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/json_writer.hpp"

namespace quarn {

namespace {

using json::ErrorCode;
using json::JsonError;
using json::JsonResult;

// Indexed by the MsgKind ordinal when writing and searched when reading, so the order must match
// the enum: "answer" sits at 3, as MsgKind::Answer does. One name too few would still compile and
// leave an empty entry at the end.
constexpr std::array<std::string_view, MSG_KIND_COUNT> KIND_NAMES = {
    "join",  "peerJoined", "offer",  "answer", "candidate", "fingerprint", "bye",    "error",
    "relayData", "assign", "turn", "limits", "stats",     "sasCommit",   "tagSub", "tagEvent"};
constexpr std::array<std::string_view, 2> ROLE_NAMES = {"sender", "receiver"};

// Words the choices for the unknown-variant error: the two roles are joined by "or", while the
// sixteen kinds become a comma list after "one of".
std::string expected_list(std::span<const std::string_view> names) {
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  return out;
}

// Returns the position in the table, which callers cast straight to the enum. The error gets no
// text position here; read_variant adds one through its located helper.
JsonResult<std::size_t> variant_index(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return json::json_fail(ErrorCode::UnknownVariant,
                         fmt::format("unknown variant `{}`, expected {}", name, expected_list(names)));
}

std::string_view token_name(json::Token t) {
  switch (t) {
    case json::Token::Null: return "null";
    case json::Token::Bool: return "boolean";
    case json::Token::Number: return "number";
    case json::Token::String: return "string";
    case json::Token::Array: return "sequence";
    case json::Token::Object: return "map";
  }
  return "value";
}

// A unit variant: its name as a string, or an object with that one key and a null value.
JsonResult<std::size_t> read_variant(json::Reader& r, std::span<const std::string_view> names,
                                     std::string_view what) {
  auto tok = r.peek();
  if (!tok) return std::unexpected(std::move(tok.error()));
  // Taken before the name is read, because reading moves the reader on. Errors about the name then
  // point at the start of the value and not past it.
  const std::size_t at = r.offset();
  const auto located = [&](JsonError e) {
    auto placed = r.error_at(at, e.code, std::move(e.message));
    return std::unexpected(std::move(placed));
  };
  if (*tok == json::Token::String) {
    auto name = r.read_string();
    if (!name) return std::unexpected(std::move(name.error()));
    auto idx = variant_index(*name, names);
    if (!idx) return located(std::move(idx.error()));
    return idx;
  }
  if (*tok == json::Token::Object) {
    if (auto b = r.begin_object(); !b) return std::unexpected(std::move(b.error()));
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    // A successful result that holds no key means the object has closed, so {} ends here.
    if (!*key)
      return located({ErrorCode::InvalidValue, fmt::format("invalid value: empty map, expected {}", what)});
    auto idx = variant_index(**key, names);
    if (!idx) return located(std::move(idx.error()));
    auto vt = r.peek();
    if (!vt) return std::unexpected(std::move(vt.error()));
    if (*vt != json::Token::Null)
      return std::unexpected(r.error(ErrorCode::InvalidType,
                                     fmt::format("invalid type: {}, expected unit variant", token_name(*vt))));
    if (auto n = r.read_null(); !n) return std::unexpected(std::move(n.error()));
    // Only the closing brace may follow. {"offer":null,"bye":null} yields a second key here and
    // fails, although the first key named a known kind.
    auto end = r.next_key();
    if (!end) return std::unexpected(std::move(end.error()));
    if (*end) return located({ErrorCode::InvalidType, fmt::format("invalid type: map, expected {}", what)});
    return idx;
  }
  return std::unexpected(
      r.error(ErrorCode::InvalidType, fmt::format("invalid type: {}, expected {}", token_name(*tok), what)));
}

JsonResult<std::string> read_code(json::Reader& r) {
  auto tok = r.peek();
  if (!tok) return std::unexpected(std::move(tok.error()));
  // Checked by peeking, so that a number or a null fails with this wording while the reader still
  // stands before the value.
  if (*tok != json::Token::String)
    return std::unexpected(
        r.error(ErrorCode::InvalidType, fmt::format("invalid type: {}, expected a string", token_name(*tok))));
  return r.read_string();
}

JsonResult<std::optional<Role>> read_role(json::Reader& r) {
  auto tok = r.peek();
  if (!tok) return std::unexpected(std::move(tok.error()));
  // A null role reads as if the member were left out. It has to be consumed here, since
  // read_variant accepts only a string or an object.
  if (*tok == json::Token::Null) {
    if (auto n = r.read_null(); !n) return std::unexpected(std::move(n.error()));
    return std::optional<Role>();
  }
  auto idx = read_variant(r, ROLE_NAMES, "enum Role");
  if (!idx) return std::unexpected(std::move(idx.error()));
  return std::optional<Role>(static_cast<Role>(*idx));
}

JsonResult<std::optional<json::Value>> read_payload(json::Reader& r) {
  auto v = r.read_value();
  if (!v) return std::unexpected(std::move(v.error()));
  // Folding null into none means users of the envelope test only the optional, and it matches the
  // encoder, which writes neither.
  if (v->is_null()) return std::optional<json::Value>();
  return std::optional<json::Value>(std::move(*v));
}

// One bit for each known member, so that a single integer can hold the set already met: after
// "type" and "role" it is 1 | 4 = 5. Zero is left to stand for an unknown name.
enum Field : unsigned { F_TYPE = 1, F_CODE = 2, F_ROLE = 4, F_PAYLOAD = 8 };

JsonResult<Envelope> read_envelope_object(json::Reader& r) {
  if (auto b = r.begin_object(); !b) return std::unexpected(std::move(b.error()));
  Envelope env;
  unsigned seen = 0;
  std::unordered_set<std::string> other_keys;  // hub frames may carry many unknown members
  while (true) {
    // Kept from before the key is read, so that the duplicate error points at the repeated member
    // and not at its value.
    const std::size_t key_at = r.offset();
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    const std::string& k = **key;
    unsigned bit = 0;
    if (k == "type") bit = F_TYPE;
    else if (k == "code") bit = F_CODE;
    else if (k == "role") bit = F_ROLE;
    else if (k == "payload") bit = F_PAYLOAD;
    // Known names are tested by their bit and the others through the set, so {"x":1,"x":2} fails
    // just as a second "type" does.
    const bool repeated = bit ? (seen & bit) != 0 : other_keys.contains(k);
    if (repeated) return std::unexpected(r.error_at(key_at, ErrorCode::DuplicateField, fmt::format("duplicate field `{}`", k)));
    seen |= bit;
    JsonResult<void> step;
    switch (bit) {
      case F_TYPE: {
        auto idx = read_variant(r, KIND_NAMES, "enum MsgKind");
        if (!idx) return std::unexpected(std::move(idx.error()));
        env.type = static_cast<MsgKind>(*idx);
        break;
      }
      case F_CODE: {
        auto code = read_code(r);
        if (!code) return std::unexpected(std::move(code.error()));
        env.code = std::move(*code);
        break;
      }
      case F_ROLE: {
        auto role = read_role(r);
        if (!role) return std::unexpected(std::move(role.error()));
        env.role = *role;
        break;
      }
      case F_PAYLOAD: {
        auto payload = read_payload(r);
        if (!payload) return std::unexpected(std::move(payload.error()));
        env.payload = std::move(*payload);
        break;
      }
      default:
        // The name is remembered for the duplicate test, but its value must still be consumed, or
        // the following next_key would start in the middle of a member.
        other_keys.insert(k);
        if (auto s = r.skip_value(); !s) return std::unexpected(std::move(s.error()));
    }
  }
  // Possible only after the loop, because members come in any order. Without this test a frame
  // with no type would pass as Join, the default in Envelope. For {} the missing type is reported,
  // not the missing code.
  if (!(seen & F_TYPE)) return std::unexpected(r.error(ErrorCode::MissingField, "missing field `type`"));
  if (!(seen & F_CODE)) return std::unexpected(r.error(ErrorCode::MissingField, "missing field `code`"));
  return env;
}

JsonResult<Envelope> read_envelope_array(json::Reader& r) {
  if (auto b = r.begin_array(); !b) return std::unexpected(std::move(b.error()));
  Envelope env;
  // Steps to the next element. The count of elements already read serves only the message:
  // ["offer"] fails at next(1, true) with "invalid length 1". When the element is not required,
  // the end of the array comes back as false and not as an error.
  const auto next = [&](std::size_t have, bool required) -> JsonResult<bool> {
    auto more = r.next_element();
    if (!more) return more;
    if (!*more && required)
      return std::unexpected(r.error(ErrorCode::InvalidLength,
                                     fmt::format("invalid length {}, expected struct Envelope with 4 elements", have)));
    return more;
  };
  auto more = next(0, true);
  if (!more) return std::unexpected(std::move(more.error()));
  auto idx = read_variant(r, KIND_NAMES, "enum MsgKind");
  if (!idx) return std::unexpected(std::move(idx.error()));
  env.type = static_cast<MsgKind>(*idx);
  if (more = next(1, true); !more) return std::unexpected(std::move(more.error()));
  auto code = read_code(r);
  if (!code) return std::unexpected(std::move(code.error()));
  env.code = std::move(*code);
  // From here on the array may end. A payload without a role needs a null in the third place, as
  // in ["offer","abc",null,{"a":1}].
  if (more = next(2, false); !more) return std::unexpected(std::move(more.error()));
  if (!*more) return env;
  auto role = read_role(r);
  if (!role) return std::unexpected(std::move(role.error()));
  env.role = *role;
  if (more = next(3, false); !more) return std::unexpected(std::move(more.error()));
  if (!*more) return env;
  auto payload = read_payload(r);
  if (!payload) return std::unexpected(std::move(payload.error()));
  env.payload = std::move(*payload);
  // Needed even after the last element: this call is what moves past the closing bracket, and it
  // returns true if a fifth element follows.
  if (more = next(4, false); !more) return std::unexpected(std::move(more.error()));
  if (*more) return std::unexpected(r.error(ErrorCode::TrailingCharacters, "trailing characters"));
  return env;
}

}  // namespace

// The index is not range checked, so the kind must be one of the declared enumerators.
std::string_view msg_kind_name(MsgKind kind) { return KIND_NAMES[static_cast<std::size_t>(kind)]; }
std::string_view role_name(Role role) { return ROLE_NAMES[static_cast<std::size_t>(role)]; }

JsonResult<MsgKind> envelope_type_from_str(std::string_view name) {
  auto i = variant_index(name, KIND_NAMES);
  if (!i) return std::unexpected(std::move(i.error()));
  return static_cast<MsgKind>(*i);
}

JsonResult<Role> role_from_str(std::string_view name) {
  auto i = variant_index(name, ROLE_NAMES);
  if (!i) return std::unexpected(std::move(i.error()));
  return static_cast<Role>(*i);
}

// Accepts the same two forms as read_variant, but from a decoded tree, so its errors are built
// without a reader position. A null fails here, whereas read_role takes it as no role.
JsonResult<Role> role_from_value(const json::Value& v) {
  if (const auto* name = v.as_string()) return role_from_str(*name);
  const json::Object* o = v.as_object();
  if (!o)
    return json::json_fail(ErrorCode::InvalidType,
                           fmt::format("invalid type: {}, expected string or map", json::describe(v)));
  // Has to come before begin() is dereferenced, since an empty object has no first member. Two
  // keys give "invalid length 2".
  if (o->size() != 1)
    return json::json_fail(ErrorCode::InvalidValue,
                           fmt::format("invalid length {}, expected map with a single key", o->size()));
  const json::Member& only = *o->begin();
  // The name is judged before its value, so {"other":1} reports the unknown name and not the
  // number.
  auto role = role_from_str(only.key);
  if (!role) return role;
  if (!only.value.is_null())
    return json::json_fail(ErrorCode::InvalidType,
                           fmt::format("invalid type: {}, expected unit variant", json::describe(only.value)));
  return role;
}

std::string encode_envelope(const Envelope& envelope) {
  std::string out;
  // Without a payload the frame takes at most 50 characters besides the code (kind "fingerprint",
  // role "receiver"), so 64 avoids regrowth unless the code needs escaping. A payload may still
  // make the string grow.
  out.reserve(64 + envelope.code.size());
  json::Writer w(out);
  w.begin_object().key("type").string(msg_kind_name(envelope.type)).key("code").string(envelope.code);
  if (envelope.role) w.key("role").string(role_name(*envelope.role));
  if (envelope.payload && !envelope.payload->is_null()) w.key("payload").value(*envelope.payload);
  w.end_object();
  return out;
}

JsonResult<Envelope> decode_envelope(std::string_view text) {
  // LastWins lets a repeated key inside the payload through, so {"a":1,"a":2} keeps 2. The
  // envelope's own members are still held to one each by read_envelope_object.
  json::Reader r(text, {.duplicates = json::Duplicates::LastWins});
  auto tok = r.peek();
  if (!tok) return std::unexpected(std::move(tok.error()));
  JsonResult<Envelope> env;
  if (*tok == json::Token::Object) env = read_envelope_object(r);
  else if (*tok == json::Token::Array) env = read_envelope_array(r);
  else
    return std::unexpected(r.error(ErrorCode::InvalidType,
                                   fmt::format("invalid type: {}, expected struct Envelope", token_name(*tok))));
  if (!env) return env;
  // Runs only once the envelope itself has been read, so an error inside the frame is reported
  // ahead of any text after it.
  if (auto end = r.finish(); !end) return std::unexpected(std::move(end.error()));
  return env;
}

std::string encode_proto_error(const ProtoError& error) {
  std::string out;
  // Both members are written even when empty, because decode_proto_error requires both.
  json::Writer(out).begin_object().key("code").string(error.code).key("message").string(error.message).end_object();
  return out;
}

JsonResult<ProtoError> decode_proto_error(std::string_view text) {
  static constexpr std::string_view fields[] = {"code", "message"};
  return json::read_record_text(text, [](const json::Value& v) -> JsonResult<ProtoError> {
    // The numbers in the text calls index the fields table, and the 2 makes both entries required.
    // The text calls return the reader and not a result, so a failure surfaces in finish, and the
    // record must not be used before that check.
    auto r = json::RecordReader::open(v, "ProtoError", fields, 2);
    if (!r) return std::unexpected(std::move(r.error()));
    ProtoError e;
    r->text(0, e.code).text(1, e.message);
    if (auto f = r->finish(); !f) return std::unexpected(f.error());
    return e;
  });
}

}  // namespace quarn
