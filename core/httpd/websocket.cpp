/*
 * Decides whether a request may become a WebSocket and then moves its connection into one.
 * upgrade_refusal only reads the request and returns at the first failed check, so the caller can
 * still answer with that refusal; take_websocket comes after it and empties the exchange of its
 * socket and buffered bytes.
 */
#include "core/httpd/websocket.hpp"

#include <cctype>

#include <boost/beast/core/buffers_to_string.hpp>

namespace quarn::httpd {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter because std::tolower is undefined for negative values, which a plain char
  // above 0x7F can be.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value lists `token`.
bool lists_token(std::string_view value, std::string_view token) {
  // For "keep-alive, upgrade" the first pass compares "keep-alive", the second " upgrade" trimmed.
  // Without a comma, substr takes the whole remainder, so the last item is compared before the
  // loop gives up.
  while (true) {
    const auto comma = value.find(',');
    if (iequals(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<std::pair<unsigned, std::string_view>> upgrade_refusal(const HttpExchange& ex) {
  if (ex.method() != http::verb::get) return std::pair{405u, std::string_view("Request method must be `GET`")};
  const auto connection = ex.header("connection");
  if (!connection || !lists_token(*connection, "upgrade"))
    return std::pair{400u, std::string_view("Connection header did not include 'upgrade'")};
  const auto upgrade = ex.header("upgrade");
  if (!upgrade || !iequals(trim(*upgrade), "websocket"))
    return std::pair{400u, std::string_view("`Upgrade` header did not include 'websocket'")};
  if (!ex.header("sec-websocket-key")) return std::pair{400u, std::string_view("`Sec-WebSocket-Key` header is missing")};
  const auto version = ex.header("sec-websocket-version");
  if (!version || trim(*version) != "13")
    return std::pair{400u, std::string_view("`Sec-WebSocket-Version` header did not include '13'")};
  // Beast holds the version as major times ten plus minor, so HTTP/1.0 is 10 and is refused here.
  if (ex.request().version() < 11) return std::pair{426u, std::string_view("WebSocket upgrade needs HTTP/1.1")};
  return std::nullopt;
}

std::shared_ptr<WsStream> take_websocket(HttpExchange& ex) {
  ex.take_over();
  auto ws = std::make_shared<WsStream>(ex.stream().release_socket());
  // Bytes already read from the socket cannot be read from it again, so a frame sent right behind
  // the request would be lost without this. They are copied out before consume gives up the
  // buffer's storage.
  if (auto& read = ex.buffer(); read.size() != 0) {
    ws->next_layer().set_read_ahead(boost::beast::buffers_to_string(read.data()));
    read.consume(read.size());
  }
  return ws;
}

}  // namespace quarn::httpd
