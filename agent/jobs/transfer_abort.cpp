#include "agent/jobs/transfer_abort.hpp"


#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/control/control_records.hpp"
#include "core/on_strand.hpp"

namespace quarn {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> tell_and_wait(std::shared_ptr<AbortTarget> t) {
  if (t->send_error) {
    auto sending = t->send_error(ProtoError{std::string(CODE_BYE), "transfer cancelled"});
    if (!co_await std::move(sending)) co_return;
  }
  auto closing = t->conn->closed();
  co_await std::move(closing);
}

}  // namespace

TransferAbort::Scope::Scope(std::shared_ptr<TransferAbort> owner, AbortTarget target)
    : owner_(std::move(owner)), target_(std::make_shared<AbortTarget>(std::move(target))) {
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  owner_->target_ = target_;
}

TransferAbort::Scope::~Scope() {
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  if (owner_->target_.lock() == target_) owner_->target_.reset();
}

asio::awaitable<bool> TransferAbort::abort(std::chrono::milliseconds peer_close, std::chrono::milliseconds session_end) {
  // The target is taken before the slot is raised: a drive that reacts to the slot may unwind its
  // session and clear the publication.
  std::shared_ptr<AbortTarget> target;
  {
    std::lock_guard lock(mutex_);
    target = target_.lock();
  }
  slot_->cancel();
  if (!target || !target->conn) {
    stopped_.set();
    co_return false;
  }
  // The peer closes its side once it has read the record; a peer that does not is not waited for.
  // On one strand: an abort runs on the job's executor, which may be the runtime's pool.
  auto telling = on_strand(tell_and_wait(target) || sleep_for(peer_close));
  co_await std::move(telling);
  const std::string_view reason = ABORT_CLOSE_REASON;
  target->conn->close(0, ByteView(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
  // The session now ends on its own (a receiver saves its resume journal on the way out).
  std::weak_ptr<AbortTarget> watched = target;
  target.reset();
  const auto until = std::chrono::steady_clock::now() + session_end;
  while (!watched.expired() && std::chrono::steady_clock::now() < until) {
    auto pause = sleep_for(std::chrono::milliseconds(20));
    co_await std::move(pause);
  }
  stopped_.set();
  co_return true;
}

}  // namespace quarn
