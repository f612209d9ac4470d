#pragma once
// One receiver of a one-to-many host: its own connection, its own progress record and a complete
// sender session over the host's shared offer. The lobby that pairs receivers with the host starts
// one task per receiver and learns about each connected receiver through a FanoutReceiver event.
// The receiver room is as secret as the host's own code, so console lines name the receiver only by
// a keyed 8-digit label of it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/catalog/catalog.hpp"
#include "agent/control/control_send.hpp"
#include "agent/report/progress.hpp"
#include "agent/send/send.hpp"
#include "agent/send/send_tasks.hpp"
#include "core/async/queue.hpp"
#include "nat/session_records.hpp"
#include "transport/data_conn.hpp"

namespace quarn {

// What the lobby learns of a receiver once its connection stands.
struct FanoutReceiver {
  std::string tag;  // the receiver room
  std::string sas;
  std::shared_ptr<const DataConn> conn;
  bool relayed = false;
  std::shared_ptr<ProgressMeter> progress;
  // Selections this receiver got whole; its meter is cleared after each.
  std::shared_ptr<const std::atomic<std::uint64_t>> delivered;
};

using FanoutChannel = detail::AsyncQueue<FanoutReceiver>;

// A sending end of the lobby's channel. Copies share one end; when the last copy goes, the channel
// closes for its consumer. Sending never waits and never fails the sender: with the consumer gone
// the event is dropped.
class FanoutEventSender {
 public:
  FanoutEventSender() = default;
  explicit FanoutEventSender(std::shared_ptr<FanoutChannel> channel);
  void send(FanoutReceiver event) const;
  explicit operator bool() const { return static_cast<bool>(end_); }

 private:
  struct End;
  std::shared_ptr<End> end_;
};

// What every receiver's sender session shares: the host's offer and its sending options.
struct FanoutSendContext {
  std::shared_ptr<SharedCatalog> catalog;
  std::shared_ptr<SenderFlags> flags;
  std::string room_code;  // the host's own code, for the security-code prompt
  std::uint8_t codec_preference = 0;
  std::uint8_t level_preset = 0;
  std::uint64_t rate_cap = 0;  // each receiver's send rate, bytes per second; 0: none
  SenderHooks hooks;
  std::chrono::milliseconds ready_wait = READY_WAIT;
  SasHandler confirm;  // each receiver's security-code step
};

// Builds the connection to the receiver that waits in the given room; the lobby binds its
// connection request (options, second text) into the function.
using FanoutConnect =
    std::function<boost::asio::awaitable<Result<EstablishedSession>>(std::string receiver_room)>;

struct FanoutArgs {
  std::string receiver_room;
  FanoutConnect establish;
  std::shared_ptr<const FanoutSendContext> context;
  std::uint64_t progress_start = 0;
  FanoutEventSender events;
  PrintSink print;  // dropped when empty
  // Given the session's connection and its control writer once the control stream stands, for
  // whoever may stop the session and tell the receiver; the session holds the returned token while
  // it runs. Empty: nobody.
  std::function<std::shared_ptr<void>(std::shared_ptr<const DataConn>, ControlErrorWriter)> publish_stop;
};

// The sender session's view of an established session.
SenderSession sender_session_of(const EstablishedSession& established);

// Connects, announces the receiver on the lobby's channel, runs the sender session and ends; a
// failed connect prints "[fanout] receiver session <label> failed to connect: <error>", a session
// that ends with an error "[fanout] receiver session <label> ended: <error>".
boost::asio::awaitable<void> fanout_receiver_session(FanoutArgs args);

}  // namespace quarn
