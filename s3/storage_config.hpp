#pragma once
// Small helpers the storage front ends share: the Drive client's OAuth credentials from the
// environment, the HTTP client the Drive calls use, object keys for uploads and local file names
// for downloaded objects.

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/http_stream.hpp"

namespace quarn::s3 {

struct GdriveClientConfig {
  std::string client_id;
  std::string client_secret;
};

// QUARN_GDRIVE_CLIENT_ID and QUARN_GDRIVE_CLIENT_SECRET, read at each call; a value counts only
// when it is valid UTF-8 and not blank, and is then used untrimmed. Fails (kind Invalid) with the
// not-configured message when either is missing.
Result<GdriveClientConfig> gdrive_client_config();

// A fresh client with a 30 s connect limit and the client's defaults otherwise; "http client: ..."
// when it cannot be built.
Result<http::StreamClient> storage_http_client();

// `join_key(base, folder)`, then "/" and the name unchanged; the name alone when both are empty.
std::string object_key(std::string_view base, std::string_view folder, std::string_view name);

// The last component of a remote name, stripped of outer blanks and dots, with the characters a
// local file system may refuse (control characters, " * : < > ? |) replaced by "_";
// "download.bin" when nothing is left.
std::string safe_file_name(std::string_view remote_name);

}  // namespace quarn::s3
