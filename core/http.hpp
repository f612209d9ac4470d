#pragma once
// The project's small HTTP(S) client: one request at a time, the whole answer in memory, TLS through
// OpenSSL with the system's trusted roots and host-name checks, and one time-out that bounds the
// whole exchange (resolving, connecting, the handshake, sending and receiving the full answer).
// Requests block the calling thread: async callers run them on the blocking pool.
//
// Redirects are not followed and no proxy is used; a 3xx answer is handed back as it is.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace quarn::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;  // http:// or https://
  std::vector<Header> headers;
  std::string body;
  std::optional<std::chrono::milliseconds> timeout;  // replaces the client's time-out for this request
};

struct Response {
  unsigned status = 0;
  std::vector<Header> headers;
  std::string body;
  // Only with ClientOptions::keep_partial_answers: the body ran past max_body_bytes (and was cut),
  // or failed after the head arrived (the text says how).
  bool body_over_limit = false;
  std::optional<std::string> body_error;

  bool success() const { return status >= 200 && status <= 299; }
  // The first header of that name (names compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

// Name resolution of one host replaced by fixed addresses (for example addresses the caller vetted),
// so the client cannot be steered anywhere else by a second lookup.
struct PinnedHost {
  std::string host;  // compared without regard to case; an IPv6 address without brackets
  std::vector<std::pair<std::string, std::uint16_t>> endpoints;  // address text and port, tried in order
};

struct ClientOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::size_t max_body_bytes = 32 * 1024 * 1024;
  // Bounds connecting and the TLS handshake on their own (within `timeout`).
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<PinnedHost> pin;
  // An answer whose head arrived is handed back even when its body then fails or runs past
  // max_body_bytes, so the caller still sees the status (see Response::body_over_limit).
  bool keep_partial_answers = false;
};

class Client {
 public:
  // Fails with "http client: " + the cause when the TLS context cannot be set up.
  static Result<Client> create(ClientOptions options = {});

  // Sends one request on a fresh connection. Failures describe the step: "connect: ...",
  // "TLS handshake: ...", "timed out after 30 s", "response body over 33554432 bytes", ...
  Result<Response> send(const Request& request) const;

  const ClientOptions& options() const;

 private:
  struct Impl;
  explicit Client(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Whether a failed send never reached the server: resolving, connecting or the TLS handshake failed.
bool is_connect_failure(const Error& error);

// "404 Not Found": the code, a space and the standard reason phrase ("<unknown status code>" when
// the code has none).
std::string status_text(unsigned status);

// application/x-www-form-urlencoded: name=value pairs in the given order joined by "&", spaces as
// "+", everything but ASCII letters, digits and "*-._" percent-encoded.
using FormPairs = std::vector<std::pair<std::string, std::string>>;
std::string form_encode(std::span<const std::pair<std::string, std::string>> pairs);

// The pairs of a form-encoded text (a URL's query without "?"), in order, "+" read as a space;
// malformed percent escapes are kept as written and invalid UTF-8 is replaced by U+FFFD.
FormPairs form_decode(std::string_view text);

// The parts of an http(s) URL that a request needs.
struct UrlParts {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // without brackets for IPv6
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"
};
Result<UrlParts> split_url(std::string_view url);

// localhost, 127.0.0.0/8 and ::1: hosts whose traffic never leaves the machine.
bool is_loopback_host(std::string_view host);

}  // namespace quarn::http
