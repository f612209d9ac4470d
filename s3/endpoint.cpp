/*
 * Turns a profile into request addresses and a service's refusals into error text and kinds.
 * s3_endpoint_url parses and checks the configured endpoint, or builds the AWS host from the
 * region, and object_url combines its result with the bucket and key. object_url repeats no
 * checks, so the profile must have passed s3_endpoint_url first. On the refusal side,
 * s3_refusal_text relies on s3_error_body to recognise a service's XML record and otherwise
 * flattens the body.
 */
#include "s3/endpoint.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <pugixml.hpp>

#include "core/http.hpp"
#include "core/text.hpp"
#include "core/uri.hpp"
#include "s3/sigv4.hpp"

namespace quarn::s3 {
namespace {

Result<void> check_bucket(std::string_view bucket) {
  bool ok = !bucket.empty();
  for (unsigned char c : bucket) {
    if (c <= 0x20 || c >= 0x7f) ok = false;
    if (std::string_view("/?#@:\\").find(static_cast<char>(c)) != std::string_view::npos) ok = false;
  }
  if (!ok) return fail(ErrorKind::Invalid, fmt::format("bad bucket name: {}", bucket));
  return {};
}

// An unknown scheme gives no default, so a port written with it is always kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace

std::string region_or_default(std::string_view region) {
  std::string trimmed(trim_white_space(region));
  return trimmed.empty() ? std::string("us-east-1") : trimmed;
}

Result<S3Endpoint> s3_endpoint_url(const Profile& profile) {
  const std::string text(trim_white_space(profile.endpoint));
  S3Endpoint out;
  if (text.empty()) {
    out.scheme = "https";
    out.host = fmt::format("s3.{}.amazonaws.com", region_or_default(profile.region));
  } else {
    auto parsed = parse_absolute_uri(text);
    if (!parsed) return fail(ErrorKind::Invalid, fmt::format("bad endpoint URL: {}", parsed.error().message()));
    out.scheme = ascii_lower(parsed->scheme());
    if (out.scheme == "http" && !profile.allow_http)
      return fail(ErrorKind::Invalid, "endpoint uses http:// but allow_http is not enabled for this profile");
    if (!parsed->has_authority() || parsed->encoded_host().empty())
      return fail(ErrorKind::Invalid, "endpoint has no host");
    out.host = ascii_lower(parsed->encoded_host());
    // After an authority the path is empty or absolute; anything else is a port that is no number.
    if (!parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/'))
      return fail(ErrorKind::Invalid, "bad endpoint URL: invalid port");
    // The port as written after the host, read from the authority itself.
    std::string authority(parsed->encoded_authority());
    // User information may itself hold a colon, so it goes before the port is looked for:
    // "me:x@host:9000" becomes "host:9000", and cutting the host's length leaves ":9000".
    if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    std::string port_text = authority.size() > parsed->encoded_host().size()
                                ? authority.substr(parsed->encoded_host().size())
                                : std::string();
    if (!port_text.empty()) {
      if (port_text[0] != ':') return fail(ErrorKind::Invalid, fmt::format("bad endpoint URL: invalid authority"));
      port_text.erase(0, 1);
    }
    if (out.host.find(':') != std::string::npos && !out.host.starts_with('[')) {
      return fail(ErrorKind::Invalid, fmt::format("bad endpoint URL: invalid host {}", out.host));
    }
    if (!port_text.empty()) {
      const bool digits = port_text.find_first_not_of("0123456789") == std::string::npos;
      // The length test comes before std::stoul, which therefore sees at most 99999 and cannot
      // throw for range; 65536 is still refused.
      if (!digits || port_text.size() > 5 || std::stoul(port_text) > 65535)
        return fail(ErrorKind::Invalid, fmt::format("bad endpoint URL: invalid port {}", port_text));
      const auto n = static_cast<std::uint16_t>(std::stoul(port_text));
      if (default_port(out.scheme) != n) out.port = n;
    }
  }
  // Runs for the built AWS host too, since the bucket is used either way.
  if (auto b = check_bucket(profile.bucket); !b) return std::unexpected(b.error());
  return out;
}

// With host "localhost", port 9000, bucket "data" and key "x.txt", path style gives
// "localhost:9000" and "/data/x.txt", the other style "data.localhost:9000" and "/x.txt". Without
// a key the paths are "/data" and "/". The URL is built from the same host and path strings, so
// the three fields agree.
ObjectAddress object_url(const Profile& profile, const S3Endpoint& endpoint,
                         const std::optional<std::string>& key) {
  ObjectAddress out;
  const std::string port = endpoint.port ? fmt::format(":{}", *endpoint.port) : std::string();
  const std::string encoded = key ? uri_encode(*key, true) : std::string();
  if (profile.path_style) {
    out.host = endpoint.host + port;
    out.path = "/" + profile.bucket;
    if (key) out.path += "/" + encoded;
  } else {
    out.host = profile.bucket + "." + endpoint.host + port;
    out.path = "/" + encoded;
  }
  out.url = endpoint.scheme + "://" + out.host + out.path;
  return out;
}

std::string join_key(std::string_view prefix, std::string_view name) {
  std::string b(trim_white_space(name));
  const auto first = b.find_first_not_of('/');
  if (first == std::string::npos) {
    b.clear();
  } else {
    // Only the outer slashes go: "//x//y/" becomes "x//y".
    b = b.substr(first, b.find_last_not_of('/') - first + 1);
  }
  if (prefix.empty()) return b;
  // A name of nothing but blanks or slashes yields the prefix alone, with no slash added.
  if (b.empty()) return std::string(prefix);
  return fmt::format("{}/{}", prefix, b);
}

std::string join_key_parts(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& text : parts) {
    std::string_view rest = text;
    while (!rest.empty()) {
      const auto slash = rest.find('/');
      const auto piece = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      // Skipping empty pieces drops leading, trailing and doubled slashes: "a//b/" and "/c" give
      // "a/b/c".
      if (piece.empty()) continue;
      if (!out.empty()) out += '/';
      out += piece;
    }
  }
  return out;
}

// Matches the error code as well as a worded message, in either letter case.
bool is_no_such_bucket(std::string_view error_text) {
  const std::string lower = ascii_lower(error_text);
  return lower.find("nosuchbucket") != std::string::npos || lower.find("bucket does not exist") != std::string::npos;
}

std::optional<S3ErrorBody> s3_error_body(std::string_view body) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return std::nullopt;
  const pugi::xml_node e = doc.child("Error");
  // A missing Error element gives a null node, whose child values pugixml reads as empty strings,
  // so reading before the test below is fine.
  S3ErrorBody out{std::string(trim_white_space(e.child_value("Code"))),
                  std::string(trim_white_space(e.child_value("Message")))};
  if (!e || out.code.empty()) return std::nullopt;
  return out;
}

std::string s3_refusal_text(unsigned status, std::string_view body) {
  std::string out = http::status_text(status);
  if (auto e = s3_error_body(body)) {
    out += ": " + e->code;
    if (!e->message.empty()) out += ": " + e->message;
    return out;
  }
  // Not the service's own record (a proxy's page, say): its words on the same line.
  bool gap = true;
  // The gap flag starts out set, which puts one blank between the status text and the first word;
  // an empty body adds nothing.
  for (const char c : trim_white_space(body)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      gap = true;
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

// Statuses without a case, such as 412 or 503, end up as Other.
ErrorKind s3_status_kind(unsigned status) {
  switch (status) {
    case 404: return ErrorKind::NotFound;
    case 401: case 403: return ErrorKind::Auth;
    case 400: case 411: case 416: return ErrorKind::Invalid;
    case 409: return ErrorKind::Conflict;
    default: return ErrorKind::Other;
  }
}

}  // namespace quarn::s3
