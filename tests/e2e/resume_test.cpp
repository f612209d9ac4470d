// A receiver killed outright half way through a large file and started again with the same code
// and destination. The sender's reconnecting driver lets the dead connection go once the hub says
// the receiver left the room and then refuses the restarted receiver, whose certificate is new; started again too, it sends only what the
// resume journal the killed receiver left did not hold, and the file arrives whole.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/core.h>

#include "agent/sink/resume.hpp"
#include "tests/e2e/e2e_fixture.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using quarn::testing::TempDir;

constexpr std::uint64_t FILE_SIZE = 512ull << 20;
constexpr double MIB = 1024.0 * 1024.0;
// The QUIC connection's buffers (transport/quic_config.hpp): unacknowledged bytes a sender keeps,
// and bytes a receiver takes before its program reads them.
constexpr std::uint64_t SEND_WINDOW = 64ull << 20;
constexpr std::uint64_t RECEIVE_WINDOW = 64ull << 20;

// Numbers after `mark` on the sender's QUARN_DEBUG_MC lines, in order.
std::vector<double> numbers_after(const std::string& err, const std::string& mark) {
  std::vector<double> out;
  for (auto at = err.find(mark); at != std::string::npos; at = err.find(mark, at + 1))
    out.push_back(std::strtod(err.c_str() + at + mark.size(), nullptr));
  return out;
}

bool bit_set(const std::vector<std::uint8_t>& bits, std::uint64_t i) {
  return i / 8 < bits.size() && ((bits[i / 8] >> (7 - i % 8)) & 1u) != 0;
}

// Indices of the chunks of `partial` that hold exactly the source's bytes.
std::vector<bool> chunks_on_disk(const std::string& source, const std::string& partial, std::uint64_t chunk_size,
                                 std::uint64_t chunk_count) {
  std::vector<bool> out(chunk_count, false);
  std::ifstream a(source, std::ios::binary), b(partial, std::ios::binary);
  std::vector<char> x(chunk_size), y(chunk_size);
  for (std::uint64_t i = 0; i < chunk_count; ++i) {
    const auto off = static_cast<std::streamoff>(i * chunk_size);
    a.clear();
    b.clear();
    a.seekg(off);
    b.seekg(off);
    a.read(x.data(), static_cast<std::streamsize>(chunk_size));
    b.read(y.data(), static_cast<std::streamsize>(chunk_size));
    out[i] = a.gcount() > 0 && a.gcount() == b.gcount() && std::equal(x.begin(), x.begin() + a.gcount(), y.begin());
  }
  return out;
}

TEST(Resume, ReceiverKilledHalfwayResumesFromItsJournal) {
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  TempDir work("quarn-e2e-resume");
  const std::string src = work.path() + "/src/big.bin", out = work.path() + "/out";
  write_random_file(src, FILE_SIZE, 21);
  fs::create_directories(out);
  const std::string dest = out + "/big.bin";

  const std::string code = fresh_code();
  ASSERT_FALSE(code.empty());
  Peer sender, receiver;
  // QUARN_DEBUG_MC prints the sender's worker count, its queue every 5 s and the bytes each
  // session wrote; --wait keeps the room open while the peers come and go.
  const std::map<std::string, std::string> debug = {{"QUARN_DEBUG_MC", "1"}};
  const std::vector<std::string> send_args = {"--json", "--yes", "send",   "--signal", hub.url(),
                                              "--code", code,    "--wait", "300",      src};
  const std::vector<std::string> recv_args = {"--json", "--yes",  "recv", "--signal", hub.url(), "--out",
                                              out,      "--code", code,   "--wait",   "300"};
  auto send = sender.run(send_args, debug);

  // First receiver: killed once it reports half the chunks stored.
  std::uint64_t seen_done = 0, total = 0;
  {
    auto recv = receiver.run(recv_args);
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (std::chrono::steady_clock::now() < deadline && recv.running()) {
      std::tie(seen_done, total) = latest_progress(recv.out());
      if (total > 0 && seen_done * 2 >= total) break;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(recv.running()) << "the first receiver ended before half way: " << recv.err();
    ASSERT_GT(total, 0u);
    recv.kill(SIGKILL);
  }

  // What the killed receiver left: its journal, and the partial file it describes.
  const fs::path sidecar = sidecar_path_for(dest);
  ASSERT_TRUE(fs::exists(sidecar));
  const std::string journal_text = quarn::testing::read_file_text(sidecar.string());
  auto journal = decode_sidecar(journal_text);
  ASSERT_TRUE(journal) << journal.error().message;
  ASSERT_EQ(journal->chunk_count, total);
  const std::uint64_t chunk = journal->chunk_size;
  std::uint64_t saved = 0;
  for (std::uint64_t i = 0; i < total; ++i) saved += bit_set(journal->have_bitmap, i) ? 1 : 0;
  const auto on_disk = chunks_on_disk(src, dest + ".quarn", chunk, total);
  std::uint64_t stored = 0;
  for (std::uint64_t i = 0; i < total; ++i) {
    stored += on_disk[i] ? 1 : 0;
    // The journal never claims a chunk whose bytes are not the source's.
    if (bit_set(journal->have_bitmap, i)) {
      EXPECT_TRUE(on_disk[i]) << "journal claims chunk " << i;
    }
  }
  EXPECT_GE(stored, seen_done);
  EXPECT_GT(saved, 0u) << "no save in the first half (one is due every 64 MiB)";

  // With its receiver gone the sender lets the connection go once the hub says the receiver left
  // the room. The bytes that session wrote (printed at its end) bound the chunks it took off its
  // queue: at least the whole ones among them, less the copies its stall rescue made, and no fewer
  // than the partly written ones counted whole.
  ASSERT_TRUE(send.wait_for_err("connection lost (attempt 1)", 120s)) << send.err();
  const std::string first_err = send.err();
  std::size_t first_copies = 0;
  for (const char* mark : {"[mc-debug] rescue chunk=", "[mc-debug] fallback-dup chunk="})
    first_copies += numbers_after(first_err, mark).size();
  const double first_chunks = mib_sent(first_err) * MIB / static_cast<double>(chunk);
  const auto whole = static_cast<std::uint64_t>(first_chunks);
  const std::uint64_t taken = std::min(total, whole > first_copies ? whole - first_copies : 0);
  const std::uint64_t taken_at_most = std::min(total, static_cast<std::uint64_t>(std::ceil(first_chunks)));
  const auto worker_marks = numbers_after(send.err(), "[mc-debug] file start: subflows=");
  ASSERT_FALSE(worker_marks.empty());
  const auto w = static_cast<std::uint64_t>(numbers_after(send.err(), " workers=").front());
  EXPECT_GE(taken_at_most, stored);

  // A restarted receiver is a new certificate: the send driver, pinned to the first one, refuses it
  // when it reconnects, and the user starts the sender again.
  {
    auto recv = receiver.run(recv_args);
    EXPECT_NE(send.wait(240s), 0) << send.err();
    const auto failed = first_event(json_events(send.out()), "error");
    ASSERT_TRUE(failed.is_object()) << send.out();
    EXPECT_EQ(failed.value("kind", std::string()), "FingerprintChanged") << send.out();
    EXPECT_NE(recv.wait(120s), 0) << recv.err();
    // A refused attempt leaves the journal as it was.
    EXPECT_EQ(quarn::testing::read_file_text(sidecar.string()), journal_text);
  }

  // A new sender and a new receiver, same code and folder: the receiver resumes with exactly what
  // the journal held, and the file arrives whole.
  auto resend = sender.run(send_args, debug);
  auto recv = receiver.run(recv_args);
  ASSERT_EQ(recv.wait(300s), 0) << recv.err();
  ASSERT_EQ(resend.wait(60s), 0) << resend.err();
  EXPECT_NE(recv.err().find(fmt::format("resuming big.bin: {}/{} chunks already present", saved, total)),
            std::string::npos)
      << recv.err();
  EXPECT_EQ(compare_trees(work.path() + "/src", out), "");
  EXPECT_FALSE(fs::exists(sidecar));

  // The second session sent the chunks the journal lacked, each once, plus any copy its stall
  // rescue made (each one printed).
  const double second = mib_sent(resend.err());
  const std::string again_err = resend.err();
  std::size_t copies = 0;
  for (const char* mark : {"[mc-debug] rescue chunk=", "[mc-debug] fallback-dup chunk="})
    copies += numbers_after(again_err, mark).size();
  const double chunk_mib = static_cast<double>(chunk) / MIB;
  EXPECT_GE(second, static_cast<double>(total - saved) * chunk_mib - 0.1) << again_err;
  EXPECT_LE(second, static_cast<double>(total - saved + copies) * chunk_mib + 1.0) << again_err;

  // Of those, the ones the first session had sent already: at most the chunks stored since the
  // journal's last save plus those in flight at the kill. In flight means in a worker's hands (the
  // chunk it writes and the one it prepares), in the channel's buffers at either end, or read by
  // one of the receiver's stream tasks and not yet written.
  const double sent_again = second - static_cast<double>(total - taken) * chunk_mib;
  const double in_flight_bound =
      static_cast<double>(3 * w) * chunk_mib + static_cast<double>(SEND_WINDOW + RECEIVE_WINDOW) / MIB;
  EXPECT_LE(sent_again, static_cast<double>(stored - saved + copies) * chunk_mib + in_flight_bound + 1.0)
      << fmt::format("taken {} stored {} saved {} workers {} second session {:.1f} MiB", taken, stored, saved, w,
                     second);
  std::cerr << fmt::format("[resume] chunks {} of {} MiB: taken {} stored {} saved {}; second session {:.1f} MiB\n",
                           total, chunk_mib, taken, stored, saved, second);
}

}  // namespace
}  // namespace quarn::e2e
