#pragma once
// Where a profile's requests go: the endpoint's scheme, host and port, and for an object key the
// Host value, the encoded path and the URL, in virtual-hosted or path style. Also the key-joining
// rules of the storage views, the test for a service's "bucket is missing" answer and the reading
// of its error bodies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "s3/profile.hpp"

namespace quarn::s3 {

struct S3Endpoint {
  std::string scheme;  // lower case
  std::string host;    // lower-case domain, dotted IPv4, or IPv6 in brackets
  std::optional<std::uint16_t> port;  // only when not the scheme's default
};

struct ObjectAddress {
  std::string host;  // the authority that is signed and sent
  std::string path;  // begins with "/", already encoded
  std::string url;   // without query
};

// The trimmed region, "us-east-1" when nothing is left.
std::string region_or_default(std::string_view region);

// Fails (kind Invalid) with "bad endpoint URL: {}", "endpoint uses http:// but allow_http is not
// enabled for this profile", "endpoint has no host" or "bad bucket name: {}". The bucket goes into
// the Host value and the path as stored, so a name that would change the authority or the path
// (a blank, a byte outside printable ASCII, / ? # @ : or \) is refused here.
Result<S3Endpoint> s3_endpoint_url(const Profile& profile);

ObjectAddress object_url(const Profile& profile, const S3Endpoint& endpoint,
                         const std::optional<std::string>& key);

// `prefix` + "/" + `name` trimmed of blanks and of its outer slashes; the prefix is kept as given.
std::string join_key(std::string_view prefix, std::string_view name);
// The non-empty pieces of all texts split at "/", joined by one "/".
std::string join_key_parts(const std::vector<std::string>& parts);

bool is_no_such_bucket(std::string_view error_text);

// The Code and Message of an S3 <Error> body; none when the body is not one or names no code.
struct S3ErrorBody {
  std::string code, message;
};
std::optional<S3ErrorBody> s3_error_body(std::string_view body);

// A refusal as one line: "{status} {reason}: {Code}: {Message}" (": {Message}" only when there is
// one) for an S3 error body, else "{status} {reason}" and the body with its white space runs made
// one blank.
std::string s3_refusal_text(unsigned status, std::string_view body);

// The error kind of a refusal by an S3 service's status: 404 NotFound, 401/403 Auth, 400/411/416
// Invalid, 409 Conflict, any other Other.
ErrorKind s3_status_kind(unsigned status);

}  // namespace quarn::s3
