#pragma once
// DataConn over several QUIC connections (subflows) between the same two peers, normally one per
// local network interface, so a transfer's data streams spread over several paths at once.
//
// Subflow 0 is the control subflow: the first bidirectional stream opened on it is the transfer's
// control stream, its TLS session gives the peer fingerprint and the security-code keying material,
// and its end is the end of the whole bond. The dialer opens streams (data streams go round robin
// over the open subflows 1..n-1, slot 0 only when no other is open) and hands out counted sending
// halves so subflows() can report the bytes sent per interface; the listener accepts them, always
// returning the control stream first. Each side refuses the other side's operations.
//
// Subflows are never removed: a closed one stays in the list and in subflow_count and is skipped.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "transport/data_conn.hpp"
#include "transport/quic_connection.hpp"
#include "transport/quic_endpoint.hpp"

namespace quarn {

namespace detail {
struct BondAcceptState;
}

class BondedQuicConn final : public DataConn {
  struct Private {};

 public:
  enum class Role { Dialer, Listener };

  // Built by bond_quic_dialer / bond_quic_listener only (they check the list is not empty).
  BondedQuicConn(Private, Role role, std::vector<std::shared_ptr<QuicConnection>> subflows,
                 std::vector<std::shared_ptr<QuicEndpoint>> endpoints, std::vector<std::string> labels,
                 boost::asio::any_io_executor executor);
  // A listener's accept tasks hold their subflows and cannot be interrupted while they wait on
  // QUIC, so a listener closes its subflows (code 0) when it goes.
  ~BondedQuicConn() override;
  BondedQuicConn(const BondedQuicConn&) = delete;
  BondedQuicConn& operator=(const BondedQuicConn&) = delete;

  boost::asio::awaitable<Result<BiStream>> open_bi() const override;
  boost::asio::awaitable<Result<BiStream>> accept_bi() const override;
  boost::asio::awaitable<Result<std::unique_ptr<DataStream>>> open_uni() const override;
  boost::asio::awaitable<Result<std::unique_ptr<DataRecvStream>>> accept_uni() const override;
  // Completes once the control subflow has ended.
  boost::asio::awaitable<void> closed() const override;
  // Closes every subflow, the control subflow included.
  void close(std::uint32_t code, ByteView reason) const override;
  std::optional<std::string> peer_fingerprint() const override;
  Result<SasKeyingMaterial> sas_keying_material() const override;
  // Dialer: one entry per label with the bytes sent through that subflow's counted halves.
  // Listener: empty.
  std::vector<SubflowInfo> subflows() const override;
  // Every subflow, closed ones included.
  std::size_t subflow_count() const override;
  std::shared_ptr<QuicConnection> quic_connection() const override { return control_; }
  boost::asio::awaitable<Result<PlacedBiStream>> open_bi_any() const override;
  boost::asio::awaitable<Result<PlacedBiStream>> open_bi_on(std::size_t slot) const override;

  Role role() const { return role_; }

  // Attaches one more subflow; see add_bonded_subflow.
  void add_subflow(std::shared_ptr<QuicConnection> connection, std::shared_ptr<QuicEndpoint> endpoint,
                   std::string label) const;

 private:
  friend Result<std::shared_ptr<BondedQuicConn>> bond_quic_dialer(std::vector<std::shared_ptr<QuicConnection>>,
                                                                  std::vector<std::shared_ptr<QuicEndpoint>>,
                                                                  std::vector<std::string>);
  friend Result<std::shared_ptr<BondedQuicConn>> bond_quic_listener(boost::asio::any_io_executor,
                                                                    std::vector<std::shared_ptr<QuicConnection>>,
                                                                    std::vector<std::shared_ptr<QuicEndpoint>>);

  using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;
  struct Pick {
    std::size_t slot = 0;
    std::shared_ptr<QuicConnection> connection;
    Counter counter;
  };

  std::optional<Pick> pick_subflow() const;
  boost::asio::awaitable<Result<PlacedBiStream>> open_counted(Pick pick) const;
  // Starts the two accept loops of one subflow (listener).
  void spawn_accept_loops(std::shared_ptr<QuicConnection> connection, bool control) const;

  const Role role_;
  const std::shared_ptr<QuicConnection> control_;
  const boost::asio::any_io_executor executor_;
  mutable std::atomic<bool> control_opened_{false};
  mutable std::atomic<std::uint64_t> next_pick_{0};

  mutable std::mutex mu_;  // held only for short steps that never wait
  mutable std::vector<std::shared_ptr<QuicConnection>> subflows_;
  mutable std::vector<std::shared_ptr<QuicEndpoint>> endpoints_;
  mutable std::vector<std::pair<std::string, Counter>> labels_;  // dialer only

  std::shared_ptr<detail::BondAcceptState> accept_;  // listener only
};

// The dialer side from its subflows (control subflow first), their endpoints and one label per
// subflow. Starts no task. Fails with "BondedQuicConn needs >= 1 subflow" on an empty list.
Result<std::shared_ptr<BondedQuicConn>> bond_quic_dialer(std::vector<std::shared_ptr<QuicConnection>> subflows,
                                                         std::vector<std::shared_ptr<QuicEndpoint>> endpoints,
                                                         std::vector<std::string> labels);

// The listener side; starts two accept tasks per subflow on `executor`. Same refusal as the dialer.
Result<std::shared_ptr<BondedQuicConn>> bond_quic_listener(boost::asio::any_io_executor executor,
                                                           std::vector<std::shared_ptr<QuicConnection>> subflows,
                                                           std::vector<std::shared_ptr<QuicEndpoint>> endpoints);

// Attaches a subflow to a running bond (the direct-path upgrade). Once the control subflow has
// ended, the new connection is closed with code 0 and reason "session ending" and nothing changes.
void add_bonded_subflow(const BondedQuicConn& bond, std::shared_ptr<QuicConnection> connection,
                        std::shared_ptr<QuicEndpoint> endpoint, std::string label);

}  // namespace quarn
