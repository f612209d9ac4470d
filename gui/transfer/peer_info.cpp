/*
 * Finds the public address of this side and a rough location for both ends of a connection.
 * start_peer_info gathers what the session already knows, spawns lookup_public_ip on the runtime
 * and stores the PeerTestInfo in the app. The coroutine asks lookup_location for each address,
 * which sends a request with the user's token and has location_text read the reply. A failed step
 * leaves its field unset and reports no error.
 */
#include "gui/transfer/peer_info.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "gui/app/gui_app.hpp"
#include "gui/app/hub_address.hpp"
#include "signal/bearer.hpp"
#include "transport/quic_connection.hpp"

namespace quarn::gui {

namespace {

// Used as both the connect timeout and the request timeout of a location lookup.
constexpr std::chrono::seconds LOOKUP_LIMIT{6};

// The signed-in user's token: the installed provider's (which refreshes it), else the stored one.
boost::asio::awaitable<std::optional<std::string>> access_token() {
  if (SignalTokenProvider provider = signal_token_provider()) {
    auto asking = provider();
    co_return co_await std::move(asking);
  }
  co_return signal_bearer();
}

}  // namespace

// A city "Oslo" with a country "Norway" gives "Oslo, Norway", and the country alone gives
// "Norway". Without a country string there is no location, even if a city is present.
std::optional<std::string> location_text(std::string_view reply_body) {
  auto parsed = json::parse(reply_body);
  if (!parsed) return std::nullopt;
  const json::Object* reply = parsed->as_object();
  if (!reply) return std::nullopt;
  const json::Value* country = reply->find("country");
  if (!country || !country->as_string()) return std::nullopt;
  const json::Value* city = reply->find("city");
  if (city && city->as_string()) return *city->as_string() + ", " + *country->as_string();
  return *country->as_string();
}

boost::asio::awaitable<std::optional<std::string>> lookup_location(std::optional<std::string> base,
                                                                   std::optional<std::string> address) {
  if (!base || !address) co_return std::nullopt;
  auto getting = access_token();
  const std::optional<std::string> token = co_await std::move(getting);
  // The token goes into a header, so one that is not a valid header value ends the lookup before a
  // request is built.
  if (!token || !valid_header_value(*token)) co_return std::nullopt;
  const std::pair<std::string, std::string> query[] = {{"ip", *address}};
  http::Request req;
  req.url = *base + "/geo?" + http::form_encode(query);
  req.headers.push_back({"Authorization", "Bearer " + *token});
  // The send blocks its thread, so it is handed to spawn_blocking and the coroutine waits without
  // holding up the runtime. A client that cannot be made or a failed send becomes an empty
  // location, not an error.
  auto ask = [req = std::move(req)]() -> Result<std::optional<std::string>> {
    http::ClientOptions options;
    options.timeout = LOOKUP_LIMIT;
    options.connect_timeout = LOOKUP_LIMIT;
    options.max_body_bytes = 64 * 1024;
    auto client = http::Client::create(options);
    if (!client) return std::optional<std::string>();
    auto res = client->send(req);
    if (!res) return std::optional<std::string>();
    return location_text(res->body);
  };
  auto asking = spawn_blocking(std::move(ask));
  auto asked = co_await std::move(asking);
  co_return asked ? std::move(*asked) : std::nullopt;
}

// The parameters are taken by value because the coroutine is spawned detached and can outlive its
// caller's locals. A repaint is requested after each value that is set, so the window need not
// wait for the slower lookups.
boost::asio::awaitable<void> lookup_public_ip(Shared<std::optional<std::string>> public_ip,
                                              Shared<std::optional<std::string>> location,
                                              Shared<std::optional<std::string>> peer_location,
                                              std::optional<std::string> base, std::optional<std::string> peer_address,
                                              RepaintHandle repaint, std::string echo_url) {
  // An address that is already known skips the echo request and goes straight to the location
  // lookup.
  std::optional<std::string> own = public_ip.copy();
  if (!own) {
    auto asking = lookup_public_address(std::move(echo_url));
    own = co_await std::move(asking);
    if (own) {
      public_ip.set(own);
      repaint.request();
    }
  }
  if (own) {
    auto locating = lookup_location(base, own);
    if (auto where = co_await std::move(locating)) {
      location.set(std::move(where));
      repaint.request();
    }
  }
  // Does not depend on the own address: the peer is still looked up when that one could not be
  // found.
  if (peer_address) {
    auto locating = lookup_location(base, peer_address);
    if (auto where = co_await std::move(locating)) {
      peer_location.set(std::move(where));
      repaint.request();
    }
  }
}

// The app's progress and runtime must be set, as both are dereferenced without a check.
void start_peer_info(GuiApp& app) {
  std::shared_ptr<QuicConnection> connection;
  bool relayed = false;
  // Copying the shared pointer keeps the connection alive for the address read below, even if the
  // session drops it meanwhile.
  app.transfer.with([&](const SessionStatus& s) {
    connection = s.connection;
    relayed = s.relayed;
  });
  // The address the peer reported of itself comes first; a relayed connection's remote end is the
  // relay, not the peer.
  std::optional<std::string> peer_address = peer_pub_ip(*app.progress);
  if (!peer_address && connection && !relayed) {
    const std::string remote = connection->remote_address().ip_string();
    if (!remote.empty()) peer_address = remote;
  }

  PeerTestInfo info;
  info.public_ip.set(own_pub_ip(*app.progress));
  info.started = std::chrono::steady_clock::now();
  info.bytes_at_start = app.progress->transferred_bytes.load();
  // Copied here because the spawn below moves the local value away.
  info.peer_address = peer_address;
  // Without a usable base the location lookups end at once, but the own public address is still
  // looked up.
  std::optional<std::string> base = normalize_signal_url(app.signal_url);
  boost::asio::co_spawn(app.runtime->executor(),
                        lookup_public_ip(info.public_ip, info.location, info.peer_location, std::move(base),
                                         std::move(peer_address), app.repaint),
                        boost::asio::detached);
  // Moved last, since the spawn above still reads fields of info.
  app.peer_test_info = std::move(info);
}

}  // namespace quarn::gui
