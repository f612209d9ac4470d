#include "s3/gdrive_endpoints.hpp"

#include <mutex>
#include <set>

#include <fmt/core.h>

#include "core/env.hpp"
#include "core/http.hpp"
#include "core/notices.hpp"

namespace quarn::s3 {
namespace {

constexpr std::string_view BASE_VARIABLE = "QUARN_GOOGLE_API_BASE";

// "https://host[:port]/path" with the part before the path replaced by `origin`.
std::string moved(std::string_view published, std::string_view origin) {
  const std::size_t host = published.find("://") + 3;
  const std::size_t path = published.find('/', host);
  return std::string(origin) + std::string(published.substr(path));
}

std::string origin_of(const http::UrlParts& p) {
  const bool v6 = p.host.find(':') != std::string::npos;
  return fmt::format("{}://{}{}{}:{}", p.scheme, v6 ? "[" : "", p.host, v6 ? "]" : "", p.port);
}

}  // namespace

ResolvedEndpoints resolve_google_endpoints(std::optional<std::string_view> base) {
  ResolvedEndpoints out;
  if (!base) return out;
  auto parts = http::split_url(*base);
  if (!parts || !http::is_loopback_host(parts->host)) {
    out.warning = fmt::format("quarn: {} ignored: {} is not a loopback address", BASE_VARIABLE, *base);
    return out;
  }
  const std::string origin = origin_of(*parts);
  GoogleEndpoints& e = out.endpoints;
  for (std::string* url : {&e.authorization, &e.token, &e.drive, &e.drive_upload, &e.storage, &e.storage_upload})
    *url = moved(*url, origin);
  return out;
}

GoogleEndpoints google_endpoints() {
  const std::optional<std::string> value = env_text(BASE_VARIABLE);
  ResolvedEndpoints r = resolve_google_endpoints(value);
  if (r.warning) {
    static std::mutex mutex;
    static std::set<std::string> warned;
    std::lock_guard lock(mutex);
    if (warned.insert(*value).second) write_notice(*r.warning + "\n");
  }
  return std::move(r.endpoints);
}

}  // namespace quarn::s3
