/*
 * Computes a short keyed label of the machine's network addresses and looks after the salt that
 * keys it. network_fingerprint asks the installed source for interfaces, reduces them to sorted
 * address text plus one name, and runs HMAC-SHA256 over that with the salt from obtain_salt. The
 * salt comes from the process-wide cache, else from the sealed file, else from fresh random bytes,
 * and salt_valid_at decides at each stage whether it may still be used. After a change of account
 * the cache keeps its salt until forget_salt is called.
 */
#include "core/salt.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/json_writer.hpp"
#include "core/random.hpp"
#include "core/sealed.hpp"
#include "core/userdirs.hpp"

namespace quarn {
namespace {

// `lock` guards `salt` only; `source` is guarded by source_mutex().
struct SaltCache {
  std::mutex lock;
  std::optional<Salt> salt;
  InterfaceSource source;
};

SaltCache& salt_cache() {
  static SaltCache c;
  return c;
}

std::mutex& source_mutex() {
  static std::mutex m;
  return m;
}

// RFC 5952 text for IPv6 and dotted decimal for IPv4, whatever spelling the source used.
std::string canonical_address(const std::string& text) {
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  // Parsing and printing again gives one spelling per address, so "2001:DB8:0:0::1" becomes
  // "2001:db8::1". Text that is neither family passes through unchanged.
  if (inet_pton(AF_INET, text.c_str(), buf) == 1 && inet_ntop(AF_INET, buf, out, sizeof out)) return out;
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1 && inet_ntop(AF_INET6, buf, out, sizeof out)) return out;
  return text;
}

std::optional<std::vector<std::uint8_t>> salt_bytes(const Salt& s) {
  auto bytes = base64_decode(s.salt);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return bytes;
}

// The salt to key the fingerprint with: cached, read from the file, or made anew.
KeyBytes obtain_salt(std::uint64_t now) {
  auto& c = salt_cache();
  // Held across the file read and write, so two threads of this process cannot each make a new
  // salt.
  std::lock_guard lk(c.lock);
  std::optional<Salt> chosen;
  if (c.salt && salt_valid_at(*c.salt, now)) chosen = c.salt;
  const auto dir = chosen ? std::nullopt : diagnostics_dir();
  if (!chosen && dir) {
    auto text = read_sealed_file(*dir / "salt.qrp");
    // The outer result is empty on a read failure, the inner one when there is no file. Both lead
    // to a new salt, as does a bad or expired record.
    if (text && *text) {
      auto parsed = salt_from_json(**text);
      if (parsed && salt_valid_at(*parsed, now)) chosen = parsed;
    }
  }
  if (!chosen) {
    KeyBytes fresh;
    random_bytes(fresh.bytes);
    chosen = Salt{base64_encode(fresh.bytes), now};
    // A failed write leaves the salt in memory only.
    if (dir) (void)write_sealed_file(*dir / "salt.qrp", salt_to_json(*chosen));
  }
  // A salt that could not be written is cached too, which keeps the fingerprint stable within the
  // process.
  c.salt = chosen;
  KeyBytes out;
  if (auto bytes = salt_bytes(*chosen)) {
    std::copy(bytes->begin(), bytes->end(), out.bytes.begin());
    wipe_bytes(bytes->data(), bytes->size());
  }
  return out;
}

}  // namespace

void set_interface_source(InterfaceSource source) {
  std::lock_guard lk(source_mutex());
  salt_cache().source = std::move(source);
}

void forget_salt() {
  auto& c = salt_cache();
  std::lock_guard lk(c.lock);
  c.salt.reset();
}

std::string network_fingerprint() {
  std::vector<InterfaceAddress> interfaces;
  {
    // The source runs under this lock, so it must not call set_interface_source or
    // network_fingerprint itself: the mutex is not recursive.
    std::lock_guard lk(source_mutex());
    if (salt_cache().source) interfaces = salt_cache().source();
  }
  std::vector<std::string> addresses;
  std::string name;
  bool have_name = false;
  for (const auto& i : interfaces) {
    if (!i.routable) continue;
    addresses.push_back(canonical_address(i.address));
    // The name depends on the order the source reports, since it is taken before the addresses are
    // sorted.
    if (!have_name && !i.is_virtual) {
      name = i.name;
      have_name = true;
    }
  }
  // Sorting and removing duplicates make the label independent of the order and repetition of
  // addresses.
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());

  const KeyBytes salt = obtain_salt(unix_now_seconds());

  std::string message;
  for (std::size_t k = 0; k < addresses.size(); ++k) {
    if (k) message += '\n';
    message += addresses[k];
  }
  message += '\n';
  message += name;

  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), salt.bytes.data(), static_cast<int>(salt.bytes.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &mac_len);
  return hex_encode({mac, 8});
}

std::string salt_to_json(const Salt& s) {
  std::string out;
  json::Writer(out, {.bad_utf8 = json::BadUtf8::ReplaceSubpart})
      .begin_object()
      .key("salt")
      .string(s.salt)
      .key("since")
      .integer(s.since)
      .end_object();
  return out;
}

std::optional<Salt> salt_from_json(std::string_view text) {
  int salt_keys = 0;
  int since_keys = 0;
  // Counts the top-level members, which the parsed document alone cannot tell apart from a repeat.
  const nlohmann::json::parser_callback_t count = [&](int depth, nlohmann::json::parse_event_t event,
                                                      nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      if (parsed == "salt") ++salt_keys;
      if (parsed == "since") ++since_keys;
    }
    return true;
  };
  const auto doc = nlohmann::json::parse(text, count, false);
  if (doc.is_discarded()) return std::nullopt;
  const nlohmann::json* salt = nullptr;
  const nlohmann::json* since = nullptr;
  if (doc.is_object()) {
    // A repeated member would otherwise be settled silently by the parser, so each must occur
    // exactly once.
    if (salt_keys != 1 || since_keys != 1) return std::nullopt;
    salt = &doc.at("salt");
    since = &doc.at("since");
  } else if (doc.is_array() && doc.size() == 2) {
    salt = &doc[0];
    since = &doc[1];
  } else {
    return std::nullopt;
  }
  // Negative and fractional times are refused here, before the conversion to an unsigned integer.
  if (!salt->is_string() || !since->is_number_unsigned()) return std::nullopt;
  return Salt{salt->get<std::string>(), since->get<std::uint64_t>()};
}

bool salt_valid_at(const Salt& s, std::uint64_t now) {
  // The first test keeps the unsigned subtraction from wrapping. With since = 1000 the salt is
  // valid up to and including now = 2593000.
  if (s.since > now || now - s.since > SALT_LIFETIME_SECONDS) return false;
  auto bytes = salt_bytes(s);
  if (!bytes) return false;
  wipe_bytes(bytes->data(), bytes->size());
  return true;
}

}  // namespace quarn
