#pragma once
// What the share, portal, package and brand routes share: each computes its reply and sends it
// with the daemon's headers, and a hub call that gives nothing back answers {"ok": true}. Include
// only from translation units that use Beast anyway.

#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/text.hpp"
#include "webd/cloud/cloud_frame.hpp"

namespace quarn::webd {

using CloudReply = boost::asio::awaitable<httpd::StringResponse>;

inline boost::asio::awaitable<void> relay_reply(WebRequest& req, CloudReply computing) {
  auto res = co_await std::move(computing);
  auto sent = req.respond(std::move(res));
  co_await std::move(sent);
}

inline httpd::StringResponse relay_done(const cloud::CloudResult<void>& done) {
  return done ? cloud_ok() : cloud_error_json(done.error());
}

// Trimmed of Unicode white space at both ends.
inline std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// Trimmed; none when nothing is left.
inline std::optional<std::string> filled_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = trimmed(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace quarn::webd
