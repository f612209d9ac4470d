#pragma once
// The ICE agent behind the QUIC route: libnice running on a GLib main loop of its own thread. Every
// call into libnice is posted to that thread, and every signal it raises (a gathered candidate, the
// end of gathering, a component's new state, a received datagram) is posted back to the Asio
// executor the agent was made on, so nothing of GLib reaches the callers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/line_sink.hpp"
#include "nat/socket.hpp"
#include "platform/ip_address.hpp"
#include "transport/socket_address.hpp"

namespace quarn {

enum class IceCandidateType : std::uint8_t { Host, ServerReflexive, PeerReflexive, Relay };

// The component's connectivity state, as libnice names them.
enum class IceState : std::uint8_t { Disconnected, Gathering, Connecting, Connected, Ready, Failed };

struct IceRelayServer {
  std::string address;  // numeric IP
  std::uint16_t port = 0;
  std::string username;
  std::string credential;
  bool tcp = false;  // TURN over TCP to the server (the relayed candidates stay UDP)
  bool tls = false;
};

struct IceAgentConfig {
  bool controlling = false;
  std::optional<std::pair<std::string, std::uint16_t>> stun;  // numeric IP and port
  std::vector<IceRelayServer> relays;
  bool relay_only = false;
  // Out of READY this long is reported; after the failed time-out more the link fails. None: the
  // agent's own behaviour only.
  std::optional<std::chrono::milliseconds> disconnected_timeout;
  std::optional<std::chrono::milliseconds> failed_timeout;
  // Runs first on the agent's thread (tests move it into a network namespace); a non-empty text
  // is the reason the agent could not be made.
  std::function<std::string()> thread_setup;
  // Where the disconnected notice goes; dropped when empty.
  LineSink report;
};

// A candidate this side gathered: its type and its text from the foundation on (RFC 8839 without
// "a=candidate:").
struct LocalCandidate {
  IceCandidateType type = IceCandidateType::Host;
  std::string text;
};

// A peer's candidate as the agent parsed it.
struct RemoteCandidate {
  IceCandidateType type = IceCandidateType::Host;
  std::optional<IpAddress> ip;  // none when the text named a host, not an address
  std::shared_ptr<void> handle;  // the agent's own candidate
};

struct SelectedPair {
  IceCandidateType local_type = IceCandidateType::Host;
  IceCandidateType remote_type = IceCandidateType::Host;
  SocketAddress local;
  SocketAddress remote;
};

class IceAgent;

// The agent's established connection as a datagram link. Agent errors are I/O errors of kind other.
class IceLink final : public PacketLink {
 public:
  explicit IceLink(std::shared_ptr<IceAgent> agent);
  ~IceLink() override;
  boost::asio::awaitable<IoResult<std::size_t>> recv(std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<IoResult<std::size_t>> send(std::span<const std::uint8_t> datagram) override;
  bool take_received(std::vector<PacketDatagram>& out) override;
  boost::asio::awaitable<IoResult<void>> send_many(std::span<PacketDatagram> batch) override;
  const std::shared_ptr<IceAgent>& agent() const { return agent_; }

 private:
  std::shared_ptr<IceAgent> agent_;
};

class IceAgent : public std::enable_shared_from_this<IceAgent> {
 public:
  struct Impl;
  // Starts the agent's thread and makes the agent with one stream of one component: UDP over
  // IPv4 and IPv6, no ICE-TCP, no UPnP, relay candidates only when asked. The error is the
  // agent's ("ice agent: " is the caller's prefix).
  static Result<std::shared_ptr<IceAgent>> create(boost::asio::any_io_executor ex, IceAgentConfig config);
  ~IceAgent();  // closes the agent and joins its thread
  IceAgent(const IceAgent&) = delete;
  IceAgent& operator=(const IceAgent&) = delete;

  const std::string& local_ufrag() const;
  const std::string& local_pwd() const;

  // Hooks, set before gather(); both run on the executor. The candidate hook gets none once
  // gathering has ended.
  void on_candidate(std::function<void(std::optional<LocalCandidate>)> hook);
  void on_state(std::function<void(IceState)> hook);

  boost::asio::awaitable<Result<void>> gather();

  // Parses one candidate line ("a=candidate:..."); none when the agent cannot read it.
  boost::asio::awaitable<std::optional<RemoteCandidate>> parse_remote(std::string sdp_line);
  boost::asio::awaitable<void> add_remote(RemoteCandidate candidate);
  boost::asio::awaitable<void> set_remote_credentials(std::string ufrag, std::string pwd);
  // How many remote candidates the agent holds.
  boost::asio::awaitable<std::size_t> remote_candidate_count();

  // Waits until the component is READY (true) or FAILED (false); completes at once when it already
  // is one of them. Cancellable.
  boost::asio::awaitable<bool> wait_connected();

  boost::asio::awaitable<std::optional<SelectedPair>> selected_pair();

  // Closes the agent (its sockets and TURN allocations) and waits for that; later calls fail.
  boost::asio::awaitable<void> close();

  // The datagram path of IceLink.
  boost::asio::awaitable<IoResult<std::size_t>> recv(std::span<std::uint8_t> buffer);
  boost::asio::awaitable<IoResult<std::size_t>> send(std::span<const std::uint8_t> datagram);
  // What has arrived, appended to `out` without waiting; false when nothing has.
  bool take_received(std::vector<PacketDatagram>& out);
  // Sends the batch in order up to the first failure: on the selected pair's own socket when it
  // may, else through libnice (a burst is handed to the agent's thread in one go).
  boost::asio::awaitable<IoResult<void>> send_many(std::span<PacketDatagram> batch);

  IceState state() const;
  // Whether datagrams now leave on the selected pair's own socket in batches (a pair whose local
  // side is not a TURN allocation), rather than one by one through libnice.
  bool sends_on_pair_socket() const;

  explicit IceAgent(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quarn
