// Whole files from the real sender session (send_file_blocks, data workers, supervision) to the real
// receive session, over one loopback QUIC connection and over two bonded subflows.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include <fmt/core.h>

#include "agent/catalog/catalog.hpp"
#include "agent/receive/receive_session.hpp"
#include "agent/receive/tests/receive_rig.hpp"
#include "agent/send/send.hpp"
#include "agent/send/send_file.hpp"
#include "agent/sink/sink.hpp"
#include "core/env.hpp"
#include "core/integrity.hpp"
#include "tests/support/process.hpp"
#include "transport/bonded_quic_conn.hpp"
#include "transport/udp_socket.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace quarn::testing;
using namespace std::chrono_literals;

// Success becomes an empty optional, so a test can compare the outcome with std::nullopt and see
// the error text when it differs.
std::optional<std::string> failure_text(const Result<void>& r) {
  if (r) return std::nullopt;
  return r.error().message;
}

// The mutex is needed because the session's callback and the test's polling may run on different
// threads.
struct ReadyHooks final : ReceiveHooks {
  std::mutex mu;
  std::vector<fs::path> ready;
  void on_catalog(const std::vector<FileManifest>&) override {}
  void on_file_ready(const fs::path& p) override {
    std::lock_guard lock(mu);
    ready.push_back(p);
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return ready.size();
  }
};

// Closed subflows end the tasks that still wait on them before the runtime goes.
struct Subflows {
  // Entries at the same index in all these lists belong to the same subflow. The lists stay empty
  // for a plain connection, and the destructor then has nothing to close.
  std::vector<std::shared_ptr<QuicEndpoint>> client_eps, server_eps;
  std::vector<std::shared_ptr<QuicConnection>> clients, servers;
  std::vector<std::string> labels;
  ~Subflows() {
    for (const auto& c : clients) c->close(0, {});
    for (const auto& c : servers) c->close(0, {});
  }
};

// Both pointers are null when connecting failed; transfer checks them before use.
struct Pair {
  std::shared_ptr<const DataConn> sender;
  std::shared_ptr<const DataConn> receiver;
};

class SendEndToEnd : public ::testing::Test {
 protected:
  Runtime rt{4};
  Identities ids = Identities::make();
  TempDir dir{"quarn-send-e2e"};
  fs::path out_dir = fs::path(dir.path()) / "in";
  // Declared after rt, so it is destroyed before it and its connections are closed while the
  // runtime still exists.
  Subflows flows;

  // `size` bytes of text-like data with some noise, so compression has something to do.
  HashedEntry source(std::uint64_t size, std::uint64_t chunk, std::uint64_t claimed = 0) {
    // A nonzero `claimed` puts a false size in the manifest while the file keeps its real `size`;
    // zero means the two agree.
    const fs::path path = fs::path(dir.path()) / "big.bin";
    {
      // The inner scope closes the stream, which flushes it, before the file is hashed and opened
      // for reading.
      std::ofstream out(path, std::ios::binary);
      std::vector<char> block(1 << 20);
      // The fixed seed gives the same bytes on each run; the unsigned arithmetic below wraps by
      // design of the language.
      std::uint32_t x = 12345;
      for (std::uint64_t done = 0; done < size;) {
        for (auto& c : block) {
          x = x * 1664525u + 1013904223u;
          // When the low two bits of the top byte are zero, the byte comes from the middle of x as
          // noise; otherwise it is a letter from 'a' to 'p', since x >> 28 is 0 to 15.
          c = static_cast<char>((x >> 24) % 4 == 0 ? x >> 16 : 'a' + (x >> 28));
        }
        // Trims the last block: 5 MiB + 100 bytes takes five full writes and one of 100 bytes.
        const std::uint64_t n = std::min<std::uint64_t>(block.size(), size - done);
        out.write(block.data(), static_cast<std::streamsize>(n));
        done += n;
      }
    }
    FileManifest m;
    m.name = "big.bin";
    m.size = claimed ? claimed : size;
    m.chunk_size = chunk;
    // Rounds up so that a partial last chunk counts; 100 MiB in 4 MiB chunks gives 25.
    m.chunk_count = (m.size + chunk - 1) / chunk;
    auto root = hash_file(path);
    EXPECT_TRUE(root);
    if (root) m.root_hash = *root;
    auto reader = open_chunk_reader(path, m);
    EXPECT_TRUE(reader);
    return HashedEntry{1, std::make_shared<const ChunkReader>(std::move(*reader)), m};
  }

  std::shared_ptr<QuicEndpoint> endpoint_on(const std::string& ip, std::shared_ptr<QuicServerConfig> server) {
    // Port 0 lets the system choose a free port, so callers must ask the endpoint for its address.
    auto sock = bind_udp_on_interface({std::nullopt, std::nullopt, *SocketAddress::parse(ip, 0)});
    EXPECT_TRUE(sock);
    auto d = make_udp_datagram_socket(rt.executor(), std::move(*sock), true);
    EXPECT_TRUE(d);
    return make_quic_endpoint_on(rt.executor(), std::move(*d), std::move(server));
  }

  // Zero subflows gives one plain connection; otherwise each subflow gets its own pair of
  // endpoints on its own loopback address, and the connections are then bonded on both sides.
  asio::awaitable<Pair> connect(std::size_t subflows) {
    if (subflows == 0) {
      QuicPair p = co_await connect_quic_pair(rt, ids);
      co_return Pair{p.sender, p.receiver};
    }
    auto scfg = *quic_server_config(ids.server, ids.client.fingerprint, build_crypto_provider(CipherPolicy{}));
    auto ccfg = *quic_client_config(ids.client, ids.server.fingerprint, build_crypto_provider(CipherPolicy{}));
    for (std::size_t i = 0; i < subflows; ++i) {
      const std::string ip = fmt::format("127.0.0.{}", i + 1);
      auto server_ep = endpoint_on(ip, scfg);
      auto client_ep = endpoint_on(ip, nullptr);
      const SocketAddress to = server_ep->local_address();
      auto client = co_await client_ep->connect(to, ccfg);
      auto server = co_await server_ep->accept();
      // Subflows made before a failure are already in `flows`, whose destructor closes them.
      if (!client || !server) co_return Pair{};
      flows.client_eps.push_back(client_ep);
      flows.server_eps.push_back(server_ep);
      flows.clients.push_back(*client);
      flows.servers.push_back(*server);
      flows.labels.push_back(fmt::format("lo{}", i));
    }
    auto dialer = bond_quic_dialer(flows.clients, flows.client_eps, flows.labels);
    auto listener = bond_quic_listener(rt.executor(), flows.servers, flows.server_eps);
    if (!dialer || !listener) co_return Pair{};
    co_return Pair{*dialer, *listener};
  }

  struct Outcome {
    // Empty when the sender ended without an error, otherwise the error's text or a note that it
    // threw or did not end.
    std::optional<std::string> sender;
    std::optional<std::string> receiver;
    bool delivered = false;
  };

  // Offers `entry`, selects it, and runs both sessions to their end. `subflows` 0 means one plain
  // QUIC connection.
  Outcome transfer(HashedEntry entry, std::size_t subflows) {
    auto shared = new_shared_catalog();
    {
      std::lock_guard lock(shared->entries_mutex);
      shared->catalog_entries.push_back(entry);
    }
    auto meter = std::make_shared<ProgressMeter>();
    auto hooks = std::make_shared<ReadyHooks>();
    auto selections = std::make_shared<SelectionQueue>(SESSION_QUEUE_DEPTH);
    Outcome result;
    // The lambda is a temporary that captures locals by reference, so its coroutine has to finish
    // within this statement.
    run_on(rt, [&]() -> asio::awaitable<void> {
      Pair pair = co_await connect(subflows);
      CO_ASSERT_TRUE(pair.sender && pair.receiver);
      SenderArgs sa;
      sa.session.conn = pair.sender;
      sa.session.sas = "12345678";
      sa.session.peer_fingerprint = ids.server.fingerprint;
      sa.catalog = shared;
      sa.progress = meter;
      sa.flags = std::make_shared<SenderFlags>();
      sa.room_code = "room-1";
      sa.codec_preference = 1;
      // Shared with the completion handler, which may run after this coroutine has stopped
      // waiting.
      auto sent = std::make_shared<std::promise<std::optional<std::string>>>();
      auto sent_fut = sent->get_future();
      asio::co_spawn(rt.executor(), run_sender(std::move(sa)), [sent](std::exception_ptr e, Result<void> r) {
        sent->set_value(e ? std::optional<std::string>("exception") : failure_text(r));
      });
      selections->offer({0});
      ReceiveSessionArgs ra;
      ra.conn = pair.receiver;
      ra.sink = std::make_shared<FolderSink>(out_dir);
      ra.hooks = hooks;
      ra.selections = selections;
      ra.pauses = PauseQueue::create();
      ra.progress = std::make_shared<ProgressMeter>();
      auto received = std::make_shared<std::promise<std::optional<std::string>>>();
      auto received_fut = received->get_future();
      asio::co_spawn(rt.executor(), run_receive_session(std::move(ra)),
                     [received](std::exception_ptr e, Result<void> r) {
                       received->set_value(e ? std::optional<std::string>("exception") : failure_text(r));
                     });
      // Either the file arrives or the sender gives up on it.
      result.delivered = co_await await_condition(
          [&] { return hooks->count() == 1 || sent_fut.wait_for(0s) == std::future_status::ready; }, 120s);
      // The wait also ends when the sender finishes or time runs out, so only the count tells
      // whether the file arrived.
      result.delivered = hooks->count() == 1;
      selections->close_producer();
      // A sender that never ends becomes a text the test can compare, not a blocked get().
      if (co_await await_ready(sent_fut, 120s)) result.sender = sent_fut.get();
      else result.sender = "sender did not end";
      // Closed only after the sender's result is taken, so that this close cannot show up in it.
      // The receiver's result comes later and may reflect the close; no test here compares it.
      pair.sender->close(0, bytes("test over"));
      pair.receiver->close(0, bytes("test over"));
      if (co_await await_ready(received_fut, 120s)) result.receiver = received_fut.get();
    }());
    return result;
  }

  // Compares root hashes, so the received file is checked against the source without loading
  // either into the test.
  void expect_copy(const HashedEntry& e) {
    auto got = hash_file(out_dir / e.manifest.name);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, e.manifest.root_hash);
  }
};

constexpr std::uint64_t MiB = 1ull << 20;
// Large enough for many chunks in flight on every stream; small enough for the sanitizer build.
constexpr std::uint64_t FILE_SIZE = 100 * MiB;

TEST_F(SendEndToEnd, OneConnection) {
  HashedEntry e = source(FILE_SIZE, 4 * MiB);
  Outcome r = transfer(e, 0);
  EXPECT_TRUE(r.delivered);
  EXPECT_EQ(r.sender, std::nullopt);
  expect_copy(e);
}

TEST_F(SendEndToEnd, TwoBondedSubflows) {
  HashedEntry e = source(FILE_SIZE, 4 * MiB);
  Outcome r = transfer(e, 2);
  EXPECT_TRUE(r.delivered);
  EXPECT_EQ(r.sender, std::nullopt);
  expect_copy(e);
}

TEST_F(SendEndToEnd, KilledSubflowIsRedialed) {
  // Set before the transfer starts and kept until the test ends. With 24 chunks of 1 MiB, most of
  // the file is still to be sent when a kill at 5 comes.
  EnvOverride kill({{"QUARN_TEST_KILL_SUBFLOW_AFTER", "5"}});
  HashedEntry e = source(24 * MiB, 1 * MiB);
  Outcome r = transfer(e, 2);
  EXPECT_TRUE(r.delivered);
  EXPECT_EQ(r.sender, std::nullopt);
  expect_copy(e);
}

TEST_F(SendEndToEnd, TruncatedSourceFailsWithTheReadError) {
  // The manifest promises 8 chunks, but the file holds five full ones and 100 bytes of a sixth.
  // Chunks 5, 6 and 7 cannot be read whole, so the check below accepts any chunk number in the
  // error.
  HashedEntry e = source(5 * MiB + 100, 1 * MiB, 8 * MiB);
  Outcome r = transfer(e, 0);
  EXPECT_FALSE(r.delivered);
  // Stops the test here when there is no error, because the next lines dereference it.
  ASSERT_TRUE(r.sender);
  EXPECT_TRUE(r.sender->starts_with("read chunk ")) << *r.sender;
  EXPECT_NE(r.sender->find("short chunk read"), std::string::npos) << *r.sender;
}

}  // namespace
}  // namespace quarn
