/*
 * Turns a cipher choice and measured speeds into an ordered TLS 1.3 configuration, then writes
 * that as text for OpenSSL or GnuTLS. Text becomes a byte, a byte becomes a choice, and
 * cipher_policy joins the choice to its two rates. cipher_auto_inputs adds the process-wide facts,
 * and build_crypto_provider orders the suites from them. The list writers at the end keep that
 * order, so preference is decided in one place.
 */
#include "transport/cipher.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/core.h>

#include "core/env.hpp"

namespace quarn {
namespace {

bool cpu_has_aes() {
#if defined(__x86_64__) || defined(__i386__)
  // Fills the feature data __builtin_cpu_supports reads; needed in case this runs before the
  // runtime's constructors have.
  __builtin_cpu_init();
  return __builtin_cpu_supports("aes");
#else
  // With no AES reported, Auto puts ChaCha20 first here whatever the rates, unless the switch is
  // off.
  return false;
#endif
}

// Auto's order while ChaCha20 is not preferred; build_crypto_provider reorders its own copy.
const std::vector<TlsSuite> DEFAULT_SUITES = {TlsSuite::Aes256GcmSha384, TlsSuite::Aes128GcmSha256,
                                              TlsSuite::ChaCha20Poly1305Sha256};

std::string_view group_openssl_name(TlsGroup g) {
  switch (g) {
    case TlsGroup::X25519: return "X25519";
    case TlsGroup::Secp256r1: return "P-256";
    case TlsGroup::Secp384r1: return "P-384";
  }
  return "";
}

std::string_view group_gnutls_name(TlsGroup g) {
  switch (g) {
    case TlsGroup::X25519: return "GROUP-X25519";
    case TlsGroup::Secp256r1: return "GROUP-SECP256R1";
    case TlsGroup::Secp384r1: return "GROUP-SECP384R1";
  }
  return "";
}

// Names the AEAD alone: a GnuTLS priority string selects ciphers apart from MACs, so the suite's
// hash does not appear.
std::string_view suite_gnutls_cipher(TlsSuite s) {
  switch (s) {
    case TlsSuite::Aes256GcmSha384: return "AES-256-GCM";
    case TlsSuite::Aes128GcmSha256: return "AES-128-GCM";
    case TlsSuite::ChaCha20Poly1305Sha256: return "CHACHA20-POLY1305";
  }
  return "";
}

}  // namespace

// The result 4 lets a caller tell bad text from "auto", which gives 0. For example " AES-256 " is
// trimmed and lowered to "aes-256" and gives 2, while "aes_256" gives 4.
std::uint8_t parse_cipher_choice(std::string_view text) {
  if (!is_valid_utf8(text)) return 4;
  std::string t(trim_white_space(text));
  for (char& c : t) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (t.empty() || t == "auto") return 0;
  if (t == "aes128" || t == "aes-128" || t == "aes128gcm" || t == "aes-128-gcm") return 1;
  if (t == "aes256" || t == "aes-256" || t == "aes256gcm" || t == "aes-256-gcm") return 2;
  if (t == "chacha" || t == "chacha20" || t == "chachapoly" || t == "chacha20-poly1305") return 3;
  return 4;
}

CipherChoice cipher_choice_from_byte(std::uint8_t byte) {
  return byte <= 3 ? static_cast<CipherChoice>(byte) : CipherChoice::Auto;
}

CipherPolicy cipher_policy(CipherChoice choice, double aes_gcm_bps, double chacha_bps) {
  const auto usable = [](double v) { return std::isfinite(v) && v > 0; };
  // One unusable rate voids both, since the rates only mean something compared: (5e9, NaN) becomes
  // (0, 0).
  const bool ok = usable(aes_gcm_bps) && usable(chacha_bps);
  return {choice, ok ? aes_gcm_bps : 0, ok ? chacha_bps : 0};
}

bool parse_cipher_auto_hw(std::optional<std::string_view> env_value) {
  if (!env_value || !is_valid_utf8(*env_value)) return true;
  // Only the exact text turns the switch off: " 0 " does, but "00", "false" and an empty value
  // leave it on.
  return trim_white_space(*env_value) != "0";
}

CipherAutoInputs cipher_auto_inputs(const CipherPolicy& policy) {
  // Read on the first call and then fixed, so a later change of the variable has no effect in this
  // process.
  static const bool hw_switch = [] {
    const auto v = env_utf8("QUARN_CIPHER_AUTO_HW");
    return parse_cipher_auto_hw(v ? std::optional<std::string_view>(*v) : std::nullopt);
  }();
  static const bool has_aes = cpu_has_aes();
  // Through cipher_policy again: rates given by hand count only when both are usable.
  const CipherPolicy usable = cipher_policy(policy.choice, policy.aes_gcm_bps, policy.chacha_bps);
  return CipherAutoInputs{hw_switch, has_aes, usable.aes_gcm_bps, usable.chacha_bps};
}

bool chacha_preferred(const CipherAutoInputs& in) {
  if (!in.has_aes) return true;
  // With AES at 1000, ChaCha20 at 1100 stays below the 1150 threshold and loses, while 1200 wins.
  // The tests against 0 keep unknown rates from deciding.
  return in.aes_gcm_bps > 0 && in.chacha_bps > 0 && in.chacha_bps > 1.15 * in.aes_gcm_bps;
}

std::string_view suite_name(TlsSuite s) {
  switch (s) {
    case TlsSuite::Aes256GcmSha384: return "TLS_AES_256_GCM_SHA384";
    case TlsSuite::Aes128GcmSha256: return "TLS_AES_128_GCM_SHA256";
    case TlsSuite::ChaCha20Poly1305Sha256: return "TLS_CHACHA20_POLY1305_SHA256";
  }
  return "";
}

CryptoProvider build_crypto_provider(const CipherPolicy& policy) {
  return build_crypto_provider(policy.choice, cipher_auto_inputs(policy));
}

CryptoProvider build_crypto_provider(CipherChoice choice, const CipherAutoInputs& in) {
  CryptoProvider p;
  p.groups = {TlsGroup::X25519, TlsGroup::Secp256r1, TlsGroup::Secp384r1};
  switch (choice) {
    // An explicit choice leaves one suite and nothing to fall back to; the automatic inputs are
    // ignored and server_order stays false.
    case CipherChoice::Aes128Gcm: p.suites = {TlsSuite::Aes128GcmSha256}; return p;
    case CipherChoice::Aes256Gcm: p.suites = {TlsSuite::Aes256GcmSha384}; return p;
    case CipherChoice::ChaCha20Poly1305: p.suites = {TlsSuite::ChaCha20Poly1305Sha256}; return p;
    case CipherChoice::Auto: break;
  }
  p.suites = DEFAULT_SUITES;
  if (in.hw_switch && chacha_preferred(in)) {
    // Stable, so the AES suites keep their relative order behind ChaCha20: ChaCha20, AES-256,
    // AES-128.
    std::stable_partition(p.suites.begin(), p.suites.end(),
                          [](TlsSuite s) { return s == TlsSuite::ChaCha20Poly1305Sha256; });
    p.server_order = true;
  }
  return p;
}

std::string CryptoProvider::debug_string() const {
  std::string out = "CryptoProvider { cipher_suites: [";
  for (std::size_t i = 0; i < suites.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", suite_name(suites[i]));
  out += "], kx_groups: [";
  for (std::size_t i = 0; i < groups.size(); ++i)
    out += fmt::format("{}{}", i ? ", " : "", group_openssl_name(groups[i]));
  out += fmt::format("], server_order: {} }}", server_order);
  return out;
}

// The text carries the suites alone; server_order has to be applied separately.
std::string openssl_suite_list(const CryptoProvider& p) {
  std::string out;
  for (TlsSuite s : p.suites) out += fmt::format("{}{}", out.empty() ? "" : ":", suite_name(s));
  return out;
}

std::string openssl_group_list(const CryptoProvider& p) {
  std::string out;
  for (TlsGroup g : p.groups) out += fmt::format("{}{}", out.empty() ? "" : ":", group_openssl_name(g));
  return out;
}

std::string gnutls_priority(const CryptoProvider& p) {
  // Each class is emptied before its members are added back, so nothing from NORMAL's own
  // versions, ciphers or groups remains. Aes128Gcm, for example, continues with
  // ":+AES-128-GCM:-GROUP-ALL:+GROUP-X25519" and the other two groups.
  std::string out = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL";
  for (TlsSuite s : p.suites) out += fmt::format(":+{}", suite_gnutls_cipher(s));
  out += ":-GROUP-ALL";
  for (TlsGroup g : p.groups) out += fmt::format(":+{}", group_gnutls_name(g));
  if (p.server_order) out += ":%SERVER_PRECEDENCE";
  return out;
}

}  // namespace quarn
