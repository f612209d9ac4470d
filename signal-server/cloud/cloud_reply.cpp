#include "signal-server/cloud/detail/cloud_reply.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/db/database.hpp"
#include "signal-server/db/detail/pg_text.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/base/hub_log.hpp"

namespace quarn::hub {

namespace {

constexpr std::string_view CLOUD_LOG_TARGET = "quarn_signal_server::cloud";

bool visible_ascii_or_tab(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

std::optional<std::uint64_t> read_size(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::string_view trim_ascii(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::string> checked_cloud_path(std::string_view path, bool allow_root) {
  auto valid = validate_cloud_path(path, allow_root);
  if (!valid) return std::unexpected(std::move(valid.error()));
  return std::move(*valid);
}

StringResponse cloud_json_ok(const json::Value& body) {
  StringResponse res;
  res.result(http::status::ok);
  res.set(http::field::content_type, "application/json");
  res.body() = json::to_string(body);
  return res;
}

StringResponse cloud_ok_reply() {
  json::Object body;
  body.set("ok", true);
  return cloud_json_ok(body);
}

StringResponse cloud_internal_reply(Error error) { return error_reply(cloud_internal_error(std::move(error))); }

Error cloud_internal_error(Error cause) {
  log_event(LogLevel::Warn, "cloud_error",
            {{"event", std::string_view("cloud_error")}, {"reason", std::string_view(cause.message)}}, CLOUD_LOG_TARGET);
  // A database that is down is no fault of the request: said as such, and worth asking again.
  if (cause.kind == ErrorKind::ConnectionLost)
    return with_status(cause.kind, 503, std::string(DATABASE_UNAVAILABLE_TEXT));
  return with_status(cause.kind, 500, "storage backend error");
}

Error cloud_pg_error(std::string_view step, const std::exception& e) {
  return Error(pg_failure_kind(e), fmt::format("{}: {}", step, pg_message(e)));
}

StringResponse cloud_error_reply(const CloudError& error) {
  std::string body;
  json::Writer w(body);
  if (const auto* quota = error.as<CloudError::QuotaExceeded>()) {
    w.begin_object().key("error").string("storage quota exceeded");
    w.key("limit").integer(quota->limit).key("used").integer(quota->used).end_object();
    return json_reply(507, std::move(body));
  }
  if (const auto* traffic = error.as<CloudError::TrafficExceeded>()) {
    w.begin_object().key("error").string(fmt::format("monthly {} limit exceeded", traffic->kind));
    w.key("kind").string(traffic->kind).key("limit").integer(traffic->limit);
    w.key("used").integer(traffic->used).end_object();
    return json_reply(429, std::move(body));
  }
  if (const auto* bad = error.as<CloudError::BadRequest>()) return json_error_reply(400, bad->message);
  if (const auto* gone = error.as<CloudError::Gone>()) {
    json::Object out;
    out.set("error", gone->message);
    out.set("reason", gone->reason);
    return json_reply(410, json::to_string(out));
  }
  if (const auto* refused = error.as<CloudError::Refused>()) return error_reply(refused->error);
  if (const auto* password = error.as<CloudError::PasswordRefused>()) return password_reply(password->message, password->brand);
  if (const auto* busy = error.as<CloudError::Busy>()) {
    w.begin_object().key("busy").boolean(true).key("error").string(busy->error.message);
    w.key("retryAfterMs").integer(std::uint64_t(busy->retry_after_ms)).end_object();
    auto res = json_reply(status_for(busy->error), std::move(body));
    res.set("x-quarn-busy", "1");
    httpd::set_retry_after(res, busy->error);
    return res;
  }
  return error_reply(cloud_internal_error(std::get<CloudError::Internal>(error.detail).error));
}

CloudError recipient_error(bool other_account, CloudError error) {
  if (other_account) {
    if (error.as<CloudError::QuotaExceeded>())
      return CloudError::refused(ErrorKind::Other, 507, std::string(RECIPIENT_FULL_TEXT));
    if (error.as<CloudError::TrafficExceeded>())
      return CloudError::refused(ErrorKind::Other, 429, std::string(RECIPIENT_FULL_TEXT));
  }
  return error;
}

StringResponse password_reply(std::string_view message, const std::optional<json::Value>& brand) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  if (brand) w.key("brand").value(*brand);
  w.key("error").string(message).key("passwordRequired").boolean(true).end_object();
  return json_reply(401, std::move(body));
}

Result<void> check_upload_entitlement(Plan plan, const UploadCaller& caller, std::string_view path) {
  if (plan != Plan::Free) return {};
  if (std::holds_alternative<UploadCaller::PortalPackage>(caller.who))
    return fail_with_status(ErrorKind::Auth, 403, std::string(RECIPIENT_FULL_TEXT));
  if (is_send_file_path(path)) return {};
  return fail_with_status(ErrorKind::Auth, 403, std::string(FREE_PLAN_TEXT));
}

std::optional<std::uint64_t> declared_size(const http::request_header<>& headers) {
  auto it = headers.find("x-quarn-size");
  if (it == headers.end()) it = headers.find(http::field::content_length);
  if (it == headers.end()) return std::nullopt;
  const std::string_view value(it->value().data(), it->value().size());
  if (!visible_ascii_or_tab(value)) return std::nullopt;
  return read_size(trim_ascii(value));
}

Result<std::optional<std::string>> limit_text_field(const std::optional<std::string>& text, std::string_view field,
                                                    std::size_t max_chars) {
  if (!text) return std::optional<std::string>();
  const std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::optional<std::string>();
  std::size_t chars = 0;
  for (std::size_t i = 0; i < trimmed.size(); ++chars) {
    if (next_code_point(trimmed, i) < 0) ++i;  // strings arrive as UTF-8; a stray byte counts once
  }
  if (chars > max_chars)
    return fail(ErrorKind::Invalid, fmt::format("{} too long (max {} characters)", field, max_chars));
  return std::optional<std::string>(std::string(trimmed));
}

void set_public_page_headers(http::fields& fields, std::string_view cache_control) {
  fields.set("Referrer-Policy", "no-referrer");
  fields.set("X-Content-Type-Options", "nosniff");
  fields.set("X-Robots-Tag", "noindex");
  fields.set(http::field::cache_control, cache_control);
}

StringResponse public_page_headers(StringResponse reply, std::string_view cache_control) {
  set_public_page_headers(reply.base(), cache_control);
  return reply;
}

StringResponse package_pending_json(std::uint64_t declared_bytes, std::uint64_t uploaded_bytes, std::uint32_t files,
                                    const std::optional<json::Value>& brand) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  if (brand) w.key("brand").value(*brand);
  w.key("declaredBytes").integer(declared_bytes).key("error").string("this package is still being uploaded");
  w.key("files").integer(files).key("pending").boolean(true).key("uploadedBytes").integer(uploaded_bytes);
  w.end_object();
  return json_reply(202, std::move(body));
}

StringResponse too_many_requests_reply(std::string_view message, std::uint64_t wait_secs) {
  return error_reply(too_many_requests_error(message, wait_secs, 1));
}

StringResponse html_page_reply(std::string body) {
  StringResponse res;
  res.result(200);
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set("Content-Security-Policy",
          "default-src 'none'; style-src 'self' 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; "
          "img-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
  res.body() = std::move(body);
  return res;
}

StringResponse response_with_header(unsigned status, const json::Value& body, std::string_view name,
                                    std::string_view value) {
  auto res = json_reply(status, json::to_string(body));
  res.set(name, value);
  return res;
}

}  // namespace quarn::hub
