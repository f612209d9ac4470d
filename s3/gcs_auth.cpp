/*
 * Turns a service-account key file into bearer tokens for Cloud Storage. from_key_file parses the
 * JSON and the PEM key once; access_token then has assertion sign a short-lived claim with that
 * key, trades it at the token endpoint and caches the answer. The email and key stay as loaded, so
 * assertion can be const; the cached token is what changes, and the mutex guards it.
 */
#include "s3/gcs_auth.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "s3/gdrive.hpp"
#include "s3/gdrive_endpoints.hpp"

namespace quarn::s3 {

namespace asio = boost::asio;

namespace {

Error unreadable(std::string_view what) {
  return Error(ErrorKind::Invalid, fmt::format("the GCS service-account key is unreadable: {}", what));
}

std::string b64url(std::string_view text) {
  return base64url_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace

struct GcsCredentials::Key {
  // Null until the PEM is parsed. EVP_PKEY_free ignores null, so from_key_file can give up halfway
  // and still destroy the object.
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

// Defined here because Key is complete only in this file, and unique_ptr needs the complete type
// to delete it.
GcsCredentials::~GcsCredentials() = default;

Result<std::shared_ptr<GcsCredentials>> GcsCredentials::from_key_file(std::string_view key_json) {
  auto parsed = json::parse(key_json);
  if (!parsed || !parsed->as_object()) return std::unexpected(unreadable("not a JSON object"));
  const json::Object& o = *parsed->as_object();
  const auto text = [&](std::string_view name) -> const std::string* {
    const json::Value* v = o.find(name);
    return v ? v->as_string() : nullptr;
  };
  const std::string* email = text("client_email");
  const std::string* pem = text("private_key");
  if (!email || email->empty()) return std::unexpected(unreadable("no client_email"));
  if (!pem || pem->empty()) return std::unexpected(unreadable("no private_key"));
  auto out = std::shared_ptr<GcsCredentials>(new GcsCredentials());
  out->email_ = *email;
  out->key_ = std::make_unique<Key>();
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  out->key_->pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!out->key_->pkey || EVP_PKEY_get_base_id(out->key_->pkey) != EVP_PKEY_RSA)
    return std::unexpected(unreadable("private_key is not an RSA key in PEM"));
  return out;
}

Result<std::string> GcsCredentials::assertion(std::string_view audience, std::chrono::system_clock::time_point now) const {
  const auto iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string claims;
  {
    json::Writer w(claims);
    w.begin_object();
    w.key("iss").string(email_);
    w.key("scope").string(GCS_SCOPE);
    w.key("aud").string(audience);
    // Whole seconds since the epoch: with now at 1000.7 s, iat is 1000 and exp is 4600.
    w.key("iat").integer(static_cast<std::int64_t>(iat));
    w.key("exp").integer(static_cast<std::int64_t>(iat + 3600));
    w.end_object();
  }
  const std::string signed_part = b64url(R"({"alg":"RS256","typ":"JWT"})") + "." + b64url(claims);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  std::string sig;
  // Without a buffer EVP_DigestSign only reports the largest size a signature can have. The second
  // call writes it and sets len to the real size, hence the second resize.
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_->pkey) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(signed_part.data()),
                           signed_part.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return fail(ErrorKind::Other, "GCS token: signing the assertion failed");
  return signed_part + "." + b64url(sig);
}

asio::awaitable<Result<std::string>> GcsCredentials::access_token(const http::StreamClient& agent) {
  // Held across the exchange, so callers that arrive meanwhile wait and then find the fresh token
  // in the cache.
  auto guard = co_await mutex_.lock();
  if (!guard) co_return fail(ErrorKind::Cancelled, "GCS token: cancelled");
  // The steady clock keeps wall-clock changes from stretching a cached token's life; the claims
  // below need real time. Read before the exchange, so the time that takes counts against the
  // token.
  const auto now = std::chrono::steady_clock::now();
  if (token_ && now < token_->second) co_return token_->first;
  const std::string audience = google_endpoints().token;
  auto jwt = assertion(audience, std::chrono::system_clock::now());
  if (!jwt) co_return std::unexpected(jwt.error());
  http::FormPairs form{{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", std::move(*jwt)}};
  auto got = co_await google_token_request(agent, std::move(form), "GCS token");
  if (!got) co_return std::unexpected(got.error());
  // Kept until a minute before Google says it ends, so no request carries a token about to lapse.
  const auto life = std::chrono::seconds(got->expires_in.value_or(3600));
  // An expires_in of 3600 keeps the token for 3540 s. One of 40 leaves no lifetime at all: this
  // caller still gets the token, and the next one fetches another.
  token_.emplace(got->access_token, now + life - std::min<std::chrono::seconds>(life, std::chrono::seconds(60)));
  co_return token_->first;
}

}  // namespace quarn::s3
