#pragma once
// A small stand-in for the Cloud Storage JSON API and Google's token endpoint on 127.0.0.1, reached
// through QUARN_GOOGLE_API_BASE. It makes a service account of its own (an RSA key, given out as a
// key file) and hands access tokens only for an RS256 assertion that this key signed, for its
// address, naming the account and a scope. The object routes the store uses (metadata, media with
// ranges, simple and resumable uploads, listings with prefixes and pages, rewrite, delete) want one
// of those tokens. It shows that requests follow our reading of the documentation, not that Google
// accepts them.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarn::testing {

struct FakeGcsRequest {
  std::string method;
  std::string target;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::uint64_t body_size = 0;
};

class FakeGcs {
 public:
  explicit FakeGcs(std::string bucket = "bk");
  ~FakeGcs();
  FakeGcs(const FakeGcs&) = delete;
  FakeGcs& operator=(const FakeGcs&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::string base_url() const;  // http://127.0.0.1:<port>
  const std::string& bucket() const { return bucket_; }
  static constexpr const char* client_email = "quarn-test@fake-project.iam.gserviceaccount.com";

  // The account's key file; its token_uri names an address that must never be asked.
  std::string key_json() const;
  // A key file of another account's key: its assertions are refused.
  std::string foreign_key_json() const;
  // Resumable sessions started and not finished or cancelled.
  std::size_t open_sessions() const;
  std::size_t token_requests() const;
  // The expires_in of later token answers (3599 unless set).
  void set_token_lifetime(std::uint64_t seconds);
  // How many bytes a rewrite call copies before it answers "not done" with a token to go on.
  void set_rewrite_step(std::uint64_t bytes);
  std::vector<FakeGcsRequest> requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::string bucket_;
  std::string error_;
};

}  // namespace quarn::testing
