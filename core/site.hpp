#pragma once
// The product web site: one origin, built in, and the paths of the pages the programs link to.
// QUARN_SITE_URL replaces the origin only when it names a loopback host (tests serve the pages
// themselves); any other value is ignored, so no setting can point the links somewhere else.

#include <string>
#include <string_view>

namespace quarn {

enum class SitePage { Home, Tutorial, Security, Tips, Pricing, Account, UpdateManifest };

// The page's path on the site, beginning with "/".
std::string_view site_page_path(SitePage page);

// The origin in force, without a trailing "/": the built-in one, or an http(s) QUARN_SITE_URL
// whose host is loopback. Read at every call.
std::string site_origin();

// The page's full address.
std::string site_url(SitePage page);

}  // namespace quarn
