#include "s3/gdrive_records.hpp"

#include <array>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/on_strand.hpp"
#include "s3/gdrive_helpers.hpp"

namespace quarn::s3 {
namespace {

namespace asio = boost::asio;
using json::JsonResult;
using json::RecordReader;
using json::Value;

// Members that may also be null (none).
constexpr auto optional_string = json::expect_optional_string;
constexpr auto optional_u64 = json::expect_optional_u64;
using namespace asio::experimental::awaitable_operators;

JsonResult<FileMeta> file_meta_from(const Value& v) {
  static constexpr std::array<std::string_view, 5> FIELDS = {"id", "name", "mimeType", "size", "modifiedTime"};
  auto r = RecordReader::open(v, "FileMeta", FIELDS, 2);
  if (!r) return std::unexpected(std::move(r.error()));
  FileMeta m;
  r->text(0, m.id).text(1, m.name);
  r->custom(2, m.mimeType, optional_string).custom(3, m.size, optional_string).custom(4, m.modifiedTime, optional_string);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return m;
}

JsonResult<AboutUser> about_user_from(const Value& v) {
  static constexpr std::array<std::string_view, 1> FIELDS = {"emailAddress"};
  auto r = RecordReader::open(v, "AboutUser", FIELDS, 1);
  if (!r) return std::unexpected(std::move(r.error()));
  AboutUser u;
  r->text(0, u.emailAddress);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return u;
}

JsonResult<std::vector<FileMeta>> file_list_from(const Value& v) {
  if (v.is_null()) return std::vector<FileMeta>();
  const json::Array* items = v.as_array();
  if (!items)
    return json::json_fail(json::ErrorCode::InvalidType, fmt::format("invalid type: {}, expected a sequence", json::describe(v)));
  std::vector<FileMeta> out;
  out.reserve(items->size());
  for (const Value& item : *items) {
    auto m = file_meta_from(item);
    if (!m) return std::unexpected(std::move(m.error()));
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace

std::optional<std::uint64_t> drive_file_size(const FileMeta& meta) { return parse_drive_size(meta.size); }

Result<FileMeta> decode_file_meta(std::string_view text) {
  return json::read_record_result<FileMeta>(text, file_meta_from);
}

Result<IdOnly> decode_id_only(std::string_view text) {
  static constexpr std::array<std::string_view, 1> FIELDS = {"id"};
  return json::read_record_result<IdOnly>(text, [](const Value& v) -> JsonResult<IdOnly> {
    auto r = RecordReader::open(v, "IdOnly", FIELDS, 1);
    if (!r) return std::unexpected(std::move(r.error()));
    IdOnly out;
    r->text(0, out.id);
    if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
    return out;
  });
}

Result<AboutUser> decode_drive_about_user(std::string_view text) {
  return json::read_record_result<AboutUser>(text, about_user_from);
}

Result<About> decode_about(std::string_view text) {
  static constexpr std::array<std::string_view, 1> FIELDS = {"user"};
  return json::read_record_result<About>(text, [](const Value& v) -> JsonResult<About> {
    auto r = RecordReader::open(v, "About", FIELDS, 1);
    if (!r) return std::unexpected(std::move(r.error()));
    About out;
    r->custom(0, out.user, about_user_from);
    if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
    return out;
  });
}

Result<DrivePage> decode_drive_page(std::string_view text) {
  static constexpr std::array<std::string_view, 2> FIELDS = {"nextPageToken", "files"};
  return json::read_record_result<DrivePage>(text, [](const Value& v) -> JsonResult<DrivePage> {
    auto r = RecordReader::open(v, "DrivePage", FIELDS, 0);
    if (!r) return std::unexpected(std::move(r.error()));
    DrivePage out;
    r->custom(0, out.nextPageToken, optional_string).custom(1, out.files, file_list_from);
    if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
    return out;
  });
}

Result<TokenResponse> decode_token_response(std::string_view text) {
  static constexpr std::array<std::string_view, 3> FIELDS = {"access_token", "refresh_token", "expires_in"};
  return json::read_record_result<TokenResponse>(text, [](const Value& v) -> JsonResult<TokenResponse> {
    auto r = RecordReader::open(v, "TokenResponse", FIELDS, 1);
    if (!r) return std::unexpected(std::move(r.error()));
    TokenResponse out;
    r->text(0, out.access_token).custom(1, out.refresh_token, optional_string).custom(2, out.expires_in, optional_u64);
    if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
    return out;
  });
}

ErrorKind drive_status_kind(unsigned status) {
  switch (status) {
    case 401: case 403: return ErrorKind::Auth;
    case 404: case 410: return ErrorKind::NotFound;
    case 409: case 412: return ErrorKind::Conflict;
    case 429: return ErrorKind::Unreachable;
    default: return status >= 500 ? ErrorKind::Unreachable : ErrorKind::Invalid;
  }
}

Error drive_http_error(std::string_view what, unsigned status, std::string_view body) {
  return Error(drive_status_kind(status),
               fmt::format("{}: HTTP {} {}", what, http::status_text(status), clip_600_chars(body)));
}

Error drive_parse_error(std::string_view what, const Error& cause, std::string_view body) {
  return Error(ErrorKind::Invalid, fmt::format("{} parse: {} {}", what, cause.message, clip_600_chars(body)));
}

asio::awaitable<std::string> read_drive_body(http::StreamResponse& response,
                                             std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) {
    auto body = co_await response.read_all();
    co_return body ? std::move(*body) : std::string();
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(*deadline);
  auto reading = response.read_all();
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto race = on_strand(std::move(reading) || std::move(expiry));
  auto outcome = co_await std::move(race);
  if (outcome.index() != 0) co_return std::string();
  auto& body = std::get<0>(outcome);
  co_return body ? std::move(*body) : std::string();
}

asio::awaitable<Result<std::string>> read_drive_text(std::string what, http::StreamResponse response,
                                                     std::optional<std::chrono::steady_clock::time_point> deadline) {
  const unsigned status = response.status;
  std::string body = co_await read_drive_body(response, deadline);
  if (status < 200 || status > 299) co_return std::unexpected(drive_http_error(what, status, body));
  co_return body;
}

}  // namespace quarn::s3
