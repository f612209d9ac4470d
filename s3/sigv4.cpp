/*
 * Signs S3 requests with AWS Signature Version 4, either in headers through sign_request or in the
 * URL through presign_get_url. Both build a canonical text of the request, wrap its hash in a
 * string to sign and sign that with a key derived from the secret. The service rebuilds the same
 * text from what it receives, so path, query, headers and dates must be sent exactly as they were
 * signed.
 */
#include "s3/sigv4.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "core/text.hpp"
#include "s3/endpoint.hpp"

namespace quarn::s3 {
namespace {

using Mac = std::array<std::uint8_t, 32>;

// The result of HMAC-SHA256 is 32 bytes, exactly the size of Mac, so the length reported in `len`
// is not needed.
Mac hmac(std::span<const std::uint8_t> key, std::string_view message) {
  Mac out{};
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len);
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Written out as ASCII ranges, because isalnum depends on the locale and the encoding must not.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

AmzDates amz_dates(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(at));
  std::tm tm{};
  // Both strings come from this one UTC time, so the day in the scope matches the request's date
  // even around midnight.
  gmtime_r(&t, &tm);
  char request[32];
  char scope[16];
  std::strftime(request, sizeof request, "%Y%m%dT%H%M%SZ", &tm);
  std::strftime(scope, sizeof scope, "%Y%m%d", &tm);
  return {request, scope};
}

AmzDates amz_dates() { return amz_dates(std::chrono::system_clock::now()); }

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c) || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high half of the byte comes first, in upper-case hex as SigV4 demands: a space, 0x20,
      // becomes "%20". Characters outside ASCII are escaped byte by byte.
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

std::string canonical_query(const QueryPairs& pairs) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(pairs.size());
  // Encoding comes before sorting, since the order is defined on the encoded names. With slashes
  // encoded too, a prefix "a/b" gives "prefix=a%2Fb".
  for (const auto& [name, value] : pairs) encoded.emplace_back(uri_encode(name, false), uri_encode(value, false));
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp-like).
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out += '&';
    out += name;
    // Written even for an empty value, so {"uploads", ""} becomes "uploads=".
    out += '=';
    out += value;
  }
  return out;
}

std::string credential_scope(const AmzDates& dates, std::string_view region) {
  return fmt::format("{}/{}/s3/aws4_request", dates.scope, region);
}

std::vector<SignedHeader> signed_header_list(const SigningInputs& in) {
  std::vector<SignedHeader> all{{"host", in.host},
                                {"x-amz-content-sha256", in.payload_hash},
                                {"x-amz-date", in.dates.request}};
  all.insert(all.end(), in.extra_headers.begin(), in.extra_headers.end());
  // An extra "range" header lands between "host" and "x-amz-content-sha256". Names are compared
  // and signed as given, so callers must pass them in lower case.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return all;
}

namespace {

// Expects the sorted list from signed_header_list; the names must stand in the same order as the
// header lines in the canonical request.
std::string signed_names(const std::vector<SignedHeader>& headers) {
  std::string out;
  for (const auto& h : headers) {
    if (!out.empty()) out += ';';
    out += h.name;
  }
  return out;
}

}  // namespace

std::string canonical_request(const SigningInputs& in) {
  const auto headers = signed_header_list(in);
  std::string canonical_headers;
  for (const auto& h : headers) canonical_headers += fmt::format("{}:{}\n", h.name, h.value);
  std::string method = in.method;
  for (auto& c : method)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // Each header line ends in a newline and the format adds another, which makes the blank line
  // required before the signed names.
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, in.path, in.query, canonical_headers, signed_names(headers),
                     in.payload_hash);
}

// The canonical request enters only as its hex SHA-256, so the signed text stays four short lines
// whatever the request's size.
std::string string_to_sign(const AmzDates& dates, std::string_view region, std::string_view canonical) {
  return fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", dates.request, credential_scope(dates, region),
                     sha256_hex(canonical));
}

std::string signature(std::string_view secret_key, const AmzDates& dates, std::string_view region,
                      std::string_view to_sign) {
  const std::string first = fmt::format("AWS4{}", secret_key);
  // Each result is the key of the next step, so the order date, region, service, terminator is
  // fixed. The final key is good for one day, one region and S3 only.
  Mac k = hmac(bytes_of(first), dates.scope);
  k = hmac(k, region);
  k = hmac(k, "s3");
  k = hmac(k, "aws4_request");
  return hex_encode(hmac(k, to_sign));
}

std::string sigv4_authorization(const SigningInputs& in) {
  const std::string to_sign = string_to_sign(in.dates, in.region, canonical_request(in));
  return fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", in.access_key,
                     credential_scope(in.dates, in.region), signed_names(signed_header_list(in)),
                     signature(in.secret_key, in.dates, in.region, to_sign));
}

Result<SignedRequest> sign_request(const Profile& profile, std::string_view secret_key, const RequestToSign& request,
                                   const AmzDates& dates) {
  const std::string region = region_or_default(profile.region);
  auto endpoint = s3_endpoint_url(profile);
  if (!endpoint) return std::unexpected(endpoint.error());
  // A bucket request, such as a listing, is addressed without a key.
  const ObjectAddress address =
      object_url(profile, *endpoint, request.bucket ? std::nullopt : std::optional<std::string>(request.key));
  SigningInputs in;
  in.access_key = std::string(trim_white_space(profile.access_key));
  in.secret_key = std::string(secret_key);
  in.region = region;
  in.method = request.method;
  in.host = address.host;
  in.path = address.path;
  in.query = canonical_query(request.query);
  in.payload_hash = request.payload_hash;
  in.dates = dates;
  in.extra_headers = request.extra_headers;
  SignedRequest out;
  out.host = address.host;
  // The URL carries the very query string that was signed, already encoded and sorted.
  out.url = in.query.empty() ? address.url : address.url + "?" + in.query;
  out.canonical = canonical_request(in);
  // The signed "host" is not among these headers; it is passed on in out.host and must be sent
  // with that value.
  out.headers.push_back({"x-amz-date", dates.request});
  out.headers.push_back({"x-amz-content-sha256", request.payload_hash});
  out.headers.insert(out.headers.end(), request.extra_headers.begin(), request.extra_headers.end());
  out.headers.push_back({"authorization", sigv4_authorization(in)});
  return out;
}

Result<std::string> presign_get_url(const Profile& profile, std::string_view secret_key, std::string_view key,
                                    std::uint64_t validity_seconds, std::chrono::system_clock::time_point now) {
  const std::string access_key(trim_white_space(profile.access_key));
  // An unsigned request can still read a public bucket, but a presigned URL has to name an access
  // key.
  if (access_key.empty()) return fail(ErrorKind::Auth, "presign needs an access key");
  const std::string region = region_or_default(profile.region);
  auto endpoint = s3_endpoint_url(profile);
  if (!endpoint) return std::unexpected(endpoint.error());
  const ObjectAddress address = object_url(profile, *endpoint, std::string(key));
  const AmzDates dates = amz_dates(now);
  // S3 accepts at most seven days, which is 604800 seconds; 0 becomes 1.
  const std::uint64_t validity = std::clamp<std::uint64_t>(validity_seconds, 1, 604800);
  // These parameters are themselves signed, so changing the expiry in the finished URL breaks the
  // signature.
  const std::string query = canonical_query({{"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
                                             {"X-Amz-Credential", access_key + "/" + credential_scope(dates, region)},
                                             {"X-Amz-Date", dates.request},
                                             {"X-Amz-Expires", std::to_string(validity)},
                                             {"X-Amz-SignedHeaders", "host"}});
  // Whoever opens the URL sends a plain GET without x-amz headers, so only the host is signed and
  // the payload is marked unsigned.
  const std::string canonical =
      fmt::format("GET\n{}\n{}\nhost:{}\n\nhost\n{}", address.path, query, address.host, UNSIGNED_PAYLOAD);
  const std::string sig = signature(secret_key, dates, region, string_to_sign(dates, region, canonical));
  // The signature cannot cover itself, so it is appended after the signed query.
  return fmt::format("{}?{}&X-Amz-Signature={}", address.url, query, sig);
}

Result<std::string> presign_get_url(const Profile& profile, std::string_view secret_key, std::string_view key,
                                    std::uint64_t validity_seconds) {
  return presign_get_url(profile, secret_key, key, validity_seconds, std::chrono::system_clock::now());
}

}  // namespace quarn::s3
