#include "agent/send/fanout.hpp"

#include <utility>

#include <fmt/format.h>

#include "agent/loop/pacer.hpp"
#include "core/digest.hpp"
#include "core/display_text.hpp"

namespace quarn {

namespace asio = boost::asio;

struct FanoutEventSender::End {
  explicit End(std::shared_ptr<FanoutChannel> c) : channel(std::move(c)) {}
  End(const End&) = delete;
  End& operator=(const End&) = delete;
  ~End() {
    if (channel) channel->close_producers();
  }
  std::shared_ptr<FanoutChannel> channel;
};

FanoutEventSender::FanoutEventSender(std::shared_ptr<FanoutChannel> channel)
    : end_(std::make_shared<End>(std::move(channel))) {}

void FanoutEventSender::send(FanoutReceiver event) const {
  if (end_ && end_->channel) (void)end_->channel->push(std::move(event));
}

SenderSession sender_session_of(const EstablishedSession& e) {
  SenderSession s;
  s.conn = e.conn;
  s.sas = e.sas;
  s.peer_fingerprint = e.peer_fingerprint;
  s.identity_binding = e.identity;
  s.role = e.role == Role::Receiver ? 1 : 0;
  s.relayed = e.relayed;
  s.peer_require_verify = e.peer_require_verify;
  s.peer_mobile = e.peer_mobile;
  s.transport_kind = e.transport == RouteTransport::Https ? 2 : 1;
  return s;
}

namespace {

// An error text may quote what it was given; the room must not reach the console.
std::string without_room(std::string text, const std::string& room, const std::string& label) {
  if (room.empty()) return text;
  for (std::size_t at = text.find(room); at != std::string::npos; at = text.find(room, at + label.size()))
    text.replace(at, room.size(), label);
  return text;
}

}  // namespace

asio::awaitable<void> fanout_receiver_session(FanoutArgs args) {
  const PrintSink print = args.print ? args.print : PrintSink([](std::string_view) {});
  const std::string label = short_hash_hex(args.receiver_room);

  Result<EstablishedSession> established = fail(ErrorKind::Invalid, "no connection step");
  if (args.establish) {
    std::string room = args.receiver_room;
    established = co_await args.establish(std::move(room));
  }
  if (!established) {
    print(fmt::format("[fanout] receiver session {} failed to connect: {}", label,
                      escape_unsafe_chars(without_room(established.error().message, args.receiver_room, label))));
    co_return;
  }

  auto progress = std::make_shared<ProgressMeter>();
  reset_progress(*progress, args.progress_start);
  set_pace_rate(*progress, args.context->rate_cap);
  FanoutReceiver event;
  event.tag = args.receiver_room;
  event.sas = established->sas;
  event.conn = established->conn;
  event.relayed = established->relayed;
  event.progress = progress;
  auto delivered = std::make_shared<std::atomic<std::uint64_t>>(0);
  event.delivered = delivered;
  args.events.send(std::move(event));

  const FanoutSendContext& ctx = *args.context;
  SenderArgs sender;
  sender.session = sender_session_of(*established);
  sender.catalog = ctx.catalog;
  sender.progress = progress;
  sender.flags = ctx.flags;
  sender.delivered = std::move(delivered);
  sender.room_code = ctx.room_code;
  sender.codec_preference = ctx.codec_preference;
  sender.level_preset = ctx.level_preset;
  sender.hooks = ctx.hooks;
  sender.ready_wait = ctx.ready_wait;
  sender.confirm = ctx.confirm;
  if (args.publish_stop)
    sender.publish_control = [publish = args.publish_stop, conn = established->conn](ControlErrorWriter writer) {
      return publish(conn, std::move(writer));
    };
  Result<void> ended = co_await run_sender(std::move(sender));
  if (!ended)
    print(fmt::format("[fanout] receiver session {} ended: {}", label,
                      escape_unsafe_chars(without_room(ended.error().message, args.receiver_room, label))));
}

}  // namespace quarn
