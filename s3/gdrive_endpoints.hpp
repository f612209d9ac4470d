#pragma once
// Where the Google calls go: the published addresses of the OAuth endpoints, the Drive API and the
// Cloud Storage JSON API, in one record. QUARN_GOOGLE_API_BASE moves all of them to a local server
// (its scheme, host and port replace theirs, the paths stay), but only when it names a loopback
// host: a token, an authorization code or the client secret can never be steered off the machine.

#include <optional>
#include <string>
#include <string_view>

namespace quarn::s3 {

struct GoogleEndpoints {
  std::string authorization = "https://accounts.google.com/o/oauth2/v2/auth";
  std::string token = "https://oauth2.googleapis.com/token";
  std::string drive = "https://www.googleapis.com/drive/v3";
  std::string drive_upload = "https://www.googleapis.com/upload/drive/v3";
  std::string storage = "https://storage.googleapis.com/storage/v1";
  std::string storage_upload = "https://storage.googleapis.com/upload/storage/v1";
};

struct ResolvedEndpoints {
  GoogleEndpoints endpoints;
  // Set when a base was given but refused; the line to warn with (no line break).
  std::optional<std::string> warning;
};

// Pure: the published addresses, moved to `base` when it is an http(s) address of a loopback host
// (a path or query in it is ignored).
ResolvedEndpoints resolve_google_endpoints(std::optional<std::string_view> base);

// QUARN_GOOGLE_API_BASE through the environment reader, read at each call. A refused value is
// reported among the program's notices once per process for each value.
GoogleEndpoints google_endpoints();

}  // namespace quarn::s3
