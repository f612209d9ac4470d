#include "gui/transfer/session_updates.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "gui/app/gui_app.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/transfer/status_writes.hpp"

namespace quarn::gui {

namespace {

std::string reconnecting_text() { return translate_or("status.reconnecting", "reconnecting…"); }

}  // namespace

void on_connection_event(const ConnectionHook& hook, const ConnectionEvent& event) {
  bool look_up = false;
  std::shared_ptr<QuicConnection> released;  // the old handle goes outside the lock
  write_status(hook.status, hook.epoch, hook.repaint, [&](SessionStatus& s) {
    if (const auto* a = std::get_if<ConnectionAttempt>(&event)) {
      s.state = SESSION_CONNECTING;
      if (a->attempt >= 2) s.status_text = reconnecting_text();
    } else if (const auto* c = std::get_if<ConnectionConnected>(&event)) {
      s.state = SESSION_CONNECTED;
      s.route = c->route;
      s.relayed = c->relayed;
      s.transport = c->transport;
      s.transport_kind = c->transport;
      s.ipv6 = c->ipv6;
      s.lan = hook.lan;
      released = std::exchange(s.connection, c->connection);
      s.status_text.clear();
      s.started_at = std::chrono::steady_clock::now();
      look_up = true;
    } else if (const auto* r = std::get_if<ConnectionRetry>(&event)) {
      s.state = SESSION_CONNECTING;
      s.status_text = translate_args("status.reconnecting_reason", "reconnecting… ({reason})", {{"reason", r->reason}});
    }
  });
  if (!look_up) return;
  if (hook.lookup_address) {
    hook.lookup_address(hook.meter);
  } else if (hook.executor) {
    boost::asio::co_spawn(hook.executor, public_address_task(hook.meter), boost::asio::detached);
  }
}

boost::asio::awaitable<void> public_address_task(std::shared_ptr<ProgressMeter> meter, std::string url,
                                                 std::chrono::milliseconds limit) {
  auto asking = lookup_public_address(std::move(url), limit);
  const std::optional<std::string> address = co_await std::move(asking);
  if (address && meter) set_own_pub_ip(*meter, *address);
}

void request_file(const std::shared_ptr<FileRequestQueue>& requests, const Shared<SessionStatus>& status,
                  std::uint32_t index) {
  // The window is the queue's one producer, so its size can only fall between the look and the offer.
  if (requests && requests->size() < FILE_REQUEST_CAPACITY) (void)requests->offer({index});
  status.with([&](SessionStatus& s) {
    if (index < s.files.size()) s.files[index].state = 1;
  });
}

void request_files(const std::shared_ptr<FileRequestQueue>& requests, const Shared<SessionStatus>& status,
                   std::vector<std::uint32_t> indices) {
  if (indices.empty() || !requests || requests->size() >= FILE_REQUEST_CAPACITY) return;
  const std::vector<std::uint32_t> marked = indices;
  if (!requests->offer(std::move(indices))) return;
  status.with([&](SessionStatus& s) {
    for (const std::uint32_t index : marked)
      if (index < s.files.size()) s.files[index].state = 1;
  });
}

void disconnect_session(GuiApp& app) {
  app.transfer.with([](SessionStatus& s) { ++s.epoch; });
  if (auto requests = std::exchange(app.file_requests, nullptr)) requests->close_producer();
  if (auto pauses = std::exchange(app.pause_requests, nullptr)) pauses->close_producer();
  if (auto task = std::exchange(app.transfer_task, nullptr)) task->cancel();
  // Dropped outside the cell: each prompt's last copy answers its session no as it goes.
  SasPrompts dropped = app.sas_prompts.take();
  dropped.clear();
  app.transfer_peer.with([](TransferPeer& p) {
    p.tag.reset();
    p.offer_id.reset();
  });
  const std::string text = translate_or("status.disconnected_msg", "disconnected");
  std::shared_ptr<QuicConnection> released;  // dropped outside the cell
  app.transfer.with([&](SessionStatus& s) {
    s.state = SESSION_DONE;
    s.status_text = text;
    s.sas.clear();
    released = std::move(s.connection);
  });
  app.repaint.request();
}

}  // namespace quarn::gui
