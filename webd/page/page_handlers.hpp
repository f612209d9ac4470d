#pragma once
// The browser page's own routes: the entry page with the CSRF token filled in, the script, style
// sheet and modules (never cached, so a new daemon's page is never mixed with an old one's), the
// icon and the nine catalogs.

#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/embedded_assets.hpp"

namespace quarn::webd {

struct WebRequest;

// Every file of webd/ui but the catalogs, by its path there ("index.html", "modules/api.js",
// "vendor/preact.mjs").
std::span<const EmbeddedAsset> webd_ui_assets();

// The entry page with the first `<meta name="quarn-csrf" content="">` carrying `csrf`; the rest
// of the page unchanged.
std::string entry_page(std::string_view page, std::string_view csrf);

// The file behind GET /ui/{file}: a page module, else a vendored library; null for any other name
// (a licence, a path, a name of no file).
const EmbeddedAsset* ui_module(std::string_view file);

boost::asio::awaitable<void> get_index(WebRequest& req);
boost::asio::awaitable<void> get_app_js(WebRequest& req);
boost::asio::awaitable<void> get_style_css(WebRequest& req);
boost::asio::awaitable<void> get_quarn_icon_png(WebRequest& req);
boost::asio::awaitable<void> get_locales_by_code(WebRequest& req);
boost::asio::awaitable<void> get_ui_by_file(WebRequest& req);

}  // namespace quarn::webd
