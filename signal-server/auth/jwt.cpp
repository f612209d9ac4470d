/*
 * Decodes compact JWS tokens and checks their RS256 signatures and claims with OpenSSL.
 * verification_key turns a JSON Web Key into a reusable key, which check_token then applies to a
 * token. check_token settles the algorithm and the key size first, then the signature, and only
 * then parses the payload, so no claim is read from an unsigned token. Steps that may leave
 * entries in OpenSSL's per-thread error queue empty it afterwards, so that a later failure does
 * not report an older cause.
 */
#include "signal-server/auth/jwt.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <array>
#include <limits>
#include <mutex>

#include <fmt/core.h>

#include "core/base64.hpp"

namespace quarn::hub {

// Owns the OpenSSL objects of one key. It cannot be copied, since two owners would free the same
// pointers; verification_key places it in a shared pointer instead.
struct VerificationKey::Impl {
  std::string kty;
  EVP_PKEY* pkey = nullptr;  // RSA keys only
  unsigned bits = 0;
  // An RS256 verification already set up with this key: each check starts from a copy, which
  // spares OpenSSL's look-up of the algorithms by name, by far the dearer half of setting one up.
  // Null when the set-up failed (each check then sets up its own). Copied under the mutex: the
  // library does not promise that one context may be read by several threads at once.
  EVP_MD_CTX* prepared = nullptr;
  // Mutable so that a check can lock it through a const key.
  mutable std::mutex prepared_mutex;
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // Both free functions accept null, so a key that is not RSA or was only half built is destroyed
  // the same way.
  ~Impl() {
    EVP_MD_CTX_free(prepared);
    EVP_PKEY_free(pkey);
  }
};

// False for a default-made key and for one of another key type, as neither holds an OpenSSL key.
bool VerificationKey::is_rsa() const { return impl_ && impl_->pkey; }
unsigned VerificationKey::bits() const { return impl_ ? impl_->bits : 0; }

namespace {

// RSA moduli below 2048 bits are within reach of forgery; above 8192 they only cost time.
constexpr unsigned MIN_RSA_BITS = 2048;
constexpr unsigned MAX_RSA_BITS = 8192;

std::optional<std::string> b64url_text(std::string_view segment) {
  auto bytes = base64url_decode(segment);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::string openssl_fault(std::string_view step) {
  // Takes the oldest queued error, usually the root cause, and drops the rest. With an empty queue
  // the text is the step's name alone.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(step);
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return fmt::format("{}: {}", step, buf.data());
}

// A new RS256 verification set up with `pkey`; null when the set-up failed.
EVP_MD_CTX* new_rs256_verification(EVP_PKEY* pkey) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // A context whose set-up failed is freed here, so callers get either a usable context or null.
  if (ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) != 1) {
    EVP_MD_CTX_free(ctx);
    ctx = nullptr;
  }
  return ctx;
}

// A fresh context from the key's prepared verification; null when it has none or the copy failed.
EVP_MD_CTX* copy_of_prepared(const EVP_MD_CTX* prepared, std::mutex& mutex) {
  if (!prepared) return nullptr;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return nullptr;
  bool copied = false;
  {
    std::lock_guard lock(mutex);
    copied = EVP_MD_CTX_copy_ex(ctx, prepared) == 1;
  }
  if (copied) return ctx;
  EVP_MD_CTX_free(ctx);
  // The caller falls back to a fresh set-up, so the errors of the failed copy must not linger.
  ERR_clear_error();
  return nullptr;
}

// Decodes one base64url member of a JSON Web Key as a big-endian number.
Result<BIGNUM*> key_number(const json::Object& jwk, std::string_view name) {
  const auto* v = jwk.find(name);
  if (!v) return fail(ErrorKind::Invalid, fmt::format("missing `{}`", name));
  const auto* s = v->as_string();
  if (!s) return fail(ErrorKind::Invalid, fmt::format("`{}` is not a string", name));
  auto bytes = base64url_decode(*s);
  if (!bytes || bytes->empty()) return fail(ErrorKind::Invalid, fmt::format("`{}` is not base64url", name));
  // The caller owns the number and must free it. The usual exponent "AQAB" decodes to the bytes 01
  // 00 01, which is 65537.
  BIGNUM* n = BN_bin2bn(bytes->data(), static_cast<int>(bytes->size()), nullptr);
  if (!n) return fail(ErrorKind::Other, openssl_fault("number"));
  return n;
}

// An absent member and a null one both give none. Any other non-string sets `bad`, which is never
// reset here, so the caller must start it at false.
std::optional<std::string> optional_text(const json::Object& o, std::string_view name, bool& bad) {
  const auto* v = o.find(name);
  if (!v || v->is_null()) return std::nullopt;
  if (const auto* s = v->as_string()) return *s;
  bad = true;
  return std::nullopt;
}

// `exp` as a point no earlier than now minus the leeway.
Result<void> check_expiry(const json::Object& claims, const TokenRules& rules) {
  const auto* exp = claims.find("exp");
  if (!exp) return fail(ErrorKind::Auth, "missing required claim `exp`");
  // With now at 1000 and a leeway of 60 the floor is 940: an `exp` of 940 still passes and 939 has
  // expired.
  const std::int64_t floor = rules.now - rules.leeway;
  bool expired = false;
  // The number may arrive as unsigned, signed or floating point. An unsigned value above the
  // signed maximum counts as far in the future; casting it would make it negative and so expired.
  if (const auto* u = exp->as_uint())
    expired = *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
              static_cast<std::int64_t>(*u) < floor;
  else if (const auto* i = exp->as_int())
    expired = *i < floor;
  else if (const auto* d = exp->as_double())
    expired = *d < static_cast<double>(floor);
  else
    return fail(ErrorKind::Auth, "claim `exp` is not a number");
  if (expired) return fail(ErrorKind::Auth, "token expired");
  return {};
}

Result<void> check_audience(const json::Object& claims, const std::string& audience) {
  const auto* aud = claims.find("aud");
  if (!aud) return fail(ErrorKind::Auth, "missing required claim `aud`");
  if (const auto* s = aud->as_string()) {
    if (*s == audience) return {};
    return fail(ErrorKind::Auth, "invalid audience");
  }
  if (const auto* list = aud->as_array()) {
    bool found = false;
    // The loop does not stop at a match, because a later item that is not a string makes the whole
    // claim invalid: ["hub", 5] is refused even for the audience "hub".
    for (const auto& item : *list) {
      const auto* s = item.as_string();
      if (!s) return fail(ErrorKind::Auth, "claim `aud` is not a string or an array of strings");
      found = found || *s == audience;
    }
    if (found) return {};
    return fail(ErrorKind::Auth, "invalid audience");
  }
  return fail(ErrorKind::Auth, "claim `aud` is not a string or an array of strings");
}

Result<Claims> read_claims(const json::Object& o) {
  Claims c;
  // A missing `sub` is let through here and leaves the subject empty, but a null one is refused,
  // unlike the two optional claims below.
  if (const auto* sub = o.find("sub")) {
    const auto* s = sub->as_string();
    if (!s)
      return fail(ErrorKind::Auth,
                  fmt::format("claims: invalid type for `sub`: {}, expected a string", json::describe(*sub)));
    c.sub = *s;
  }
  // Both optional claims share one path, each name paired with the member it fills.
  for (auto [name, slot] : {std::pair{"preferred_username", &c.preferred_username}, std::pair{"plan", &c.plan}}) {
    bool bad = false;
    *slot = optional_text(o, name, bad);
    // `bad` is set only for a member that exists, so the find below can be dereferenced.
    if (bad)
      return fail(ErrorKind::Auth, fmt::format("claims: invalid type for `{}`: {}, expected a string", name,
                                               json::describe(*o.find(name))));
  }
  return c;
}

}  // namespace

Result<JwsHeader> decode_jws_header(std::string_view token) {
  const auto first_dot = token.find('.');
  // Requires at least two dots; check_token refuses a token with more. The payload and signature
  // are not looked at here.
  if (first_dot == std::string_view::npos || token.find('.', first_dot + 1) == std::string_view::npos)
    return fail(ErrorKind::Auth, "not a compact JWS (expected three dot-separated segments)");
  auto text = b64url_text(token.substr(0, first_dot));
  if (!text) return fail(ErrorKind::Auth, "header is not base64url");
  auto value = json::parse(*text);
  if (!value) return fail(ErrorKind::Auth, "header: " + value.error().text());
  const auto* o = value->as_object();
  if (!o) return fail(ErrorKind::Auth, "header is not a JSON object");
  JwsHeader h;
  const auto* alg = o->find("alg");
  if (!alg) return fail(ErrorKind::Auth, "header has no `alg`");
  if (!alg->as_string()) return fail(ErrorKind::Auth, "header `alg` is not a string");
  h.alg = *alg->as_string();
  bool bad = false;
  h.kid = optional_text(*o, "kid", bad);
  if (bad) return fail(ErrorKind::Auth, "header `kid` is not a string");
  return h;
}

// Errors cover a missing `kty` and unusable RSA numbers. A key of another type is accepted without
// an OpenSSL key, and check_token refuses it later.
Result<VerificationKey> verification_key(const json::Object& jwk) {
  auto impl = std::make_shared<VerificationKey::Impl>();
  const auto* kty = jwk.find("kty");
  if (!kty || !kty->as_string()) return fail(ErrorKind::Invalid, "missing `kty`");
  impl->kty = *kty->as_string();
  if (impl->kty == "RSA") {
    auto n = key_number(jwk, "n");
    if (!n) return std::unexpected(n.error());
    auto e = key_number(jwk, "e");
    if (!e) {
      // The numbers are raw pointers, so the modulus has to be freed by hand when the exponent
      // fails.
      BN_free(*n);
      return std::unexpected(e.error());
    }
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    // The chain stops at the first failing step. Pointers not reached by then are still null,
    // which the free calls below accept.
    bool ok = bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, *n) == 1 &&
              OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, *e) == 1 &&
              (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
              (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr &&
              EVP_PKEY_fromdata_init(ctx) == 1 &&
              EVP_PKEY_fromdata(ctx, &impl->pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
    // The reason is taken from the error queue before the clean-up calls run.
    const std::string fault = ok ? std::string() : openssl_fault("RSA key");
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(*n);
    BN_free(*e);
    if (!ok) return fail(ErrorKind::Invalid, fault);
    impl->bits = static_cast<unsigned>(EVP_PKEY_get_bits(impl->pkey));
    // May be null without harm to the key: verify_rs256 then sets up a context for each check.
    impl->prepared = new_rs256_verification(impl->pkey);
    // A failed set-up above is not reported, so its queued errors are dropped.
    ERR_clear_error();
  }
  VerificationKey key;
  key.impl_ = std::move(impl);
  return key;
}

// Checks the signature over the exact bytes of `signed_part`. The shared prepared context is only
// copied, so several threads may check with one key at the same time.
Result<void> verify_rs256(const VerificationKey& key, std::string_view signed_part, std::string_view signature) {
  if (!key.is_rsa()) return fail(ErrorKind::Auth, "the key is not an RSA key");
  EVP_MD_CTX* ctx = copy_of_prepared(key.impl_->prepared, key.impl_->prepared_mutex);
  // Covers both a key without a prepared context and a copy that failed.
  if (!ctx) ctx = new_rs256_verification(key.impl_->pkey);
  // One check per context: the final step need not keep it usable, which spares a copy.
  if (ctx) EVP_MD_CTX_set_flags(ctx, EVP_MD_CTX_FLAG_FINALISE);
  const bool ok = ctx && EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                                          signature.size(), reinterpret_cast<const unsigned char*>(signed_part.data()),
                                          signed_part.size()) == 1;
  EVP_MD_CTX_free(ctx);
  // A signature that does not match can also leave queued errors.
  ERR_clear_error();
  if (!ok) return fail(ErrorKind::Auth, "invalid signature");
  return {};
}

Result<Claims> check_token(std::string_view token, const VerificationKey& key, const TokenRules& rules) {
  auto header = decode_jws_header(token);
  if (!header) return std::unexpected(header.error());
  // The algorithm is fixed here and not chosen by the token, so a header naming "none" or an HMAC
  // algorithm is refused before the key is used.
  if (header->alg != "RS256")
    return fail(ErrorKind::Auth, fmt::format("algorithm {} is not accepted (RS256 only)", header->alg));
  if (!key.is_rsa()) return fail(ErrorKind::Auth, "the key is not an RSA key");
  if (key.bits() < MIN_RSA_BITS || key.bits() > MAX_RSA_BITS)
    return fail(ErrorKind::Auth,
                fmt::format("RSA key of {} bits is outside {}..{}", key.bits(), MIN_RSA_BITS, MAX_RSA_BITS));

  const auto first_dot = token.find('.');
  const auto last_dot = token.rfind('.');
  // For "a.b.c" the dots are at 1 and 3, so the second dot is also the last. For "a.b.c.d" the
  // second is at 3 and the last at 5, and the token is refused.
  if (token.find('.', first_dot + 1) != last_dot)
    return fail(ErrorKind::Auth, "not a compact JWS (expected three dot-separated segments)");
  auto signature = b64url_text(token.substr(last_dot + 1));
  if (!signature) return fail(ErrorKind::Auth, "signature is not base64url");
  // The signature covers the encoded header, the dot and the encoded payload as sent ("a.b" of
  // "a.b.c"), not the decoded JSON.
  if (auto ok = verify_rs256(key, token.substr(0, last_dot), *signature); !ok) return std::unexpected(ok.error());

  auto payload = b64url_text(token.substr(first_dot + 1, last_dot - first_dot - 1));
  if (!payload) return fail(ErrorKind::Auth, "payload is not base64url");
  // Only the members read here are built; a repeated member anywhere at the top makes the claims
  // ambiguous and the token invalid.
  static constexpr std::string_view READ[] = {"aud", "exp", "iss", "plan", "preferred_username", "sub"};
  json::ReadOptions options;
  options.top_level_keys = std::span<const std::string_view>(READ);
  auto value = json::parse(*payload, options);
  if (!value) return fail(ErrorKind::Auth, "claims: " + value.error().text());
  const auto* claims = value->as_object();
  if (!claims) return fail(ErrorKind::Auth, "claims: the payload is not a JSON object");

  if (auto ok = check_expiry(*claims, rules); !ok) return std::unexpected(ok.error());
  const auto* iss = claims->find("iss");
  if (!iss) return fail(ErrorKind::Auth, "missing required claim `iss`");
  if (!iss->as_string()) return fail(ErrorKind::Auth, "claim `iss` is not a string");
  // The issuer must match the configured one byte for byte.
  if (*iss->as_string() != rules.issuer) return fail(ErrorKind::Auth, "invalid issuer");
  // Without a configured audience `aud` is not looked at; read_auth_config refuses that setting
  // when sign-in is required.
  if (rules.audience)
    if (auto ok = check_audience(*claims, *rules.audience); !ok) return std::unexpected(ok.error());
  return read_claims(*claims);
}

}  // namespace quarn::hub
