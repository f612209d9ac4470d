// The HTTP(S) exchange itself, on Beast. Each request runs as a coroutine on a private io_context
// that is driven until the request's deadline: whatever is still pending then is dropped with the
// context, which closes the connection.

#include "core/http.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "core/detail/tls_peer_name.hpp"
#include "core/tls_roots.hpp"
#include "core/version.hpp"

namespace quarn::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// With as_tuple, each awaited network step hands back its error code as the first tuple element
// instead of throwing, so the code below can turn a failure into a Result that names the step.
constexpr auto tok = asio::as_tuple(asio::use_awaitable);

// Whole seconds are shown as seconds, anything else in milliseconds: 30000 ms gives "30 s", 1500
// ms gives "1500 ms".
std::string describe_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// UrlParts keeps IPv6 hosts without brackets, so a colon in the host can only mean IPv6 and the
// brackets go back on here. Host "::1" with http and port 8080 gives "[::1]:8080"; https on port
// 443 gives the bare host.
std::string host_header(const UrlParts& u) {
  const bool v6 = u.host.find(':') != std::string::npos;
  std::string host = v6 ? "[" + u.host + "]" : u.host;
  const bool default_port = (u.scheme == "https" && u.port == 443) || (u.scheme == "http" && u.port == 80);
  if (!default_port) host += ":" + std::to_string(u.port);
  return host;
}

Result<bhttp::request<bhttp::string_body>> build_request(const UrlParts& u, const Request& req) {
  const auto verb = bhttp::string_to_verb(req.method);
  // A method Beast does not know is refused here, before any connection is opened.
  if (verb == bhttp::verb::unknown) return fail(ErrorKind::Other, fmt::format("unsupported method {}", req.method));
  bhttp::request<bhttp::string_body> r{verb, u.target, 11};
  r.set(bhttp::field::host, host_header(u));
  r.set(bhttp::field::user_agent, fmt::format("quarn/{}", APP_VERSION));
  r.set(bhttp::field::connection, "close");
  // set() replaces a field of the same name, so a caller's header overrides the Host, User-Agent
  // or Connection value above, and of two caller headers with one name the last wins.
  for (const auto& h : req.headers) r.set(h.name, h.value);
  r.body() = req.body;
  // prepare_payload() derives Content-Length from the body. An empty POST or PUT still goes
  // through it and announces a length of 0, while a GET without a body carries no length.
  if (!req.body.empty() || verb == bhttp::verb::post || verb == bhttp::verb::put || verb == bhttp::verb::patch)
    r.prepare_payload();
  return r;
}

// Prefixes of the failures that happen before the request could be sent (ErrorKind::Unreachable).
constexpr std::string_view RESOLVE_FAILED = "resolve ";
constexpr std::string_view CONNECT_FAILED = "connect ";
constexpr std::string_view TLS_SETUP_FAILED = "TLS set-up: ";
constexpr std::string_view TLS_HANDSHAKE_FAILED = "TLS handshake with ";

// Runs on the plain stream and the TLS stream alike. Failures here are ErrorKind::Other, not
// Unreachable: part of the request may already have reached the server, so is_connect_failure()
// must not claim otherwise.
template <class Stream>
asio::awaitable<Result<Response>> exchange_on(Stream& stream, bhttp::request<bhttp::string_body>& request,
                                              std::size_t max_body, bool keep_partial) {
  auto [wec, written] = co_await bhttp::async_write(stream, request, tok);
  if (wec) co_return fail(ErrorKind::Other, fmt::format("send: {}", wec.message()));
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Replaces Beast's built-in limit for response bodies, which would otherwise apply whatever
  // max_body says.
  parser.body_limit(max_body);
  auto [rec, read] = co_await bhttp::async_read(stream, buffer, parser, tok);
  // The start line and fields are parsed before the body limit is checked against Content-Length.
  if (rec && keep_partial && (rec == bhttp::error::body_limit || parser.is_header_done())) {
    // The body holds whatever was stored before the failure, possibly nothing. The result counts
    // as a success, so callers that set keep_partial_answers must look at body_over_limit and
    // body_error.
    auto& msg = parser.get();
    Response out;
    out.status = msg.result_int();
    for (const auto& f : msg) out.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    out.body = std::move(msg.body());
    if (rec == bhttp::error::body_limit) out.body_over_limit = true;
    else out.body_error = rec.message();
    co_return out;
  }
  if (rec == bhttp::error::body_limit)
    co_return fail(ErrorKind::Other, fmt::format("response body over {} bytes", max_body));
  // Also reached with keep_partial when the connection fails before the head is complete, as there
  // is no status to hand back yet.
  if (rec) co_return fail(ErrorKind::Other, fmt::format("receive: {}", rec.message()));
  auto msg = parser.release();
  Response out;
  out.status = msg.result_int();
  for (const auto& f : msg) out.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  out.body = std::move(msg.body());
  co_return out;
}

}  // namespace

// Must run before the handshake, which is when the certificate is compared with the name set here.
// Peer verification alone checks the chain, not whom the certificate was issued to.
Result<void> detail::expect_peer_name(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) {
    // An address is matched against the certificate's IP entries, and no server name is sent,
    // because SNI carries DNS names only.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
      return fail(ErrorKind::Unreachable, fmt::format("{}bad address {}", TLS_SETUP_FAILED, host));
    return {};
  }
  // Two separate settings: the first tells the server which host is wanted, so it can pick its
  // certificate; the second is the name that certificate must match.
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1)
    return fail(ErrorKind::Unreachable, fmt::format("{}bad host name {}", TLS_SETUP_FAILED, host));
  return {};
}

struct Client::Impl {
  explicit Impl(ClientOptions o) : options(o), tls(asio::ssl::context::tls_client) {}
  ClientOptions options;
  asio::ssl::context tls;
  // Mutable because exchange() is const yet installs the roots when it first needs TLS.
  mutable LazySystemRoots roots;

  // Takes references, so the URL and request must outlive the coroutine; send() holds both until
  // its io_context is gone.
  asio::awaitable<Result<Response>> exchange(const UrlParts& u, const Request& req) const {
    auto request = build_request(u, req);
    if (!request) co_return std::unexpected(request.error());
    auto ex = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> targets;
    // A pin replaces the lookup and the port to connect to; the Host header and the certificate
    // check still use the URL's host. One malformed pinned address fails the request instead of
    // being skipped.
    if (options.pin && beast::iequals(options.pin->host, u.host)) {
      for (const auto& [address, port] : options.pin->endpoints) {
        boost::system::error_code aec;
        auto a = asio::ip::make_address(address, aec);
        if (aec)
          co_return fail(ErrorKind::Unreachable,
                         fmt::format("{}{}: bad pinned address {}", RESOLVE_FAILED, u.host, address));
        targets.emplace_back(a, port);
      }
    } else {
      tcp::resolver resolver(ex);
      const std::string port = std::to_string(u.port);
      auto [ec, endpoints] = co_await resolver.async_resolve(u.host, port, tok);
      if (ec) co_return fail(ErrorKind::Unreachable, fmt::format("{}{}: {}", RESOLVE_FAILED, u.host, ec.message()));
      for (const auto& e : endpoints) targets.push_back(e.endpoint());
    }
    beast::tcp_stream tcp_stream(ex);
    // One deadline for all targets together, and it keeps running into the handshake: with 5 s set
    // and 3 s spent connecting, 2 s are left for TLS.
    if (options.connect_timeout) tcp_stream.expires_after(*options.connect_timeout);
    auto [cec, endpoint] = co_await tcp_stream.async_connect(targets, tok);
    if (cec)
      co_return fail(ErrorKind::Unreachable,
                     fmt::format("{}{}:{}: {}", CONNECT_FAILED, u.host, u.port, cec.message()));
    const bool keep = options.keep_partial_answers;
    if (u.scheme == "http") {
      // Lifts the connect deadline, which would otherwise cut off a slow answer; from here on only
      // the limit in send() applies.
      tcp_stream.expires_never();
      co_return co_await exchange_on(tcp_stream, *request, options.max_body_bytes, keep);
    }

    // The context is only read here; OpenSSL allows concurrent SSL_new on one SSL_CTX.
    roots.install(const_cast<asio::ssl::context&>(tls).native_handle());
    beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(tcp_stream), const_cast<asio::ssl::context&>(tls));
    if (auto named = detail::expect_peer_name(tls_stream.native_handle(), u.host); !named)
      co_return std::unexpected(named.error());
    auto [hec] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client, tok);
    if (hec)
      co_return fail(ErrorKind::Unreachable, fmt::format("{}{}: {}", TLS_HANDSHAKE_FAILED, u.host, hec.message()));
    // The TCP stream was moved into the TLS stream, so its deadline is now lifted through
    // next_layer().
    tls_stream.next_layer().expires_never();
    co_return co_await exchange_on(tls_stream, *request, options.max_body_bytes, keep);
  }
};

Result<Client> Client::create(ClientOptions options) {
  try {
    auto impl = std::make_shared<Impl>(options);
    impl->tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                          asio::ssl::context::no_tlsv1_1);
    impl->tls.set_verify_mode(asio::ssl::verify_peer);  // the system's roots go in at the first TLS connection
    return Client(std::move(impl));
  } catch (const std::exception& e) {
    return fail(ErrorKind::Other, fmt::format("http client: {}", e.what()));
  }
}

const ClientOptions& Client::options() const { return impl_->options; }

Result<Response> Client::send(const Request& request) const {
  auto url = split_url(request.url);
  if (!url) return std::unexpected(url.error());
  try {
    std::optional<Result<Response>> out;
    // Declared after `out` and `url` so that it is destroyed first: a coroutine still pending at
    // the deadline is torn down while what it refers to is alive.
    asio::io_context ioc(1);
    // Only queues the coroutine; nothing runs before run_for(). Expected failures arrive in `r`,
    // and `e` is set only when something threw.
    asio::co_spawn(ioc, impl_->exchange(*url, request), [&out](std::exception_ptr e, Result<Response> r) {
      if (!e) {
        out.emplace(std::move(r));
        return;
      }
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        out.emplace(fail(ErrorKind::Other, ex.what()));
      }
    });
    const auto limit = request.timeout.value_or(impl_->options.timeout);
    // Returns as soon as no work is left, so a quick answer does not wait out the limit. An empty
    // `out` afterwards means the exchange was still pending.
    ioc.run_for(limit);
    if (!out) return fail(ErrorKind::Timeout, "timed out after " + describe_duration(limit));
    return std::move(*out);
  } catch (const std::exception& e) {
    return fail(ErrorKind::Other, e.what());
  }
}

// Running out of the overall time-out gives ErrorKind::Timeout and so false here, even if the
// client was still connecting.
bool is_connect_failure(const Error& error) { return error.kind == ErrorKind::Unreachable; }

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (beast::iequals(h.name, name)) return h.value;
  return std::nullopt;
}

std::string status_text(unsigned status) {
  const auto known = bhttp::int_to_status(status);
  // Beast also names a few server-specific codes that have no standard reason phrase.
  const bool nonstandard = status == 444 || status == 499 || status == 599;
  // The code is padded to three digits: 404 gives "404 Not Found", 499 gives "499 <unknown status
  // code>" and 7 gives "007 <unknown status code>".
  if (known == bhttp::status::unknown || nonstandard) return fmt::format("{:03} <unknown status code>", status);
  return fmt::format("{:03} {}", status, std::string_view(bhttp::obsolete_reason(known)));
}

}  // namespace quarn::http
