/*
 * Builds the link to the peer: over ICE when a path is found, else over the signalling relay
 * unless the caller forbids it. ice_connect puts the set-up on one strand and runs connect_on,
 * which resolves the servers, creates the agent, trades commitments, sends our reveal and checks
 * the peer's, and only then starts gathering. A signal pump supplies the queues these steps wait
 * on. The order carries the protocol: commitments come before reveals, and the peer's credentials
 * reach the agent only after its reveal passed. Errors end the set-up early, while a lack of
 * connectivity leads on to the fallback.
 */
#include "nat/connect.hpp"

#include <algorithm>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "core/base64.hpp"
#include "core/display_text.hpp"
#include "core/env.hpp"
#include "core/identity.hpp"
#include "core/on_strand.hpp"
#include "core/sas_hash.hpp"
#include "nat/candidates.hpp"
#include "nat/handshake_wait.hpp"
#include "nat/ice_url.hpp"
#include "nat/peer_input.hpp"
#include "transport/sas.hpp"

namespace quarn {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The first address of a host, or the resolver's error.
asio::awaitable<Result<std::string>> first_address(std::string host) {
  auto found = co_await resolve_ice_host(std::move(host));
  if (!found) co_return std::unexpected(found.error());
  co_return found->front();
}

}  // namespace

IceTimeouts ice_timeouts_from_env() {
  return {ms_setting(env_value("QUARN_ICE_DISCONNECTED_MS"), std::chrono::seconds(5)),
          ms_setting(env_value("QUARN_ICE_FAILED_MS"), std::chrono::seconds(13))};
}

asio::awaitable<Result<IceServerPlan>> build_ice_servers(std::string stun_url, std::vector<TurnServer> turn,
                                                         LineSink report) {
  IceServerPlan plan;
  // The word for none asks for no STUN server: gathering goes on with host and relay candidates.
  if (stun_url != STUN_URL_NONE) {
    auto stun = parse_ice_url(stun_url);
    // A well-formed URL of another scheme is turned into an error here, so that it leaves through
    // the same return as one that failed to parse.
    if (stun && stun->scheme != IceUrlScheme::Stun) stun = fail(ErrorKind::Invalid, "only stun: URLs are supported");
    if (!stun) co_return fail(ErrorKind::Other, fmt::format("ice stun url: {}", stun.error().message));
    // The host is copied because the resolver call consumes its argument, and the hint below still
    // needs `stun->host`.
    std::string stun_host = stun->host;
    auto stun_ip = co_await first_address(std::move(stun_host));
    if (stun_ip)
      plan.stun = std::pair{*stun_ip, stun->port};
    else
      report.hint(fmt::format("[ice] STUN server {} unavailable ({}); gathering without it\n",
                              escape_unsafe_chars(stun->host), escape_unsafe_chars(stun_ip.error().message)));
  }

  for (auto& server : turn) {
    auto url = parse_ice_url(server.url);
    if (url && url->scheme != IceUrlScheme::Turn && url->scheme != IceUrlScheme::Turns)
      url = fail(ErrorKind::Invalid, "not a turn: or turns: URL");
    // Starts out as an error so that one test below covers both failures. For a bad URL it carries
    // the parse error; for a good one the blank Error is only a placeholder, overwritten by the
    // resolver's answer.
    Result<std::string> ip = std::unexpected(url ? Error{} : url.error());
    if (url) {
      std::string host = url->host;
      ip = co_await first_address(std::move(host));
    }
    if (!ip) {
      // The TURN grant comes from the hub: its words reach the terminal only escaped.
      report(fmt::format("[turn] ignoring bad TURN url {}: {}\n", escape_unsafe_chars(server.url),
                         escape_unsafe_chars(ip.error().message)));
      continue;
    }
    IceRelayServer relay;
    relay.address = *ip;
    relay.port = url->port;
    relay.username = server.user;
    relay.credential = server.credential;
    // TLS follows from the scheme and TCP from the URL's transport, each on its own, so a turns:
    // URL sets `tls` whatever its transport says.
    relay.tls = url->scheme == IceUrlScheme::Turns;
    relay.tcp = url->transport == IceUrlTransport::Tcp;
    plan.relays.push_back(std::move(relay));
  }
  co_return plan;
}

namespace {

asio::awaitable<Result<IceConnectResult>> connect_on(asio::any_io_executor ex, IceConnectInput input,
                                                     IceConnectSeams seams) {
  auto client = input.client;
  // Forced relay leaves before any server is resolved or agent created, so none of the ICE
  // settings matter on this path.
  if (input.force_relay) {
    RelayHandshakeInput relay_in{client, input.local_fingerprint, input.phase, input.require_verify, input.mobile};
    co_return co_await relay_only_handshake(ex, std::move(relay_in), seams.relay_only);
  }
  // The set-up's lines go to the caller's sink; without one they are dropped.
  LineSink report = seams.report;
  const std::string room = client->code();
  const bool sender = client->role() == Role::Sender;

  auto plan = co_await build_ice_servers(input.stun_url, input.turn_servers, report);
  if (!plan) co_return std::unexpected(plan.error());
  const auto timeouts = ice_timeouts_from_env();
  IceAgentConfig config;
  config.controlling = sender;
  config.stun = plan->stun;
  config.relays = plan->relays;
  // With no usable TURN server the restriction is dropped: `force_turn` with an empty relay list
  // still gathers every kind of candidate, where a relay-only agent would have nothing to offer.
  config.relay_only = input.force_turn && !plan->relays.empty();
  config.disconnected_timeout = timeouts.disconnected;
  config.failed_timeout = timeouts.failed;
  config.thread_setup = seams.agent_thread_setup;
  config.report = report;
  auto made = IceAgent::create(ex, std::move(config));
  if (!made) co_return fail(ErrorKind::Other, fmt::format("ice agent: {}", made.error().message));
  std::shared_ptr<IceAgent> agent = std::move(*made);
  auto local_counts = std::make_shared<CandidateCounts>();
  // Hooked up before gather() is called further down, so that the first candidates found are not
  // missed.
  agent->on_candidate(on_local_candidate(client, local_counts));

  auto pump = start_signal_pump(ex, client, PumpVariant::Connect, report);

  auto commits = detail::exchange_commitments(client, input.local_fingerprint, input.phase, pump.commit, seams.tick,
                                             seams.commit_ticks, "connect");
  auto exchanged = co_await std::move(commits);
  if (!exchanged) co_return std::unexpected(exchanged.error());
  const Key32 our_public = exchanged->our_public;

  // Our reveal can be built only now, because it carries the public key that came out of the
  // commitment exchange.
  Offer ours;
  ours.ufrag = agent->local_ufrag();
  ours.pwd = agent->local_pwd();
  ours.fingerprint = input.local_fingerprint;
  ours.epk = base64_encode(our_public);
  ours.mc_udp_port = input.mc_udp_port;
  ours.mc_paths = input.mc_paths;
  ours.require_verify = input.require_verify;
  ours.mobile = input.mobile;
  sign_identity_binding(room, ours, input.local_fingerprint, our_public);
  if (auto sent = detail::send_reveal(*client, ours); !sent) co_return std::unexpected(sent.error());

  // The peer reveals only once it holds our commitment, and one sent before its side listened (its
  // set-up started later than ours) is lost: ours goes again each tick until its reveal is in.
  std::function<void()> recommit;
  // Without repeats the wait is a single tick as long as the whole reveal timeout.
  int reveal_ticks = 1;
  std::chrono::milliseconds reveal_tick = seams.reveal_timeout;
  // Repeats are set up only if the phase did not already bring the peer's commitment. The test for
  // a positive tick also keeps the division below from dividing by zero.
  if (!input.phase.peer_commit && seams.tick.count() > 0) {
    const Hash32 commitment = sas_commit_hash(input.local_fingerprint, our_public);
    recommit = [client, commitment, stamp = detail::phase_of(input.phase)] {
      (void)encode_sas_commit(*client, commitment, stamp);
    };
    reveal_tick = seams.tick;
    // The defaults give 15000 / 1000 = 15 waits of one second. A tick longer than the timeout
    // would divide to 0, so max keeps at least one wait.
    reveal_ticks = std::max(1, static_cast<int>(seams.reveal_timeout / seams.tick));
  }
  auto reveal_wait = detail::wait_with_repeats(pump.offer, reveal_tick, reveal_ticks, std::move(recommit),
                                               "connect: signaling closed before offer/answer",
                                               "connect: timed out waiting for the peer's offer/answer");
  auto peer = co_await std::move(reveal_wait);
  if (!peer) co_return std::unexpected(peer.error());

  // Compares the reveal with the commitment received earlier and consumes our keys, so
  // `exchanged->keys` must not be used after this call.
  auto outcome = check_peer_reveal("connect", room, input.local_fingerprint, std::move(exchanged->keys), *peer,
                                   exchanged->peer_commit);
  if (!outcome) co_return std::unexpected(outcome.error());

  IceConnectResult result = detail::result_of(std::move(*outcome), *peer, pump.relay_limited);
  result.peer_mc_udp_port = peer->mc_udp_port;
  result.peer_mc_paths = peer->mc_paths;

  // The candidate exchange starts only now: nothing is gathered before the peer's reveal passed.
  auto peer_counts = std::make_shared<CandidateCounts>();
  co_await agent->set_remote_credentials(peer->ufrag, peer->pwd);
  // Runs detached beside the rest of the set-up; its shared pointers keep the queue, agent and
  // counts alive however this coroutine ends. `direct_only` becomes its `refuse_relayed`.
  asio::co_spawn(ex, remote_candidate_intake(pump.candidates, agent, peer_counts, input.direct_only), asio::detached);
  if (auto gathered = co_await agent->gather(); !gathered)
    co_return fail(ErrorKind::Other, fmt::format("ice gather: {}", gathered.error().message));

  // When this is set, gathering has still been started, but the connectivity race and the failure
  // report are both skipped and control falls through to the relay.
  const bool forced = env_is_set("QUARN_FORCE_RELAY_FALLBACK");
  auto failed = detail::AsyncQueue<int>::create();
  agent->on_state(fire_on_ice_failed(failed));
  const auto started = std::chrono::steady_clock::now();

  bool connected = false;
  if (!forced) {
    asio::steady_timer limit(ex, input.connect_timeout);
    auto ready = agent->wait_connected();
    auto expired = limit.async_wait(asio::use_awaitable);
    auto gave_up = failed->wait();
    // The first of the three to finish ends the race and cancels the others: index 0 is the
    // agent's answer, 1 the time limit, 2 the failure hook.
    auto r_race = on_strand(std::move(ready) || std::move(expired) || std::move(gave_up));
    auto r = co_await std::move(r_race);
    // Winning the race is not enough, as the agent may answer false; both the index and the value
    // must agree.
    connected = r.index() == 0 && std::get<0>(r);
  }

  if (connected) {
    // Candidates still being gathered keep trickling to the peer until gathering ends.
    auto pair = co_await agent->selected_pair();
    // A direct-only transfer takes no pair through a TURN server, the peer's included.
    if (pair && input.direct_only &&
        (pair->local_type == IceCandidateType::Relay || pair->remote_type == IceCandidateType::Relay ||
         peer_counts->relayed_seen(pair->remote))) {
      // Clearing `connected` sends a refused pair down the same road as no pair at all: report,
      // close, then the fallback decision.
      report("[ice] the only pair found runs through a relay, which this transfer does not use\n");
      connected = false;
    }
  }

  if (connected) {
    auto pair = co_await agent->selected_pair();
    // With no pair to read, the link is still returned, only without addresses or relay flags.
    if (pair) {
      if (pair->local_type == IceCandidateType::Relay || pair->remote_type == IceCandidateType::Relay) {
        result.relayed = true;
        result.turn = true;
      } else {
        // Addresses are filled in for direct pairs alone; a TURN pair sets the two flags instead.
        result.peer_address = pair->remote;
        result.local_address = pair->local;
      }
    }
    // The link shares ownership of the agent, which therefore lives on after this coroutine
    // returns.
    result.link = std::make_shared<IceLink>(agent);
    co_return result;  // dropping the pump's stop ends it
  }

  if (!forced) {
    // The clock started after gather() returned, so the time shown covers the connectivity attempt
    // without the steps before it.
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    report(fmt::format("[ice] no connectivity after {:.1f}s — local {} | peer {}{}\n", took.count(),
                       candidate_summary(*local_counts), candidate_summary(*peer_counts),
                       local_counts->host.load() == 0 ? NO_HOST_CANDIDATES_HINT : std::string_view()));
  }
  // Both hooks are removed before closing, so that state changes or candidates arising during the
  // close no longer reach the peer or the failure queue.
  agent->on_candidate(nullptr);
  agent->on_state(nullptr);
  co_await agent->close();
  // No path was found, and none may be taken through a relay.
  if (!input.relay_fallback) co_return fail(ErrorKind::NotFound, std::string(RELAY_FALLBACK_DISABLED_TEXT));
  // The pump's stop moves into the link, so the pump keeps running and feeding `relay_data` after
  // the return. On the ICE path the stop is dropped instead.
  result.link = std::make_shared<RelayLink>(client, pump.relay_data, std::move(pump.stop));
  result.relayed = true;
  // `relayed` without `turn` marks the signalling relay; a TURN pair sets both.
  result.turn = false;
  co_return result;
}

}  // namespace

asio::awaitable<Result<IceConnectResult>> ice_connect(asio::any_io_executor ex, IceConnectInput input,
                                                      IceConnectSeams seams) {
  // One strand for the set-up, its signal pump and the agent's answers. On a pool's executor the
  // agent's "connected: no" and the failure watch can finish one race on two threads at once,
  // which an Asio parallel group does not survive.
  auto strand = asio::make_strand(ex);
  // An Asio awaitable does not start until awaited, so nothing runs before on_strand takes it
  // over. Passing the strand as `ex` puts the timer and the detached intake on it too.
  auto connecting = connect_on(strand, std::move(input), std::move(seams));
  auto run = on_strand(strand, std::move(connecting));
  co_return co_await std::move(run);
}

}  // namespace quarn
