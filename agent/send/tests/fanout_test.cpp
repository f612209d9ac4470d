// Fan-out receiver sessions with a connection step that builds loopback QUIC pairs: each receiver
// gets its own connection, event and progress record; a failed connect or a receiver leaving mid-file
// ends only its own task, and no console line names a receiver room.

#include "agent/send/fanout.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "agent/control/control_records.hpp"
#include "agent/receive/tests/receive_rig.hpp"
#include "core/digest.hpp"
#include "core/integrity.hpp"
#include "transport/frame.hpp"

namespace quarn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quarn::testing::await_condition;
using quarn::testing::await_ready;
using quarn::testing::run_on;

// How a scripted receiver ends its session once the test lets it go on.
enum class Receiver { Completes, Leaves };

// State shared by the test body, the send hook, the connection step and the receiver scripts,
// which run on several threads; mu guards lines and conns, and the two atomics are used without
// it.
struct Shared {
  std::atomic<int> in_flight{0};
  std::atomic<bool> go{false};
  std::mutex mu;
  std::vector<std::string> lines;
  // Holds both ends of each pair, so the connections outlive the coroutine that made them and the
  // test can close them at the end.
  std::vector<std::shared_ptr<QuicConn>> conns;
};

// The receiver's side: takes the control stream and the catalog, selects one file, and once the
// test says so either reports it done and finishes its control stream, or drops the connection.
asio::awaitable<void> receiver_script(std::shared_ptr<QuicConn> conn, std::int64_t file, Receiver how,
                                      std::shared_ptr<Shared> shared) {
  auto control = co_await conn->accept_bi();
  if (!control) co_return;
  auto catalog = co_await read_frame(*control->recv);
  if (!catalog || catalog->kind != FRAME_CATALOG) co_return;
  const std::string select = encode_select(Select{{file}, false, {}});
  if (!co_await write_frame(*control->send, FRAME_SELECT, quarn::testing::bytes(select))) co_return;
  auto go = [shared] { return shared->go.load(); };
  // Holding here keeps both transfers open while the test compares their progress records.
  if (!co_await await_condition(go)) co_return;
  if (how == Receiver::Leaves) {
    conn->close(0, quarn::testing::bytes("receiver left"));
    co_return;
  }
  const std::string done = "{}";
  (void)co_await write_frame(*control->send, FRAME_DONE, quarn::testing::bytes(done));
  (void)co_await control->send->finish();
  // Keep reading so the sender's end of the session is seen.
  std::vector<std::uint8_t> buf(1024);
  // A read error or a zero-length read ends the loop, so it stops when the sender finishes its
  // stream or the connection goes away.
  for (;;) {
    auto n = co_await control->recv->read(buf);
    if (!n || *n == 0) break;
  }
}

// Builds a manifest with no content behind it: the root hash is that of empty input whatever the
// size. The send_file hook in this test reads no file data, so the mismatch does not matter. One
// chunk is enough because 1000 and 3000 bytes both fit in 4 MiB.
FileManifest file_of(std::string name, std::uint64_t size) {
  FileManifest m;
  m.name = std::move(name);
  m.size = size;
  m.chunk_size = 4u << 20;
  m.chunk_count = 1;
  m.root_hash = blake3_hash({});
  return m;
}

TEST(Fanout, ReceiversRunApartAndRoomsStayOffTheConsole) {
  Runtime rt(4);
  auto ids = quarn::testing::Identities::make();
  auto shared = std::make_shared<Shared>();

  const std::string room_a = "receiver-room-aaaa-0001", room_b = "receiver-room-bbbb-0002",
                    room_c = "receiver-room-cccc-0003";
  // room_c is left out on purpose, which makes its connection step fail. The number is the file
  // each receiver selects: 0 is a.bin with 1000 bytes, 1 is b.bin with 3000.
  const std::map<std::string, std::pair<std::int64_t, Receiver>> plan = {{room_a, {0, Receiver::Completes}},
                                                                         {room_b, {1, Receiver::Leaves}}};

  auto ctx = std::make_shared<FanoutSendContext>();
  ctx->catalog = new_shared_catalog();
  for (auto [name, size] : {std::pair{"a.bin", 1000}, std::pair{"b.bin", 3000}}) {
    std::lock_guard lock(ctx->catalog->entries_mutex);
    ctx->catalog->catalog_entries.push_back(HashedEntry{ctx->catalog->next_key++, nullptr, file_of(name, size)});
  }
  ctx->flags = std::make_shared<SenderFlags>();
  ctx->room_code = "host-code";
  // Each file adds its own mark to the receiver's record, then waits for the receiver's word.
  ctx->hooks.send_file = [shared](FileSend f) -> asio::awaitable<Result<void>> {
    // File 0 adds 100 and file 1 adds 200, so a record shared by two receivers would show up as a
    // wrong sum.
    f.progress->done_bytes += 100 * (f.index + 1);
    // Counted after the bytes are added, so whoever sees in_flight at 2 also sees both marks.
    ++shared->in_flight;
    // For room_a this read returns the done frame; for room_b the closed connection makes it fail,
    // and that error ends the session.
    auto frame = co_await read_frame(*f.control_recv);
    if (!frame) co_return fail(ErrorKind::ConnectionLost, "control read: " + frame.error().message);
    co_return Result<void>{};
  };

  // Captures the test's locals by reference, so the sessions must be over before the test returns;
  // the wait on the ended futures covers that.
  FanoutConnect establish = [&](std::string room) -> asio::awaitable<Result<EstablishedSession>> {
    auto it = plan.find(room);
    // The message names the room so that the final check can prove the name is replaced before
    // printing.
    if (it == plan.end()) co_return fail(ErrorKind::Timeout, "nobody answered in " + room);
    quarn::testing::QuicPair pair = co_await quarn::testing::connect_quic_pair(rt, ids);
    if (!pair) co_return fail(ErrorKind::ConnectionLost, "no pair");
    {
      std::lock_guard lock(shared->mu);
      shared->conns.push_back(pair.sender);
      shared->conns.push_back(pair.receiver);
    }
    // The script runs as its own task because it waits for the sender to open the control stream,
    // which happens after this step has returned.
    asio::co_spawn(rt.executor(), receiver_script(pair.receiver, it->second.first, it->second.second, shared),
                   asio::detached);
    EstablishedSession e;
    e.conn = pair.sender;
    e.peer_fingerprint = ids.server.fingerprint;
    e.sas = room == room_a ? "11111111" : "22222222";
    e.relayed = room == room_b;
    co_return e;
  };

  auto channel = FanoutChannel::create();
  std::vector<FanoutReceiver> events;
  std::vector<std::future<void>> ended;
  run_on(rt, [&]() -> asio::awaitable<void> {
    {
      // The inner scope destroys the test's own sending end once the sessions are started. Without
      // it the channel would still have a sender at the end and could not count as finished.
      FanoutEventSender sender(channel);
      for (const std::string& room : {room_a, room_b, room_c}) {
        FanoutArgs args;
        args.receiver_room = room;
        args.establish = establish;
        args.context = ctx;
        // Becomes the base of the copy rate window and is not added to done_bytes, which is why
        // the checks below expect 5000 in one and 100 or 200 in the other.
        args.progress_start = 5000;
        args.events = sender;
        args.print = [shared](std::string_view line) {
          std::lock_guard lock(shared->mu);
          shared->lines.emplace_back(line);
        };
        auto done = std::make_shared<std::promise<void>>();
        ended.push_back(done->get_future());
        // The completion handler runs whether the session returned or threw, so a ready future
        // says that the task is over, not that it succeeded.
        asio::co_spawn(rt.executor(), fanout_receiver_session(std::move(args)),
                       [done](std::exception_ptr) { done->set_value(); });
      }
    }
    // Polled repeatedly, so events popped in one round are kept for the next. Two is the full
    // number, since room_c never connects and announces no session.
    auto both_sending = [&] {
      while (auto e = channel->try_pop()) events.push_back(std::move(*e));
      return events.size() == 2 && shared->in_flight.load() == 2;
    };
    CO_ASSERT_TRUE(co_await await_condition(both_sending));
    // The sessions run side by side and may announce themselves in either order; sorting by tag
    // puts room_a first.
    std::sort(events.begin(), events.end(), [](const auto& x, const auto& y) { return x.tag < y.tag; });
    EXPECT_EQ(events[0].tag, room_a);
    EXPECT_EQ(events[1].tag, room_b);
    EXPECT_NE(events[0].sas, events[1].sas);
    EXPECT_NE(events[0].conn, events[1].conn);
    EXPECT_FALSE(events[0].relayed);
    EXPECT_TRUE(events[1].relayed);
    CO_ASSERT_TRUE(events[0].progress != events[1].progress);
    EXPECT_EQ(events[0].progress->done_bytes.load(), 100u);
    EXPECT_EQ(events[1].progress->done_bytes.load(), 200u);
    // The totals are the sizes of the files selected, not of the whole catalog, which would be
    // 4000.
    EXPECT_EQ(events[0].progress->total_bytes.load(), 1000u);
    EXPECT_EQ(events[1].progress->total_bytes.load(), 3000u);
    EXPECT_EQ(copy_rate_window(*events[0].progress).base_bytes, 5000.0);

    // Released after the checks above, so that no session ends while its record is being compared.
    shared->go.store(true);
    // Waits for all three tasks, including the one that failed to connect, before the connections
    // are closed; closing earlier could turn room_a's normal end into an error.
    for (auto& f : ended) EXPECT_TRUE(co_await await_ready(f));
    std::lock_guard lock(shared->mu);
    for (auto& c : shared->conns) c->close(0, quarn::testing::bytes("test over"));
  }());

  // Every task has let its sending end go, so the lobby's channel has closed.
  EXPECT_TRUE(channel->finished());
  const std::string label_b = short_hash_hex(room_b), label_c = short_hash_hex(room_c);
  std::lock_guard lock(shared->mu);
  // room_a completes without printing, so the two lines come from room_b's lost connection and
  // room_c's failed connect.
  ASSERT_EQ(shared->lines.size(), 2u) << ::testing::PrintToString(shared->lines);
  std::vector<std::string> expected_prefixes = {"[fanout] receiver session " + label_b + " ended: ",
                                                      "[fanout] receiver session " + label_c + " failed to connect: "};
  std::vector<std::string> prefixes;
  // Collects the prefix each line matches and looks for all three room names in every line, so a
  // session that printed another receiver's room would be caught too.
  for (const std::string& line : shared->lines) {
    for (const std::string& p : expected_prefixes)
      if (line.starts_with(p)) prefixes.push_back(p);
    for (const std::string& room : {room_a, room_b, room_c}) EXPECT_EQ(line.find(room), std::string::npos) << line;
  }
  // Both lists are sorted because the order of printing depends on timing; a repeated or unmatched
  // line still makes them differ.
  std::sort(prefixes.begin(), prefixes.end());
  std::sort(expected_prefixes.begin(), expected_prefixes.end());
  EXPECT_EQ(prefixes, expected_prefixes) << ::testing::PrintToString(shared->lines);
  // The connection step's error is printed with the room replaced by its label.
  const bool scrubbed = std::any_of(shared->lines.begin(), shared->lines.end(), [&](const std::string& l) {
    return l.ends_with("failed to connect: nobody answered in " + label_c);
  });
  EXPECT_TRUE(scrubbed) << ::testing::PrintToString(shared->lines);
}

}  // namespace
}  // namespace quarn
