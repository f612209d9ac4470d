#pragma once
// A Google service account's access to Cloud Storage: its key file read once at open, an RS256
// assertion signed with its private key, and the access token Google's token endpoint gives for it,
// kept until 60 s before it expires. The token endpoint is always the one of our record of Google's
// addresses: a key file's own token_uri is never followed, so no key file can send the assertion
// elsewhere. Neither the key nor a token ever appears in an error text.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async/async_mutex.hpp"
#include "core/error.hpp"
#include "core/http_stream.hpp"

namespace quarn::s3 {

inline constexpr std::string_view GCS_SCOPE = "https://www.googleapis.com/auth/devstorage.read_write";

class GcsCredentials {
 public:
  // Fails (kind Invalid) with "the GCS service-account key is unreadable: {what}" when the text is
  // not a key file with client_email and an RSA private_key in PEM.
  static Result<std::shared_ptr<GcsCredentials>> from_key_file(std::string_view key_json);
  ~GcsCredentials();
  GcsCredentials(const GcsCredentials&) = delete;
  GcsCredentials& operator=(const GcsCredentials&) = delete;

  const std::string& client_email() const { return email_; }
  // header.claims.signature, base64url: iss the account, scope, aud the token endpoint, one hour.
  Result<std::string> assertion(std::string_view audience, std::chrono::system_clock::time_point now) const;
  // The cached token, or a fresh one from the token endpoint; one exchange at a time.
  boost::asio::awaitable<Result<std::string>> access_token(const http::StreamClient& agent);

 private:
  GcsCredentials() = default;
  struct Key;
  std::string email_;
  std::unique_ptr<Key> key_;
  AsyncMutex mutex_;
  std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> token_;
};

}  // namespace quarn::s3
