/*
 * Runs both ends as tasks on one runtime and returns the bytes the receiver stored. File data goes
 * to the receiver as datagrams, and its control frames come back on the control stream. The
 * receiver has to finish first, because the helper then sends the Done that lets the sender
 * finish, and the pair is closed only after both outcomes are in. Failures are recorded as test
 * expectations, so a caller still compares the returned bytes with the file.
 */
#pragma once
// One whole file through the FEC sender and receiver over a loopback QUIC pair, for the end-to-end
// tests and the throughput benchmark.

#include <boost/asio/co_spawn.hpp>

#include "agent/control/control_records.hpp"
#include "agent/fec/tests/fec_fixture.hpp"
#include "tests/support/thread_sandbox.hpp"

namespace quarn::fec_test {

using namespace std::chrono_literals;
using quarn::testing::run_on;

struct Transfer {
  explicit Transfer(unsigned workers = 4) : rt(workers) {}

  Runtime rt;
  QuicPair pair;

  // Sends `file` and gives the receiver's copy; `ns` names the namespace both ends live in.
  std::vector<std::uint8_t> run(SourceFile& file, const std::string& ns = "") {
    auto store = std::make_shared<MemoryStore>(file.manifest);
    run_on(rt, [&]() -> asio::awaitable<void> {
      bool connected = false;
      if (ns.empty()) {
        connected = co_await pair.connect(rt);
      } else {
        // A socket stays in the network namespace it was created in, so only the short-lived
        // threads that open the two sockets enter `ns`; the runtime's own threads need not.
        auto in_ns = [&] { return quarn::testing::enter_netns(ns); };
        auto a = quarn::testing::on_sandboxed_thread(in_ns, [&] { return quarn::testing::loopback_socket(rt); });
        auto b = quarn::testing::on_sandboxed_thread(in_ns, [&] { return quarn::testing::loopback_socket(rt); });
        connected = co_await pair.connect_over(rt, std::move(a), std::move(b));
      }
      CO_ASSERT_TRUE(connected);
      Watchdog dog(rt.executor(), pair.sender, pair.receiver, 120s);

      auto queue = std::make_shared<FecWorkQueue>();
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
      // Shared with the completion handler, which turns success into an empty value and a failure
      // or an exception into its text.
      auto sent = std::make_shared<Outcome<std::optional<std::string>>>();
      asio::co_spawn(rt.executor(), run_fec_sender(std::move(s)), [sent](std::exception_ptr e, Result<void> r) {
        if (e) sent->set(std::optional<std::string>("exception"));
        else sent->set(r ? std::nullopt : std::optional<std::string>(r.error().message));
      });

      FecReceiveArgs r;
      r.manifest = file.manifest;
      r.nonce = NONCE;
      r.datagrams = quic_datagram_source(pair.receiver);
      r.store = store;
      r.write_chunk = [store](std::uint64_t i, std::vector<std::uint8_t> bytes) { return store->write(i, bytes); };
      // A plain pointer is enough here: the stream belongs to `pair`, a member that outlives this
      // coroutine.
      DataStream* control = pair.rx_control.send.get();
      // `body` is taken by value so that it lives in the coroutine's frame; `view` points into it
      // until the write is done.
      r.send_control = [control](std::uint8_t kind, std::string body) -> asio::awaitable<void> {
        const ByteView view(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
        auto op = write_frame(*control, kind, view);
        co_await std::move(op);
      };
      r.meter = std::make_shared<ProgressMeter>();
      auto received = std::make_shared<Outcome<FecReceiveResult>>();
      asio::co_spawn(rt.executor(), run_fec_receiver(std::move(r)), [received](std::exception_ptr e, FecReceiveResult res) {
        if (e) res.failure = FecFailure{"test", "exception"};
        received->set(std::move(res));
      });

      auto got = co_await received->get();
      EXPECT_FALSE(got.paused);
      // The streamed text is evaluated only when the expectation fails, which is just when
      // `failure` holds a value.
      EXPECT_FALSE(got.failure) << got.failure->code << ": " << got.failure->message;
      Done done;
      done.ok = true;
      const std::string body = encode_done(done);
      co_await pair.send_frame(FRAME_DONE, body);
      auto result = co_await sent->get();
      EXPECT_EQ(result, std::nullopt);
      pair.close();
    }());
    return store->data();
  }
};

}  // namespace quarn::fec_test
