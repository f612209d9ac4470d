/*
 * Carries ICE candidates both ways between the local agent and the peer, counting them by type as
 * they pass. Outgoing ones reach the hook from on_local_candidate, lose their prefix and leave as
 * signalling messages; incoming texts are popped from a queue, filtered, parsed by the agent and
 * handed back to it. The connect code gives each direction its own CandidateCounts. Hook state
 * sits in a shared, mutex-guarded slot because the hooks outlive the calls that make them.
 */
#include "nat/candidates.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <fmt/core.h>

#include "core/json.hpp"
#include "nat/peer_input.hpp"
#include "signal/message.hpp"

namespace quarn {

namespace {

constexpr std::string_view SDP_PREFIX = "a=candidate:";
constexpr std::string_view ATTR_PREFIX = "candidate:";

// The returned views point into `text`, so the string behind it must outlive them.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    const std::size_t start = at;
    while (at < text.size() && text[at] != ' ' && text[at] != '\t') ++at;
    if (at > start) out.push_back(text.substr(start, at - start));
  }
  return out;
}

}  // namespace

void CandidateCounts::count(IceCandidateType type) {
  switch (type) {
    case IceCandidateType::Host: ++host; break;
    case IceCandidateType::ServerReflexive: ++srflx; break;
    case IceCandidateType::Relay: ++relay; break;
    case IceCandidateType::PeerReflexive: ++prflx; break;
  }
}

void CandidateCounts::note_relayed(const IpAddress& ip) {
  // The counters are atomic, but the address list is a plain vector, so adding and searching both
  // take the lock.
  std::lock_guard lock(relayed_mutex_);
  if (std::ranges::find(relayed_, ip) == relayed_.end()) relayed_.push_back(ip);
}

bool CandidateCounts::relayed_seen(const SocketAddress& remote) const {
  const auto ip = IpAddress::parse(remote.ip_string());
  if (!ip) return false;
  std::lock_guard lock(relayed_mutex_);
  return std::ranges::find(relayed_, *ip) != relayed_.end();
}

std::string candidate_summary(const CandidateCounts& c) {
  std::string out = fmt::format("host={} srflx={} relay={} prflx={}", c.host.load(), c.srflx.load(), c.relay.load(),
                                c.prflx.load());
  if (const auto f = c.filtered.load(); f != 0) out += fmt::format(" filtered={}", f);
  return out;
}

std::string candidate_wire_text(std::string_view line) {
  if (line.starts_with(SDP_PREFIX)) line.remove_prefix(SDP_PREFIX.size());
  else if (line.starts_with(ATTR_PREFIX)) line.remove_prefix(ATTR_PREFIX.size());
  return std::string(line);
}

std::string candidate_sdp_line(std::string_view text) {
  return std::string(SDP_PREFIX) + candidate_wire_text(text);
}

bool candidate_names_host(std::string_view text) {
  // foundation component transport priority address port "typ" type ...
  const std::string body = candidate_wire_text(text);
  const auto w = words(body);
  // In "1 1 udp 2130 printer.local 5000 typ host" the address is word 4 and "typ" word 6, and the
  // failed IP parse gives true. A text of another shape gives false and is left to the agent's
  // parser.
  if (w.size() < 8 || w[6] != "typ") return false;
  return !IpAddress::parse(w[4]).has_value();
}

std::function<void(std::optional<LocalCandidate>)> on_local_candidate(std::shared_ptr<SignalClient> client,
                                                                     std::shared_ptr<CandidateCounts> counts) {
  // The hook lets go of the signalling client once gathering has ended, so that an established link
  // does not keep it.
  struct Slot {
    std::mutex mutex;
    std::shared_ptr<SignalClient> client;
  };
  auto slot = std::make_shared<Slot>();
  slot->client = std::move(client);
  return [slot, counts = std::move(counts)](std::optional<LocalCandidate> c) {
    std::shared_ptr<SignalClient> client;
    {
      std::lock_guard lock(slot->mutex);
      if (!c) {
        slot->client.reset();
        return;
      }
      // Only the pointer is copied under the lock; encoding and sending run after its release, and
      // the copy keeps the client alive if another call resets the slot meanwhile.
      client = slot->client;
    }
    if (!client) return;
    counts->count(c->type);
    json::Object payload;
    payload.set("candidate", json::Value(candidate_wire_text(c->text)));
    Envelope e;
    e.type = MsgKind::Candidate;
    e.code = client->code();
    e.role = client->role();
    e.payload = json::Value(std::move(payload));
    (void)client->send_text(encode_envelope(e));
  };
}

boost::asio::awaitable<void> remote_candidate_intake(std::shared_ptr<detail::AsyncQueue<std::string>> queue,
                                                     std::shared_ptr<IceAgent> agent,
                                                     std::shared_ptr<CandidateCounts> counts, bool refuse_relayed) {
  std::size_t added = 0;
  for (;;) {
    auto text = queue->try_pop();
    if (!text) {
      if (queue->finished()) co_return;
      auto wait = queue->wait();
      co_await std::move(wait);
      continue;
    }
    // Texts past the limit are still popped and dropped, since the loop ends only when the queue
    // reports finished.
    if (added >= MAX_REMOTE_CANDIDATES) continue;
    if (candidate_names_host(*text)) {
      ++counts->filtered;
      continue;
    }
    auto line = candidate_sdp_line(*text);
    auto parsed = co_await agent->parse_remote(std::move(line));
    if (!parsed) continue;
    // Noted before the refusal below, so that relayed_seen also knows the addresses turned away
    // under `refuse_relayed`.
    if (parsed->ip && parsed->type == IceCandidateType::Relay) counts->note_relayed(*parsed->ip);
    if (!parsed->ip || !is_usable_peer_ip(*parsed->ip) || (refuse_relayed && parsed->type == IceCandidateType::Relay)) {
      ++counts->filtered;
      continue;
    }
    // Copied first, because `*parsed` is moved from in the next statement.
    const IceCandidateType type = parsed->type;
    co_await agent->add_remote(std::move(*parsed));
    counts->count(type);
    // Refused and unparsable texts never get here, so ten of them still leave 64 places.
    ++added;
  }
}

std::function<void(IceState)> fire_on_ice_failed(std::shared_ptr<detail::AsyncQueue<int>> failed) {
  struct Slot {
    std::mutex mutex;
    std::shared_ptr<detail::AsyncQueue<int>> sender;
  };
  auto slot = std::make_shared<Slot>();
  slot->sender = std::move(failed);
  return [slot](IceState state) {
    if (state != IceState::Failed) return;
    std::shared_ptr<detail::AsyncQueue<int>> sender;
    {
      std::lock_guard lock(slot->mutex);
      // Moving out empties the slot under the lock: a second Failed finds a null sender and
      // returns, which makes the hook fire once.
      sender = std::move(slot->sender);
    }
    if (!sender) return;
    sender->push(1);
    sender->close_producers();
  };
}

}  // namespace quarn
