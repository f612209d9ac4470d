#include "webd/http/guard.hpp"

#include "core/httpd/reply.hpp"
#include "core/text.hpp"
#include "core/userdirs.hpp"
#include "webd/http/host_rules.hpp"

namespace quarn::webd {

namespace http = httpd::http;

namespace {

// A header's first value when it is there.
std::optional<std::string_view> first_value(const http::request_header<>& request, std::string_view name) {
  const auto it = request.find(name);
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

std::optional<std::string_view> first_text(const http::request_header<>& request, std::string_view name) {
  auto v = first_value(request, name);
  if (v && !is_header_text(*v)) return std::nullopt;
  return v;
}

// The presented token: the header's value when it is text (the cookie is then not read), else the
// first `quarn_local` pair of the cookie header.
std::optional<std::string_view> presented_token(const http::request_header<>& request) {
  if (auto header = first_text(request, TOKEN_HEADER)) return header;
  auto cookie = first_text(request, "cookie");
  if (!cookie) return std::nullopt;
  std::string_view rest = *cookie;
  while (true) {
    const auto semi = rest.find(';');
    const auto piece = rest.substr(0, semi);
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      if (trim_white_space(piece.substr(0, eq)) == TOKEN_COOKIE) return trim_white_space(piece.substr(eq + 1));
    }
    if (semi == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semi + 1);
  }
}

// The entry redirect's location for a GET of "/" or "/index.html" whose query's first "token"
// piece is the token.
std::optional<std::string_view> entry_location(const http::request_header<>& request, std::string_view token) {
  if (request.method() != http::verb::get) return std::nullopt;
  const std::string_view target(request.target().data(), request.target().size());
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view path = target.substr(0, q);
  if (path.empty()) path = "/";
  if (path != "/" && path != "/index.html") return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (true) {
    const auto amp = query.find('&');
    const auto piece = query.substr(0, amp);
    if (const auto eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == "token") {
      if (!same_token(piece.substr(eq + 1), token)) return std::nullopt;
      return path;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

// A browser names where a request comes from in Sec-Fetch-Site, on requests that carry no Origin
// too (a no-cors read, an image, a script tag). Only the daemon's own page ("same-origin") and what
// the user opened ("none") pass; a page on another port of this machine is "same-site" and gets the
// cookie, so it is refused here. Scripted clients send no such header.
bool fetched_by_own_page(const http::request_header<>& request) {
  const auto site = first_value(request, "sec-fetch-site");
  if (!site) return true;
  const std::string_view v = trim_white_space(*site);
  const std::string lower = ascii_lower(v);
  return lower == "same-origin" || lower == "none";
}

std::string escape_for_page(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else
      out += c;
  }
  return out;
}

}  // namespace

bool same_token(std::string_view presented, std::string_view expected) {
  if (presented.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>(presented[i] ^ expected[i]);
  return diff == 0;
}

Refusal origin_guard(const AppState& state, const http::request_header<>& request,
                     const std::optional<boost::asio::ip::address>& peer, std::uint16_t port) {
  static const std::vector<std::string> none;
  const auto& allowed = state.allowed_hosts ? *state.allowed_hosts : none;
  if (request_allowed(first_value(request, "host"), first_value(request, "origin"), peer, allowed, port) &&
      fetched_by_own_page(request))
    return std::nullopt;
  return httpd::plain_text_reply(403, "cross-origin or non-loopback request rejected");
}

Refusal token_guard(const AppState& state, const http::request_header<>& request, std::string_view unauthorized_page) {
  const std::string_view token = state.local_token ? std::string_view(*state.local_token) : std::string_view();
  // The entry URL is redirected also when the cookie is there already: the token must not stay in
  // the address bar, or in the history, of a browser that opens it a second time.
  if (auto location = entry_location(request, token)) {
    httpd::StringResponse res;
    res.result(http::status::see_other);
    res.set(http::field::location, *location);
    res.set(http::field::set_cookie, entry_cookie(token));
    // The entry URL carries the token: a browser keeps neither the answer nor the URL in its cache.
    res.set(http::field::cache_control, "no-store");
    return res;
  }
  if (auto presented = presented_token(request); presented && same_token(*presented, token)) return std::nullopt;
  httpd::StringResponse res;
  res.result(http::status::unauthorized);
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::string(unauthorized_page);
  return res;
}

std::string unauthorized_page() {
  auto dir = resolve_app_dirs();
  const std::string where = dir ? (*dir / "webd-token").string() : std::string("the quarn config folder");
  return "<!doctype html><meta charset=\"utf-8\"><title>quarn</title><h1>quarn</h1><p>This page needs the local "
         "access token of the running daemon. Start quarn again \xE2\x80\x94 it opens an authorized page for "
         "you.</p><p>Scripted clients send the token from <code>" +
         escape_for_page(where) + "</code> in the <code>" + std::string(TOKEN_HEADER) + "</code> header.</p>";
}

std::string entry_cookie(std::string_view token) {
  return std::string(TOKEN_COOKIE) + "=" + std::string(token) + "; Path=/; SameSite=Strict; HttpOnly";
}

}  // namespace quarn::webd
