#pragma once
// What the Drive client keeps of Google's answers, decoded by Google's field names on the strict
// JSON reader: unknown keys skipped, a repeated key refused, null as good as absent for optional
// fields, text fields only as JSON strings. Every answer is read through `read_drive_json`, which
// turns a failed status or an undecodable body into the call's error text with the body clipped.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/http_stream.hpp"

namespace quarn::s3 {

// One Drive file or folder.
struct FileMeta {
  std::string id;
  std::string name;
  std::optional<std::string> mimeType;
  std::optional<std::string> size;  // decimal text; absent for items without stored content
  std::optional<std::string> modifiedTime;
};

// The answer of a create or update call when only the id matters.
struct IdOnly {
  std::string id;
};

struct AboutUser {
  std::string emailAddress;
};

// about.get with fields=user(emailAddress).
struct About {
  AboutUser user;
};

// One page of files.list; an absent `files` is an empty page.
struct DrivePage {
  std::optional<std::string> nextPageToken;
  std::vector<FileMeta> files;
};

// The OAuth token endpoint's answer.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;
};

// The item's `size` as a number; none when absent or not decimal digits (Google documents).
std::optional<std::uint64_t> drive_file_size(const FileMeta& meta);

// Each fails (kind Invalid) with the JSON reader's message; only white space may follow the value.
Result<FileMeta> decode_file_meta(std::string_view text);
Result<IdOnly> decode_id_only(std::string_view text);
Result<AboutUser> decode_drive_about_user(std::string_view text);
Result<About> decode_about(std::string_view text);
Result<DrivePage> decode_drive_page(std::string_view text);
Result<TokenResponse> decode_token_response(std::string_view text);

template <class T>
struct DriveRecord;
template <> struct DriveRecord<FileMeta> { static Result<FileMeta> decode(std::string_view t) { return decode_file_meta(t); } };
template <> struct DriveRecord<IdOnly> { static Result<IdOnly> decode(std::string_view t) { return decode_id_only(t); } };
template <> struct DriveRecord<About> { static Result<About> decode(std::string_view t) { return decode_about(t); } };
template <> struct DriveRecord<DrivePage> { static Result<DrivePage> decode(std::string_view t) { return decode_drive_page(t); } };
template <> struct DriveRecord<TokenResponse> {
  static Result<TokenResponse> decode(std::string_view t) { return decode_token_response(t); }
};

// The kind a failed status maps to: Auth for 401 and 403, NotFound for 404 and 410, Conflict for
// 409 and 412, Unreachable for 429 and 5xx (worth trying later), Invalid otherwise.
ErrorKind drive_status_kind(unsigned status);

// "{what}: HTTP {status} {reason} {clipped body}".
Error drive_http_error(std::string_view what, unsigned status, std::string_view body);

// The whole body as text, empty when it cannot be read (or not before the deadline).
boost::asio::awaitable<std::string> read_drive_body(http::StreamResponse& response,
                                                    std::optional<std::chrono::steady_clock::time_point> deadline = {});

// The body of a 2xx answer, else the HTTP error text.
boost::asio::awaitable<Result<std::string>> read_drive_text(
    std::string what, http::StreamResponse response,
    std::optional<std::chrono::steady_clock::time_point> deadline = {});

// A 2xx answer decoded as T; "{what} parse: {reader's message} {clipped body}" when it does not decode.
Error drive_parse_error(std::string_view what, const Error& cause, std::string_view body);

template <class T>
boost::asio::awaitable<Result<T>> read_drive_json(std::string what, http::StreamResponse response,
                                                  std::optional<std::chrono::steady_clock::time_point> deadline = {}) {
  const unsigned status = response.status;
  std::string body = co_await read_drive_body(response, deadline);
  if (status < 200 || status > 299) co_return std::unexpected(drive_http_error(what, status, body));
  auto record = DriveRecord<T>::decode(body);
  if (!record) co_return std::unexpected(drive_parse_error(what, record.error(), body));
  co_return std::move(*record);
}

}  // namespace quarn::s3
