// A data stream that the receiver gives up after its stall, over the TLS-over-TCP carrier and over
// QUIC: the sender's next chunk on it must not be taken and thrown away while the sender waits for
// its acknowledgement, but fail on the sender's side, so that the chunk goes back to its queue.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <string>

#include "agent/receive/receive.hpp"
#include "agent/receive/tests/receive_rig.hpp"
#include "transport/quic_conn.hpp"
#include "core/env.hpp"
#include "core/integrity.hpp"
#include "core/local_file.hpp"
#include "transport/frame.hpp"
#include "transport/tests/https_fixture.hpp"
#include "tests/support/process.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace quarn::testing;
using namespace std::chrono_literals;

// The stall of a data stream of `receiver` (control first, then one data stream, both opened by
// `sender`), then the sender's next chunk on it. `report` is the start of the counters line the
// carrier adds after the stall line (empty: none).
void expect_stalled_stream_refuses_the_next_chunk(Runtime& rt, const DataConn& sender, const DataConn& receiver,
                                                  const std::string& report) {
  // A QUIC stream reaches the peer with its first bytes: the control stream carries a byte nobody
  // reads, the data stream a whole chunk (1), which the receiver keeps before the stream goes quiet.
  auto chunk_frame = [](std::uint64_t index, std::uint8_t fill) {
    std::vector<std::uint8_t> payload(1024, fill);
    const ChunkHeader header = encode_chunk_header(payload.size(), index, blake3_hash(payload));
    std::vector<std::uint8_t> frame(header.view().begin(), header.view().end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
  };
  auto open_one = [](const DataConn& c, std::vector<std::uint8_t> first) -> asio::awaitable<Result<PlacedBiStream>> {
    auto opened = co_await c.open_bi_any();
    for (ByteView rest(first); opened && !rest.empty();) {
      auto wrote = co_await opened->send->write(rest);
      if (!wrote) co_return fail(ErrorKind::Io, wrote.error().message);
      rest = rest.subspan(*wrote);
    }
    co_return opened;
  };
  auto control = run_sync(rt, open_one(sender, {1}));
  ASSERT_TRUE(control);
  auto their_control = run_sync(rt, receiver.accept_bi());
  ASSERT_TRUE(their_control);
  auto data = run_sync(rt, open_one(sender, chunk_frame(1, 9)));
  ASSERT_TRUE(data);
  auto their_data = run_sync(rt, receiver.accept_bi());
  ASSERT_TRUE(their_data);

  testing::TempDir dir("quarn-recv-stall");
  FileManifest manifest;
  manifest.name = "f";
  manifest.size = 4096;
  manifest.chunk_size = 1024;
  manifest.chunk_count = 4;
  auto file = open_positional_file(fs::path(dir.path()) / "f.quarn", OpenMode::CreateReadWrite);
  ASSERT_TRUE(file);
  FileStreamShared s;
  s.stream = std::move(their_data->recv);
  s.manifest = manifest;
  s.destination =
      std::make_shared<ChunkDestination>(ChunkDestination{std::shared_ptr<PositionalFile>(std::move(*file)), manifest});
  s.journal = ResumeJournal::open(fs::path(dir.path()) / "f.quarn-resume", manifest);
  s.progress = std::make_shared<ProgressMeter>();
  s.control_writer = std::make_shared<SharedControlSend>();
  s.control_writer->send = std::move(their_control->send);
  s.in_flight = std::make_shared<InFlight>();
  s.file_error = std::make_shared<FileErrorSlot>();
  s.stop = std::make_shared<StopFlag>();
  auto notes = std::make_shared<std::string>();
  auto notes_mu = std::make_shared<std::mutex>();
  s.notice = [notes, notes_mu](std::string_view line) {
    std::lock_guard lock(*notes_mu);
    *notes += std::string(line) + "\n";
  };
  auto journal = s.journal;
  std::promise<void> ended;
  spawn_file_stream_task(rt.executor(), std::move(s), [&ended] { ended.set_value(); });
  ASSERT_EQ(ended.get_future().wait_for(30s), std::future_status::ready);
  {
    std::lock_guard lock(*notes_mu);
    EXPECT_NE(notes->find("data stream stalled (no frame for 1s)"), std::string::npos) << *notes;
    if (!report.empty()) EXPECT_NE(notes->find("[recv] stalled " + report), std::string::npos) << *notes;
  }

  // Chunk 0 as the sender writes it, on the stream the receiver gave up, in two parts with a pause
  // between and before the end: the stream's stop has reached the sender by then. A read left
  // behind would instead take the whole frame and throw it away.
  auto send = [](DataStream& out, std::vector<std::uint8_t> bytes) -> asio::awaitable<bool> {
    bool wrote = true;
    const std::size_t half = bytes.size() / 2;
    for (ByteView part : {ByteView(bytes).first(half), ByteView(bytes).subspan(half)}) {
      for (ByteView rest = part; wrote && !rest.empty();) {
        auto n = co_await out.write(rest);
        wrote = n && *n > 0;
        if (wrote) rest = rest.subspan(*n);
      }
      co_await sleep_for(500ms);
    }
    if (!wrote) co_return false;
    auto fin = co_await out.finish();
    co_return fin.has_value();
  };
  EXPECT_FALSE(run_sync(rt, send(*data->send, chunk_frame(0, 7))))
      << "the sender was let believe its chunk went through";
  EXPECT_EQ(journal->done_chunks(), 1u);  // chunk 1, before the stall
  EXPECT_FALSE(journal->is_chunk_done(0));
}

TEST(ReceiveStall, OverHttpsTheSendersNextChunkOnAStreamGivenUpFailsInsteadOfVanishing) {
  Runtime rt{4};
  EnvOverride env;
  env.set("QUARN_CHUNK_TIMEOUT_SECS", "1");
  const Peers peers = Peers::make();
  const PairingToken token = token_of(5);
  auto rig = ListenerRig::make(rt, peers, token);
  rig->start_accept_loop(rt);
  auto accept = [](ListenerRig* r, std::string fp) -> asio::awaitable<Result<std::shared_ptr<HttpsConn>>> {
    co_return co_await https_accept_control(std::move(r->control), std::move(r->bi), std::move(r->uni),
                                            std::move(r->tasks), std::move(fp), true);
  };
  std::promise<Result<std::shared_ptr<HttpsConn>>> accepted;
  asio::co_spawn(rt.executor(), accept(rig.get(), peers.dialer.fingerprint),
                 [&accepted](std::exception_ptr, Result<std::shared_ptr<HttpsConn>> r) { accepted.set_value(r); });
  auto dial = [](SocketAddress to, TlsIdentity id, std::string fp,
                 PairingToken t) -> asio::awaitable<Result<std::shared_ptr<HttpsConn>>> {
    co_return co_await https_connect({}, to, id, std::move(fp), t, false);
  };
  auto sender = run_sync(rt, dial(rig->loopback(), peers.dialer, peers.listener.fingerprint, token));
  ASSERT_TRUE(sender) << sender.error().message;
  auto receiver = accepted.get_future().get();
  ASSERT_TRUE(receiver) << receiver.error().message;
  expect_stalled_stream_refuses_the_next_chunk(rt, **sender, **receiver, "");
}

TEST(ReceiveStall, OverQuicTheSendersNextChunkOnAStreamGivenUpFailsInsteadOfVanishing) {
  Runtime rt{4};
  EnvOverride env;
  env.set("QUARN_CHUNK_TIMEOUT_SECS", "1");
  const Identities ids = Identities::make();
  QuicPair pair = run_sync(rt, connect_quic_pair(rt, ids));
  ASSERT_TRUE(pair);
  expect_stalled_stream_refuses_the_next_chunk(rt, *pair.sender, *pair.receiver, "quic stream ");
}

}  // namespace
}  // namespace quarn
