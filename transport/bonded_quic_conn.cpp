#include "transport/bonded_quic_conn.hpp"

#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/core.h>

#include "transport/detail/quic_engine.hpp"
#include "transport/quic_conn.hpp"

namespace quarn {

namespace asio = boost::asio;

namespace detail {

// What the listener's accept tasks hand to accept_bi / accept_uni. One lock and one wait list for
// all of it: the waiters are few and every change is small.
struct BondAcceptState {
  enum class Control {
    Waiting,  // nobody has asked for the control stream yet
    Taken,    // one accept_bi is waiting for it; the others wait behind that one
    Done,     // handed out (or its subflow ended first): accept_bi serves the queue
  };

  std::mutex mu;
  WaitList changed;
  Control control = Control::Waiting;
  std::optional<BiStream> control_stream;
  bool control_failed = false;
  std::string control_error;  // why the control subflow's accept failed, e.g. the peer's close reason
  std::optional<WireErrorKind> control_kind;  // the kind that reason names, from where it arrived
  std::deque<BiStream> bi;
  std::deque<std::unique_ptr<DataRecvStream>> uni;
  // Live accept loops per queue: an empty queue with none left can never fill again.
  std::size_t bi_loops = 0;
  std::size_t uni_loops = 0;
  bool gone = false;  // the bond was dropped: loops stop and drop what they accept
};

}  // namespace detail

namespace {

using detail::BondAcceptState;

constexpr std::string_view ALL_CLOSED_OPEN = "all bonded QUIC subflows are closed";
constexpr std::string_view ALL_CLOSED_ACCEPT = "all bonded QUIC subflows closed";
constexpr std::string_view CONTROL_CLOSED = "control subflow closed before the control stream";
// An accept whose task was cancelled (a race it lost) gives way and takes nothing: a stream that
// comes later is left for the next accept.
constexpr std::string_view ACCEPT_CANCELLED = "bonded QUIC accept: cancelled";

ByteView text_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// An accept loop's count goes down however its task ends. A task destroyed unfinished (its runtime
// going) otherwise left the bond's accept_bi waiting on the loop for good, holding the bond, its
// subflows and their endpoints.
struct LoopCount {
  std::shared_ptr<BondAcceptState> st;
  std::size_t BondAcceptState::* count;
  bool counted = true;
  void end_locked() {
    counted = false;
    --((*st).*count);
    st->changed.wake_all();
  }
  // Runs when the runtime destroys the loop's task: the waiters are called after the lock is let
  // go, as the executor is gone and a waiter is destroyed where it is called. Its task may hold the
  // last reference to the bond, whose destructor takes the same lock.
  ~LoopCount() {
    if (!counted) return;
    std::vector<detail::WaitList::Waiter> woken;
    {
      std::lock_guard lock(st->mu);
      counted = false;
      --((*st).*count);
      woken = st->changed.take();
    }
    for (auto& w : woken) w();
  }
};

// Accept tasks take their state as parameters: nothing of the bond is touched once it is gone.
asio::awaitable<void> accept_bi_loop(std::shared_ptr<QuicConnection> conn, std::shared_ptr<BondAcceptState> st,
                                     bool control) {
  LoopCount loop{st, &BondAcceptState::bi_loops};
  if (control) {
    auto first = co_await conn->accept_bi();
    std::lock_guard lock(st->mu);
    const bool stop = !first || st->gone;
    if (!first) {
      st->control_failed = true;
      st->control_error = first.error().message;
      st->control_kind = first.error().wire;
    } else if (!st->gone) {
      st->control_stream = BiStream{std::move(first->send), std::move(first->recv)};
    }
    if (stop) {
      loop.end_locked();
      co_return;
    }
    st->changed.wake_all();
  }
  for (;;) {
    auto next = co_await conn->accept_bi();
    std::lock_guard lock(st->mu);
    if (!next || st->gone) {
      loop.end_locked();
      co_return;
    }
    st->bi.push_back(BiStream{std::move(next->send), std::move(next->recv)});
    st->changed.wake_all();
  }
}

asio::awaitable<void> accept_uni_loop(std::shared_ptr<QuicConnection> conn, std::shared_ptr<BondAcceptState> st) {
  LoopCount loop{st, &BondAcceptState::uni_loops};
  for (;;) {
    auto next = co_await conn->accept_uni();
    std::lock_guard lock(st->mu);
    if (!next || st->gone) {
      loop.end_locked();
      co_return;
    }
    st->uni.push_back(std::move(*next));
    st->changed.wake_all();
  }
}

}  // namespace

BondedQuicConn::BondedQuicConn(Private, Role role, std::vector<std::shared_ptr<QuicConnection>> subflows,
                               std::vector<std::shared_ptr<QuicEndpoint>> endpoints, std::vector<std::string> labels,
                               asio::any_io_executor executor)
    : role_(role),
      control_(subflows.front()),
      executor_(std::move(executor)),
      subflows_(std::move(subflows)),
      endpoints_(std::move(endpoints)) {
  if (role_ == Role::Dialer) {
    control_opened_ = false;
    for (auto& label : labels) labels_.emplace_back(std::move(label), std::make_shared<std::atomic<std::uint64_t>>(0));
  } else {
    // Only the dialer opens the control stream.
    control_opened_ = true;
    accept_ = std::make_shared<BondAcceptState>();
  }
}

BondedQuicConn::~BondedQuicConn() {
  if (!accept_) return;
  std::optional<BiStream> control_stream;
  std::deque<BiStream> bi;
  std::deque<std::unique_ptr<DataRecvStream>> uni;
  {
    std::lock_guard lock(accept_->mu);
    accept_->gone = true;
    control_stream = std::move(accept_->control_stream);
    bi = std::move(accept_->bi);
    uni = std::move(accept_->uni);
  }
  for (const auto& conn : subflows_) conn->close(0, {});
}

void BondedQuicConn::spawn_accept_loops(std::shared_ptr<QuicConnection> connection, bool control) const {
  {
    std::lock_guard lock(accept_->mu);
    ++accept_->bi_loops;
    ++accept_->uni_loops;
  }
  auto bi_loop = accept_bi_loop(connection, accept_, control);
  asio::co_spawn(executor_, std::move(bi_loop), asio::detached);
  auto uni_loop = accept_uni_loop(std::move(connection), accept_);
  asio::co_spawn(executor_, std::move(uni_loop), asio::detached);
}

std::optional<BondedQuicConn::Pick> BondedQuicConn::pick_subflow() const {
  std::lock_guard lock(mu_);
  const std::size_t n = subflows_.size();
  auto counter_of = [this](std::size_t slot) { return slot < labels_.size() ? labels_[slot].second : nullptr; };
  // Every try advances the rotation, so closed subflows are skipped without stalling it.
  for (std::size_t tries = 0; n > 1 && tries < n - 1; ++tries) {
    const std::size_t k = static_cast<std::size_t>(next_pick_.fetch_add(1) % (n - 1)) + 1;
    if (!subflows_[k]->close_reason()) return Pick{k, subflows_[k], counter_of(k)};
  }
  if (!subflows_[0]->close_reason()) return Pick{0, subflows_[0], counter_of(0)};
  return std::nullopt;
}

asio::awaitable<Result<PlacedBiStream>> BondedQuicConn::open_counted(Pick pick) const {
  auto bi = co_await pick.connection->open_bi();
  if (!bi) co_return std::unexpected(std::move(bi.error()));
  std::unique_ptr<DataStream> send = std::move(bi->send);
  if (pick.counter) send = std::make_unique<CountedStream>(std::move(send), std::move(pick.counter));
  co_return PlacedBiStream{std::move(send), std::move(bi->recv), pick.slot};
}

asio::awaitable<Result<PlacedBiStream>> BondedQuicConn::open_bi_any() const {
  if (role_ == Role::Listener) co_return fail(ErrorKind::Other, "open_bi on a listener BondedQuicConn");
  // Exactly one caller gets the control stream, even when several race; the flag stays set
  // even if this open fails.
  if (!control_opened_.exchange(true)) {
    auto bi = co_await control_->open_bi();
    if (!bi) co_return std::unexpected(std::move(bi.error()));
    co_return PlacedBiStream{std::move(bi->send), std::move(bi->recv), 0};
  }
  auto pick = pick_subflow();
  if (!pick) co_return fail(ErrorKind::Other, std::string(ALL_CLOSED_OPEN));
  auto op = open_counted(std::move(*pick));
  co_return co_await std::move(op);
}

asio::awaitable<Result<BiStream>> BondedQuicConn::open_bi() const {
  auto placed = co_await open_bi_any();
  if (!placed) co_return std::unexpected(std::move(placed.error()));
  co_return BiStream{std::move(placed->send), std::move(placed->recv)};
}

asio::awaitable<Result<PlacedBiStream>> BondedQuicConn::open_bi_on(std::size_t slot) const {
  if (role_ == Role::Listener) co_return fail(ErrorKind::Other, "open_bi_on on a listener BondedQuicConn");
  std::optional<Pick> pick;
  {
    std::lock_guard lock(mu_);
    if (slot < subflows_.size() && !subflows_[slot]->close_reason()) {
      pick = Pick{slot, subflows_[slot], slot < labels_.size() ? labels_[slot].second : nullptr};
    }
  }
  if (!pick) co_return fail(ErrorKind::Other, fmt::format("subflow slot {} is not live", slot));
  auto op = open_counted(std::move(*pick));
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::unique_ptr<DataStream>>> BondedQuicConn::open_uni() const {
  if (role_ == Role::Listener) co_return fail(ErrorKind::Other, "open_uni on a listener BondedQuicConn");
  auto pick = pick_subflow();
  if (!pick) co_return fail(ErrorKind::Other, std::string(ALL_CLOSED_OPEN));
  // Unidirectional streams are not counted.
  auto s = co_await pick->connection->open_uni();
  if (!s) co_return std::unexpected(std::move(s.error()));
  co_return std::unique_ptr<DataStream>(std::move(*s));
}

asio::awaitable<Result<BiStream>> BondedQuicConn::accept_bi() const {
  if (role_ == Role::Dialer) co_return fail(ErrorKind::Other, "accept_bi on a dialer BondedQuicConn");
  auto st = accept_;
  bool takes_control = false;
  {
    std::lock_guard lock(st->mu);
    if (st->control == BondAcceptState::Control::Waiting) {
      st->control = BondAcceptState::Control::Taken;
      takes_control = true;
    }
  }
  if (takes_control) {
    auto control = [st]() -> std::optional<Result<BiStream>> {
      if (!st->control_stream && !st->control_failed) return std::nullopt;
      st->control = BondAcceptState::Control::Done;
      st->changed.wake_all();
      // The subflow's own reason goes with it: a peer that closed on purpose (an unconfirmed security
      // code, say) says why, as it does over a connection that is not bonded.
      if (!st->control_stream) {
        Error closed(ErrorKind::Other, st->control_error.empty()
                                           ? std::string(CONTROL_CLOSED)
                                           : fmt::format("{} ({})", CONTROL_CLOSED, st->control_error));
        closed.wire = st->control_kind;
        return Result<BiStream>(std::unexpected(std::move(closed)));
      }
      BiStream s = std::move(*st->control_stream);
      st->control_stream.reset();
      return Result<BiStream>(std::move(s));
    };
    auto op = detail::retry_until_cancelled<Result<BiStream>>(st->mu, st->changed, control);
    std::optional<Result<BiStream>> got = co_await std::move(op);
    if (got) co_return std::move(*got);
    // Given way: the next accept_bi waits for the control stream instead.
    std::lock_guard lock(st->mu);
    if (st->control == BondAcceptState::Control::Taken) st->control = BondAcceptState::Control::Waiting;
    st->changed.wake_all();
    co_return fail(ErrorKind::Cancelled, std::string(ACCEPT_CANCELLED));
  }
  // Behind the caller that waits for the control stream, then in arrival order.
  auto next = [st]() -> std::optional<Result<BiStream>> {
    if (st->control != BondAcceptState::Control::Done) return std::nullopt;
    if (!st->bi.empty()) {
      BiStream s = std::move(st->bi.front());
      st->bi.pop_front();
      return Result<BiStream>(std::move(s));
    }
    if (st->bi_loops == 0) return fail(ErrorKind::Other, std::string(ALL_CLOSED_ACCEPT));
    return std::nullopt;
  };
  auto op = detail::retry_until_cancelled<Result<BiStream>>(st->mu, st->changed, next);
  std::optional<Result<BiStream>> got = co_await std::move(op);
  if (!got) co_return fail(ErrorKind::Cancelled, std::string(ACCEPT_CANCELLED));
  co_return std::move(*got);
}

asio::awaitable<Result<std::unique_ptr<DataRecvStream>>> BondedQuicConn::accept_uni() const {
  if (role_ == Role::Dialer) co_return fail(ErrorKind::Other, "accept_uni on a dialer BondedQuicConn");
  auto st = accept_;
  auto next = [st]() -> std::optional<Result<std::unique_ptr<DataRecvStream>>> {
    if (!st->uni.empty()) {
      auto s = std::move(st->uni.front());
      st->uni.pop_front();
      return Result<std::unique_ptr<DataRecvStream>>(std::move(s));
    }
    if (st->uni_loops == 0) return fail(ErrorKind::Other, std::string(ALL_CLOSED_ACCEPT));
    return std::nullopt;
  };
  auto op = detail::retry_until_cancelled<Result<std::unique_ptr<DataRecvStream>>>(st->mu, st->changed, next);
  std::optional<Result<std::unique_ptr<DataRecvStream>>> got = co_await std::move(op);
  if (!got) co_return fail(ErrorKind::Cancelled, std::string(ACCEPT_CANCELLED));
  co_return std::move(*got);
}

asio::awaitable<void> BondedQuicConn::closed() const { co_await control_->closed(); }

void BondedQuicConn::close(std::uint32_t code, ByteView reason) const {
  std::lock_guard lock(mu_);
  for (const auto& conn : subflows_) conn->close(code, reason);
}

std::optional<std::string> BondedQuicConn::peer_fingerprint() const { return quarn::peer_fingerprint(*control_); }

Result<SasKeyingMaterial> BondedQuicConn::sas_keying_material() const { return export_sas_keying(*control_); }

std::vector<SubflowInfo> BondedQuicConn::subflows() const {
  std::lock_guard lock(mu_);
  std::vector<SubflowInfo> out;
  out.reserve(labels_.size());
  for (const auto& [label, counter] : labels_) out.push_back({label, counter->load()});
  return out;
}

std::size_t BondedQuicConn::subflow_count() const {
  std::lock_guard lock(mu_);
  return subflows_.size();
}

void BondedQuicConn::add_subflow(std::shared_ptr<QuicConnection> connection, std::shared_ptr<QuicEndpoint> endpoint,
                                 std::string label) const {
  {
    std::lock_guard lock(mu_);
    if (control_->close_reason()) {
      connection->close(0, text_bytes("session ending"));
      return;
    }
    subflows_.push_back(connection);
    endpoints_.push_back(std::move(endpoint));
    if (role_ == Role::Dialer) {
      labels_.emplace_back(std::move(label), std::make_shared<std::atomic<std::uint64_t>>(0));
      return;
    }
  }
  spawn_accept_loops(std::move(connection), false);
}

Result<std::shared_ptr<BondedQuicConn>> bond_quic_dialer(std::vector<std::shared_ptr<QuicConnection>> subflows,
                                                         std::vector<std::shared_ptr<QuicEndpoint>> endpoints,
                                                         std::vector<std::string> labels) {
  if (subflows.empty()) return fail(ErrorKind::Other, "BondedQuicConn needs >= 1 subflow");
  return std::make_shared<BondedQuicConn>(BondedQuicConn::Private{}, BondedQuicConn::Role::Dialer,
                                          std::move(subflows), std::move(endpoints), std::move(labels),
                                          asio::any_io_executor{});
}

Result<std::shared_ptr<BondedQuicConn>> bond_quic_listener(asio::any_io_executor executor,
                                                           std::vector<std::shared_ptr<QuicConnection>> subflows,
                                                           std::vector<std::shared_ptr<QuicEndpoint>> endpoints) {
  if (subflows.empty()) return fail(ErrorKind::Other, "BondedQuicConn needs >= 1 subflow");
  const auto initial = subflows;
  auto bond = std::make_shared<BondedQuicConn>(BondedQuicConn::Private{}, BondedQuicConn::Role::Listener,
                                               std::move(subflows), std::move(endpoints), std::vector<std::string>{},
                                               std::move(executor));
  for (std::size_t slot = 0; slot < initial.size(); ++slot) bond->spawn_accept_loops(initial[slot], slot == 0);
  return bond;
}

void add_bonded_subflow(const BondedQuicConn& bond, std::shared_ptr<QuicConnection> connection,
                        std::shared_ptr<QuicEndpoint> endpoint, std::string label) {
  bond.add_subflow(std::move(connection), std::move(endpoint), std::move(label));
}

}  // namespace quarn
