#include "nat/ice_agent.hpp"

#include <agent.h>
#include <gio/gio.h>
#include <glib.h>
#include <interfaces.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "core/async/queue.hpp"
#include "transport/udp_socket.hpp"

namespace quarn {

namespace asio = boost::asio;

namespace {

constexpr guint COMPONENT = 1;
// The largest batch of datagrams sent from the caller's thread rather than the loop thread's.
constexpr std::size_t DIRECT_SEND_MAX = 2;

IceCandidateType type_of(NiceCandidateType t) {
  switch (t) {
    case NICE_CANDIDATE_TYPE_HOST: return IceCandidateType::Host;
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return IceCandidateType::ServerReflexive;
    case NICE_CANDIDATE_TYPE_RELAYED: return IceCandidateType::Relay;
    default: return IceCandidateType::PeerReflexive;
  }
}

IceState state_of(guint s) {
  switch (s) {
    case NICE_COMPONENT_STATE_GATHERING: return IceState::Gathering;
    case NICE_COMPONENT_STATE_CONNECTING: return IceState::Connecting;
    case NICE_COMPONENT_STATE_CONNECTED: return IceState::Connected;
    case NICE_COMPONENT_STATE_READY: return IceState::Ready;
    case NICE_COMPONENT_STATE_FAILED: return IceState::Failed;
    default: return IceState::Disconnected;
  }
}

std::optional<IpAddress> ip_of(const NiceAddress& a) {
  gchar text[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&a, text);
  return IpAddress::parse(text);
}

std::optional<SocketAddress> socket_address_of(const NiceAddress& a) {
  gchar text[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&a, text);
  auto parsed = SocketAddress::parse(text, static_cast<std::uint16_t>(nice_address_get_port(&a)));
  if (!parsed) return std::nullopt;
  return *parsed;
}

constexpr std::string_view SDP_PREFIX = "a=candidate:";

std::optional<SocketAddress> sockaddr_of(const NiceAddress& a) {
  sockaddr_storage ss{};
  nice_address_copy_to_sockaddr(&a, reinterpret_cast<sockaddr*>(&ss));
  if (ss.ss_family == AF_INET) return SocketAddress(reinterpret_cast<const sockaddr*>(&ss), sizeof(sockaddr_in));
  if (ss.ss_family == AF_INET6) return SocketAddress(reinterpret_cast<const sockaddr*>(&ss), sizeof(sockaddr_in6));
  return std::nullopt;
}

// The run of datagrams from `at` that one segmented send may carry: equal sizes, the last one
// possibly shorter. Gives the index past it.
std::size_t run_end(std::span<const PacketDatagram> batch, std::size_t at) {
  const std::size_t size = batch[at].size();
  std::size_t end = at + 1;
  if (size == 0) return end;
  while (end < batch.size() && batch[end].size() == size) ++end;
  if (end < batch.size() && batch[end].size() > 0 && batch[end].size() < size) ++end;
  return end;
}

}  // namespace

struct IceAgent::Impl : std::enable_shared_from_this<IceAgent::Impl> {
  using Strand = asio::strand<asio::any_io_executor>;
  using Task = std::move_only_function<void()>;

  Strand strand;
  IceAgentConfig config;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  std::mutex stop_mutex;  // guards `stopped`; held while the loop thread is told to end and joined
  bool stopped = false;   // the loop thread has ended, or has been told to
  std::atomic<bool> context_ended{false};  // the executor's context has shut down
  NiceAgent* agent = nullptr;  // touched on the loop thread only
  // The same agent for senders on other threads (libnice's sends are thread-safe): set and cleared
  // on the loop thread under `send_mutex`, so the agent never goes while a send holds it.
  std::mutex send_mutex;
  NiceAgent* send_agent = nullptr;
  // The selected pair's own socket while its local side is a plain UDP candidate (not a TURN
  // allocation): bursts go out on it in a few system calls, where libnice makes one per datagram.
  // libnice keeps the socket and every read on it (its checks, keepalives and the peer's data).
  // Set on the loop thread under `send_mutex`, and cleared there before libnice could close it.
  struct PairSocket {
    GSocket* socket = nullptr;  // a reference of ours
    SocketAddress remote;
    bool gso = true;
  };
  PairSocket pair_socket;
  std::vector<std::uint8_t> send_scratch;  // under `send_mutex`
  guint stream = 0;
  std::string ufrag, pwd;
  std::atomic<bool> closed{false};
  std::atomic<IceState> state{IceState::Disconnected};

  std::mutex mutex;  // guards the hooks, the watchers and the link failure
  std::function<void(std::optional<LocalCandidate>)> candidate_hook;
  std::function<void(IceState)> state_hook;
  std::vector<std::weak_ptr<detail::AsyncQueue<int>>> watchers;
  std::optional<IoError> link_failure;

  std::shared_ptr<detail::AsyncQueue<std::vector<std::uint8_t>>> rx = detail::AsyncQueue<std::vector<std::uint8_t>>::create();
  std::atomic<std::uint64_t> received{0};  // datagrams the peer got through, for the failed time-out

  // Strand-only state of the disconnected and failed timers.
  bool was_ready = false;
  bool timing = false;  // a spell out of READY is being timed
  std::unique_ptr<asio::steady_timer> timer;
  std::uint64_t generation = 0;

  explicit Impl(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}

  ~Impl() {
    if (loop != nullptr) g_main_loop_unref(loop);
    if (ctx != nullptr) g_main_context_unref(ctx);
  }

  // Lets go of libnice and ends the loop thread, so nothing more is posted from it; the first call
  // does it. On the loop thread itself (a task there let the last holder go) the thread is left to
  // end by itself: it holds its own references to the loop.
  void stop_thread() {
    closed.store(true);
    std::lock_guard lock(stop_mutex);
    if (stopped) return;
    stopped = true;
    invoke([raw = this] {
      if (raw->agent != nullptr) {
        {
          std::lock_guard lock(raw->send_mutex);
          raw->send_agent = nullptr;
        }
        raw->set_pair_socket(nullptr, {});
        g_signal_handlers_disconnect_by_data(raw->agent, raw);
        nice_agent_attach_recv(raw->agent, raw->stream, COMPONENT, raw->ctx, nullptr, nullptr);
        g_object_unref(raw->agent);
        raw->agent = nullptr;
      }
      g_main_loop_quit(raw->loop);
    });
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else thread.join();
  }

  // The executor's context is going (its runtime is being destroyed): its threads have stopped, and
  // what it still holds is about to be destroyed. The agent's thread ends first, and the link fails,
  // which hands a task still waiting on it back to the context to be destroyed with the rest.
  void stop_for_shutdown() {
    context_ended.store(true);
    stop_thread();
    fail_link({IoErrorKind::Other, "ice: agent closed"});
    std::function<void(std::optional<LocalCandidate>)> candidate;
    std::function<void(IceState)> state_changed;
    {
      std::lock_guard lock(mutex);
      candidate = std::move(candidate_hook);
      state_changed = std::move(state_hook);
      candidate_hook = nullptr;
      state_hook = nullptr;
    }
    // No task runs on the strand any more.
    timer.reset();
  }

  // Runs `task` on the loop thread.
  void invoke(Task task) {
    auto* p = new Task(std::move(task));
    g_main_context_invoke_full(
        ctx, G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
          (*static_cast<Task*>(d))();
          return G_SOURCE_REMOVE;
        },
        p, [](gpointer d) { delete static_cast<Task*>(d); });
  }

  // Runs `f` on the loop thread and resumes the caller on its own executor with the result.
  template <class R>
  asio::awaitable<R> call(std::move_only_function<R()> f) {
    auto self = shared_from_this();
    auto init = [self, f = std::move(f)](auto handler) mutable {
      auto ex = asio::get_associated_executor(handler, self->strand);
      self->invoke([f = std::move(f), handler = std::move(handler), ex]() mutable {
        R r = f();
        asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable { std::move(handler)(std::move(r)); });
      });
    };
    auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(std::move(init), asio::use_awaitable);
    co_return co_await std::move(op);
  }

  void on_strand(std::move_only_function<void()> f) { asio::post(strand, std::move(f)); }

  void report(const std::string& line) {
    if (config.report) config.report(line);
  }

  // Loop thread. Takes a reference of `socket` (none: the pair's sends go through libnice).
  void set_pair_socket(GSocket* socket, SocketAddress remote) {
    GSocket* old = nullptr;
    {
      std::lock_guard lock(send_mutex);
      old = pair_socket.socket;
      if (socket != nullptr) g_object_ref(socket);
      pair_socket = PairSocket{socket, std::move(remote), true};
    }
    if (old != nullptr) g_object_unref(old);
  }

  // Loop thread: follows the selected pair, and ends the socket's use once the component is out
  // of CONNECTED and READY (while libnice looks for, or has given up on, a working pair).
  void refresh_pair_socket(NiceAgent* a, guint component_state) {
    GSocket* socket = nullptr;
    std::optional<SocketAddress> remote;
    NiceCandidate* local = nullptr;
    NiceCandidate* peer = nullptr;
    if ((component_state == NICE_COMPONENT_STATE_CONNECTED || component_state == NICE_COMPONENT_STATE_READY) &&
        nice_agent_get_selected_pair(a, stream, COMPONENT, &local, &peer) && local != nullptr && peer != nullptr &&
        local->type != NICE_CANDIDATE_TYPE_RELAYED && local->transport == NICE_CANDIDATE_TRANSPORT_UDP) {
      remote = sockaddr_of(peer->addr);
      if (remote) socket = nice_agent_get_selected_socket(a, stream, COMPONENT);
    }
    if (socket != nullptr && (g_socket_get_fd(socket) < 0 || g_socket_is_closed(socket) ||
                              g_socket_get_family(socket) != static_cast<GSocketFamily>(remote->family()))) {
      g_object_unref(socket);
      socket = nullptr;
    }
    set_pair_socket(socket, socket != nullptr ? *remote : SocketAddress());
    if (socket != nullptr) g_object_unref(socket);
  }

  // Under `send_mutex`, with a pair socket: sends the batch on it in runs. Gives how many went
  // (all of them unless the socket refused one); a full send buffer drops the rest, as libnice
  // does: the connection above recovers them as any loss.
  std::size_t send_on_pair_socket(std::span<const PacketDatagram> batch) {
    const int fd = g_socket_get_fd(pair_socket.socket);
    std::size_t at = 0;
    while (at < batch.size()) {
      const std::size_t end = run_end(batch, at);
      std::span<const std::uint8_t> data = batch[at];
      std::size_t segment = 0;
      if (end - at > 1) {
        send_scratch.clear();
        for (std::size_t i = at; i < end; ++i) send_scratch.insert(send_scratch.end(), batch[i].begin(), batch[i].end());
        data = send_scratch;
        segment = batch[at].size();
      }
      const bool gso = pair_socket.gso;
      std::error_code ec = send_udp_run(fd, pair_socket.remote, {}, data, segment, pair_socket.gso);
      if (ec && segment > 0 && too_large(ec)) {
        // A datagram larger than the link takes (a path size probe) fails its whole run: each goes
        // alone, and those too large are lost as on the path. Datagrams of the run that went out
        // before it go again; the connection drops the copies.
        pair_socket.gso = gso;
        ec = {};
        for (std::size_t i = at; i < end && !ec; ++i) {
          bool single = false;
          ec = send_udp_run(fd, pair_socket.remote, {}, batch[i], 0, single);
          if (too_large(ec)) ec = {};
        }
      } else if (ec == std::errc::message_size) {
        ec = {};
      }
      if (ec == std::errc::operation_would_block) return batch.size();
      if (ec) return at;
      at = end;
    }
    return batch.size();
  }

  static bool too_large(std::error_code ec) {
    return ec == std::errc::message_size || ec == std::errc::invalid_argument;
  }

  void fail_link(IoError error) {
    {
      std::lock_guard lock(mutex);
      if (link_failure) return;
      link_failure = std::move(error);
    }
    rx->close_producers();
  }

  // --- loop-thread callbacks ---------------------------------------------------------------

  static void on_new_candidate(NiceAgent* a, NiceCandidate* c, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    gchar* sdp = nice_agent_generate_local_candidate_sdp(a, c);
    if (sdp == nullptr) return;
    std::string_view text(sdp);
    if (text.starts_with(SDP_PREFIX)) text.remove_prefix(SDP_PREFIX.size());
    LocalCandidate local{type_of(c->type), std::string(text)};
    g_free(sdp);
    self->on_strand([self = self->shared_from_this(), local = std::move(local)]() mutable {
      std::function<void(std::optional<LocalCandidate>)> hook;
      {
        std::lock_guard lock(self->mutex);
        hook = self->candidate_hook;
      }
      if (hook) hook(std::move(local));
    });
  }

  static void on_gathering_done(NiceAgent*, guint, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->on_strand([self = self->shared_from_this()] {
      std::function<void(std::optional<LocalCandidate>)> hook;
      {
        std::lock_guard lock(self->mutex);
        hook = self->candidate_hook;
      }
      if (hook) hook(std::nullopt);
    });
  }

  static void on_state_changed(NiceAgent* a, guint stream_id, guint component, guint s, gpointer data) {
    if (component != COMPONENT) return;
    auto* self = static_cast<Impl*>(data);
    const IceState st = state_of(s);
    // The socket of the chosen pair carries the whole transfer: with the system's default buffer
    // a burst that comes while this loop waits for a core overflows it, and losing a window's
    // whole tail stalls a QUIC sender whose flight holds only datagrams.
    if (st == IceState::Ready) {
      if (GSocket* sock = nice_agent_get_selected_socket(a, stream_id, COMPONENT)) {
        set_udp_buffers(g_socket_get_fd(sock));
        set_udp_no_fragment(g_socket_get_fd(sock));
        g_object_unref(sock);
      }
    }
    self->refresh_pair_socket(a, s);
    self->on_strand([self = self->shared_from_this(), st] { self->state_changed(st); });
  }

  static void on_selected_pair(NiceAgent* a, guint stream_id, guint component, NiceCandidate*, NiceCandidate*,
                               gpointer data) {
    if (component != COMPONENT) return;
    auto* self = static_cast<Impl*>(data);
    self->refresh_pair_socket(a, nice_agent_get_component_state(a, stream_id, COMPONENT));
  }

  static void on_receive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const auto* p = reinterpret_cast<const std::uint8_t*>(buf);
    self->received.fetch_add(1, std::memory_order_relaxed);
    self->rx->push(std::vector<std::uint8_t>(p, p + len));
  }

  // --- strand ------------------------------------------------------------------------------

  void state_changed(IceState st) {
    state.store(st);
    std::function<void(IceState)> hook;
    std::vector<std::shared_ptr<detail::AsyncQueue<int>>> wake;
    {
      std::lock_guard lock(mutex);
      hook = state_hook;
      for (auto& w : watchers)
        if (auto q = w.lock()) wake.push_back(std::move(q));
    }
    for (auto& q : wake) q->push(1);
    if (hook) hook(st);
    watch_path(st);
  }

  // After READY, a component out of READY for the disconnected time-out is reported; the failed
  // time-out later the link fails, so the connection above closes instead of waiting on a dead path.
  // Without a failed time-out the agent's own FAILED decides.
  void watch_path(IceState st) {
    if (st == IceState::Ready) {
      was_ready = true;
      timing = false;
      ++generation;
      if (timer) timer->cancel();
      return;
    }
    if (!was_ready) return;
    if (st == IceState::Failed && !config.failed_timeout) fail_link({IoErrorKind::Other, "ice: connection failed"});
    if (timing) return;
    timing = true;
    if (config.disconnected_timeout) start_timer(*config.disconnected_timeout, true);
    else if (config.failed_timeout) start_timer(*config.failed_timeout, false);
  }

  // The failed stage fails the link only when nothing came from the peer during it: lost connectivity
  // checks (a busy or starved peer, checks dropped among a burst) while the peer's packets still
  // arrive leave the connection above to its own idle time-out; the stage is timed again.
  void start_timer(std::chrono::milliseconds after, bool disconnected_stage) {
    if (!timer) timer = std::make_unique<asio::steady_timer>(strand);
    timer->expires_after(after);
    const std::uint64_t round = generation;
    const std::uint64_t seen = received.load(std::memory_order_relaxed);
    timer->async_wait([self = shared_from_this(), round, after, disconnected_stage, seen](boost::system::error_code ec) {
      if (ec || self->generation != round) return;
      const double secs = static_cast<double>(after.count()) / 1000.0;
      if (disconnected_stage) {
        self->report(fmt::format("[ice] disconnected: no working path to the peer for {:.1}s\n", secs));
        if (self->config.failed_timeout) self->start_timer(*self->config.failed_timeout, false);
        return;
      }
      if (self->received.load(std::memory_order_relaxed) != seen) {
        self->start_timer(after, false);
        return;
      }
      self->fail_link({IoErrorKind::Other, "ice: connection failed: the path to the peer did not come back"});
    });
  }
};

// ---------------------------------------------------------------------------------------------------

namespace {

// The agents made on one execution context. An agent's thread posts to the context, and a task
// left waiting on an agent when the context's runtime goes (a connection still closing) holds it,
// and so its thread, for good: the context's shutdown stops every agent still alive.
struct LiveAgents {
  std::mutex mutex;
  bool ended = false;
  std::vector<std::weak_ptr<IceAgent::Impl>> agents;

  // False once the context has shut down.
  bool add(const std::shared_ptr<IceAgent::Impl>& impl) {
    std::lock_guard lock(mutex);
    if (ended) return false;
    std::erase_if(agents, [](const auto& w) { return w.expired(); });
    agents.push_back(impl);
    return true;
  }
  void stop_all() {
    std::vector<std::shared_ptr<IceAgent::Impl>> live;
    {
      std::lock_guard lock(mutex);
      ended = true;
      for (auto& w : agents)
        if (auto impl = w.lock()) live.push_back(std::move(impl));
      agents.clear();
    }
    for (auto& impl : live) impl->stop_for_shutdown();
  }
};

class IceAgentService final : public asio::execution_context::service {
 public:
  using key_type = IceAgentService;
  static inline asio::execution_context::id id;
  explicit IceAgentService(asio::execution_context& owner) : asio::execution_context::service(owner) {}
  // Shared with the agents, which may still hold it once the service is gone.
  std::shared_ptr<LiveAgents> live() const { return live_; }

 private:
  void shutdown() override { live_->stop_all(); }
  std::shared_ptr<LiveAgents> live_ = std::make_shared<LiveAgents>();
};

}  // namespace

IceAgent::IceAgent(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::shared_ptr<IceAgent>> IceAgent::create(asio::any_io_executor ex, IceAgentConfig config) {
  auto impl = std::make_shared<Impl>(ex);
  // After the strand above: the context shuts its services down newest first, so the agents stop
  // while their strands still take work.
  std::shared_ptr<LiveAgents> live =
      asio::use_service<IceAgentService>(asio::query(ex, asio::execution::context)).live();
  impl->config = std::move(config);
  impl->ctx = g_main_context_new();
  impl->loop = g_main_loop_new(impl->ctx, FALSE);
  std::promise<std::string> made;
  auto made_f = made.get_future();
  Impl* raw = impl.get();
  // The thread keeps the loop and its context to its end: an agent let go by a task on this thread
  // is not joined but left to return from the loop.
  impl->thread = std::thread([raw, &made, ctx = g_main_context_ref(impl->ctx), loop = g_main_loop_ref(impl->loop)] {
    struct Unref {
      GMainContext* ctx;
      GMainLoop* loop;
      ~Unref() {
        g_main_loop_unref(loop);
        g_main_context_unref(ctx);
      }
    } unref{ctx, loop};
    const IceAgentConfig& cfg = raw->config;
    if (cfg.thread_setup) {
      if (auto why = cfg.thread_setup(); !why.empty()) {
        made.set_value(why);
        return;
      }
    }
    g_main_context_push_thread_default(raw->ctx);
    NiceAgent* a = nice_agent_new_full(raw->ctx, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_NONE);
    if (a == nullptr) {
      g_main_context_pop_thread_default(raw->ctx);
      made.set_value("libnice could not make an agent");
      return;
    }
    g_object_set(G_OBJECT(a), "controlling-mode", cfg.controlling ? TRUE : FALSE, "ice-tcp", FALSE, "ice-udp", TRUE,
                 "upnp", FALSE, "force-relay", cfg.relay_only ? TRUE : FALSE, "keepalive-conncheck", TRUE, nullptr);
    if (cfg.stun)
      g_object_set(G_OBJECT(a), "stun-server", cfg.stun->first.c_str(), "stun-server-port",
                   static_cast<guint>(cfg.stun->second), nullptr);
    raw->stream = nice_agent_add_stream(a, 1);
    std::string failure;
    if (raw->stream == 0) failure = "libnice could not add a stream";
    for (const auto& r : cfg.relays) {
      if (!failure.empty()) break;
      const NiceRelayType type = r.tls ? NICE_RELAY_TYPE_TURN_TLS : r.tcp ? NICE_RELAY_TYPE_TURN_TCP : NICE_RELAY_TYPE_TURN_UDP;
      if (!nice_agent_set_relay_info(a, raw->stream, COMPONENT, r.address.c_str(), r.port, r.username.c_str(),
                                     r.credential.c_str(), type))
        failure = fmt::format("libnice refused the TURN server {}:{}", r.address, r.port);
    }
    if (failure.empty()) {
      g_signal_connect(G_OBJECT(a), "new-candidate-full", G_CALLBACK(Impl::on_new_candidate), raw);
      g_signal_connect(G_OBJECT(a), "candidate-gathering-done", G_CALLBACK(Impl::on_gathering_done), raw);
      g_signal_connect(G_OBJECT(a), "component-state-changed", G_CALLBACK(Impl::on_state_changed), raw);
      g_signal_connect(G_OBJECT(a), "new-selected-pair-full", G_CALLBACK(Impl::on_selected_pair), raw);
      nice_agent_attach_recv(a, raw->stream, COMPONENT, raw->ctx, Impl::on_receive, raw);
      gchar* u = nullptr;
      gchar* p = nullptr;
      if (nice_agent_get_local_credentials(a, raw->stream, &u, &p)) {
        raw->ufrag = u;
        raw->pwd = p;
      } else {
        failure = "libnice gave no local credentials";
      }
      g_free(u);
      g_free(p);
    }
    if (!failure.empty()) {
      g_object_unref(a);
      g_main_context_pop_thread_default(raw->ctx);
      made.set_value(failure);
      return;
    }
    raw->agent = a;
    {
      std::lock_guard lock(raw->send_mutex);
      raw->send_agent = a;
    }
    made.set_value({});
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(ctx);
  });
  if (auto failure = made_f.get(); !failure.empty()) {
    impl->thread.join();
    return fail(ErrorKind::Other, failure);
  }
  if (!live->add(impl)) {
    impl->stop_thread();
    return fail(ErrorKind::Closed, "the runtime is ending");
  }
  return std::make_shared<IceAgent>(std::move(impl));
}

IceAgent::~IceAgent() {
  auto impl = impl_;
  impl->stop_thread();
  impl->fail_link({IoErrorKind::Other, "ice: agent closed"});
  if (impl->context_ended.load()) return;  // stop_for_shutdown did the rest
  asio::post(impl->strand, [impl] {
    if (impl->timer) impl->timer->cancel();
    std::lock_guard lock(impl->mutex);
    impl->candidate_hook = nullptr;
    impl->state_hook = nullptr;
  });
}

const std::string& IceAgent::local_ufrag() const { return impl_->ufrag; }
const std::string& IceAgent::local_pwd() const { return impl_->pwd; }
IceState IceAgent::state() const { return impl_->state.load(); }

bool IceAgent::sends_on_pair_socket() const {
  std::lock_guard lock(impl_->send_mutex);
  return impl_->pair_socket.socket != nullptr;
}

void IceAgent::on_candidate(std::function<void(std::optional<LocalCandidate>)> hook) {
  std::lock_guard lock(impl_->mutex);
  impl_->candidate_hook = std::move(hook);
}

void IceAgent::on_state(std::function<void(IceState)> hook) {
  std::lock_guard lock(impl_->mutex);
  impl_->state_hook = std::move(hook);
}

asio::awaitable<Result<void>> IceAgent::gather() {
  if (impl_->closed) co_return fail(ErrorKind::Closed, "agent closed");
  std::move_only_function<Result<void>()> f = [raw = impl_.get()]() -> Result<void> {
    if (raw->agent == nullptr) return fail(ErrorKind::Closed, "agent closed");
    // Without a usable interface there is nothing to gather; the connectivity report says so.
    GList* ips = nice_interfaces_get_local_ips(FALSE);
    const bool none = ips == nullptr;
    g_list_free_full(ips, g_free);
    if (none) return {};
    if (!nice_agent_gather_candidates(raw->agent, raw->stream))
      return fail(ErrorKind::Other, "libnice could not start gathering");
    return {};
  };
  co_return co_await impl_->call<Result<void>>(std::move(f));
}

asio::awaitable<std::optional<RemoteCandidate>> IceAgent::parse_remote(std::string sdp_line) {
  if (impl_->closed) co_return std::nullopt;
  std::move_only_function<std::optional<RemoteCandidate>()> f =
      [raw = impl_.get(), line = std::move(sdp_line)]() -> std::optional<RemoteCandidate> {
    if (raw->agent == nullptr) return std::nullopt;
    NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(raw->agent, raw->stream, line.c_str());
    if (c == nullptr) return std::nullopt;
    RemoteCandidate out;
    out.type = type_of(c->type);
    out.ip = ip_of(c->addr);
    out.handle = std::shared_ptr<void>(c, [](void* p) { nice_candidate_free(static_cast<NiceCandidate*>(p)); });
    return out;
  };
  co_return co_await impl_->call<std::optional<RemoteCandidate>>(std::move(f));
}

asio::awaitable<void> IceAgent::add_remote(RemoteCandidate candidate) {
  if (impl_->closed || !candidate.handle) co_return;
  std::move_only_function<bool()> f = [raw = impl_.get(), c = std::move(candidate.handle)]() {
    if (raw->agent == nullptr) return false;
    GSList* list = g_slist_append(nullptr, c.get());
    const int added = nice_agent_set_remote_candidates(raw->agent, raw->stream, COMPONENT, list);
    g_slist_free(list);
    return added > 0;
  };
  co_await impl_->call<bool>(std::move(f));
}

asio::awaitable<void> IceAgent::set_remote_credentials(std::string ufrag, std::string pwd) {
  if (impl_->closed) co_return;
  std::move_only_function<bool()> f = [raw = impl_.get(), ufrag = std::move(ufrag), pwd = std::move(pwd)]() {
    if (raw->agent == nullptr) return false;
    return nice_agent_set_remote_credentials(raw->agent, raw->stream, ufrag.c_str(), pwd.c_str()) != FALSE;
  };
  co_await impl_->call<bool>(std::move(f));
}

asio::awaitable<std::size_t> IceAgent::remote_candidate_count() {
  if (impl_->closed) co_return 0;
  std::move_only_function<std::size_t()> f = [raw = impl_.get()]() -> std::size_t {
    if (raw->agent == nullptr) return 0;
    GSList* list = nice_agent_get_remote_candidates(raw->agent, raw->stream, COMPONENT);
    const std::size_t n = g_slist_length(list);
    g_slist_free_full(list, [](gpointer c) { nice_candidate_free(static_cast<NiceCandidate*>(c)); });
    return n;
  };
  co_return co_await impl_->call<std::size_t>(std::move(f));
}

asio::awaitable<bool> IceAgent::wait_connected() {
  auto q = detail::AsyncQueue<int>::create();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->watchers.push_back(q);
  }
  struct Unwatch {
    Impl* impl;
    ~Unwatch() {
      std::lock_guard lock(impl->mutex);
      std::erase_if(impl->watchers, [](const auto& w) { return w.expired(); });
    }
  } unwatch{impl_.get()};
  for (;;) {
    const IceState s = impl_->state.load();
    if (s == IceState::Ready) co_return true;
    if (s == IceState::Failed || impl_->closed) co_return false;
    while (q->try_pop()) {
    }
    if (impl_->state.load() != s) continue;
    auto wait = q->wait();
    co_await std::move(wait);
  }
}

asio::awaitable<std::optional<SelectedPair>> IceAgent::selected_pair() {
  if (impl_->closed) co_return std::nullopt;
  std::move_only_function<std::optional<SelectedPair>()> f = [raw = impl_.get()]() -> std::optional<SelectedPair> {
    if (raw->agent == nullptr) return std::nullopt;
    NiceCandidate* local = nullptr;
    NiceCandidate* remote = nullptr;
    if (!nice_agent_get_selected_pair(raw->agent, raw->stream, COMPONENT, &local, &remote) || !local || !remote)
      return std::nullopt;
    auto la = socket_address_of(local->addr);
    auto ra = socket_address_of(remote->addr);
    if (!la || !ra) return std::nullopt;
    return SelectedPair{type_of(local->type), type_of(remote->type), *la, *ra};
  };
  co_return co_await impl_->call<std::optional<SelectedPair>>(std::move(f));
}

asio::awaitable<void> IceAgent::close() {
  if (impl_->closed.exchange(true)) co_return;
  auto self = impl_;
  auto init = [self](auto handler) mutable {
    auto ex = asio::get_associated_executor(handler, self->strand);
    using H = decltype(handler);
    struct Pending {
      H handler;
      decltype(ex) executor;
    };
    self->invoke([raw = self.get(), p = std::make_shared<Pending>(Pending{std::move(handler), ex})]() mutable {
      auto* heap = new std::shared_ptr<Pending>(std::move(p));
      auto done = +[](GObject*, GAsyncResult*, gpointer d) {
        auto* held = static_cast<std::shared_ptr<Pending>*>(d);
        auto pending = std::move(*held);
        delete held;
        asio::post(pending->executor, [pending]() mutable { std::move(pending->handler)(); });
      };
      if (raw->agent == nullptr) {
        done(nullptr, nullptr, heap);
        return;
      }
      raw->set_pair_socket(nullptr, {});
      nice_agent_close_async(raw->agent, done, heap);
    });
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(init), asio::use_awaitable);
  co_await std::move(op);
  impl_->fail_link({IoErrorKind::Other, "ice: agent closed"});
}

asio::awaitable<IoResult<std::size_t>> IceAgent::recv(std::span<std::uint8_t> buffer) {
  auto q = impl_->rx;
  for (;;) {
    if (auto d = q->try_pop()) {
      const std::size_t n = std::min(buffer.size(), d->size());
      std::copy_n(d->begin(), n, buffer.begin());
      co_return n;
    }
    if (q->finished()) {
      std::lock_guard lock(impl_->mutex);
      co_return std::unexpected(impl_->link_failure.value_or(IoError{IoErrorKind::Other, "ice: agent closed"}));
    }
    auto wait = q->wait();
    co_await std::move(wait);
  }
}

asio::awaitable<IoResult<std::size_t>> IceAgent::send(std::span<const std::uint8_t> datagram) {
  PacketDatagram one(datagram.begin(), datagram.end());
  auto sent = co_await send_many(std::span<PacketDatagram>(&one, 1));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return datagram.size();
}

bool IceAgent::take_received(std::vector<PacketDatagram>& out) {
  const std::size_t before = out.size();
  while (auto d = impl_->rx->try_pop()) out.push_back(std::move(*d));
  return out.size() > before;
}

// On a direct pair the batch goes out on the pair's socket from the calling thread, runs of equal
// datagrams in a few segmented sends. Through libnice, a batch of a datagram or two (a request, an
// answer, an acknowledgement) is sent from the calling thread: the hop to the loop thread and back
// would add two thread wake-ups to its way out. A burst goes to the loop thread, which sends it
// while the caller's thread goes on with the connection. The caller waits for each batch before
// the next, so the ways keep the order.
asio::awaitable<IoResult<void>> IceAgent::send_many(std::span<PacketDatagram> batch) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->link_failure) co_return std::unexpected(*impl_->link_failure);
  }
  if (impl_->closed) co_return io_fail(IoErrorKind::Other, "ice: agent closed");
  GSocket* refused = nullptr;
  {
    std::lock_guard lock(impl_->send_mutex);
    if (impl_->send_agent == nullptr) co_return io_fail(IoErrorKind::Other, "ice: agent closed");
    if (impl_->pair_socket.socket != nullptr) {
      const std::size_t sent = impl_->send_on_pair_socket(batch);
      if (sent == batch.size()) co_return IoResult<void>{};
      // The socket refused a datagram: libnice sends the rest, and those after, until the pair
      // changes, and says whether the pair is gone.
      refused = std::exchange(impl_->pair_socket.socket, nullptr);
      batch = batch.subspan(sent);
    }
  }
  if (refused != nullptr) g_object_unref(refused);
  if (batch.size() <= DIRECT_SEND_MAX) {
    std::lock_guard lock(impl_->send_mutex);
    if (impl_->send_agent == nullptr) co_return io_fail(IoErrorKind::Other, "ice: agent closed");
    for (const auto& d : batch) {
      if (nice_agent_send(impl_->send_agent, impl_->stream, COMPONENT, static_cast<guint>(d.size()),
                          reinterpret_cast<const gchar*>(d.data())) < 0)
        co_return io_fail(IoErrorKind::Other, "ice: send failed: no selected pair");
    }
    co_return IoResult<void>{};
  }
  // One copy of the batch into one buffer: the loop thread is woken once per batch, and the
  // caller keeps its buffers for the next datagrams.
  std::size_t total = 0;
  for (const auto& d : batch) total += d.size();
  std::vector<std::uint8_t> bytes;
  bytes.reserve(total);
  std::vector<std::size_t> lengths;
  lengths.reserve(batch.size());
  for (const auto& d : batch) {
    bytes.insert(bytes.end(), d.begin(), d.end());
    lengths.push_back(d.size());
  }
  std::move_only_function<int()> f = [raw = impl_.get(), bytes = std::move(bytes), lengths = std::move(lengths)]() {
    if (raw->agent == nullptr) return -2;
    std::size_t at = 0;
    for (const std::size_t n : lengths) {
      if (nice_agent_send(raw->agent, raw->stream, COMPONENT, static_cast<guint>(n),
                          reinterpret_cast<const gchar*>(bytes.data() + at)) < 0)
        return -1;
      at += n;
    }
    return 0;
  };
  const int sent = co_await impl_->call<int>(std::move(f));
  if (sent == -2) co_return io_fail(IoErrorKind::Other, "ice: agent closed");
  if (sent < 0) co_return io_fail(IoErrorKind::Other, "ice: send failed: no selected pair");
  co_return IoResult<void>{};
}

IceLink::IceLink(std::shared_ptr<IceAgent> agent) : agent_(std::move(agent)) {}
IceLink::~IceLink() = default;

asio::awaitable<IoResult<std::size_t>> IceLink::recv(std::span<std::uint8_t> buffer) {
  auto agent = agent_;
  co_return co_await agent->recv(buffer);
}

asio::awaitable<IoResult<std::size_t>> IceLink::send(std::span<const std::uint8_t> datagram) {
  auto agent = agent_;
  co_return co_await agent->send(datagram);
}

bool IceLink::take_received(std::vector<PacketDatagram>& out) { return agent_->take_received(out); }

asio::awaitable<IoResult<void>> IceLink::send_many(std::span<PacketDatagram> batch) {
  auto agent = agent_;
  co_return co_await agent->send_many(batch);
}

}  // namespace quarn
