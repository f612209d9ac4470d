// The hub before sign-in: one request's header as the server reads it (same parser and limits), the
// header look-ups handlers make, the client address behind proxies, the WebSocket upgrade checks,
// the route table's path matching with percent-decoded parameters, and the query decoder.
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>

#include "fuzz/fuzz_support.hpp"
#include "signal-server/http/detail/http.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/http/detail/route_table.hpp"
#include "signal-server/signalling/detail/ws.hpp"
#include "signal-server/base/hub_config.hpp"
#include "signal-server/http/routes.hpp"
#include "signal-server/hub/routes.hpp"

using namespace quarn;
using namespace quarn::hub;

namespace {

// The request bytes as a socket would hand them over, in pieces of at most `piece` bytes.
struct MemoryReadStream {
  std::string_view rest;
  std::size_t piece = 0;
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    if (rest.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    const std::size_t want = std::min(rest.size(), piece);
    const std::size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(rest.data(), want));
    rest.remove_prefix(n);
    ec = {};
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    return read_some(buffers, ec);
  }
};

const RouteTable& routes() {
  static const RouteTable table(hub_routes(), nullptr);
  return table;
}

HubConfig proxy_config() {
  HubConfig c;
  c.trust_proxy = true;
  if (auto net = parse_proxy_entry("127.0.0.0/8"); net && *net) c.trusted_proxies.push_back(**net);
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static boost::asio::io_context io;
  static beast::tcp_stream socket(io);
  static const HubConfig plain_config;
  static const HubConfig trusting_config = proxy_config();

  MemoryReadStream in{fuzz::text_of(data + 1, size - 1), std::size_t{data[0]} % 64 + 1};
  beast::flat_buffer buffer;
  HeaderParser parser;
  parser.body_limit(boost::none);  // as the server: each handler sets the limit for its body
  boost::system::error_code ec;
  boost::beast::http::read_header(in, buffer, parser, ec);
  if (ec || !parser.is_header_done()) return 0;

  HttpExchange ex(socket, buffer, parser, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 4000));
  for (auto name : {"authorization", "content-type", "connection", "upgrade", "sec-websocket-key",
                    "sec-websocket-version", "x-forwarded-for", "x-real-ip"})
    (void)ex.header(name);
  (void)client_ip(ex, plain_config);
  (void)client_ip(ex, trusting_config);
  if (auto refusal = upgrade_refusal(ex)) fuzz::require(refusal->first >= 400 && !refusal->second.empty(), "odd upgrade refusal");
  if (auto ct = ex.header("content-type")) (void)is_json_content_type(*ct);

  const std::string_view target = ex.target();
  const auto q = target.find('?');
  const std::string_view path = target.substr(0, q);
  if (auto m = routes().match(path)) {
    fuzz::require(!routes().allow(m->route).empty(), "route without methods");
    for (const auto& [name, value] : m->params) {
      (void)percent_decode_segment(value);
      fuzz::require(!name.empty(), "unnamed route parameter");
    }
  }
  if (q != std::string_view::npos) {
    const std::string_view query = target.substr(q + 1);
    std::optional<std::string> sub, cursor;
    std::optional<std::uint64_t> limit;
    std::optional<std::int64_t> since;
    QueryDecoder decoder(query);
    decoder.text("sub", sub).text("cursor", cursor).number("limit", limit).number("since", since);
    (void)decoder.finish();
    (void)percent_decode(query, true);
  }
  return 0;
}
