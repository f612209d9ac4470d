/*
 * Answers the page's requests from assets embedded in the program. The file handlers look up an
 * asset and build either a reply with its type and caching rule or a 404, then pass it to respond,
 * which adds the security headers. The index differs: the CSRF token is written into it for each
 * request.
 */
#include "webd/page/page_handlers.hpp"

#include <string>
#include <utility>

#include "core/httpd/reply.hpp"
#include "webd/http/web_request.hpp"
#include "webd/page/catalogs.hpp"

namespace quarn::webd {

namespace {

namespace http = httpd::http;

// Must match the tag in index.html byte for byte; otherwise entry_page finds nothing and returns
// the page without a token.
constexpr std::string_view CSRF_META = "<meta name=\"quarn-csrf\" content=\"\">";
constexpr std::string_view NO_STORE = "no-store";

httpd::StringResponse asset_reply(const EmbeddedAsset& asset, std::string_view cache_control,
                                  std::string_view content_type = {}) {
  httpd::StringResponse res;
  res.result(http::status::ok);
  res.set(http::field::content_type, content_type.empty() ? asset.content_type : content_type);
  res.set(http::field::cache_control, cache_control);
  res.body() = std::string(asset.bytes);
  return res;
}

httpd::StringResponse no_such_file() {
  auto res = httpd::empty_reply(http::status::not_found);
  with_error_body(res);
  return res;
}

// The path is a view held by the coroutine, which may run after the caller has returned, so the
// callers pass string literals.
boost::asio::awaitable<void> serve_static_no_store(WebRequest& req, std::string_view path) {
  const EmbeddedAsset* asset = find_embedded_asset(webd_ui_assets(), path);
  auto reply = asset ? asset_reply(*asset, NO_STORE) : no_such_file();
  co_await req.respond(std::move(reply));
}

}  // namespace

std::string entry_page(std::string_view page, std::string_view csrf) {
  std::string out(page);
  // The tag ends in a quote and a bracket, so its size minus two is the spot just before the
  // closing quote: a token ab12 gives content="ab12".
  const auto at = out.find(CSRF_META);
  if (at == std::string::npos) return out;
  // Between the empty pair of quotes after content=.
  out.insert(at + CSRF_META.size() - 2, csrf);
  return out;
}

// Other endings are refused before any lookup. A name present in both folders is taken from
// modules.
const EmbeddedAsset* ui_module(std::string_view file) {
  if (!file.ends_with(".js") && !file.ends_with(".mjs")) return nullptr;
  for (std::string_view folder : {"modules/", "vendor/"})
    if (const EmbeddedAsset* asset = find_embedded_asset(webd_ui_assets(), std::string(folder) + std::string(file)))
      return asset;
  return nullptr;
}

boost::asio::awaitable<void> get_index(WebRequest& req) {
  const EmbeddedAsset* page = find_embedded_asset(webd_ui_assets(), "index.html");
  httpd::StringResponse res;
  res.result(http::status::ok);
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set(http::field::cache_control, NO_STORE);
  res.body() = entry_page(page ? page->bytes : std::string_view(), req.state.csrf_token);
  co_await req.respond(std::move(res));
}

boost::asio::awaitable<void> get_app_js(WebRequest& req) { return serve_static_no_store(req, "app.js"); }

boost::asio::awaitable<void> get_style_css(WebRequest& req) { return serve_static_no_store(req, "style.css"); }

// The icon may be cached for 86400 seconds, one day, unlike the other replies here.
boost::asio::awaitable<void> get_quarn_icon_png(WebRequest& req) {
  const EmbeddedAsset* icon = find_embedded_asset(webd_ui_assets(), "quarn-icon.png");
  auto reply = icon ? asset_reply(*icon, "public, max-age=86400") : no_such_file();
  co_await req.respond(std::move(reply));
}

boost::asio::awaitable<void> get_locales_by_code(WebRequest& req) {
  const std::string* code = req.param("code");
  const EmbeddedAsset* catalog = code ? find_catalog(*code) : nullptr;
  auto reply = catalog ? asset_reply(*catalog, NO_STORE) : no_such_file();
  co_await req.respond(std::move(reply));
}

boost::asio::awaitable<void> get_ui_by_file(WebRequest& req) {
  const std::string* file = req.param("file");
  const EmbeddedAsset* module = file ? ui_module(*file) : nullptr;
  // The type is set here, whatever the asset's own is, because browsers refuse module scripts not
  // served as JavaScript.
  auto reply = module ? asset_reply(*module, NO_STORE, "text/javascript; charset=utf-8")
                      : no_such_file();
  co_await req.respond(std::move(reply));
}

}  // namespace quarn::webd
