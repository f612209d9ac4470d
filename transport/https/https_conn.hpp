#pragma once
// DataConn over TLS over TCP: one TCP+TLS connection per stream. The sending peer is the dialer
// (TLS client; opens streams, directly to the peer or through the hub relay, optionally spread over
// lanes and served from a warm pool); the receiving peer is the listener (TLS server; accepts the
// streams its accept loop or relay park task admits). The control connection is parked in the
// object and goes to the first open or accept on either side.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "transport/cipher.hpp"
#include "transport/data_conn.hpp"
#include "transport/https/channel.hpp"
#include "transport/https/listener.hpp"
#include "transport/https/preamble.hpp"
#include "transport/https/timings.hpp"
#include "transport/https/warm_pool.hpp"
#include "transport/tls_identity.hpp"
#include "transport/udp_socket.hpp"

namespace quarn {

struct HttpsDialOptions {
  HttpsTimings timings;
  WarmPool::Clock clock;  // the warm pool's monotonic clock; steady_clock when empty
  CipherPolicy cipher;  // the transfer's suites
};

class HttpsConn final : public DataConn {
 public:
  enum class Role { Dialer, Listener };
  struct DialerParts;
  struct ListenerParts;

  // `link`, the control connection under `control`, is watched until its halves are taken, so
  // that the peer's close or departure ends the connection while nobody reads it (none: unwatched).
  HttpsConn(std::string fingerprint, SasKeyingMaterial sas, BiStream control, std::shared_ptr<TlsStream> link,
            std::optional<SocketAddress> peer_addr, std::unique_ptr<DialerParts> dialer);
  HttpsConn(std::string fingerprint, SasKeyingMaterial sas, BiStream control, std::shared_ptr<TlsStream> link,
            std::optional<SocketAddress> peer_addr, ListenerTaskGuard tasks, std::unique_ptr<ListenerParts> listener);
  ~HttpsConn() override;

  boost::asio::awaitable<Result<BiStream>> open_bi() const override;
  boost::asio::awaitable<Result<BiStream>> accept_bi() const override;
  boost::asio::awaitable<Result<std::unique_ptr<DataStream>>> open_uni() const override;
  boost::asio::awaitable<Result<std::unique_ptr<DataRecvStream>>> accept_uni() const override;
  // Completes once close was called (before or after), the connection is destroyed, or the peer
  // closed or left while the control connection was still unused here.
  boost::asio::awaitable<void> closed() const override;
  // While the control connection is unused on this side, the code and reason go to the peer on it.
  void close(std::uint32_t code, ByteView reason) const override;
  // Ends the connection telling the peer nothing, not even why: for a peer whose identity did not
  // verify, which gets no byte of this side's.
  void close_silently() const;
  std::optional<Error> close_error() const override;
  std::optional<std::string> peer_fingerprint() const override { return fingerprint_; }
  Result<SasKeyingMaterial> sas_keying_material() const override { return sas_; }
  std::vector<SubflowInfo> subflows() const override;
  std::size_t subflow_count() const override;
  void prepare_lanes(std::uint32_t count) const override;
  std::shared_ptr<QuicConnection> quic_connection() const override { return nullptr; }
  boost::asio::awaitable<Result<PlacedBiStream>> open_bi_any() const override;
  boost::asio::awaitable<Result<PlacedBiStream>> open_bi_on(std::size_t slot) const override;

  Role role() const { return dialer_ ? Role::Dialer : Role::Listener; }
  const std::optional<SocketAddress>& peer_addr() const { return peer_addr_; }
  // prepare_lanes, giving how many warm dials it started.
  std::size_t top_up_warm_pool(std::uint32_t count) const;
  // Entries in the warm pool now (0 on a listener).
  std::size_t warm_pool_size() const;
  std::string stream_counters() const override;

 private:
  struct ClosedLatch;
  struct ControlWatch;

  void watch_control(std::shared_ptr<TlsStream> link);
  void stop_watching() const;

  std::optional<BiStream> take_control() const;
  boost::asio::awaitable<Result<std::shared_ptr<TlsStream>>> dial(std::optional<std::pair<std::size_t, LocalInterface>> lane,
                                                                 std::uint8_t kind, std::uint16_t index) const;
  BiStream halves_on_lane(std::shared_ptr<TlsStream> stream, const std::optional<std::string>& label) const;

  std::string fingerprint_;
  ListenerTaskGuard tasks_;
  std::vector<std::pair<std::string, std::shared_ptr<std::atomic<std::uint64_t>>>> lane_counters_;
  std::optional<SocketAddress> peer_addr_;
  std::shared_ptr<ClosedLatch> closed_;
  SasKeyingMaterial sas_{};
  mutable std::mutex control_mu_;
  mutable std::optional<BiStream> control_;
  std::shared_ptr<TlsStream> control_link_;
  std::shared_ptr<ControlWatch> watch_;
  std::unique_ptr<DialerParts> dialer_;
  std::unique_ptr<ListenerParts> listener_;
};

struct HttpsConn::DialerParts {
  std::vector<LocalInterface> lanes;
  SocketAddress target;
  std::string server_name;
  TlsContext tls_config;
  std::shared_ptr<WarmPool> warm_pool;
  PairingToken token{};
  mutable std::atomic<std::uint32_t> next_lane{0};
  mutable std::atomic<std::uint16_t> next_bi_index{1};
  mutable std::atomic<std::uint16_t> next_uni_index{0};
  bool via_relay = false;
  boost::asio::any_io_executor executor;  // where warm dials run
  HttpsTimings timings;
  std::shared_ptr<HttpsStreamCounters> counters = std::make_shared<HttpsStreamCounters>();
};

struct HttpsConn::ListenerParts {
  ChannelReceiver<BiStream> bi_incoming;
  ChannelReceiver<UniHandOver> uni_incoming;
  std::shared_ptr<HttpsStreamCounters> counters;  // the listener context's
};

// The next bidirectional index: one atomic step, and a second one when the first gave 0 (index 0
// of kind 0 is the control connection's alone).
std::uint16_t draw_bi_index(std::atomic<std::uint16_t>& counter);

// The dialer: the control connection (kind 0, index 0) straight to `target` bound to the first lane,
// or through the relay at `target` within the relay dial limit; then the keying material.
boost::asio::awaitable<Result<std::shared_ptr<HttpsConn>>> https_connect(std::vector<LocalInterface> lanes,
                                                                        SocketAddress target,
                                                                        const TlsIdentity& identity,
                                                                        std::string peer_fp, PairingToken token,
                                                                        bool via_relay, HttpsDialOptions options = {});

// The listener: waits for the first control hand-over. When the control channel ends without one,
// the task guard is dropped and the call fails with "https: control connection never arrived".
// `counters`: the listener context's, which the connection's stream_counters() reads.
boost::asio::awaitable<Result<std::shared_ptr<HttpsConn>>> https_accept_control(
    ChannelReceiver<ControlHandOver> control, ChannelReceiver<BiStream> bi, ChannelReceiver<UniHandOver> uni,
    ListenerTaskGuard tasks, std::string peer_fp, bool store_peer_addr,
    std::shared_ptr<HttpsStreamCounters> counters = nullptr);

}  // namespace quarn
