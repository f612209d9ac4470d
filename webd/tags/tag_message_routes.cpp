#include "webd/tags/tag_message_routes.hpp"

#include <string>
#include <utility>

#include "core/json_writer.hpp"
#include "core/tag.hpp"
#include "core/text.hpp"
#include "tag/operations.hpp"
#include "webd/http/json_body.hpp"
#include "webd/http/query_record.hpp"
#include "webd/http/security_headers.hpp"
#include "webd/http/web_request.hpp"
#include "webd/tags/tag_replies.hpp"
#include "webd/tags/tag_requests.hpp"

namespace quarn::webd {

namespace asio = boost::asio;

asio::awaitable<void> get_tag_messages(WebRequest& req) {
  auto query = read_query<MessagesQuery>(req);
  if (!query) {
    co_await req.respond(std::move(query.error()));
    co_return;
  }
  auto peer = normalize_tag(query->peer);
  if (!peer) {
    co_await req.respond(tag_bad_request(peer.error().message));
    co_return;
  }
  const tag::TagClient client = req.state.tag->client.get(req.state.signal_url);
  auto op = tag::list_messages(client, *peer, query->before, query->limit);
  auto messages = co_await std::move(op);
  if (!messages) {
    co_await req.respond(tag_error_reply(messages.error()));
    co_return;
  }
  std::string body;
  json::Writer w(body);
  w.begin_object().key("messages").begin_array();
  for (const auto& m : *messages) {
    w.begin_object().key("body").string(m.body).key("id").string(m.id).key("out").boolean(m.outgoing);
    w.key("seq").integer(m.seq).key("ts").integer(m.ts).end_object();
  }
  w.end_array().key("ok").boolean(true).key("peer").string(*peer).end_object();
  co_await req.respond(httpd::json_reply(200, std::move(body)));
}

asio::awaitable<void> post_tag_messages(WebRequest& req) {
  auto read = read_json_body<SendReq>(req);
  auto send = co_await std::move(read);
  if (!send) {
    co_await req.respond(std::move(send.error()));
    co_return;
  }
  if (auto refused = check_csrf(req, req.route.csrf)) {
    co_await req.respond(std::move(*refused));
    co_return;
  }
  auto to = normalize_tag(send->to);
  if (!to) {
    co_await req.respond(tag_bad_request(to.error().message));
    co_return;
  }
  // Blank by Unicode's white space is refused; the text itself goes out as typed.
  if (trim_white_space(send->body).empty()) {
    co_await req.respond(tag_bad_request("empty message"));
    co_return;
  }
  const tag::TagClient client = req.state.tag->client.get(req.state.signal_url);
  auto op = tag::send_message(client, *to, send->body);
  auto sent = co_await std::move(op);
  if (!sent) {
    co_await req.respond(tag_error_reply(sent.error()));
    co_return;
  }
  std::string body;
  json::Writer(body).begin_object().key("id").string(sent->id).key("ok").boolean(true).key("ts").integer(sent->ts).end_object();
  co_await req.respond(httpd::json_reply(200, std::move(body)));
}

asio::awaitable<void> post_tag_messages_by_id_delete(WebRequest& req) {
  if (auto refused = check_csrf(req, req.route.csrf)) {
    co_await req.respond(std::move(*refused));
    co_return;
  }
  const std::string* id = req.param("id");
  const std::string message_id = id ? *id : std::string();
  const tag::TagClient client = req.state.tag->client.get(req.state.signal_url);
  auto op = tag::delete_message(client, message_id);
  auto deleted = co_await std::move(op);
  if (!deleted) {
    co_await req.respond(tag_error_reply(deleted.error()));
    co_return;
  }
  std::string body;
  json::Writer(body).begin_object().key("ok").boolean(true).end_object();
  co_await req.respond(httpd::json_reply(200, std::move(body)));
}

}  // namespace quarn::webd
