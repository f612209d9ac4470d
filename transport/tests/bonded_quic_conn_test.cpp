// BondedQuicConn over real QUIC subflows on loopback: one endpoint pair per subflow, bound to
// 127.0.0.1, 127.0.0.2 and 127.0.0.3.

#include <map>
#include <mutex>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "transport/bonded_quic_conn.hpp"
#include "transport/quic_conn.hpp"
#include "transport/tests/quic_loopback.hpp"

namespace quarn {
namespace {

using namespace quarn::testing;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// The vectors run in parallel: index i is slot i in all five. add_pair appends to them together,
// and only once both ends are connected, so their lengths stay equal.
struct Subflows {
  std::vector<std::shared_ptr<QuicEndpoint>> client_eps, server_eps;
  std::vector<std::shared_ptr<QuicConnection>> clients, servers;
  std::vector<std::string> labels;

  // The declared move constructor suppresses the implicit default one, so it is asked for here. It
  // also rules out copies, so two objects cannot both close the same connections. After a move the
  // source's vectors are empty, and its destructor closes nothing.
  Subflows() = default;
  Subflows(Subflows&&) = default;
  // Tasks still waiting on a connection hold it: closing here ends them before the runtime goes.
  ~Subflows() {
    // Tests close some connections themselves, so close may run here a second time on the same
    // connection.
    for (const auto& c : clients) c->close(0, {});
    for (const auto& c : servers) c->close(0, {});
  }
};

// What arrived on the raw server side of each subflow: (slot, stream text) in arrival order.
struct Arrivals {
  // Guards both lists, which the recorders of every slot and arrived() share.
  std::mutex mu;
  std::vector<std::pair<std::size_t, std::string>> bi, uni;
};

// Runs detached, so it takes shared pointers by value to keep the connection and the lists alive
// in its own frame. It ends when accept_bi fails, as it does once the connection is closed.
// Streams are read to their end one after another, so an unfinished stream holds back the later
// ones of its slot.
asio::awaitable<void> record_bi(std::shared_ptr<QuicConnection> conn, std::size_t slot, std::shared_ptr<Arrivals> a) {
  for (;;) {
    auto bi = co_await conn->accept_bi();
    if (!bi) co_return;
    const auto got = co_await read_all(*bi->recv);
    // Taken only after the last co_await of the round: a coroutine may resume on another thread,
    // and a std::mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(a->mu);
    a->bi.emplace_back(slot, std::string(got.begin(), got.end()));
  }
}

// A loop of its own, so that waiting for a bidirectional stream never delays the recording of
// unidirectional ones.
asio::awaitable<void> record_uni(std::shared_ptr<QuicConnection> conn, std::size_t slot, std::shared_ptr<Arrivals> a) {
  for (;;) {
    auto in = co_await conn->accept_uni();
    if (!in) co_return;
    const auto got = co_await read_all(**in);
    std::lock_guard lock(a->mu);
    a->uni.emplace_back(slot, std::string(got.begin(), got.end()));
  }
}

// Waits (at most 10 s) until `count` streams have arrived in the list; gives what arrived.
asio::awaitable<std::vector<std::pair<std::size_t, std::string>>> arrived(
    std::shared_ptr<Arrivals> a, std::vector<std::pair<std::size_t, std::string>> Arrivals::*list, std::size_t count) {
  for (int i = 0; i < 1000; ++i) {
    {
      // The inner scope releases the lock before the sleep, so the recorders can append between
      // two looks.
      std::lock_guard lock(a->mu);
      if ((*a.*list).size() >= count) co_return *a.*list;
    }
    co_await sleep_for(10ms);
  }
  // Time is up: a short list goes back to the caller, whose comparison then fails and prints what
  // did arrive.
  std::lock_guard lock(a->mu);
  co_return *a.*list;
}

// True only if all bytes were taken and the stream was finished. The finish matters as much as the
// text, because the reader's read_all waits for the end of the stream. The text is only viewed, so
// it must outlive the awaitable.
asio::awaitable<bool> write_text(DataStream& s, std::string_view text) {
  if (!co_await send_all(s, bytes(text))) co_return false;
  auto fin = co_await s.finish();
  co_return fin.has_value();
}

asio::awaitable<std::string> read_text(DataRecvStream& s) {
  const auto got = co_await read_all(s);
  co_return std::string(got.begin(), got.end());
}

// The text of the listener's next bidirectional (or unidirectional) stream, or its error.
asio::awaitable<std::string> accept_bi_text(const BondedQuicConn& lst) {
  auto bi = co_await lst.accept_bi();
  // Errors come back as text with a prefix, so one string comparison in a test covers both success
  // and failure.
  if (!bi) co_return "error: " + bi.error().message;
  co_return co_await read_text(*bi->recv);
}
asio::awaitable<std::string> accept_uni_text(const BondedQuicConn& lst) {
  auto in = co_await lst.accept_uni();
  if (!in) co_return "error: " + in.error().message;
  co_return co_await read_text(**in);
}

// Opens a bidirectional stream with open_bi_any, writes `text` and finishes; gives the slot.
asio::awaitable<std::optional<std::size_t>> send_any(const BondedQuicConn& bond, std::string_view text) {
  // A failed open and a failed write both give nullopt, so comparing the result with a slot number
  // checks success and placement at once.
  auto placed = co_await bond.open_bi_any();
  if (!placed || !co_await write_text(*placed->send, text)) co_return std::nullopt;
  co_return placed->slot;
}
// The same with open_bi_on(slot).
asio::awaitable<std::optional<std::size_t>> send_on(const BondedQuicConn& bond, std::size_t slot,
                                                    std::string_view text) {
  auto placed = co_await bond.open_bi_on(slot);
  if (!placed || !co_await write_text(*placed->send, text)) co_return std::nullopt;
  co_return placed->slot;
}
asio::awaitable<bool> send_uni(const BondedQuicConn& bond, std::string_view text) {
  auto uni = co_await bond.open_uni();
  // The short circuit keeps a failed open from being dereferenced.
  co_return uni && co_await write_text(**uni, text);
}

class BondedLoopback : public ::testing::Test {
 protected:
  // Declared first and therefore destroyed last, after the other members of the fixture.
  Runtime rt{4};
  Identities ids = Identities::make();
  // Both configs are built from ids, which must be declared above them. Each side gets its own
  // identity and the fingerprint it expects of the other.
  std::shared_ptr<QuicServerConfig> scfg = *quic_server_config(ids.server, ids.client.fingerprint, build_crypto_provider(CipherPolicy{}));
  std::shared_ptr<QuicClientConfig> ccfg = *quic_client_config(ids.client, ids.server.fingerprint, build_crypto_provider(CipherPolicy{}));

  // Port 0 lets the system pick a free port, so endpoints can share an address; the dialing side
  // learns the server's port from local_address(). The server config is null for an endpoint that
  // only dials.
  std::shared_ptr<QuicEndpoint> endpoint_on(const std::string& ip, std::shared_ptr<QuicServerConfig> server) {
    auto sock = bind_udp_on_interface({std::nullopt, std::nullopt, *SocketAddress::parse(ip, 0)});
    EXPECT_TRUE(sock) << sock.error().message;
    auto d = make_udp_datagram_socket(rt.executor(), std::move(*sock), true);
    EXPECT_TRUE(d);
    return make_quic_endpoint_on(rt.executor(), std::move(*d), std::move(server));
  }

  // One more subflow: a fresh endpoint pair on 127.0.0.<slot+1>.
  asio::awaitable<bool> add_pair(Subflows& s) {
    const std::size_t slot = s.clients.size();
    const std::string ip = fmt::format("127.0.0.{}", slot + 1);
    auto server_ep = endpoint_on(ip, scfg);
    auto client_ep = endpoint_on(ip, nullptr);
    const SocketAddress to = server_ep->local_address();
    // connect is awaited to its end before accept is called, so the server endpoint has to
    // complete the handshake with no accept waiting and keep the connection until it is asked for.
    auto client = co_await client_ep->connect(to, ccfg);
    auto server = co_await server_ep->accept();
    // Leaving before the first push_back keeps the vectors at equal length.
    if (!client || !server) co_return false;
    s.client_eps.push_back(client_ep);
    s.server_eps.push_back(server_ep);
    s.clients.push_back(*client);
    s.servers.push_back(*server);
    s.labels.push_back(fmt::format("lo{}", slot));
    co_return true;
  }

  asio::awaitable<Subflows> connect(std::size_t n) {
    Subflows s;
    // Pairs are made one by one, so pair i gets slot i. A failed pair is reported but does not
    // stop the loop, which is why the tests check clients.size() before they index.
    for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(co_await add_pair(s));
    co_return s;
  }

  std::shared_ptr<BondedQuicConn> dialer(const Subflows& s) {
    // The bond runs over the same connection objects that s holds, so a test can end one subflow
    // underneath it with s.clients[i]->close().
    auto bond = bond_quic_dialer(s.clients, s.client_eps, s.labels);
    EXPECT_TRUE(bond);
    return *bond;
  }
  std::shared_ptr<BondedQuicConn> listener(const Subflows& s) {
    // No labels are passed on this side, and subflows() of a listener stays empty.
    auto bond = bond_quic_listener(rt.executor(), s.servers, s.server_eps);
    EXPECT_TRUE(bond);
    return *bond;
  }
  // Records every stream the raw server ends receive.
  std::shared_ptr<Arrivals> record(const Subflows& s) {
    auto a = std::make_shared<Arrivals>();
    // Two detached recorders per slot, which stop when ~Subflows closes the connections. They
    // accept on the same server connections a listener bond would use, so a test takes either
    // record() or listener() for one set of subflows, otherwise the two would compete for the
    // streams.
    for (std::size_t i = 0; i < s.servers.size(); ++i) {
      auto bi = record_bi(s.servers[i], i, a);
      asio::co_spawn(rt.executor(), std::move(bi), asio::detached);
      auto uni = record_uni(s.servers[i], i, a);
      asio::co_spawn(rt.executor(), std::move(uni), asio::detached);
    }
    return a;
  }
};

TEST_F(BondedLoopback, DialerOpensTheControlStreamFirstThenRoundRobinsOverDataSubflows) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    Subflows s = co_await connect(3);
    // GoogleTest's ASSERT macros contain a plain return, which a coroutine does not allow; hence
    // the CO_ form in coroutine bodies.
    CO_ASSERT_TRUE(s.clients.size() == 3);
    auto arrivals = record(s);
    auto bond = dialer(s);
    EXPECT_EQ(bond->quic_connection(), s.clients[0]);
    EXPECT_EQ(bond->peer_fingerprint(), ids.server.fingerprint);
    const auto km_dialer = bond->sas_keying_material();
    // Exported from the server end of slot 0, so equal material shows that the bond takes its own
    // from the control subflow and not from a data subflow.
    const auto km_server = export_sas_keying(*s.servers[0]);
    CO_ASSERT_TRUE(km_dialer && km_server);
    EXPECT_EQ(*km_dialer, *km_server);

    auto control = co_await bond->open_bi();
    CO_ASSERT_TRUE(control);
    CO_ASSERT_TRUE(co_await write_text(*control->send, "control"));
    std::vector<std::optional<std::size_t>> slots;
    for (int i = 0; i < 4; ++i) {
      const std::string text = fmt::format("data{}", i);
      slots.push_back(co_await send_any(*bond, text));
    }
    // Slot 0 is left out while data subflows live, so four opens alternate between the other two.
    EXPECT_EQ(slots, (std::vector<std::optional<std::size_t>>{1, 2, 1, 2}));

    auto got = co_await arrived(arrivals, &Arrivals::bi, 5);
    std::map<std::string, std::size_t> where;
    // Keyed by text because streams on different subflows arrive in no fixed order.
    for (const auto& [slot, text] : got) where[text] = slot;
    EXPECT_EQ(where, (std::map<std::string, std::size_t>{
                         {"control", 0}, {"data0", 1}, {"data1", 2}, {"data2", 1}, {"data3", 2}}));
    // The control stream is not counted; the data streams are.
    const auto flows = bond->subflows();
    CO_ASSERT_TRUE(flows.size() == 3);
    EXPECT_EQ(flows[0].bytes_sent, 0u);
    // Two streams of five bytes each, such as data0 and data2 on slot 1, make 10. The seven bytes
    // of the control text leave slot 0 at zero.
    EXPECT_EQ(flows[1].bytes_sent, 10u);
    EXPECT_EQ(flows[2].bytes_sent, 10u);
    EXPECT_EQ(flows[1].label, "lo1");
  }());
}

TEST_F(BondedLoopback, ClosedSubflowsAreSkippedAndSlotZeroIsTheLastResort) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    Subflows s = co_await connect(3);
    CO_ASSERT_TRUE(s.clients.size() == 3);
    auto bond = dialer(s);
    // Uses up the control stream. Without this the first send_any below would become the control
    // stream and report slot 0 instead of 2.
    CO_ASSERT_TRUE(co_await bond->open_bi());

    s.clients[1]->close(0, {});
    // With slot 1 closed the rotation has only slot 2 left, so it gives 2 each time.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(co_await send_any(*bond, "x"), 2u);
    s.clients[2]->close(0, {});
    // No data subflow is left, so data falls back to the control subflow, and the unidirectional
    // open after it succeeds there too.
    EXPECT_EQ(co_await send_any(*bond, "x"), 0u);
    EXPECT_TRUE(co_await send_uni(*bond, "x"));
    // A chosen slot is binding: slot 0 is still live here, yet open_bi_on does not fall back to it
    // as open_bi_any does.
    auto on1 = co_await bond->open_bi_on(1);
    CO_ASSERT_TRUE(!on1);
    EXPECT_EQ(on1.error().message, "subflow slot 1 is not live");

    // Ends the last live subflow, so there is nothing left to fall back to.
    s.clients[0]->close(0, {});
    auto none = co_await bond->open_bi_any();
    CO_ASSERT_TRUE(!none);
    EXPECT_EQ(none.error().message, "all bonded QUIC subflows are closed");
    auto none_uni = co_await bond->open_uni();
    CO_ASSERT_TRUE(!none_uni);
    EXPECT_EQ(none_uni.error().message, "all bonded QUIC subflows are closed");
    // Closed subflows stay counted.
    EXPECT_EQ(bond->subflow_count(), 3u);
  }());
}

TEST_F(BondedLoopback, OneSubflowCarriesEverythingAndItsFirstBidirectionalStreamIsTheControlStream) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    Subflows s = co_await connect(1);
    CO_ASSERT_TRUE(s.clients.size() == 1);
    auto bond = dialer(s);
    auto lst = listener(s);
    // Sent first on purpose: a unidirectional stream must not use up the control role, which goes
    // to the bidirectional stream opened next.
    EXPECT_TRUE(co_await send_uni(*bond, "uni"));
    EXPECT_EQ(co_await send_any(*bond, "control"), 0u);
    // The same call on the same slot as before, but now a data stream, so its four bytes are
    // counted while the seven of the control text are not.
    EXPECT_EQ(co_await send_any(*bond, "data"), 0u);

    EXPECT_EQ(co_await accept_bi_text(*lst), "control");
    EXPECT_EQ(co_await accept_bi_text(*lst), "data");
    EXPECT_EQ(co_await accept_uni_text(*lst), "uni");
    // Only the data stream was counted.
    EXPECT_EQ(bond->subflows().at(0).bytes_sent, 4u);
  }());
}

TEST_F(BondedLoopback, UnidirectionalFirstLeavesTheControlStreamForTheNextOpenBi) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    Subflows s = co_await connect(3);
    CO_ASSERT_TRUE(s.clients.size() == 3);
    auto arrivals = record(s);
    auto bond = dialer(s);
    // Goes to slot 1, the first data subflow, although the control stream is not open yet.
    EXPECT_TRUE(co_await send_uni(*bond, "uni"));
    // The first bidirectional open becomes the control stream on slot 0 even through open_bi_any,
    // which would otherwise choose a data subflow.
    EXPECT_EQ(co_await send_any(*bond, "control"), 0u);

    const auto unis = co_await arrived(arrivals, &Arrivals::uni, 1);
    EXPECT_EQ(unis, (std::vector<std::pair<std::size_t, std::string>>{{1, "uni"}}));
    const auto bis = co_await arrived(arrivals, &Arrivals::bi, 1);
    EXPECT_EQ(bis, (std::vector<std::pair<std::size_t, std::string>>{{0, "control"}}));
    // Unidirectional streams are not counted.
    for (const auto& f : bond->subflows()) EXPECT_EQ(f.bytes_sent, 0u);
  }());
}

TEST_F(BondedLoopback, OpenOnAChosenSlotIsCountedAndChecked) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    Subflows s = co_await connect(3);
    CO_ASSERT_TRUE(s.clients.size() == 3);
    auto arrivals = record(s);
    auto bond = dialer(s);

    const std::string thousand(1000, 'x');
    const std::string five_hundred(500, 'c');
    EXPECT_EQ(co_await send_on(*bond, 1, thousand), 1u);
    // open_bi_on left the control stream alone.
    EXPECT_EQ(co_await send_any(*bond, five_hundred), 0u);
    auto flows = bond->subflows();
    CO_ASSERT_TRUE(flows.size() == 3);
    // The 500 bytes did travel on slot 0, but as the control stream, which is not counted.
    EXPECT_EQ(flows[0].bytes_sent, 0u);
    EXPECT_EQ(flows[1].bytes_sent, 1000u);
    EXPECT_EQ(flows[2].bytes_sent, 0u);

    // Slot 0 counts now: the exemption belongs to the control stream, not to the slot, so the
    // seven bytes of this data stream show up.
    EXPECT_EQ(co_await send_on(*bond, 0, "on zero"), 0u);
    EXPECT_EQ(bond->subflows()[0].bytes_sent, 7u);

    // Three subflows have slots 0 to 2. A slot past the end gets the same error as a closed one.
    auto on3 = co_await bond->open_bi_on(3);
    CO_ASSERT_TRUE(!on3);
    EXPECT_EQ(on3.error().message, "subflow slot 3 is not live");

    const auto got = co_await arrived(arrivals, &Arrivals::bi, 3);
    std::map<std::size_t, std::size_t> bytes_per_slot;
    for (const auto& [slot, text] : got) bytes_per_slot[slot] += text.size();
    // The raw ends see every byte, counted or not: 500 of control plus 7 of data on slot 0, and
    // 1000 on slot 1.
    EXPECT_EQ(bytes_per_slot, (std::map<std::size_t, std::size_t>{{0, 507}, {1, 1000}}));
  }());
}

TEST_F(BondedLoopback, BuildingWithoutSubflowsIsRefused) {
  // Both builders check for an empty list themselves and return an error, so this test needs no
  // connections and no coroutine.
  auto d = bond_quic_dialer({}, {}, {});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "BondedQuicConn needs >= 1 subflow");
  auto l = bond_quic_listener(rt.executor(), {}, {});
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message, "BondedQuicConn needs >= 1 subflow");
}

TEST_F(BondedLoopback, EachSideRefusesTheOtherSidesOperations) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    Subflows s = co_await connect(3);
    CO_ASSERT_TRUE(s.clients.size() == 3);
    auto bond = dialer(s);
    auto lst = listener(s);
    // Brings results of different types to one text. An operation that succeeds by mistake gives
    // "success", which matches none of the expected messages.
    auto message = [](const auto& r) { return r ? std::string("success") : r.error().message; };

    EXPECT_EQ(message(co_await lst->open_bi()), "open_bi on a listener BondedQuicConn");
    // open_bi_any shares the refusal of open_bi, so its message names open_bi.
    EXPECT_EQ(message(co_await lst->open_bi_any()), "open_bi on a listener BondedQuicConn");
    // Slot 0 is live, so the refusal comes from the side and not from the slot check.
    EXPECT_EQ(message(co_await lst->open_bi_on(0)), "open_bi_on on a listener BondedQuicConn");
    EXPECT_EQ(message(co_await lst->open_uni()), "open_uni on a listener BondedQuicConn");
    EXPECT_EQ(message(co_await bond->accept_bi()), "accept_bi on a dialer BondedQuicConn");
    EXPECT_EQ(message(co_await bond->accept_uni()), "accept_uni on a dialer BondedQuicConn");

    // A listener reports no per-subflow figures, yet still counts its subflows.
    EXPECT_TRUE(lst->subflows().empty());
    EXPECT_EQ(lst->subflow_count(), 3u);
    EXPECT_EQ(bond->subflow_count(), 3u);
    EXPECT_EQ(lst->peer_fingerprint(), ids.client.fingerprint);
    EXPECT_EQ(lst->quic_connection(), s.servers[0]);
    // Gives no result to compare; it is enough that the call returns on a listener.
    lst->prepare_lanes(4);
  }());
}

TEST_F(BondedLoopback, ListenerReturnsTheControlStreamBeforeAnEarlierDataStream) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    Subflows s = co_await connect(2);
    CO_ASSERT_TRUE(s.clients.size() == 2);
    auto bond = dialer(s);
    auto lst = listener(s);
    // Naming the slot lets a data stream go out while the control stream is still unopened.
    EXPECT_EQ(co_await send_on(*bond, 1, "data"), 1u);
    co_await sleep_for(300ms);  // lets the data stream reach the listener's queue first
    auto control = co_await bond->open_bi();
    CO_ASSERT_TRUE(control);
    CO_ASSERT_TRUE(co_await write_text(*control->send, "control"));

    // Must pass over the data stream already waiting and return the one from slot 0. The whole
    // stream is kept, unlike in accept_bi_text, because its sending half is needed for the answer.
    auto first = co_await lst->accept_bi();
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(co_await read_text(*first->recv), "control");
    EXPECT_EQ(co_await accept_bi_text(*lst), "data");

    // Answers travel back on the same streams.
    CO_ASSERT_TRUE(co_await write_text(*first->send, "ack"));
    EXPECT_EQ(co_await read_text(*control->recv), "ack");
  }());
}

TEST_F(BondedLoopback, ControlSubflowEndingFirstFailsTheControlAcceptThenTheQueueIsServed) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    Subflows s = co_await connect(2);
    CO_ASSERT_TRUE(s.clients.size() == 2);
    auto bond = dialer(s);
    auto lst = listener(s);
    EXPECT_EQ(co_await send_on(*bond, 1, "data"), 1u);
    constexpr std::string_view why = "SAS not confirmed";
    // Slot 0 ends before any control stream was opened on it, while slot 1 stays up with a data
    // stream on its way.
    s.clients[0]->close(0, ByteView(reinterpret_cast<const std::uint8_t*>(why.data()), why.size()));

    // The peer's reason comes along with the kind it names, as over a connection that is not bonded.
    auto control = co_await lst->accept_bi();
    CO_ASSERT_TRUE(!control);
    EXPECT_EQ(control.error().message,
              "control subflow closed before the control stream (closed by peer: 0: SAS not confirmed)");
    // Code 0 is also used by the plain closes in these tests, so the kind has to come from the
    // reason text.
    EXPECT_EQ(control.error().wire, WireErrorKind::SasRejected);
    co_await lst->closed();  // the bond follows its control subflow
    // The failure above is reported once. After it accept_bi no longer waits for a control stream
    // and hands out the data stream, although the bond already counts as closed.
    EXPECT_EQ(co_await accept_bi_text(*lst), "data");

    // Once every subflow has ended and the queues are empty, accepts fail for good.
    bond->close(0, {});
    // Closing the dialer ended the remaining subflow, slot 1, and the data stream was taken above,
    // so no accept can succeed any more.
    EXPECT_EQ(co_await accept_bi_text(*lst), "error: all bonded QUIC subflows closed");
    EXPECT_EQ(co_await accept_uni_text(*lst), "error: all bonded QUIC subflows closed");
  }());
}

TEST_F(BondedLoopback, SubflowAttachedAfterTheControlSubflowEndedIsClosedWithSessionEnding) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    Subflows s = co_await connect(2);
    CO_ASSERT_TRUE(s.clients.size() == 2);
    auto bond = dialer(s);
    auto lst = listener(s);
    s.clients[0]->close(0, {});
    // Both sides must have noticed the end before anything is attached; a bond that still believed
    // itself alive could take the late subflow in.
    co_await bond->closed();
    co_await lst->closed();

    // Two separate pairs, so that each side is tested alone: pair 0 is attached to the dialer only
    // and pair 1 to the listener only, and the raw end of each shows how it was closed.
    Subflows late;
    CO_ASSERT_TRUE(co_await add_pair(late));
    CO_ASSERT_TRUE(co_await add_pair(late));
    add_bonded_subflow(*bond, late.clients[0], late.client_eps[0], "late");
    add_bonded_subflow(*lst, late.servers[1], late.server_eps[1], "late");
    // The late subflows were turned away, so the counts stay at the original two.
    EXPECT_EQ(bond->subflow_count(), 2u);
    EXPECT_EQ(lst->subflow_count(), 2u);
    EXPECT_EQ(bond->subflows().size(), 2u);
    // The close has to cross the loopback first; the reason is read only once it has arrived.
    co_await late.servers[0]->closed();
    EXPECT_EQ(late.servers[0]->close_reason(), "closed by peer: 0: session ending");
    co_await late.clients[1]->closed();
    EXPECT_EQ(late.clients[1]->close_reason(), "closed by peer: 0: session ending");
  }());
}

TEST_F(BondedLoopback, SubflowAttachedToALiveBondCarriesStreams) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    Subflows s = co_await connect(1);
    CO_ASSERT_TRUE(s.clients.size() == 1);
    auto bond = dialer(s);
    auto lst = listener(s);
    auto control = co_await bond->open_bi();
    CO_ASSERT_TRUE(control);
    CO_ASSERT_TRUE(co_await write_text(*control->send, "control"));
    // Takes the control stream out of the way, so the accepts below see only what travels over the
    // new subflow.
    auto first = co_await lst->accept_bi();
    CO_ASSERT_TRUE(first);

    // Appended to s as slot 1, so its destructor closes this pair as well.
    CO_ASSERT_TRUE(co_await add_pair(s));
    // The label given here is the one that subflows() shows, not the lo1 that add_pair stored in
    // s.labels.
    add_bonded_subflow(*bond, s.clients[1], s.client_eps[1], "direct");
    add_bonded_subflow(*lst, s.servers[1], s.server_eps[1], "ignored");
    EXPECT_EQ(bond->subflow_count(), 2u);
    EXPECT_EQ(lst->subflow_count(), 2u);
    EXPECT_TRUE(lst->subflows().empty());

    // The bond had only slot 0 until now; the new subflow takes over the data streams at once.
    EXPECT_EQ(co_await send_any(*bond, "over the new subflow"), 1u);
    EXPECT_TRUE(co_await send_uni(*bond, "uni"));
    EXPECT_EQ(co_await accept_bi_text(*lst), "over the new subflow");
    EXPECT_EQ(co_await accept_uni_text(*lst), "uni");
    const auto flows = bond->subflows();
    CO_ASSERT_TRUE(flows.size() == 2);
    EXPECT_EQ(flows[1].label, "direct");
    // The text is 20 bytes long. The three bytes sent on the unidirectional stream are not
    // included.
    EXPECT_EQ(flows[1].bytes_sent, 20u);
  }());
}

// An accept that loses a race to a timer gives way and takes nothing: the stream opened once the
// timer has fired goes to the next accept. The peer opens each stream only then, so an accept that
// did not give way would be the one to get it, and lose it with its race. A watchdog closes the
// listener's subflows after 20 s, so such an accept ends the test with an error rather than a wait.
TEST_F(BondedLoopback, AnAcceptThatLosesARaceTakesNoStreamAndTheNextAcceptGetsIt) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    Subflows s = co_await connect(2);
    CO_ASSERT_TRUE(s.clients.size() == 2);
    auto bond = dialer(s);
    auto lst = listener(s);
    // Shared because the detached watchdog can still be running when the test body has ended.
    auto over = std::make_shared<std::atomic<bool>>(false);
    // Has parameters instead of captures: captures live in the closure object, which may be gone
    // while the detached coroutine runs, whereas parameters live in the coroutine's frame.
    auto watchdog = [](std::vector<std::shared_ptr<QuicConnection>> servers,
                       std::shared_ptr<std::atomic<bool>> over) -> asio::awaitable<void> {
      // 2000 rounds of 10 ms make the 20 s. Setting the flag ends the wait at the next round, and
      // the connections are then closed just the same.
      for (int i = 0; i < 2000 && !over->load(); ++i) co_await sleep_for(10ms);
      for (const auto& c : servers) c->close(0, {});
    };
    asio::co_spawn(rt.executor(), watchdog(s.servers, over), asio::detached);

    // Races `accept` against a 50 ms timer, then has the dialer open the next stream with `open`;
    // true when the timer won.
    auto lose_then_open = [&]<class T>(asio::awaitable<T> accept, asio::awaitable<bool> open) -> asio::awaitable<bool> {
      // Links timer and opener: the opener polls it and does nothing before the timer has set it.
      auto fired = std::make_shared<std::atomic<bool>>(false);
      auto opener = [](std::shared_ptr<std::atomic<bool>> fired, asio::awaitable<bool> open) -> asio::awaitable<void> {
        while (!fired->load()) co_await sleep_for(5ms);
        // An Asio awaitable starts only when awaited, so the stream passed in by the caller is not
        // opened before this point. It is move-only and can be awaited once.
        EXPECT_TRUE(co_await std::move(open));
      };
      asio::co_spawn(rt.executor(), opener(fired, std::move(open)), asio::detached);
      auto timer = [](std::shared_ptr<std::atomic<bool>> fired) -> asio::awaitable<void> {
        co_await sleep_for(50ms);
        fired->store(true);
      };
      // operator|| cancels the loser and resumes only after both have ended, so no accept is still
      // pending when the race returns. Index 0 would be the accept, index 1 is the timer.
      auto race = co_await (std::move(accept) || timer(fired));
      co_return race.index() == 1;
    };

    // Reduces an optional slot to the plain success flag that lose_then_open takes.
    auto placed = [](asio::awaitable<std::optional<std::size_t>> sending) -> asio::awaitable<bool> {
      co_return (co_await std::move(sending)).has_value();
    };

    // The control stream has to come first: until it has been accepted, the listener would not
    // hand out the data stream of the next step.
    EXPECT_TRUE(co_await lose_then_open(lst->accept_bi(), placed(send_any(*bond, "control"))));
    EXPECT_EQ(co_await accept_bi_text(*lst), "control");
    EXPECT_TRUE(co_await lose_then_open(lst->accept_bi(), placed(send_on(*bond, 1, "data"))));
    EXPECT_EQ(co_await accept_bi_text(*lst), "data");
    EXPECT_TRUE(co_await lose_then_open(lst->accept_uni(), send_uni(*bond, "uni")));
    EXPECT_EQ(co_await accept_uni_text(*lst), "uni");
    // Lets the watchdog finish now instead of holding the connections for the rest of its time.
    over->store(true);
  }());
}

}  // namespace
}  // namespace quarn
