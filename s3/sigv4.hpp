#pragma once
// AWS Signature Version 4 for S3: request dates, URI encoding, the canonical query and request, the
// Authorization value, and the presigned GET form of the same signature. One canonical-request
// routine serves every request: the three standard signed headers plus whatever x-amz-* headers a
// caller also sends, kept in one sorted list.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "s3/profile.hpp"

namespace quarn::s3 {

using quarn::sha256_hex;

// The hash of the empty byte string, for requests without a body.
inline constexpr std::string_view EMPTY_PAYLOAD_SHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// File data goes up unhashed, so no pass over it is needed before sending.
inline constexpr std::string_view UNSIGNED_PAYLOAD = "UNSIGNED-PAYLOAD";

struct AmzDates {
  std::string request;  // 20250102T030405Z
  std::string scope;    // 20250102
};
// Both from one reading of the clock.
AmzDates amz_dates(std::chrono::system_clock::time_point at);
AmzDates amz_dates();

// Unreserved bytes (A-Z a-z 0-9 - . _ ~) copied, "/" copied with `keep_slash`, every other byte as
// %XX with uppercase hex.
std::string uri_encode(std::string_view text, bool keep_slash);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
// Names and values encoded, sorted by encoded name then value, "name=value" joined by "&".
std::string canonical_query(const QueryPairs& pairs);

struct SignedHeader {
  std::string name;  // lower case, for example x-amz-copy-source
  std::string value;
};

struct SigningInputs {
  std::string access_key;  // already trimmed
  std::string secret_key;  // as supplied
  std::string region;
  std::string method;
  std::string host;   // the Host value sent
  std::string path;   // encoded, as sent
  std::string query;  // canonical, as sent
  std::string payload_hash;
  AmzDates dates;
  // Signed besides host, x-amz-content-sha256 and x-amz-date; the caller sends them too.
  std::vector<SignedHeader> extra_headers;
};

std::string credential_scope(const AmzDates& dates, std::string_view region);
// The headers that are signed, sorted by name.
std::vector<SignedHeader> signed_header_list(const SigningInputs& in);
std::string canonical_request(const SigningInputs& in);
std::string string_to_sign(const AmzDates& dates, std::string_view region, std::string_view canonical);
std::string signature(std::string_view secret_key, const AmzDates& dates, std::string_view region,
                      std::string_view string_to_sign);
// "AWS4-HMAC-SHA256 Credential=..., SignedHeaders=..., Signature=...".
std::string sigv4_authorization(const SigningInputs& in);

// One request to an object, signed: the URL to send (with the canonical query) and the headers in
// the order they go out (x-amz-date, x-amz-content-sha256, the extra x-amz-* headers, authorization).
struct RequestToSign {
  std::string method;
  std::string key;
  QueryPairs query;
  std::string payload_hash;
  std::vector<SignedHeader> extra_headers;
  bool bucket = false;  // the bucket itself (a listing), not the object `key`
};
struct SignedRequest {
  std::string url;
  std::string host;
  std::string canonical;  // kept for tests and diagnostics; holds no secret
  std::vector<SignedHeader> headers;
};
// Fails with the endpoint's refusal unchanged.
Result<SignedRequest> sign_request(const Profile& profile, std::string_view secret_key, const RequestToSign& request,
                                   const AmzDates& dates);

// A URL that fetches the object with a plain GET for `validity_seconds` (1 to 604800). Fails with
// "presign needs an access key" or the endpoint's refusal. The URL is a bearer link: it is never
// logged or put into an error text.
Result<std::string> presign_get_url(const Profile& profile, std::string_view secret_key, std::string_view key,
                                    std::uint64_t validity_seconds, std::chrono::system_clock::time_point now);
Result<std::string> presign_get_url(const Profile& profile, std::string_view secret_key, std::string_view key,
                                    std::uint64_t validity_seconds);

}  // namespace quarn::s3
