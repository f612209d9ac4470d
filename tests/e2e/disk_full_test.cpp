// A receiver whose disk fills long before the first periodic save of its resume journal: the chunks
// it stored are kept on record, the error says what to free, and once there is room the same
// receive again gets only what was missing. The disk is a small tmpfs mounted for the test.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "agent/sink/resume.hpp"
#include "tests/e2e/e2e_fixture.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using quarn::testing::TempDir;

constexpr std::uint64_t MIB = 1024 * 1024;
constexpr std::uint64_t FILE_SIZE = 48 * MIB;
// Room for a few of the file's 4 MiB chunks; the journal's first periodic save is due after 64 MiB.
constexpr std::uint64_t DISK_SIZE = 20 * MIB;

// A tmpfs of `size` bytes at `dir`, unmounted on destruction.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, std::uint64_t size) : dir_(dir) {
    const std::string options = fmt::format("size={}", size);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (error_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  const std::string& error() const { return error_; }
  // More room, with what the disk holds kept.
  std::string grow(std::uint64_t size) {
    const std::string options = fmt::format("size={}", size);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) != 0) return std::strerror(errno);
    return {};
  }

 private:
  std::string dir_;
  std::string error_;
};

bool bit_set(const std::vector<std::uint8_t>& bits, std::uint64_t i) {
  return i / 8 < bits.size() && ((bits[i / 8] >> (7 - i % 8)) & 1u) != 0;
}

bool chunk_matches(const std::string& source, const std::string& partial, std::uint64_t offset, std::uint64_t len) {
  std::ifstream a(source, std::ios::binary), b(partial, std::ios::binary);
  std::vector<char> x(len), y(len);
  a.seekg(static_cast<std::streamoff>(offset));
  b.seekg(static_cast<std::streamoff>(offset));
  a.read(x.data(), static_cast<std::streamsize>(len));
  b.read(y.data(), static_cast<std::streamsize>(len));
  return a.gcount() == static_cast<std::streamsize>(len) && b.gcount() == a.gcount() && x == y;
}

std::size_t count_of(const std::string& text, const std::string& mark) {
  std::size_t n = 0;
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) ++n;
  return n;
}

// The bytes each signalling session reported to the hub in its usage reports, from the hub's
// "stats" log events, by session.
std::map<std::string, std::uint64_t> reported_bytes(const std::string& hub_err) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& e : json_events(hub_err)) {
    if (!e.contains("fields") || !e["fields"].is_object()) continue;
    const auto& f = e["fields"];
    if (f.value("event", std::string()) != "stats") continue;
    out[f.value("session", nlohmann::json()).dump()] += f.value("bytes", std::uint64_t{0});
  }
  return out;
}

TEST(DiskFull, StoredChunksAreKeptAndTheRerunSendsOnlyWhatWasMissing) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting the small disk needs root";
  TempDir work("quarn-e2e-diskfull");
  const std::string src = work.path() + "/src/big.bin", out = work.path() + "/out";
  write_random_file(src, FILE_SIZE, 41);
  fs::create_directories(out);
  SmallDisk disk(out, DISK_SIZE);
  if (!disk.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();

  Peer sender, receiver;
  const std::map<std::string, std::string> debug = {{"QUARN_DEBUG_MC", "1"}};
  // Each run meets at a hub of its own, so the usage reports of one run are not mixed with the other's.
  auto run_pair = [&](const Hub& hub) {
    const std::string code = fresh_code();
    auto send = sender.run({"--json", "--yes", "send", "--signal", hub.url(), "--code", code, src}, debug);
    auto recv = receiver.run({"--json", "--yes", "recv", "--signal", hub.url(), "--out", out, "--code", code});
    return std::make_pair(std::move(send), std::move(recv));
  };

  // The disk fills: the receiver names the cause and the remedy and tells the sender, which stops
  // with the receiver's reason instead of trying again.
  {
    Hub hub;
    ASSERT_TRUE(hub.ok()) << hub.proc().err();
    auto [send, recv] = run_pair(hub);
    EXPECT_NE(recv.wait(120s), 0) << recv.err();
    EXPECT_NE(send.wait(60s), 0) << send.err();
    const auto failed = first_event(json_events(recv.out()), "error");
    ASSERT_TRUE(failed.is_object()) << recv.out() << recv.err();
    const std::string message = failed.value("message", std::string());
    EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
    // Both sides name it alike: this side's full disk, and the peer's report of it.
    EXPECT_EQ(failed.value("kind", std::string()), "Io") << recv.out();
    EXPECT_EQ(failed.value("transient", true), false) << recv.out();
    EXPECT_NE(message.find(" MB on " + out + " and run the same receive again to resume"), std::string::npos)
        << message;
    EXPECT_EQ(recv.err().find("journal flush"), std::string::npos) << recv.err();
    const auto peer_failed = first_event(json_events(send.out()), "error");
    ASSERT_TRUE(peer_failed.is_object()) << send.out();
    EXPECT_NE(peer_failed.value("message", std::string()).find("No space left on device"), std::string::npos)
        << send.out();
    EXPECT_EQ(peer_failed.value("kind", std::string()), "Io") << send.out();
    EXPECT_EQ(send.err().find("(attempt "), std::string::npos) << send.err();
  }

  // Nothing stored was lost: the journal holds chunks, and each one it claims is the source's.
  const std::string dest = out + "/big.bin";
  const fs::path sidecar = sidecar_path_for(dest);
  ASSERT_TRUE(fs::exists(sidecar));
  auto journal = decode_sidecar(quarn::testing::read_file_text(sidecar.string()));
  ASSERT_TRUE(journal) << journal.error().message;
  const std::uint64_t total = journal->chunk_count, chunk = journal->chunk_size;
  std::uint64_t saved = 0, missing_bytes = 0;
  for (std::uint64_t i = 0; i < total; ++i) {
    const std::uint64_t len = std::min(chunk, FILE_SIZE - i * chunk);
    if (!bit_set(journal->have_bitmap, i)) {
      missing_bytes += len;
      continue;
    }
    ++saved;
    EXPECT_TRUE(chunk_matches(src, dest + ".quarn", i * chunk, len)) << i;
  }
  EXPECT_GT(saved, 0u);
  EXPECT_LT(saved, total);

  // Room again; the same receive resumes and only the missing chunks travel.
  ASSERT_EQ(disk.grow(4 * FILE_SIZE), "");
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  auto [send, recv] = run_pair(hub);
  ASSERT_EQ(recv.wait(120s), 0) << recv.err();
  ASSERT_EQ(send.wait(60s), 0) << send.err();
  EXPECT_NE(recv.err().find(fmt::format("resuming big.bin: {}/{} chunks already present", saved, total)),
            std::string::npos)
      << recv.err();
  EXPECT_EQ(compare_trees(work.path() + "/src", out), "");
  EXPECT_FALSE(fs::exists(sidecar));

  // What each peer reported to the hub as moved in this session: the missing bytes, once each.
  std::map<std::string, std::uint64_t> reported;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    reported = reported_bytes(hub.proc().err());
    std::size_t whole = 0;
    for (const auto& [session, bytes] : reported) whole += bytes >= missing_bytes ? 1 : 0;
    if (whole >= 2 || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(100ms);
  }
  std::vector<std::uint64_t> moved;
  for (const auto& [session, bytes] : reported)
    if (bytes != 0) moved.push_back(bytes);
  EXPECT_EQ(moved, (std::vector<std::uint64_t>{missing_bytes, missing_bytes})) << hub.proc().err();

  // On the wire: the stream path may send a stalled chunk twice, and says so each time.
  const std::size_t copies =
      count_of(send.err(), "[mc-debug] rescue chunk=") + count_of(send.err(), "[mc-debug] fallback-dup chunk=");
  const double sent = mib_sent(send.err()), chunk_mib = static_cast<double>(chunk) / MIB;
  EXPECT_GE(sent, static_cast<double>(total - saved) * chunk_mib - 0.1) << send.err();
  EXPECT_LE(sent, static_cast<double>(total - saved + copies) * chunk_mib + 0.1) << send.err();
  std::cerr << fmt::format(
      "[disk full] {} of {} chunks kept; {} bytes missing; the rerun's peers reported {} bytes each; {:.1f} MiB "
      "on the wire ({} duplicate chunks)\n",
      saved, total, missing_bytes, moved.empty() ? 0 : moved.front(), sent, copies);
}

}  // namespace
}  // namespace quarn::e2e
