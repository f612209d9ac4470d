#include "webd/api/sessions/speedtest_routes.hpp"

#include <string>
#include <utility>

#include "agent/jobs/job_pause.hpp"
#include "agent/send/send.hpp"
#include "core/json_writer.hpp"
#include "webd/api/sessions/route_reading.hpp"
#include "webd/api/sessions/session_requests.hpp"
#include "webd/state/session_registry.hpp"

namespace quarn::webd {

namespace {

namespace asio = boost::asio;
using namespace sessions;

// The body's session, or the refusal of a body that fails or of an unknown session.
asio::awaitable<std::expected<std::pair<std::string, SessionEntry>, httpd::StringResponse>> checked_entry(
    WebRequest& req) {
  auto end = co_await read_checked_record<EndReq>(req);
  if (!end) co_return std::unexpected(std::move(end.error()));
  auto entry = co_await session_entry(req.state, end->transfer_id);
  if (!entry) co_return std::unexpected(text_reply(404, NO_SUCH_TRANSFER));
  co_return std::make_pair(std::move(end->transfer_id), std::move(*entry));
}

}  // namespace

asio::awaitable<void> post_speedtest(WebRequest& req) {
  auto found = co_await checked_entry(req);
  if (!found) {
    co_await req.respond(std::move(found.error()));
    co_return;
  }
  const SessionEntry& entry = found->second;
  if (!entry.queues.selections || !entry.queues.pauses) {
    co_await req.respond(text_reply(404, NO_SUCH_TRANSFER));
    co_return;
  }
  // A stop left over from an earlier run is not this one's; a stop from now on is, also one that
  // comes before the run begins.
  if (entry.meter) entry.meter->speedtest_cancel.store(false);
  ReceiveSteering steering(SessionCommands{entry.queues.selections, entry.queues.pauses});
  if (!steering.select(Selection{SPEED_TEST_SELECTION})) {
    co_await req.respond(text_reply(429, QUEUE_FULL));
    co_return;
  }
  co_await req.respond(json_reply(200, "{}"));
}

asio::awaitable<void> post_host_speedtest(WebRequest& req) {
  auto found = co_await checked_entry(req);
  if (!found) {
    co_await req.respond(std::move(found.error()));
    co_return;
  }
  if (!found->second.host_flags) {
    co_await req.respond(text_reply(404, NO_SUCH_TRANSFER));
    co_return;
  }
  found->second.host_flags->invite_requested.store(true);
  co_await req.respond(json_reply(200, "{}"));
}

asio::awaitable<void> post_speedtest_cancel(WebRequest& req) {
  auto found = co_await checked_entry(req);
  if (!found) {
    co_await req.respond(std::move(found.error()));
    co_return;
  }
  if (found->second.meter) found->second.meter->speedtest_cancel.store(true);
  co_await req.respond(json_reply(200, "{}"));
}

asio::awaitable<void> post_speedtest_info(WebRequest& req) {
  auto found = co_await checked_entry(req);
  if (!found) {
    co_await req.respond(std::move(found.error()));
    co_return;
  }
  const auto& [id, entry] = *found;
  // The route word and address family are the session's latest record's.
  ProgressEvent last;
  {
    auto guard = co_await req.state.sessions->lock.lock();
    if (guard) {
      const auto it = req.state.sessions->last_events.find(id);
      if (it != req.state.sessions->last_events.end()) last = it->second;
    }
  }
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("path").string(last.path);
  w.key("relayed").boolean(entry.relayed || last.path == "relay" || last.path == "https-relay");
  w.key("ipv6").boolean(last.ipv6);
  const auto own = entry.meter ? own_pub_ip(*entry.meter) : std::nullopt;
  const auto peer = entry.meter ? peer_pub_ip(*entry.meter) : std::nullopt;
  w.key("ownIp").string(own.value_or(""));
  w.key("peerIp").string(peer.value_or(""));
  w.end_object();
  co_await req.respond(json_reply(200, std::move(body)));
}

}  // namespace quarn::webd
