#pragma once
// What the session routes share: the body read as a record and then the CSRF check, in that order,
// the refusal texts of an unknown session and a full queue, and the expected peer a fresh room
// forgets.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "webd/http/json_body.hpp"
#include "webd/http/security_headers.hpp"
#include "webd/http/web_request.hpp"

namespace quarn::webd::sessions {

inline constexpr std::string_view NO_SUCH_TRANSFER = "no such transfer";
inline constexpr std::string_view QUEUE_FULL = "too many pending requests for this transfer";

// A record with its own reader (R::read).
template <class R>
boost::asio::awaitable<std::expected<R, httpd::StringResponse>> read_checked(WebRequest& req) {
  auto bytes = co_await json_body_bytes(req);
  if (auto* refused = std::get_if<httpd::StringResponse>(&bytes)) co_return std::unexpected(std::move(*refused));
  auto record = R::read(std::get<std::string>(bytes));
  if (!record) co_return std::unexpected(record_refusal(record.error()));
  if (auto refused = check_csrf(req, req.route.csrf)) co_return std::unexpected(std::move(*refused));
  co_return std::move(*record);
}

// A record of the records component (its FIELDS table).
template <class R>
boost::asio::awaitable<std::expected<R, httpd::StringResponse>> read_checked_record(WebRequest& req) {
  auto record = co_await read_json_body<R>(req);
  if (!record) co_return std::unexpected(std::move(record.error()));
  if (auto refused = check_csrf(req, req.route.csrf)) co_return std::unexpected(std::move(*refused));
  co_return std::move(*record);
}

// An ordinary room's expected peer goes, unless a person-to-person session uses the room.
boost::asio::awaitable<void> forget_expected_peer(const AppState& state, const std::string& room);

// A fresh room code as GET /api/gencode gives one: twelve words when the settings' gen_words is on,
// else base32.
std::string fresh_room_code();

// {"transferId"} alone, or with "code".
std::string transfer_id_body(const std::string& id, const std::string* code = nullptr);

}  // namespace quarn::webd::sessions
