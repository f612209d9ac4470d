/*
 * Keeps the hub's key material as a JSON record in the token store and turns it back into bytes
 * while it still applies. Writing stamps the record with time, generation and hub address; reading
 * passes it through decode, which checks them. A refused record reads the same as a missing one,
 * so an error from reading means the store itself failed.
 */
#include "core/kept_profile_key.hpp"

#include <fmt/core.h>

#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/keychain.hpp"
#include "core/userdirs.hpp"

namespace quarn {
namespace {

constexpr std::string_view ENTRY_PREFIX = "profile-key.";

std::optional<KeptProfileKey> decode(std::string_view text, std::string_view signal_url, std::uint64_t now) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Object& o = *doc->as_object();
  const json::Value* at = o.find("at");
  const json::Value* gen = o.find("gen");
  const json::Value* key = o.find("key");
  const json::Value* signal = o.find("signal");
  if (!at || !at->as_uint() || !gen || !gen->as_uint() || !key || !key->as_string() || !signal ||
      !signal->as_string())
    return std::nullopt;
  // The generation is held to 32 bits because the cast below would wrap: 4294967296 would come out
  // as generation 0.
  if (*signal->as_string() != signal_url || *gen->as_uint() > UINT32_MAX) return std::nullopt;
  // A copy from the future (the clock was set back) is as unknown as an old one.
  const std::uint64_t fetched = *at->as_uint();
  const auto max_age = static_cast<std::uint64_t>(KEPT_PROFILE_KEY_MAX_AGE.count());
  // At now = 10000, a record fetched at 6401 is 3599 seconds old and is used; one fetched at 6400
  // has reached the limit and is refused.
  if (fetched > now || now - fetched >= max_age) return std::nullopt;
  auto bytes = parse_hex_hash(*key->as_string());
  if (!bytes) return std::nullopt;
  KeptProfileKey kept;
  kept.generation = static_cast<std::uint32_t>(*gen->as_uint());
  kept.material.bytes = *bytes;
  wipe_bytes(bytes->data(), bytes->size());
  return kept;
}

}  // namespace

std::string kept_profile_key_entry(std::string_view account_id) {
  return std::string(ENTRY_PREFIX) + account_dir_name(account_id);
}

Result<std::optional<KeptProfileKey>> read_kept_profile_key(std::string_view signal_url) {
  const auto account = active_account();
  if (!account) return std::optional<KeptProfileKey>();
  auto text = token_store()->read(kept_profile_key_entry(*account));
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<KeptProfileKey>();
  auto kept = decode(**text, signal_url, unix_now_seconds());
  // Has to follow decode, which works on a view of this text; the result holds its own copy of the
  // key bytes.
  wipe_bytes((*text)->data(), (*text)->size());
  return kept;
}

Result<void> keep_profile_key(const KeyBytes& material, std::uint32_t generation, std::string_view signal_url) {
  const auto account = active_account();
  if (!account) return fail(ErrorKind::Auth, "no signed-in account to keep a profile key for");
  std::string hex = hex_encode(material.bytes);
  std::string record;
  json::Writer(record)
      .begin_object()
      .key("at")
      .integer(unix_now_seconds())
      .key("gen")
      .integer(generation)
      .key("key")
      .string(hex)
      .key("signal")
      .string(signal_url)
      .end_object();
  // The record has its own copy of the digits by now. The record must last until the store's write
  // returns, and is wiped even when that failed.
  wipe_bytes(hex.data(), hex.size());
  auto written = token_store()->write(kept_profile_key_entry(*account), record);
  wipe_bytes(record.data(), record.size());
  return written;
}

Result<void> forget_kept_profile_key(std::string_view account_id) {
  return token_store()->remove(kept_profile_key_entry(account_id));
}

}  // namespace quarn
