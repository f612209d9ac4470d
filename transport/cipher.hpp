#pragma once
// Cipher-suite policy for peer TLS 1.3, shared by both TLS stacks: the user's choice, the automatic
// rule (AES instructions and the benchmark rates a job's policy carries), and the suite and group
// lists built from it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

enum class CipherChoice : std::uint8_t { Auto = 0, Aes128Gcm = 1, Aes256Gcm = 2, ChaCha20Poly1305 = 3 };

// Trimmed, ASCII-lowercased text -> 0..3; 4 for anything unrecognised.
std::uint8_t parse_cipher_choice(std::string_view text);
// A stored byte of 4 or more reads as automatic.
CipherChoice cipher_choice_from_byte(std::uint8_t byte);

struct CipherAutoInputs {
  bool hw_switch = true;  // QUARN_CIPHER_AUTO_HW: off only for exactly "0" after trimming
  bool has_aes = false;   // the processor's AES instructions
  double aes_gcm_bps = 0;
  double chacha_bps = 0;
};

// One job's cipher policy: the choice and the benchmark's AEAD rates the automatic choice weighs.
// Every connection a job makes, to the peer or to the hub, is built from the job's own (its connect
// options, its speed-test request, its cloud client), so jobs of one process never see each other's.
struct CipherPolicy {
  CipherChoice choice = CipherChoice::Auto;
  double aes_gcm_bps = 0;  // both 0 (unknown) unless both are positive and finite
  double chacha_bps = 0;
  bool operator==(const CipherPolicy&) const = default;
};
// The policy of `choice` and the two rates, both kept only when both are positive and finite.
CipherPolicy cipher_policy(CipherChoice choice, double aes_gcm_bps, double chacha_bps);
bool parse_cipher_auto_hw(std::optional<std::string_view> env_value);

// The automatic rule's inputs for one policy: this process's switch and processor flag (computed
// once) with the policy's rates, both 0 unless both are positive and finite.
CipherAutoInputs cipher_auto_inputs(const CipherPolicy& policy);

// Without AES instructions, or when ChaCha20 measured more than 1.15 times AES-GCM.
bool chacha_preferred(const CipherAutoInputs& in);

enum class TlsSuite : std::uint8_t { Aes256GcmSha384, Aes128GcmSha256, ChaCha20Poly1305Sha256 };
enum class TlsGroup : std::uint8_t { X25519, Secp256r1, Secp384r1 };

std::string_view suite_name(TlsSuite s);  // RFC 8446 name, e.g. "TLS_AES_128_GCM_SHA256"

// The suites (in preference order), groups and server-order rule of one configuration.
struct CryptoProvider {
  std::vector<TlsSuite> suites;
  std::vector<TlsGroup> groups;
  bool server_order = false;  // the server applies its own suite order instead of the client's

  std::string debug_string() const;
  bool operator==(const CryptoProvider&) const = default;
};

CryptoProvider build_crypto_provider(CipherChoice choice, const CipherAutoInputs& in);
// The policy's choice and rates with this process's switch and processor flag.
CryptoProvider build_crypto_provider(const CipherPolicy& policy);

// OpenSSL's SSL_CTX_set_ciphersuites / SSL_CTX_set1_groups_list texts.
std::string openssl_suite_list(const CryptoProvider& p);
std::string openssl_group_list(const CryptoProvider& p);
// A GnuTLS priority string for the same policy (TLS 1.3 only, suites and groups in order).
std::string gnutls_priority(const CryptoProvider& p);

}  // namespace quarn
