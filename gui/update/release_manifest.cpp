/*
 * Reads release public keys from embedded text, checks a manifest's detached Ed25519 signature
 * against them, and decodes the manifest's JSON into records. Verification and decoding do not
 * call each other: a caller that relies on the signature has to verify the body first and then
 * decode that same body. The signature covers the raw bytes, so text that was parsed and written
 * out again would not verify.
 */
#include "gui/update/release_manifest.hpp"

#include <sodium.h>

#include <optional>

#include "core/base64.hpp"
#include "core/embedded_assets.hpp"
#include "core/http.hpp"

namespace quarn::gui {

std::span<const EmbeddedAsset> release_key_files();       // generated from data/release-keys
std::span<const EmbeddedAsset> test_release_key_files();  // generated in test builds

namespace {

// Unlike std::isspace, this does not depend on the locale and accepts negative char values.
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text and lives no longer than it; text of white space
// alone gives an empty view.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes exactly 64 hex digits in either case, two to a byte: "a0" gives 10 * 16 + 0 = 160. One bad
// digit rejects the whole key.
std::optional<ReleaseKey> read_key(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  ReleaseKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  // sodium_init returns 1 when the library is already started, so only a negative value is a
  // failure. The point check refuses 64 digits that are well-formed hex but no usable Ed25519
  // public key.
  if (sodium_init() < 0 || crypto_core_ed25519_is_valid_point(key.data()) != 1) return std::nullopt;
  return key;
}

std::vector<ReleaseKey> keys_of(std::span<const EmbeddedAsset> files) {
  std::vector<ReleaseKey> out;
  for (const EmbeddedAsset& file : files)
    for (const ReleaseKey& key : parse_release_keys(file.bytes)) out.push_back(key);
  return out;
}

// The numbers given to the record reader are positions in these arrays, so reordering a name here
// means changing the decoder too.
constexpr std::string_view ASSET_FIELDS[] = {"platform", "kind", "file", "url", "sha256", "version"};
constexpr std::string_view MANIFEST_FIELDS[] = {"version", "notes_url", "assets"};

}  // namespace

// One key per line, with "#" starting a comment. Blank, comment-only and malformed lines are
// skipped without an error, so a mistyped key is simply absent from the result. Duplicates are
// kept.
std::vector<ReleaseKey> parse_release_keys(std::string_view text) {
  std::vector<ReleaseKey> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline: `end` is then npos, the whole rest is the line, and the
    // empty view ends the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Without a "#", find gives npos and the full line is kept. Trimming also drops the "\r" of a
    // CRLF ending.
    line = trim_ascii(line.substr(0, line.find('#')));
    if (auto key = read_key(line)) out.push_back(*key);
  }
  return out;
}

std::vector<ReleaseKey> project_release_keys() { return keys_of(release_key_files()); }
std::vector<ReleaseKey> test_release_keys() { return keys_of(test_release_key_files()); }

// The test keys join the project keys only when the origin parses and its host is loopback; an
// origin that does not parse gets the project keys alone.
std::vector<ReleaseKey> trusted_release_keys(std::string_view site_origin) {
  std::vector<ReleaseKey> keys = project_release_keys();
  const auto parts = http::split_url(site_origin);
  if (parts && http::is_loopback_host(parts->host))
    for (const ReleaseKey& key : test_release_keys()) keys.push_back(key);
  return keys;
}

// Succeeds as soon as one key verifies the signature, so several keys can be valid side by side.
Result<void> verify_manifest_signature(std::string_view body, std::string_view signature_text,
                                       std::span<const ReleaseKey> keys) {
  if (keys.empty()) return fail(ErrorKind::Auth, "this build has no release signing key");
  const std::string_view text = trim_ascii(signature_text);
  if (text.empty()) return fail(ErrorKind::Auth, "manifest signature missing");
  const auto signature = base64_decode(text);
  // The length must be checked here, since libsodium reads crypto_sign_BYTES from the bare pointer
  // without knowing the buffer's size.
  if (!signature || signature->size() != crypto_sign_BYTES)
    return fail(ErrorKind::Auth, "bad manifest signature");
  if (sodium_init() < 0) return fail(ErrorKind::Other, "libsodium could not start");
  // The signed message is the context string followed directly by the body, so a signature made
  // over the body alone does not verify.
  std::string message(MANIFEST_SIGNATURE_CONTEXT);
  message.append(body);
  const auto* m = reinterpret_cast<const unsigned char*>(message.data());
  for (const ReleaseKey& key : keys)
    if (crypto_sign_verify_detached(signature->data(), m, message.size(), key.data()) == 0) return {};
  return fail(ErrorKind::Auth, "manifest signature does not verify");
}

json::JsonResult<ReleaseAsset> decode_release_asset(const json::Value& v) {
  if (!v.as_object())
    return json::json_fail(json::ErrorCode::InvalidType,
                           "invalid type: " + json::describe(v) + ", expected struct Asset");
  auto reader = json::RecordReader::open(v, "Asset", ASSET_FIELDS, 4);
  if (!reader) return std::unexpected(std::move(reader.error()));
  ReleaseAsset a;
  // Each number picks the name from ASSET_FIELDS: 3 reads "url" into `a.url`. The reads are not
  // checked one by one; the result of finish() is what decides whether the record is returned.
  reader->text(0, a.platform).text(1, a.kind).text(2, a.file).text(3, a.url).text(4, a.sha256).text(5, a.version);
  if (auto done = reader->finish(); !done) return std::unexpected(std::move(done.error()));
  return a;
}

json::JsonResult<ReleaseManifest> decode_release_manifest(std::string_view body) {
  return json::read_record_text(body, [](const json::Value& v) -> json::JsonResult<ReleaseManifest> {
    if (!v.as_object())
      return json::json_fail(json::ErrorCode::InvalidType,
                             "invalid type: " + json::describe(v) + ", expected struct Manifest");
    auto reader = json::RecordReader::open(v, "Manifest", MANIFEST_FIELDS, 1);
    if (!reader) return std::unexpected(std::move(reader.error()));
    ReleaseManifest m;
    reader->text(0, m.version).text(1, m.notes_url);
    reader->custom(2, m.assets, [](const json::Value& list) -> json::JsonResult<std::vector<ReleaseAsset>> {
      const json::Array* items = list.as_array();
      if (!items)
        return json::json_fail(json::ErrorCode::InvalidType,
                               "invalid type: " + json::describe(list) + ", expected a sequence");
      std::vector<ReleaseAsset> out;
      // One asset that fails to decode fails the whole manifest, so a partial list is not
      // returned. An empty array gives an empty list.
      for (const json::Value& item : *items) {
        auto asset = decode_release_asset(item);
        if (!asset) return std::unexpected(std::move(asset.error()));
        out.push_back(std::move(*asset));
      }
      return out;
    });
    if (auto done = reader->finish(); !done) return std::unexpected(std::move(done.error()));
    return m;
  });
}

}  // namespace quarn::gui
