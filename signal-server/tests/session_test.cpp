// Per-connection services without a socket: the connection guard's counts, the live-session
// operations, the log's address form, the hub's reading of envelopes and stats, and the relay
// fault-injection decision.
#include "signal-server/signalling/session.hpp"

#include <gtest/gtest.h>

#include "signal-server/signalling/forward.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal/message.hpp"

namespace quarn::hub {
namespace {

// Checks the hub's per-connection bookkeeping by calling it directly, with no socket. The guard
// tests build a state with chosen caps, where 0 means no cap, and follow a total counter and a
// per-address map that must both fall back as guards are released. The session tests insert an
// entry and then update, read or take it by id. The decoding and chaos tests need no hub; the
// chaos ones pass the random state in themselves, so comparing states shows whether a draw took
// place.
std::shared_ptr<HubState> hub_with(std::uint32_t max_conns, std::uint32_t per_ip) {
  HubConfig config;
  config.max_conns = max_conns;
  config.max_conns_per_ip = per_ip;
  return std::make_shared<HubState>(std::move(config), AuthState{}, nullptr, DbHandle{}, default_budget_limits());
}

IpAddr ip(const char* text) { return *IpAddr::parse(text); }

// Counts addresses, not connections: two guards from one address make one entry. The lock is the
// map's own and is released on return.
std::size_t per_ip_entries(HubState& hub) {
  std::lock_guard lock(hub.conns_per_addr.mutex);
  return hub.conns_per_addr.map.size();
}

// An absent address reads as 0, so this cannot tell an erased entry from one left at zero;
// per_ip_entries shows that difference.
std::uint32_t per_ip_count(HubState& hub, const IpAddr& a) {
  std::lock_guard lock(hub.conns_per_addr.mutex);
  auto it = hub.conns_per_addr.map.find(a);
  return it == hub.conns_per_addr.map.end() ? 0 : it->second;
}

TEST(ConnGuard, NoCapsAdmitAllAndLeaveThePerAddressMapEmpty) {
  auto hub = hub_with(0, 0);
  // A guard gives its slot back when destroyed, so the guards must be kept here for the count to
  // reach 100.
  std::vector<ConnGuard> guards;
  for (int i = 0; i < 100; ++i) {
    auto g = admit_connection(hub, ip("10.0.0.1"));
    ASSERT_TRUE(g);
    guards.push_back(std::move(*g));
  }
  EXPECT_EQ(hub->conn_count.load(), 100u);
  EXPECT_EQ(per_ip_entries(*hub), 0u);
  guards.clear();
  EXPECT_EQ(hub->conn_count.load(), 0u);
}

TEST(ConnGuard, PerAddressCapRefusesWithoutChangingCounts) {
  auto hub = hub_with(0, 2);
  auto a = admit_connection(hub, ip("10.0.0.1"));
  auto b = admit_connection(hub, ip("10.0.0.1"));
  ASSERT_TRUE(a && b);
  // The refusal must undo or avoid any counting: both counts stay at 2, or the address would lose
  // slots with each refused attempt.
  EXPECT_FALSE(admit_connection(hub, ip("10.0.0.1")));
  EXPECT_EQ(hub->conn_count.load(), 2u);
  EXPECT_EQ(per_ip_count(*hub, ip("10.0.0.1")), 2u);
  auto other = admit_connection(hub, ip("2001:db8::1"));
  EXPECT_TRUE(other);
  a.reset();
  EXPECT_EQ(per_ip_count(*hub, ip("10.0.0.1")), 1u);
  EXPECT_TRUE(admit_connection(hub, ip("10.0.0.1")));  // admitted, then released at once
  b.reset();
  other.reset();
  // An entry has to be erased when its count reaches zero, otherwise the map would grow with every
  // address ever seen.
  EXPECT_EQ(per_ip_entries(*hub), 0u);
  EXPECT_EQ(hub->conn_count.load(), 0u);
}

TEST(ConnGuard, TotalCapCountsEveryAddress) {
  auto hub = hub_with(3, 0);
  std::vector<ConnGuard> guards;
  // The result is dereferenced unchecked, which holds because these three admissions just fill the
  // cap of 3.
  for (const char* a : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) guards.push_back(std::move(*admit_connection(hub, ip(a))));
  EXPECT_FALSE(admit_connection(hub, ip("10.0.0.4")));
  EXPECT_EQ(hub->conn_count.load(), 3u);
  guards.pop_back();
  EXPECT_TRUE(admit_connection(hub, ip("10.0.0.4")));
}

TEST(ConnGuard, ReleasesOnceHoweverOftenItIsDropped) {
  auto hub = hub_with(0, 4);
  auto g = admit_connection(hub, ip("10.0.0.1"));
  // The second slot makes a double release visible: the count would drop to 0, where one release
  // leaves 1.
  auto keep = admit_connection(hub, ip("10.0.0.1"));
  g->drop_connection_slot();
  g->drop_connection_slot();
  // `moved` is still alive at the checks below, so they cover two explicit drops, a move and the
  // destruction of the moved-from guard.
  ConnGuard moved = std::move(*g);
  g.reset();
  EXPECT_EQ(hub->conn_count.load(), 1u);
  EXPECT_EQ(per_ip_count(*hub, ip("10.0.0.1")), 1u);
}

TEST(LogIpPrefix, KeepsTheNetworkPartOnly) {
  EXPECT_EQ(log_ip_prefix(ip("203.0.113.77")), "203.0.113.0/24");
  EXPECT_EQ(log_ip_prefix(ip("2001:db8:85a3:8d3:1319:8a2e:370:7348")), "2001:db8:85a3::/48");
  // The three kept groups are written out even when they are zero, with no shortening to "::".
  EXPECT_EQ(log_ip_prefix(ip("::1")), "0:0:0::/48");
  EXPECT_EQ(log_ip_prefix(std::string_view("not an address")), "");
}

// A session that has done nothing yet: no role, bytes, transport or rejection. Both times start at
// 100, so later values show that an update touched last_seen.
LiveSession entry(std::uint64_t id) {
  LiveSession s;
  s.id = id;
  s.connected_at = 100;
  s.last_seen = 100;
  s.ip = "10.0.0.1";
  s.plan = "free";
  return s;
}

TEST(LiveSessions, InsertReplacesAndUpdatesFindTheirEntry) {
  auto hub = hub_with(0, 0);
  insert_live_session(*hub, entry(7));
  auto replacement = entry(7);
  replacement.plan = "max";
  insert_live_session(*hub, replacement);
  // The same id overwrites the entry, so the map still holds one, now with the plan "max".
  EXPECT_EQ(hub->live_sessions.map.size(), 1u);
  EXPECT_EQ(find_live_session(*hub, 7)->plan, "max");

  set_session_intent(*hub, 7, "quic-intent", 200);
  set_session_intent(*hub, 7, "https-intent", 300);
  auto s = find_live_session(*hub, 7);
  EXPECT_EQ(s->transport, "quic-intent");
  EXPECT_EQ(s->last_seen, 300);

  set_session_rejected(*hub, 7, "blocked", 400);
  EXPECT_EQ(find_live_session(*hub, 7)->rejected, "blocked");
  EXPECT_EQ(find_live_session(*hub, 7)->last_seen, 400);

  // Unknown ids change nothing.
  set_session_intent(*hub, 8, "quic-intent", 500);
  set_session_rejected(*hub, 8, "x", 500);
  EXPECT_FALSE(find_live_session(*hub, 8));

  // Taking removes the entry and hands it over, so a second take finds nothing and a late
  // rejection must not create it again.
  auto taken = take_live_session(*hub, 7);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(take_live_session(*hub, 7));
  set_session_rejected(*hub, 7, "late", 600);
  EXPECT_FALSE(find_live_session(*hub, 7));
}

TEST(LiveSessions, IntentIsCutAtACharacterBoundary) {
  auto hub = hub_with(0, 0);
  insert_live_session(*hub, entry(1));
  insert_live_session(*hub, entry(2));
  // Forty bytes are cut to the limit of 32.
  set_session_intent(*hub, 1, std::string(40, 'a'), 1);
  EXPECT_EQ(find_live_session(*hub, 1)->transport, std::string(32, 'a'));
  // "é" is two bytes; at bytes 31-32 it would be split, so the cut stops before it.
  set_session_intent(*hub, 2, std::string(31, 'a') + "é" + "zz", 1);
  EXPECT_EQ(find_live_session(*hub, 2)->transport, std::string(31, 'a'));
}

TEST(LiveSessions, ReportsSumBytesReplaceTheTransportAndKeepTheFirstRungs) {
  auto hub = hub_with(0, 0);
  auto e = entry(1);
  e.transport = "quic-intent";
  insert_live_session(*hub, e);
  std::vector<RungOutcome> ten;
  // Ten entries break three limits at once: more than 8 rungs, a number above the 32-bit maximum
  // and an error text longer than 24 bytes.
  for (int i = 0; i < 10; ++i) ten.push_back({"rung-" + std::to_string(i), 5'000'000'000ull, std::string(30, 'e')});

  record_session_stats(*hub, 1, "", 100, ten, 200);
  auto s = find_live_session(*hub, 1);
  EXPECT_EQ(s->transport, "quic-intent");  // an empty transport leaves it
  EXPECT_EQ(s->bytes, 100u);
  EXPECT_EQ(s->last_seen, 200);
  ASSERT_TRUE(s->rungs);
  ASSERT_EQ(s->rungs->size(), 8u);
  // The number is clamped to 4294967295; plain truncation to 32 bits would give 705032704.
  EXPECT_EQ(s->rungs->at(7), (RungOutcome{"rung-7", 4294967295ull, std::string(24, 'e')}));

  // Bytes add up, 100 + 250 = 350, and the transport is replaced, but the rungs of the first
  // report stay and "other" is not stored.
  record_session_stats(*hub, 1, "ws-relay", 250, {{"other", 1, ""}}, 300);
  s = find_live_session(*hub, 1);
  EXPECT_EQ(s->transport, "ws-relay");
  EXPECT_EQ(s->bytes, 350u);
  EXPECT_EQ(s->rungs->size(), 8u);
  EXPECT_EQ(s->rungs->at(0).rung, "rung-0");
  EXPECT_EQ(s->last_seen, 300);

  // Cut at 32 bytes on a character boundary; "é" at bytes 31-32 goes whole.
  record_session_stats(*hub, 1, std::string(40, 't'), 0, {}, 400);
  EXPECT_EQ(find_live_session(*hub, 1)->transport, std::string(32, 't'));
  record_session_stats(*hub, 1, std::string(31, 't') + "é" + "zz", 0, {}, 400);
  EXPECT_EQ(find_live_session(*hub, 1)->transport, std::string(31, 't'));

  // The byte sum saturates.
  record_session_stats(*hub, 1, "", UINT64_MAX - 100, {}, 500);
  // The sum stood at 350, so the report before this one already passed the top and was held there.
  // Another 1000 must leave it at the maximum, not wrap to a small number.
  record_session_stats(*hub, 1, "", 1000, {}, 500);
  EXPECT_EQ(find_live_session(*hub, 1)->bytes, UINT64_MAX);

  // A session without an entry is no error.
  record_session_stats(*hub, 9, "x", 1, ten, 600);
  EXPECT_FALSE(find_live_session(*hub, 9));
}

TEST(LiveSessions, HistoryRowOnlyForSessionsThatDidSomething) {
  auto s = entry(1);
  EXPECT_FALSE(history_row_due(s));
  // Each pass changes one field of a fresh copy, which shows that any of the four is enough by
  // itself.
  for (int i = 0; i < 4; ++i) {
    auto t = s;
    if (i == 0) t.role = "sender";
    if (i == 1) t.bytes = 1;
    if (i == 2) t.transport = "quic-intent";
    if (i == 3) t.rejected = "blocked";
    EXPECT_TRUE(history_row_due(t)) << i;
  }
}

TEST(HubDecoding, EnvelopeFormsTheHubReadsAndRefuses) {
  // Covers an unknown type, wrong letter case, a missing or null code, a repeated key, text after
  // the value, and arrays with too many or too few elements.
  const char* refused[] = {
      R"({"type":"nope","code":"a"})",
      R"({"type":"Offer","code":"a"})",
      R"({"type":"offer"})",
      R"({"type":"offer","code":null})",
      R"({"type":"offer","type":"bye","code":"a"})",
      R"({"type":"offer","code":"a"} x)",
      R"(["bye","a",null,null,1])",
      R"(["bye"])",
      "not json",
  };
  for (const char* t : refused) EXPECT_FALSE(decode_envelope(t)) << t;
  // The brackets balance, so this is well-formed JSON that is refused for its nesting depth.
  std::string deep = R"({"type":"offer","code":"a","payload":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_FALSE(decode_envelope(deep));

  // The array form lists type, code, role and payload in that order, and the last two may be left
  // out. Unknown keys are ignored, and a type or role may also be an object with the name as key
  // and null as value.
  const char* read[] = {
      R"({"type":"offer","code":"a"})",
      R"( ["offer","a"] )",
      R"(["offer","a","sender"])",
      R"(["offer","a",null,{"x":1}])",
      R"({"type":"offer","code":"a","extra":[1,2]})",
      R"({"type":{"offer":null},"code":"a"})",
      R"({"type":"offer","code":"a","role":{"sender":null}})",
  };
  for (const char* t : read) {
    auto e = decode_envelope(t);
    ASSERT_TRUE(e) << t;
    EXPECT_EQ(e->type, MsgKind::Offer) << t;
    EXPECT_EQ(e->code, "a") << t;
  }
  EXPECT_EQ(decode_envelope(R"({"type":"offer","code":"a","role":{"sender":null}})")->role, Role::Sender);
  auto arr = decode_envelope(R"(["bye","ABC"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->type, MsgKind::Bye);
  EXPECT_FALSE(arr->role);
  EXPECT_FALSE(arr->payload);
}

TEST(HubDecoding, StatsPayload) {
  auto empty = decode_stats_payload(*json::parse("{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Stats{});
  auto rungs = decode_stats_payload(*json::parse(R"({"rungs":[{"rung":"quic-direct","other":1}],"bytes":5})"));
  ASSERT_TRUE(rungs);
  ASSERT_EQ(rungs->rungs.size(), 1u);
  // Fields missing from a rung become 0 and empty text, and the unknown key is skipped.
  EXPECT_EQ(rungs->rungs[0], (RungOutcome{"quic-direct", 0, ""}));
  EXPECT_EQ(rungs->bytes, 5u);
  // Each text must get through json::parse, since its result is dereferenced; the refusal has to
  // come from the stats decoder, even for the repeated key.
  for (const char* bad : {R"({"bytes":-1})", R"({"bytes":1.5})", R"({"transport":null})", "null", "3",
                          R"({"bytes":1,"bytes":2})", R"(["t",1,2,[],5])"})
    EXPECT_FALSE(decode_stats_payload(*json::parse(bad))) << bad;
}

TEST(Chaos, DecisionsFollowTheSettings) {
  std::uint64_t state = next_chaos_seed();
  // With the lowest bit set, a seed cannot be zero.
  EXPECT_EQ(state & 1, 1u);
  EXPECT_NE(state, next_chaos_seed());

  // All zero: no draw at all.
  const auto before = state;
  EXPECT_EQ(plan_chaos({}, state), ChaosPlan{});
  EXPECT_EQ(state, before);

  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(plan_chaos({1.0, 0.0, 0}, state).drop);
    const auto dup = plan_chaos({0.0, 1.0, 0}, state);
    EXPECT_FALSE(dup.drop);
    // Two copies means the message itself and one duplicate.
    EXPECT_EQ(dup.copies, 2u);
    // Short delays are exact, while longer ones may grow a little: nothing at 5 ms, at most 2 at
    // 16 ms and at most 5 at 100 ms.
    EXPECT_EQ(plan_chaos({0.0, 0.0, 5}, state).delay_ms, 5u);
    const auto d100 = plan_chaos({0.0, 0.0, 100}, state).delay_ms;
    EXPECT_GE(d100, 100u);
    EXPECT_LE(d100, 105u);
    const auto d16 = plan_chaos({0.0, 0.0, 16}, state).delay_ms;
    EXPECT_GE(d16, 16u);
    EXPECT_LE(d16, 18u);
  }
  // Certain outcomes draw nothing; a delay of at least 8 ms draws once.
  auto s2 = state;
  (void)plan_chaos({1.0, 0.0, 0}, s2);
  (void)plan_chaos({0.0, 1.0, 5}, s2);
  EXPECT_EQ(s2, state);
  (void)plan_chaos({0.0, 0.0, 8}, s2);
  // Advancing a copy by hand one step and reaching the same state shows that the 8 ms delay drew
  // exactly once.
  auto s3 = state;
  chaos_next(s3);
  EXPECT_EQ(s2, s3);
}

TEST(Chaos, SamplesLieInTheUnitInterval) {
  // A fixed start gives the same sequence in each run, so the bounds below cannot fail by chance.
  std::uint64_t state = 1;
  double lo = 1.0, hi = 0.0;
  for (int i = 0; i < 10000; ++i) {
    const double x = chaos_sample(state);
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  EXPECT_GE(lo, 0.0);
  EXPECT_LT(hi, 1.0);
  // The range checks alone would accept a generator stuck on one value; these two require samples
  // close to both ends.
  EXPECT_LT(lo, 0.01);
  EXPECT_GT(hi, 0.99);
}

}  // namespace
}  // namespace quarn::hub
