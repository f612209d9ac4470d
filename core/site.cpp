/*
 * Joins an origin, looked up afresh on each call, to a fixed page path; an accepted environment
 * value is rebuilt from its parsed parts, and a refused one silently yields to the built-in
 * origin.
 */
#include "core/site.hpp"

#include <optional>

#include "core/env.hpp"
#include "core/http.hpp"
#include "core/version.hpp"

namespace quarn {
namespace {

// An http(s) origin towards this machine, without path, query or user part; none otherwise.
std::optional<std::string> loopback_origin(std::string_view value) {
  // Some URL parsers read a backslash as "/", so the host checked here could differ from the one
  // opened.
  if (value.find_first_of("@\\") != std::string_view::npos) return std::nullopt;
  auto parts = http::split_url(value);
  if (!parts || !http::is_loopback_host(parts->host) || parts->target != "/") return std::nullopt;
  // An IPv6 host needs brackets to keep its colons apart from the port: ::1 with 8080 gives
  // [::1]:8080.
  std::string host = parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
  return parts->scheme + "://" + host + ":" + std::to_string(parts->port);
}

}  // namespace

std::string_view site_page_path(SitePage page) {
  switch (page) {
    case SitePage::Home:
      return "/";
    case SitePage::Tutorial:
      return "/tutorial";
    case SitePage::Security:
      return "/security";
    case SitePage::Tips:
      return "/tips";
    case SitePage::Pricing:
      return "/pricing";
    case SitePage::Account:
      return "/account";
    case SitePage::UpdateManifest:
      return "/api/latest";
  }
  return "/";
}

std::string site_origin() {
  if (auto value = env_value("QUARN_SITE_URL"))
    if (auto origin = loopback_origin(*value)) return *origin;
  std::string origin = QUARN_SITE_URL;
  while (origin.ends_with('/')) origin.pop_back();
  return origin;
}

std::string site_url(SitePage page) { return site_origin() + std::string(site_page_path(page)); }

}  // namespace quarn
