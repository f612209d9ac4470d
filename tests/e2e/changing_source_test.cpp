// A folder with one file that keeps changing at the sender, between two command-line processes
// through the real hub: the file is skipped with a note on both sides, whether the change shows
// while the offer is hashed or while the file is sent, the rest of the folder arrives whole, and
// both commands end with status 0.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/build_paths.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using quarn::testing::TempDir;

// Rewrites a file in place, piece by piece, each pass with other bytes, until destroyed.
class Rewriter {
 public:
  explicit Rewriter(std::string path) : path_(std::move(path)), thread_([this] { run(); }) {}
  ~Rewriter() {
    stop_.store(true);
    thread_.join();
  }
  // Waits until `more` whole passes have been written after this call began.
  bool wait_for_passes(std::uint64_t more) {
    std::unique_lock lock(mu_);
    const std::uint64_t target = passes_ + more;
    return cv_.wait_for(lock, 60s, [&] { return passes_ >= target || failed_; }) && !failed_;
  }

 private:
  void run() {
    const int fd = ::open(path_.c_str(), O_WRONLY);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      std::lock_guard lock(mu_);
      failed_ = true;
      cv_.notify_all();
      return;
    }
    std::vector<char> piece(64 * 1024);
    for (std::uint64_t pass = 1; !stop_.load(); ++pass) {
      std::fill(piece.begin(), piece.end(), static_cast<char>(pass * 37 + 11));
      for (off_t at = 0; at < st.st_size && !stop_.load(); at += static_cast<off_t>(piece.size())) {
        const auto n = std::min<off_t>(static_cast<off_t>(piece.size()), st.st_size - at);
        if (::pwrite(fd, piece.data(), static_cast<std::size_t>(n), at) != n) break;
      }
      std::lock_guard lock(mu_);
      ++passes_;
      cv_.notify_all();
    }
    ::close(fd);
  }

  std::string path_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t passes_ = 0;
  bool failed_ = false;
  std::thread thread_;
};

std::vector<std::string> done_notices(const Proc& p) {
  std::vector<std::string> out;
  const auto done = first_event(json_events(p.out()), "done");
  if (done.is_object() && done.contains("notices"))
    for (const auto& n : done["notices"]) out.push_back(n.get<std::string>());
  return out;
}

// The one note that names `rel`, or "" when there is none or more than one.
std::string note_naming(const std::vector<std::string>& notes, const std::string& rel) {
  std::string found;
  for (const std::string& n : notes) {
    if (n.find(rel) == std::string::npos) continue;
    if (!found.empty()) return "";
    found = n;
  }
  return found;
}

TEST(ChangingSource, AFileThatKeepsChangingIsSkippedWithANoteAndTheRestArrives) {
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  const std::string read_note = "tree/changing.bin (changed while it was being read)";
  const std::string sent_note = "tree/changing.bin (changed while it was being sent)";
  struct Case {
    const char* what;
    bool from_the_start;   // the rewriting runs before the sender starts (else once the offer arrived)
    std::uint64_t size;    // of the changing file: three 4 MiB chunks, or one
    std::vector<std::string> notes;  // the sender's note is one of these
  };
  const Case cases[] = {
      {"rewritten while the offer is hashed", true, 9'000'000, {read_note, sent_note}},
      {"rewritten after the offer, a file of several chunks", false, 9'000'000, {sent_note}},
      {"rewritten after the offer, a file of one chunk", false, 300'000, {sent_note}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir work("quarn-e2e-changing");
    const std::string tree = work.path() + "/src/tree", out = work.path() + "/out";
    write_random_file(tree + "/a.bin", 5'000'000, 40 + n);
    write_random_file(tree + "/sub/b.bin", 1000, 50 + n);
    write_random_file(tree + "/changing.bin", c.size, 60 + n);
    write_random_file(tree + "/z.bin", 200'000, 70 + n);
    fs::create_directories(out);
    ++n;

    // The receiver picks its files from standard input: a pipe this test answers once the file
    // has changed since the offer was hashed, so that the change is always there to be found.
    const std::string pick = work.path() + "/pick";
    ASSERT_EQ(::mkfifo(pick.c_str(), 0600), 0);
    const int answer = ::open(pick.c_str(), O_RDWR);
    ASSERT_GE(answer, 0);

    std::optional<Rewriter> rewriter;
    if (c.from_the_start) {
      rewriter.emplace(tree + "/changing.bin");
      ASSERT_TRUE(rewriter->wait_for_passes(1));
    }
    const std::string code = fresh_code();
    Peer sender, receiver;
    auto send = sender.run({"--json", "--yes", "send", "--signal", hub.url(), "--code", code, tree});
    std::map<std::string, std::string> env = receiver.env();
    env["PICK"] = pick;
    Proc recv({"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"$PICK\"", quarn::testing::program_path("quarn"), "--json", "--yes", "recv", "--pick",
               "--signal", hub.url(), "--out", out, "--code", code},
              env);
    ASSERT_TRUE(recv.wait_for_err("Select files to receive")) << recv.err() << send.err();
    if (!rewriter) rewriter.emplace(tree + "/changing.bin");
    ASSERT_TRUE(rewriter->wait_for_passes(1));
    ASSERT_EQ(::write(answer, "\n", 1), 1);
    ::close(answer);

    EXPECT_EQ(recv.wait(), 0) << recv.err();
    EXPECT_EQ(send.wait(), 0) << send.err();
    rewriter.reset();

    const std::string note = note_naming(done_notices(send), "changing.bin");
    EXPECT_NE(std::find(c.notes.begin(), c.notes.end(), note), c.notes.end()) << send.out();
    EXPECT_NE(send.err().find("note: " + note), std::string::npos) << send.err();
    EXPECT_EQ(note_naming(done_notices(recv), "changing.bin"), "skipped by the sender: " + note) << recv.out();
    EXPECT_NE(recv.err().find("note: skipped by the sender: " + note), std::string::npos) << recv.err();
    // Everything else arrived whole, and nothing of the skipped file was left behind.
    fs::remove(tree + "/changing.bin");
    EXPECT_EQ(compare_trees(tree, out + "/tree"), "");
  }
}

}  // namespace
}  // namespace quarn::e2e
