#include "webd/api/sessions/session_routes.hpp"

#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "agent/jobs/job_pause.hpp"
#include "agent/jobs/session_receive.hpp"
#include "agent/send/send.hpp"
#include "core/code.hpp"
#include "core/json_writer.hpp"
#include "core/settings/settings.hpp"
#include "core/text.hpp"
#include "webd/api/sessions/route_reading.hpp"
#include "webd/api/sessions/session_requests.hpp"
#include "webd/http/json_body.hpp"
#include "webd/http/security_headers.hpp"
#include "webd/http/web_request.hpp"
#include "webd/picker/picker.hpp"
#include "webd/session/receive_runner.hpp"
#include "webd/session/room_code.hpp"
#include "webd/state/session_registry.hpp"
#include "webd/transfer/session_life.hpp"

namespace quarn::webd {

namespace {

namespace asio = boost::asio;
namespace http = httpd::http;
using namespace sessions;

// How long a joining receiver waits for the sender the first time.
constexpr std::chrono::seconds JOIN_FIRST_WAIT{600};

httpd::StringResponse no_store(httpd::StringResponse res) {
  res.set(http::field::cache_control, "no-store");
  return res;
}

// The steering of a receive session's queues; none for an unknown session or a host.
asio::awaitable<std::optional<ReceiveSteering>> receive_steering(const AppState& state, const std::string& id) {
  auto entry = co_await session_entry(state, id);
  if (!entry || !entry->queues.selections || !entry->queues.pauses) co_return std::nullopt;
  co_return ReceiveSteering(SessionCommands{entry->queues.selections, entry->queues.pauses});
}

}  // namespace

namespace sessions {

asio::awaitable<void> forget_expected_peer(const AppState& state, const std::string& room) {
  auto guard = co_await state.tag->lock.lock();
  if (!guard) co_return;
  if (state.tag->tag_session && state.tag->tag_session->room_code == room) co_return;
  state.tag->expected_peer.erase(room);
}

std::string fresh_room_code() { return load_settings().gen_words.value_or(false) ? generate_word_code() : generate_code(); }

std::string transfer_id_body(const std::string& id, const std::string* code) {
  std::string body;
  json::Writer w(body);
  w.begin_object().key("transferId").string(id);
  if (code) w.key("code").string(*code);
  w.end_object();
  return body;
}

}  // namespace sessions

boost::asio::awaitable<void> get_gencode(WebRequest& req) {
  std::string body;
  json::Writer(body).begin_object().key("code").string(fresh_room_code()).end_object();
  co_await req.respond(no_store(json_reply(200, std::move(body))));
}

boost::asio::awaitable<void> post_join(WebRequest& req) {
  auto join = co_await read_checked<JoinReq>(req);
  if (!join) {
    co_await req.respond(std::move(join.error()));
    co_return;
  }
  const std::string code(trim_white_space(join->code));
  const std::string dest(trim_white_space(join->dest));
  if (code.empty() || dest.empty()) {
    co_await req.respond(text_reply(400, "code and destination folder are required"));
    co_return;
  }
  if (auto valid = validate_public_code(code); !valid) {
    co_await req.respond(text_reply(400, valid.error().message));
    co_return;
  }
  if (auto granted = co_await path_is_granted(req.state, dest); !granted) {
    co_await req.respond(
        text_reply(403, "refusing to save into a folder not chosen via the file picker: " + granted.error().message));
    co_return;
  }
  co_await forget_expected_peer(req.state, code);

  ReceiveJob job;
  job.transfer_id = new_transfer_id();
  const std::string signal(trim_white_space(join->signal_url));
  job.signal_url = signal.empty() ? req.state.signal_url : signal;
  job.room_code = code;
  job.destination = dest;
  job.options =
      session_connect_options(join->switches, load_settings(), JOIN_FIRST_WAIT, req.state.cipher_figures->get());
  SessionQueues queues{job.commands.selections, job.commands.pauses};
  const std::string id = job.transfer_id;
  const auto executor = co_await asio::this_coro::executor;
  co_await start_session(req.state, executor, id, std::move(queues), handle_receive(req.state, std::move(job)));
  co_await req.respond(json_reply(200, transfer_id_body(id)));
}

boost::asio::awaitable<void> post_download(WebRequest& req) {
  auto download = co_await read_checked<DownloadReq>(req);
  if (!download) {
    co_await req.respond(std::move(download.error()));
    co_return;
  }
  auto steering = co_await receive_steering(req.state, download->transfer_id);
  if (!steering) {
    co_await req.respond(text_reply(404, NO_SUCH_TRANSFER));
    co_return;
  }
  if (!steering->select(std::move(download->indices))) {
    co_await req.respond(text_reply(429, QUEUE_FULL));
    co_return;
  }
  co_await req.respond(json_reply(200, "{}"));
}

boost::asio::awaitable<void> post_pause(WebRequest& req) {
  auto pause = co_await read_checked_record<EndReq>(req);
  if (!pause) {
    co_await req.respond(std::move(pause.error()));
    co_return;
  }
  auto steering = co_await receive_steering(req.state, pause->transfer_id);
  if (!steering) {
    co_await req.respond(text_reply(404, NO_SUCH_TRANSFER));
    co_return;
  }
  if (!steering->pause()) {
    co_await req.respond(text_reply(429, QUEUE_FULL));
    co_return;
  }
  co_await req.respond(json_reply(200, "{}"));
}

boost::asio::awaitable<void> post_disconnect(WebRequest& req) {
  auto end = co_await read_checked_record<EndReq>(req);
  if (!end) {
    co_await req.respond(std::move(end.error()));
    co_return;
  }
  auto ended = co_await end_session(req.state, end->transfer_id);
  if (!ended) {
    co_await req.respond(text_reply(404, NO_SUCH_TRANSFER));
    co_return;
  }
  co_await req.respond(json_reply(200, "{}"));
}

}  // namespace quarn::webd
