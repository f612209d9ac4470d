#pragma once
// The replies of the cloud layer that routes share: a refused path, a cloud error, an upload the
// plan does not include, the busy and pending answers, the headers of public pages, and request
// fields read with their limits. Include only from translation units that use Beast anyway.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/auth/plan.hpp"
#include "core/json.hpp"
#include "signal-server/cloud/cloud_config.hpp"
#include "signal-server/cloud/cloud_error.hpp"
#include "signal-server/http/detail/cloud_gate.hpp"
#include "signal-server/http/detail/http.hpp"

namespace quarn::hub {

inline constexpr std::string_view FREE_PLAN_TEXT =
    "qCloud storage is not included in the Free plan — upgrade to store files in the cloud";
inline constexpr std::string_view RECIPIENT_FULL_TEXT = "the recipient cannot accept more files right now";

// validate_cloud_path, a refusal as an Invalid error with its text.
Result<std::string> checked_cloud_path(std::string_view path, bool allow_root);

// 200 with the JSON body.
StringResponse cloud_json_ok(const json::Value& body);
// 200 {"ok": true}.
StringResponse cloud_ok_reply();
// The public text of an internal failure whose database could not be reached.
inline constexpr std::string_view DATABASE_UNAVAILABLE_TEXT = "storage database unavailable";

// An internal error's reply, the cause logged: 503 "storage database unavailable" when the database
// could not be reached (kind ConnectionLost), else 500 "storage backend error".
StringResponse cloud_internal_reply(Error error);
// The same as the error to answer with, of the cause's kind.
Error cloud_internal_error(Error cause);
// A failed statement as an error "{step}: {the driver's text}": Io, or ConnectionLost when the
// database could not be reached.
Error cloud_pg_error(std::string_view step, const std::exception& e);

// The cloud layer's one adapter from error to reply: 507 quota, 429 traffic (both with their
// figures), 400 bad request, 410 with the reason's word, a refusal by its kind and status, the
// password refusal (with its brand when it has one), the busy answer, and an internal error as
// cloud_internal_reply answers it. An internal error's text goes to the "cloud_error" warning only.
StringResponse cloud_error_reply(const CloudError& error);

// An upload into another account than the caller's shows no figures of that account: 507 or 429
// "the recipient cannot accept more files right now"; anything else unchanged.
CloudError recipient_error(bool other_account, CloudError error);

// 401 {"brand"?, "error": message, "passwordRequired": true}; `brand` only when given.
StringResponse password_reply(std::string_view message, const std::optional<json::Value>& brand);

// Paid plans pass; on the free plan a portal package is refused and an account may store only the
// files of its sends (Auth, 403 each).
Result<void> check_upload_entitlement(Plan plan, const UploadCaller& caller, std::string_view path);

// `x-quarn-size`, or Content-Length only when that is absent: visible ASCII and tabs, trimmed,
// decimal digits with one optional "+", within 64 bits. None for anything else.
std::optional<std::uint64_t> declared_size(const http::request_header<>& headers);

// The trimmed text (none when absent or blank), or an Invalid error "{field} too long (max {max}
// characters)" past `max_chars` characters.
Result<std::optional<std::string>> limit_text_field(const std::optional<std::string>& text, std::string_view field,
                                                    std::size_t max_chars);

// Sets, over any earlier value, the no-referrer, nosniff and noindex headers and Cache-Control.
StringResponse public_page_headers(StringResponse reply, std::string_view cache_control);
// The same on the head of a reply whose body is streamed.
void set_public_page_headers(http::fields& fields, std::string_view cache_control);

// 202 for a shared package whose upload has not finished; `brand` only when given.
StringResponse package_pending_json(std::uint64_t declared_bytes, std::uint64_t uploaded_bytes, std::uint32_t files,
                                    const std::optional<json::Value>& brand);

// 429 {"error": message} with Retry-After of at least one second.
StringResponse too_many_requests_reply(std::string_view message, std::uint64_t wait_secs);

// 200 with the page, its content type and the content security policy of the public pages.
StringResponse html_page_reply(std::string body);

// A JSON reply with one extra header.
StringResponse response_with_header(unsigned status, const json::Value& body, std::string_view name,
                                    std::string_view value);

}  // namespace quarn::hub
