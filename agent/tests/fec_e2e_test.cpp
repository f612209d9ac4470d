// A whole file through the FEC sender and receiver over loopback QUIC, with datagrams lost on the
// way: by the sender's drop hook, and by a random nftables drop rule in a namespace of our own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "agent/send_records.hpp"
#include "agent/tests/fec_fixture.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/thread_sandbox.hpp"

namespace quarn {
namespace {

using namespace quarn::fec_test;
using namespace std::chrono_literals;
using quarn::testing::run_on;

// Moves a file from an FEC sender to an FEC receiver inside one process and hands back what
// arrived, for a byte-by-byte comparison. Both ends run as separate coroutines on one runtime:
// chunk data travels as datagrams, while the receiver's frames go back on the control stream that
// the sender reads. The order at the end matters: the receiver finishes, the DONE frame is sent,
// the sender's result is collected, and only then are the connections closed. The tests differ in
// file size and in where the datagrams are lost.
struct Transfer {
  Runtime rt{4};
  QuicPair pair;

  // Sends `file` and gives the receiver's copy; `ns` names the namespace both ends live in.
  std::vector<std::uint8_t> run(SourceFile& file, const std::string& ns = "") {
    auto store = std::make_shared<MemoryStore>(file.manifest);
    // The coroutine reaches its locals through the lambda's reference captures. The lambda is a
    // temporary of this statement, so run_on has to finish the coroutine before it returns.
    run_on(rt, [&]() -> asio::awaitable<void> {
      bool connected = false;
      if (ns.empty()) {
        connected = co_await pair.connect(rt);
      } else {
        // A socket stays in the network namespace where it was created, so only its creation needs
        // a thread that has entered `ns`; the runtime's own threads can stay outside.
        auto in_ns = [&] { return quarn::testing::enter_netns(ns); };
        auto a = quarn::testing::on_sandboxed_thread(in_ns, [&] { return quarn::testing::loopback_socket(rt); });
        auto b = quarn::testing::on_sandboxed_thread(in_ns, [&] { return quarn::testing::loopback_socket(rt); });
        connected = co_await pair.connect_over(rt, std::move(a), std::move(b));
      }
      CO_ASSERT_TRUE(connected);
      Watchdog dog(rt.executor(), pair.sender, pair.receiver, 120s);

      auto queue = std::make_shared<FecWorkQueue>();
      // Every chunk is queued before the sender starts, and its pending counter below begins at
      // the same number.
      for (std::uint64_t i = 0; i < file.manifest.chunk_count; ++i) queue->indices.push_back(i);
      FecSendArgs s;
      s.nonce = NONCE;
      s.workers = 4;
      s.conn = pair.sender;
      s.manifest = file.manifest;
      s.source = file.reader;
      s.queue = queue;
      s.pending = std::make_shared<std::atomic<std::uint64_t>>(file.manifest.chunk_count);
      s.meter = std::make_shared<ProgressMeter>();
      s.control_recv = pair.tx_control_recv;
      auto sent = std::make_shared<Outcome<std::optional<std::string>>>(rt.executor());
      asio::co_spawn(rt.executor(), run_fec_sender(std::move(s)), [sent](std::exception_ptr e, std::optional<std::string> r) {
        // An exception becomes an ordinary value, so the wait on `sent` ends and the test fails
        // instead of hanging. An empty optional means success.
        sent->set(e ? std::optional<std::string>("exception") : std::move(r));
      });

      FecReceiveArgs r;
      r.manifest = file.manifest;
      r.nonce = NONCE;
      r.datagrams = quic_datagram_source(pair.receiver);
      r.store = store;
      r.write_chunk = [store](std::uint64_t i, std::vector<std::uint8_t> bytes) { return store->write(i, bytes); };
      // A plain pointer is enough because `pair` is a member and outlives the receiver, whose
      // result is awaited below.
      DataStream* control = pair.rx_control.send.get();
      r.send_control = [control](std::uint8_t kind, std::string body) -> asio::awaitable<void> {
        // The view refers to `body`, which lives in this coroutine's frame until the write has
        // completed.
        const ByteView view(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
        auto op = write_frame(*control, kind, view);
        co_await std::move(op);
      };
      r.meter = std::make_shared<ProgressMeter>();
      auto received = std::make_shared<Outcome<FecReceiveResult>>(rt.executor());
      asio::co_spawn(rt.executor(), run_fec_receiver(std::move(r)), [received](std::exception_ptr e, FecReceiveResult res) {
        if (e) res.failure = FecFailure{"test", "exception"};
        received->set(std::move(res));
      });

      auto got = co_await received->get();
      EXPECT_FALSE(got.paused);
      EXPECT_FALSE(got.failure) << got.failure->code << ": " << got.failure->message;
      Done done;
      done.ok = true;
      // Named so that the bytes outlive the suspension in send_frame, which takes only a view.
      const std::string body = encode_done(done);
      co_await pair.send_frame(FRAME_DONE, body);
      auto result = co_await sent->get();
      EXPECT_EQ(result, std::nullopt);
      pair.close();
    }());
    return store->data();
  }
};

TEST(FecEndToEnd, DropHookFileArrivesWhole) {
  // Set before the transfer starts and restored when the test ends, so the loss does not leak into
  // other tests.
  EnvGuard drop("QUARN_TEST_FEC_DROP_EVERY", "10");
  SourceFile file(3 * 262144 + 5000, 262144);  // three full chunks and a short one
  Transfer t;
  EXPECT_TRUE(t.run(file) == file.bytes);
}

TEST(FecEndToEnd, RandomLossInANamespace) {
  if (auto why = quarn::testing::NetNamespaces::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  quarn::testing::NetNamespaces nets;
  const std::string ns = nets.add("fec");
  // About 5% of every UDP datagram arriving inside the namespace is lost (dropped on input: a drop on output would fail the send itself), handshake and ACKs included.
  ASSERT_EQ(nets.exec(ns, {"nft", "add", "table", "inet", "loss"}).exit_code, 0);
  ASSERT_EQ(nets.exec(ns, {"nft", "add", "chain", "inet", "loss", "in", "{ type filter hook input priority 0; }"}).exit_code, 0);
  // The generator gives 0 to 99 and the rule matches 0 to 4, hence 5 in 100. Each nft call is
  // asserted, since without the rule the transfer would pass with no loss at all.
  ASSERT_EQ(nets.exec(ns, {"nft", "add", "rule", "inet", "loss", "in", "meta", "l4proto", "udp", "numgen", "random", "mod",
                           "100", "<", "5", "drop"})
                .exit_code,
            0);
  // That is 525065 bytes: two full chunks and a last one of 777 bytes, so the count rounds up to
  // 3.
  SourceFile file(2 * 262144 + 777, 262144);
  Transfer t;
  EXPECT_TRUE(t.run(file, ns) == file.bytes);
}

}  // namespace
}  // namespace quarn
