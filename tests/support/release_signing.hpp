#pragma once
// Signing release manifests in tests: with the build tree's test key (its seed beside the test
// binaries, made at configure time and trusted by test builds for loopback sites only) or with a
// key pair made on the spot, which nothing trusts.

#include <sodium.h>

#include <array>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/build_paths.hpp"

namespace quarn::testing {

class ReleaseSigner {
 public:
  // The test key of this build; none when the build has none.
  static std::optional<ReleaseSigner> test_key() {
    std::ifstream in(program_path("test-release.seed"));
    std::string hex;
    if (!(in >> hex) || hex.size() != 64 || sodium_init() < 0) return std::nullopt;
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    std::size_t got = 0;
    if (sodium_hex2bin(seed.data(), seed.size(), hex.data(), hex.size(), nullptr, &got, nullptr) != 0 ||
        got != seed.size())
      return std::nullopt;
    return ReleaseSigner(seed.data());
  }
  // A fresh key pair of this process only.
  static ReleaseSigner fresh() {
    if (sodium_init() < 0) std::abort();
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    randombytes_buf(seed.data(), seed.size());
    return ReleaseSigner(seed.data());
  }

  // The signature file's text: standard base64 of the detached signature over the context line
  // and the body.
  std::string sign(std::string_view body) const {
    std::string message = "quarn-release-manifest-v1\n";
    message.append(body);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret_.data());
    return base64(sig, sizeof sig);
  }
  const std::array<unsigned char, crypto_sign_PUBLICKEYBYTES>& public_key() const { return public_; }

  static std::string base64(const unsigned char* bytes, std::size_t n) {
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
  }

 private:
  explicit ReleaseSigner(const unsigned char* seed) { crypto_sign_seed_keypair(public_.data(), secret_.data(), seed); }
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_{};
};

}  // namespace quarn::testing
