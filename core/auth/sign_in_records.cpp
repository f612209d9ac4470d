/*
 * Turns the sign-in records into JSON text and back. Each record decoder passes
 * json::read_record_result a lambda that opens a RecordReader over a field table, fills a local
 * struct by table index and returns it only once finish() succeeds, so a caller gets a whole
 * record or an error. The two readers of looser input, OAuth error bodies and token payloads, look
 * members up by name instead and answer nullopt when the text does not fit.
 */
#include "core/auth/sign_in_records.hpp"

#include <array>
#include <limits>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"

namespace quarn::auth {
namespace {

using json::JsonResult;
using json::RecordReader;
using json::Value;

// Members that may also be null (none).
constexpr auto optional_string = json::expect_optional_string;
constexpr auto optional_u64 = json::expect_optional_u64;

// Supplies the value for a key already written, so it is called with what w.key returns. An empty
// optional still writes a value, null, which optional_string reads back as none.
void write_optional(json::Writer& w, const std::optional<std::string>& v) {
  if (v) w.string(*v);
  else w.null();
}

}  // namespace

std::string encode_stored(const Stored& s) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("refresh_token").string(s.refresh_token);
  w.key("subject").string(s.subject);
  w.key("username").string(s.username);
  write_optional(w.key("email"), s.email);
  write_optional(w.key("picture"), s.picture);
  write_optional(w.key("plan"), s.plan);
  w.key("issuer").string(s.issuer);
  w.key("client_id").string(s.client_id);
  w.end_object();
  return out;
}

Result<Stored> decode_stored(std::string_view text) {
  // Required members first: the reader checks them as a prefix.
  static constexpr std::array<std::string_view, 8> FIELDS = {"refresh_token", "subject", "username", "issuer",
                                                             "client_id",     "email",   "picture",  "plan"};
  // The numbers below are positions in FIELDS, not in the encoded text, where email comes before
  // issuer. The 5 makes the first five names required, so reordering the table means changing the
  // indexes and that count together.
  return json::read_record_result<Stored>(text, [](const Value& v) -> JsonResult<Stored> {
    auto r = RecordReader::open(v, "Stored", FIELDS, 5);
    if (!r) return std::unexpected(std::move(r.error()));
    Stored s;
    r->text(0, s.refresh_token).text(1, s.subject).text(2, s.username).text(3, s.issuer).text(4, s.client_id);
    r->custom(5, s.email, optional_string).custom(6, s.picture, optional_string).custom(7, s.plan, optional_string);
    if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
    return s;
  });
}

std::string encode_shared_access(const SharedAccess& a) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("access_token").string(a.access_token);
  w.key("expiry").integer(a.expiry);
  w.key("grant").string(a.grant);
  w.end_object();
  return out;
}

Result<SharedAccess> decode_shared_access(std::string_view text) {
  static constexpr std::array<std::string_view, 3> FIELDS = {"access_token", "expiry", "grant"};
  return json::read_record_result<SharedAccess>(text, [](const Value& v) -> JsonResult<SharedAccess> {
    // All three members are required: shared_access_token needs grant to match the token to its
    // record and expiry to tell whether it is stale.
    auto r = RecordReader::open(v, "SharedAccess", FIELDS, 3);
    if (!r) return std::unexpected(std::move(r.error()));
    SharedAccess a;
    r->text(0, a.access_token).uint(1, a.expiry).text(2, a.grant);
    if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
    return a;
  });
}

Result<Discovery> decode_discovery(std::string_view text) {
  static constexpr std::array<std::string_view, 3> FIELDS = {"authorization_endpoint", "token_endpoint",
                                                             "device_authorization_endpoint"};
  return json::read_record_result<Discovery>(text, [](const Value& v) -> JsonResult<Discovery> {
    // Only the first two endpoints are required, so a provider without the device grant still
    // decodes, with its device endpoint left empty.
    auto r = RecordReader::open(v, "Discovery", FIELDS, 2);
    if (!r) return std::unexpected(std::move(r.error()));
    Discovery d;
    r->text(0, d.authorization_endpoint).text(1, d.token_endpoint).custom(2, d.device_authorization_endpoint, optional_string);
    if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
    return d;
  });
}

Result<TokenResponse> decode_token_response(std::string_view text) {
  static constexpr std::array<std::string_view, 4> FIELDS = {"access_token", "expires_in", "refresh_token", "id_token"};
  return json::read_record_result<TokenResponse>(text, [](const Value& v) -> JsonResult<TokenResponse> {
    // Only access_token is required. When refresh_token is missing, save_login falls back on the
    // previous one; when expires_in is missing, expiry_for applies its default lifetime.
    auto r = RecordReader::open(v, "TokenResponse", FIELDS, 1);
    if (!r) return std::unexpected(std::move(r.error()));
    TokenResponse t;
    r->text(0, t.access_token).custom(1, t.expires_in, optional_u64);
    r->custom(2, t.refresh_token, optional_string).custom(3, t.id_token, optional_string);
    if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
    return t;
  });
}

Result<DeviceAuth> decode_device_auth(std::string_view text) {
  static constexpr std::array<std::string_view, 6> FIELDS = {
      "device_code", "user_code", "verification_uri", "verification_uri_complete", "expires_in", "interval"};
  return json::read_record_result<DeviceAuth>(text, [](const Value& v) -> JsonResult<DeviceAuth> {
    // The first three members are required. A missing interval or expires_in stays none instead of
    // becoming 0, so a caller can tell it from a number the provider sent.
    auto r = RecordReader::open(v, "DeviceAuth", FIELDS, 3);
    if (!r) return std::unexpected(std::move(r.error()));
    DeviceAuth d;
    r->text(0, d.device_code).text(1, d.user_code).text(2, d.verification_uri);
    r->custom(3, d.verification_uri_complete, optional_string);
    r->custom(4, d.expires_in, optional_u64).custom(5, d.interval, optional_u64);
    if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
    return d;
  });
}

std::optional<std::string> oauth_error_message(std::string_view body) {
  auto v = json::parse(body);
  if (!v) return std::nullopt;
  const json::Object* obj = v->as_object();
  if (!obj) return std::nullopt;
  const Value* error = obj->find("error");
  if (!error || !error->is_string()) return std::nullopt;
  std::optional<std::string> description;
  if (const Value* d = obj->find("error_description")) {
    auto s = optional_string(*d);
    // A description of another type, such as a number, disqualifies the whole body, while null
    // counts as no description.
    if (!s) return std::nullopt;
    description = std::move(*s);
  }
  // An error "invalid_grant" with the description "expired" gives "invalid_grant: expired"; an
  // empty description gives "invalid_grant" alone, without a dangling colon.
  if (description && !description->empty()) return *error->as_string() + ": " + *description;
  return *error->as_string();
}

std::optional<TokenClaims> decode_token_claims(std::string_view token) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(dot + 1);
  // Keeps what lies between the first and second dot: "aaa.bbb.ccc" gives "bbb". Without a second
  // dot, find returns npos and substr keeps the rest, so "aaa.bbb" gives "bbb" too.
  payload = payload.substr(0, payload.find('.'));
  const auto bytes = base64url_decode(payload);
  if (!bytes) return std::nullopt;
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!v) return std::nullopt;
  const json::Object* obj = v->as_object();
  if (!obj) return std::nullopt;

  TokenClaims c;
  std::optional<std::string> preferred;
  // A missing sub leaves the subject empty and decoding goes on; a sub of another type, null
  // included, rejects the token.
  if (const Value* sub = obj->find("sub")) {
    if (!sub->is_string()) return std::nullopt;
    c.subject = *sub->as_string();
  }
  // True for a missing or null member, which leaves the claim empty; false only for a member of
  // another type, which makes the whole token count as undecodable.
  const auto optional_member = [&](std::string_view key, std::optional<std::string>& out) {
    const Value* m = obj->find(key);
    if (!m) return true;
    auto s = optional_string(*m);
    if (!s) return false;
    out = std::move(*s);
    return true;
  };
  if (!optional_member("preferred_username", preferred) || !optional_member("email", c.email) ||
      !optional_member("picture", c.picture))
    return std::nullopt;

  // An empty preferred_username counts as missing. The e-mail then stands in, and without one the
  // subject, so a payload holding only sub "42" gets the username "42".
  if (preferred && !preferred->empty())
    c.username = *preferred;
  else if (c.email)
    c.username = *c.email;
  else
    c.username = c.subject;

  // The claim may be a string or an array. In an array, elements that are not strings are skipped
  // and the first string decides: [7, "max", "basic"] gives "max". Any other type leaves the plan
  // empty rather than rejecting the token, unlike the members above.
  if (const Value* plan = obj->find("plan")) {
    if (const std::string* s = plan->as_string()) {
      if (!s->empty()) c.plan = *s;
    } else if (const json::Array* a = plan->as_array()) {
      for (const Value& e : *a) {
        if (const std::string* s = e.as_string()) {
          if (!s->empty()) c.plan = *s;
          break;
        }
      }
    }
  }
  return c;
}

}  // namespace quarn::auth
