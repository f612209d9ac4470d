// URL and form helpers of the HTTP client, kept apart from the Beast translation unit.

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/http.hpp"
#include "core/text.hpp"
#include "core/uri.hpp"

namespace quarn::http {
namespace {

// Bytes that go out unchanged in a form body. '~' is not among them, so it becomes "%7E", and each
// byte of a multi-byte UTF-8 character is escaped on its own.
bool form_safe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

void form_encode_into(std::string& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  // The loop variable must be unsigned: with a signed char, a byte from 0x80 up would be negative
  // and `c >> 4` would index before HEX.
  for (unsigned char c : s) {
    if (form_safe(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
}

// Gives 0 to 15, or -1 for a character that is no hex digit; form_decode_part tests for that
// before it does the arithmetic.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lenient: a '%' without two hex digits after it stays as it is, so "100%" and "%zz" come through
// unchanged, while "%41+b" gives "A b".
std::string form_decode_part(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // Runs on the whole decoded text, not per escape, because a character such as "%C3%A9" is valid
  // only once both of its bytes are there.
  return to_valid_utf8(out);
}

}  // namespace

std::string form_encode(std::span<const std::pair<std::string, std::string>> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // An empty `out` marks the first pair reliably, since even a pair with empty name and value
    // has written "=".
    if (!out.empty()) out += '&';
    form_encode_into(out, name);
    out += '=';
    form_encode_into(out, value);
  }
  return out;
}

// Keeps order and duplicates. Pieces are split before decoding, so an escaped "%26" or "%3D" stays
// data: "a=1&&b&c=x=y" gives (a, 1), (b, empty) and (c, x=y).
FormPairs form_decode(std::string_view text) {
  FormPairs out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos)
      out.emplace_back(form_decode_part(piece), std::string());
    else
      out.emplace_back(form_decode_part(piece.substr(0, eq)), form_decode_part(piece.substr(eq + 1)));
  }
  return out;
}

Result<UrlParts> split_url(std::string_view url) {
  auto parsed = parse_absolute_uri(url);
  if (!parsed) return fail(ErrorKind::Other, fmt::format("invalid URL {}: {}", url, parsed.error().message()));
  const boost::urls::url_view& u = *parsed;
  UrlParts out;
  out.scheme = u.scheme();
  for (auto& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (out.scheme != "http" && out.scheme != "https")
    return fail(ErrorKind::Other, fmt::format("invalid URL {}: scheme is not http or https", url));
  if (!u.has_authority() || u.encoded_host().empty())
    return fail(ErrorKind::Other, fmt::format("invalid URL {}: no host", url));
  if (u.has_userinfo())
    return fail(ErrorKind::Other, fmt::format("invalid URL {}: credentials in URLs are not supported", url));
  // host() would keep the brackets of an IPv6 literal; host_address() gives "::1" for "[::1]".
  if (u.host_type() == boost::urls::host_type::ipv6)
    out.host = std::string(u.host_address());
  else
    out.host = std::string(u.host());
  if (u.has_port()) {
    const auto n = u.port_number();
    // port_number() also gives 0 when the port is empty or does not fit 16 bits, so this one test
    // covers those too.
    if (n == 0) return fail(ErrorKind::Other, fmt::format("invalid URL {}: bad port", url));
    out.port = n;
  } else {
    out.port = out.scheme == "https" ? 443 : 80;
  }
  out.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) out.target += "?" + std::string(u.encoded_query());
  return out;
}

// Judges the text alone and resolves no name; brackets around the host are optional.
bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string lower(host);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost" || lower == "::1" || lower == "0:0:0:0:0:0:0:1") return true;
  // 127.0.0.0/8 in dotted-quad form only.
  unsigned parts = 0, value = 0;
  bool digit = false;
  if (!lower.starts_with("127.")) return false;
  for (char c : lower) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Checked after each digit, so `value` cannot overflow however long the run of digits is.
      if (value > 255) return false;
      digit = true;
    } else if (c == '.' && digit) {
      ++parts;
      value = 0;
      digit = false;
    } else {
      return false;
    }
  }
  return digit && parts == 3;
}

}  // namespace quarn::http
