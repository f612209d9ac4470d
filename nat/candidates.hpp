#pragma once
// The trickle exchange around the ICE agent: counting and sending the candidates this side gathers,
// taking in the peer's (filtered, counted, at most 64), the one-shot that tells the connect logic
// the agent gave up, and the one-line summary of both sides' counts for the failure report.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/queue.hpp"
#include "nat/ice_agent.hpp"
#include "signal/client.hpp"

namespace quarn {

inline constexpr std::size_t MAX_REMOTE_CANDIDATES = 64;

struct CandidateCounts {
  std::atomic<std::uint32_t> host{0};
  std::atomic<std::uint32_t> srflx{0};
  std::atomic<std::uint32_t> relay{0};
  std::atomic<std::uint32_t> prflx{0};  // peer-reflexive and anything else
  std::atomic<std::uint32_t> filtered{0};

  void count(IceCandidateType type);
  // The addresses of the relayed candidates the peer announced, refused or not: a pair reached
  // through one of them (seen as peer-reflexive) runs through the peer's TURN server.
  void note_relayed(const IpAddress& ip);
  bool relayed_seen(const SocketAddress& remote) const;

 private:
  mutable std::mutex relayed_mutex_;
  std::vector<IpAddress> relayed_;
};

// "host=2 srflx=1 relay=0 prflx=0", with " filtered=N" when N is not 0.
std::string candidate_summary(const CandidateCounts& counts);

// The wire text of a candidate line: from the foundation on, without "a=candidate:" or "candidate:".
std::string candidate_wire_text(std::string_view agent_line);
// The line the agent parses, from a text with or without either prefix.
std::string candidate_sdp_line(std::string_view wire_text);
// Whether the text names its connection address by a host name (such as "x.local") rather than
// an IP address; such a candidate can never be a usable peer address.
bool candidate_names_host(std::string_view wire_text);

// The agent's candidate hook: counts the candidate and sends it as a "candidate" message; drops it
// silently once the signalling connection is gone. At the end of gathering it lets go of the client.
std::function<void(std::optional<LocalCandidate>)> on_local_candidate(std::shared_ptr<SignalClient> client,
                                                                     std::shared_ptr<CandidateCounts> counts);

// Takes the peer's candidate texts until the queue closes: unparsable texts are dropped uncounted,
// unusable addresses counted as filtered, the rest added to the agent and counted; after 64 added
// the rest are ignored. With `refuse_relayed` the peer's relayed candidates are counted as filtered.
boost::asio::awaitable<void> remote_candidate_intake(std::shared_ptr<detail::AsyncQueue<std::string>> queue,
                                                     std::shared_ptr<IceAgent> agent,
                                                     std::shared_ptr<CandidateCounts> counts,
                                                     bool refuse_relayed = false);

// The agent's state hook that fires `failed` (push, then close) on the first FAILED; later states
// do nothing.
std::function<void(IceState)> fire_on_ice_failed(std::shared_ptr<detail::AsyncQueue<int>> failed);

}  // namespace quarn
