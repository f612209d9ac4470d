#pragma once
// A small stand-in for Google's OAuth consent and token endpoints and the Drive v3 API on
// 127.0.0.1, reached through QUARN_GOOGLE_API_BASE: a consent page that agrees at once and sends
// the sign-in tab back to its loopback address with a code, codes checked against their PKCE S256 challenge,
// refresh grants that a test can revoke, and the Drive routes the client uses (files list with its
// query forms, get, media with ranges, create, update, delete, about, resumable sessions with their
// status probes). Faults are scripted per route. It shows that requests follow our reading of
// Google's documentation, not that Google accepts them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarn::testing {

struct FakeRequest {
  std::string method;
  std::string target;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::map<std::string, std::string> headers;              // names in lower case
  std::string body;

  // The last value of a query name, or empty.
  std::string param(std::string_view name) const;
};

// An answer that replaces the route's own once.
struct FakeReply {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Announce the whole body but send only this many bytes, then hold the connection until the
  // server stops or release_stalls() is called.
  std::optional<std::size_t> stall_after;
  bool drop = false;    // close the connection without answering
  bool silent = false;  // answer nothing and hold the connection, as a stall does
};

struct FakeItem {
  std::string id;
  std::string name;
  std::string mime_type;
  std::string parent;  // "root" for the top
  std::string content;
  bool native = false;  // a Google document: no size, no media
  std::string modified = "2026-01-02T03:04:05.000Z";
};

class FakeGoogle {
 public:
  static constexpr const char* FOLDER_TYPE = "application/vnd.google-apps.folder";

  FakeGoogle(std::string client_id = "fake-client.apps", std::string client_secret = "fake-secret");
  ~FakeGoogle();
  FakeGoogle(const FakeGoogle&) = delete;
  FakeGoogle& operator=(const FakeGoogle&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // http://127.0.0.1:<port>, the value for QUARN_GOOGLE_API_BASE

  // --- OAuth ---
  // A code the token endpoint accepts once, for this challenge and redirect address.
  std::string issue_code(const std::string& code_challenge, const std::string& redirect_uri);
  // A refresh grant of the account.
  std::string add_grant(const std::string& email = "user@example.com");
  void revoke_grant(const std::string& refresh_token);
  // Every access token handed out so far is refused from now on (401).
  void expire_access_tokens();
  // Shapes of later token answers.
  void set_expires_in(std::optional<std::uint64_t> seconds);
  void set_code_gives_refresh_token(bool gives);
  void set_token_delay(std::chrono::milliseconds delay);
  std::size_t token_requests() const;

  // --- Drive ---
  std::string add_folder(const std::string& name, const std::string& parent = "root");
  std::string add_file(const std::string& name, const std::string& parent = "root", std::string content = {},
                       bool native = false);
  std::optional<FakeItem> item(const std::string& id) const;
  std::vector<FakeItem> children(const std::string& parent) const;
  // Listings end with "nextPageToken": "" instead of leaving it out.
  void set_empty_last_page_token(bool empty);
  // Listing pages hold at most this many items, whatever pageSize asks for.
  void set_page_limit(std::size_t items);
  // Media GETs answer 200 with the whole content whatever Range says.
  void set_ignore_ranges(bool ignore);

  // --- faults ---
  // Answers for the next requests whose method matches and whose path begins with `path_prefix`,
  // one each, before the route answers again by itself.
  void script(const std::string& method, const std::string& path_prefix, std::vector<FakeReply> replies);
  void release_stalls();
  // The next session PUT that carries bytes hands only the first `bytes` of its body to the
  // session; then the connection is held, unread, until release_stalls() or the end.
  void stall_upload_after(std::size_t bytes);

  std::vector<FakeRequest> requests() const;
  // Requests of this method whose path begins with the prefix.
  std::vector<FakeRequest> requests(const std::string& method, const std::string& path_prefix) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::string error_;
  std::uint16_t port_ = 0;
};

}  // namespace quarn::testing
