/*
 * Reads the Drive credentials from the environment, builds the HTTP client for storage calls, and
 * makes object keys and local file names. File names are split into code points before trimming
 * and replacing, so a multi-byte character is kept or dropped whole.
 */
#include "s3/storage_config.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/env.hpp"
#include "core/text.hpp"
#include "s3/endpoint.hpp"

namespace quarn::s3 {

Result<GdriveClientConfig> gdrive_client_config() {
  std::optional<std::string> id = text_value(env_value("QUARN_GDRIVE_CLIENT_ID"));
  std::optional<std::string> secret = text_value(env_value("QUARN_GDRIVE_CLIENT_SECRET"));
  if (!id || !secret) {
    return fail(ErrorKind::Invalid,
                "Google Drive is not configured in this build: set QUARN_GDRIVE_CLIENT_ID and "
                "QUARN_GDRIVE_CLIENT_SECRET (a Google OAuth \"Desktop app\" client \u2014 see docs/GDRIVE.md) and "
                "restart.");
  }
  return GdriveClientConfig{std::move(*id), std::move(*secret)};
}

Result<http::StreamClient> storage_http_client() {
  http::StreamClientOptions options;
  options.connect_timeout = std::chrono::seconds(30);
  // The client's own failure already reads "http client: {cause}".
  return http::StreamClient::create(std::move(options));
}

std::string object_key(std::string_view base, std::string_view folder, std::string_view name) {
  std::string joined = join_key(base, folder);
  // Without this, a name with no base or folder would get a leading "/".
  if (joined.empty()) return std::string(name);
  joined += '/';
  joined += name;
  return joined;
}

namespace {

struct Char {
  std::size_t at = 0;
  std::size_t size = 1;
  long cp = -1;  // -1: a byte that is not valid UTF-8, kept as it is
};

std::vector<Char> split_chars(std::string_view s) {
  std::vector<Char> out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    long cp = next_code_point(s, i);
    // An invalid sequence moves on by exactly one byte, so the loop always advances and the bytes
    // after it get their own try.
    if (cp < 0) i = at + 1;
    out.push_back({at, i - at, cp});
  }
  return out;
}

// The sign test keeps the -1 of an invalid byte from being cast to a huge code point.
bool trimmed_off(const Char& c) { return c.cp == '.' || (c.cp >= 0 && is_white_space(static_cast<std::uint32_t>(c.cp))); }

bool replaced(const Char& c) {
  switch (c.cp) {
    case '"': case '*': case ':': case '<': case '>': case '?': case '|': return true;
    default: return (c.cp >= 0 && c.cp < 0x20) || c.cp == 0x7f;
  }
}

}  // namespace

std::string safe_file_name(std::string_view remote_name) {
  // Both separators cut: "a/b\c.txt" gives "c.txt". A name ending in one leaves nothing and
  // becomes "download.bin" below.
  if (const std::size_t cut = remote_name.find_last_of("/\\"); cut != std::string_view::npos) {
    remote_name.remove_prefix(cut + 1);
  }
  const std::vector<Char> chars = split_chars(remote_name);
  std::size_t first = 0, last = chars.size();
  while (first < last && trimmed_off(chars[first])) ++first;
  while (last > first && trimmed_off(chars[last - 1])) --last;
  if (first == last) return "download.bin";
  std::string out;
  // Trimming came first, so " ..a:b?. " is down to "a:b?" here and comes out as "a_b_"; likewise
  // ".env" becomes "env".
  for (std::size_t i = first; i < last; ++i) {
    if (replaced(chars[i])) out += '_';
    else out += remote_name.substr(chars[i].at, chars[i].size);
  }
  return out;
}

}  // namespace quarn::s3
