// The resume journal: reading rules of the sidecar, bitmap layout, save cadence and safe writes.

#include "agent/sink/resume.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/local_file.hpp"
#include "core/proto.hpp"
#include "tests/support/process.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Monotonic time stands still until a test adds to `mono` or something sleeps on this clock, so
// time-based saves happen at exact moments without waiting. Wall time stays real.
class ManualClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point mono_now() override { return mono; }
  void sleep_for(std::chrono::milliseconds d) override { mono += d; }
  std::chrono::steady_clock::time_point mono{};
};

// The size is an exact multiple of the chunk size, so the last chunk is full: 20 chunks of 4194304
// bytes give 83886080. Calls with equal arguments describe the same file, which is what lets a
// reopened journal match.
FileManifest manifest(std::uint64_t chunk_count, std::uint64_t chunk_size = 4u << 20, std::uint8_t root = 7) {
  FileManifest m;
  m.name = "f.bin";
  m.chunk_size = chunk_size;
  m.chunk_count = chunk_count;
  m.size = chunk_count * chunk_size;
  m.root_hash.fill(root);
  return m;
}

// Builds a record that open accepts when the bitmap fits the manifest. The mac is computed last,
// over the key and bitmap as they stand, so a test that edits either one must compute it again
// unless a wrong mac is the point.
Sidecar valid_record(const FileManifest& m, std::vector<std::uint8_t> bitmap) {
  Sidecar s;
  s.name = m.name;
  s.size = m.size;
  s.chunk_size = m.chunk_size;
  s.chunk_count = m.chunk_count;
  s.root_hash = m.root_hash;
  s.have_bitmap = std::move(bitmap);
  s.mac_key.assign(32, 0x42);
  s.mac = sidecar_mac(s.mac_key, s.have_bitmap);
  return s;
}

void write_text(const fs::path& p, const std::string& text) {
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // the next step reads it.
  std::ofstream(p, std::ios::binary) << text;
}

class ResumeTest : public ::testing::Test {
 protected:
  testing::TempDir dir{"quarn-resume"};
  fs::path sidecar = fs::path(dir.path()) / "f.bin.quarn-resume";
  ManualClock clock;

  void SetUp() override { set_app_clock(&clock); }
  // The clock is a member of the fixture, so the global pointer must be cleared before the fixture
  // is destroyed.
  void TearDown() override { set_app_clock(nullptr); }

  // None stands for a missing file and for one that does not decode; the second also fails the
  // test.
  std::optional<Sidecar> on_disk() {
    auto text = read_whole_file(sidecar);
    if (!text) return std::nullopt;
    auto s = decode_sidecar(*text);
    EXPECT_TRUE(s) << s.error().message;
    return s ? std::optional<Sidecar>(*s) : std::nullopt;
  }
};

// Opening must not create the sidecar; a file appears with the first save.
TEST_F(ResumeTest, NoSidecarStartsFreshAndWritesNothing) {
  auto j = ResumeJournal::open(sidecar, manifest(20));
  EXPECT_FALSE(j->restart_notice());
  EXPECT_FALSE(j->resumed());
  EXPECT_EQ(j->done_chunks(), 0u);
  EXPECT_FALSE(j->have_bitmap_snapshot());
  EXPECT_FALSE(fs::exists(sidecar));
}

TEST_F(ResumeTest, FlushedJournalResumesWithItsBitsAndKey) {
  auto j = ResumeJournal::open(sidecar, manifest(20));
  ASSERT_TRUE(j->mark_chunk_done(0));
  // Chunks 0 and 19 are the two ends of a 20-chunk file, so an index shifted by one would show.
  ASSERT_TRUE(j->mark_chunk_done(19));
  ASSERT_TRUE(j->flush_resume_sidecar());
  auto written = on_disk();
  ASSERT_TRUE(written);

  auto again = ResumeJournal::open(sidecar, manifest(20));
  EXPECT_TRUE(again->resumed());
  EXPECT_EQ(again->done_chunks(), 2u);
  EXPECT_TRUE(again->is_chunk_done(0));
  EXPECT_TRUE(again->is_chunk_done(19));
  EXPECT_FALSE(again->is_chunk_done(1));
  ASSERT_TRUE(again->flush_resume_sidecar());
  // The resumed journal goes on with the key it read, rather than making a new one at the next
  // save.
  EXPECT_EQ(on_disk()->mac_key, written->mac_key);
}

TEST_F(ResumeTest, ChunkCountMismatchGivesTheStaleNoticeAndStartsFresh) {
  // 0xFF, 0xFF, 0xF0 sets 8 + 8 + 4 = 20 bits: the old journal claims a complete file, and none of
  // it may carry over to the new layout.
  write_text(sidecar, encode_sidecar(valid_record(manifest(20), {0xFF, 0xFF, 0xF0})));
  FileManifest m = manifest(20);
  m.chunk_count = 10;  // same size and root, another chunk layout
  auto j = ResumeJournal::open(sidecar, m);
  ASSERT_TRUE(j->restart_notice());
  EXPECT_EQ(*j->restart_notice(),
            "[receiver] stale resume journal for f.bin: journaled at 20 chunks, this attempt's manifest has 10 "
            "(4194304-byte chunks) — restarting the file from zero");
  EXPECT_FALSE(j->resumed());
  EXPECT_EQ(j->done_chunks(), 0u);
}

// Apart from the plain garbage, the cases start from a good record holding chunk 0 and damage it.
// A record accepted by mistake would therefore show as resumed.
TEST_F(ResumeTest, DamagedOrForeignSidecarsStartFreshSilently) {
  const FileManifest m = manifest(20);
  struct Case {
    const char* what;
    std::string text;
  };
  std::vector<Case> cases;
  {
    Sidecar s = valid_record(m, {0x80, 0, 0});
    s.root_hash.fill(9);
    cases.push_back({"other root", encode_sidecar(s)});
  }
  {
    Sidecar s = valid_record(m, {0x80, 0, 0});
    s.size += 1;
    cases.push_back({"other size", encode_sidecar(s)});
  }
  {
    Sidecar s = valid_record(m, {0x80, 0, 0});
    s.have_bitmap[1] = 0x01;  // edited without a new mac
    cases.push_back({"edited bitmap", encode_sidecar(s)});
  }
  {
    Sidecar s = valid_record(m, {0x80, 0, 0});
    s.mac_key.assign(31, 0x42);
    // Computed again with the short key, so the key's length is what is wrong and not the mac.
    s.mac = sidecar_mac(s.mac_key, s.have_bitmap);
    cases.push_back({"31-byte key", encode_sidecar(s)});
  }
  // 0x08 in the third byte is bit 4 from the top, chunk 16 + 4 = 20, while the last valid chunk is
  // 19.
  cases.push_back({"stray bit past the end", encode_sidecar(valid_record(m, {0x80, 0, 0x08}))});
  // Twenty chunks need three bytes of bitmap, and this record has two.
  cases.push_back({"short bitmap", encode_sidecar(valid_record(m, {0x80, 0}))});
  cases.push_back({"not json", "garbage"});
  {
    std::string t = encode_sidecar(valid_record(m, {0x80, 0, 0}));
    // Position 1 is just after the opening brace, so the added pair comes before the real "mac".
    t.insert(1, "\"mac\":\"00\",");  // a repeated key
    cases.push_back({"repeated key", t});
  }
  {
    std::string t = encode_sidecar(valid_record(m, {0x80, 0, 0}));
    // The searched text is 12 characters long, so `at` is the first hex digit of the hash.
    const auto at = t.find("\"rootHash\":\"") + 12;
    t[at] = 'A';
    t[at + 1] = 'B';
    cases.push_back({"upper-case hex", t});
  }
  {
    std::string t = encode_sidecar(valid_record(m, {0x80, 0, 0}));
    const auto at = t.find(",\"macKey\"");
    // Cuts from the comma before "macKey" to the comma before "mac", so the text stays well-formed
    // JSON with one key fewer.
    t.erase(at, t.find(",\"mac\":") - at);
    cases.push_back({"missing key", t});
  }
  {
    std::string t = encode_sidecar(valid_record(m, {0x80, 0, 0}));
    const auto at = t.find("\"haveBitmap\":\"") + 14;
    // The bitmap's three bytes encode to "gAAA" without padding, so the first "=" found is the one
    // that ends the 32-byte macKey.
    t.erase(t.find('=', at), 1);  // unpadded base64
    cases.push_back({"unpadded base64", t});
  }
  for (const auto& c : cases) {
    write_text(sidecar, c.text);
    auto j = ResumeJournal::open(sidecar, m);
    EXPECT_FALSE(j->restart_notice()) << c.what;
    EXPECT_FALSE(j->resumed()) << c.what;
    EXPECT_EQ(j->done_chunks(), 0u) << c.what;
    // The file must survive a refused open byte for byte; replacing it is left to a later save.
    EXPECT_EQ(read_whole_file(sidecar).value_or(""), c.text) << c.what << ": open must not touch the file";
  }
}

// An empty bitmap is a valid record with no chunks held, unlike the two-byte one refused above.
// The first mark then brings it to full length.
TEST_F(ResumeTest, UnknownKeysAreIgnoredAndAnEmptyBitmapResumesWithNothing) {
  const FileManifest m = manifest(20);
  std::string t = encode_sidecar(valid_record(m, {}));
  t.insert(1, "\"extra\":[1,2],");
  write_text(sidecar, t);
  auto j = ResumeJournal::open(sidecar, m);
  EXPECT_TRUE(j->resumed());
  EXPECT_EQ(j->done_chunks(), 0u);
  ASSERT_TRUE(j->mark_chunk_done(3));
  ASSERT_TRUE(j->flush_resume_sidecar());
  // Chunk 3 is bit 3 from the top of the first byte: 0x80 >> 3 = 0x10.
  EXPECT_EQ(on_disk()->have_bitmap, (std::vector<std::uint8_t>{0x10, 0, 0}));
}

// Chunk i sits in byte i / 8 under the mask 0x80 >> (i % 8). Chunk 9 is byte 1, mask 0x40; chunks
// 0 and 7 give 0x81 in byte 0; chunk 19 is byte 2, mask 0x10.
TEST_F(ResumeTest, BitmapLayoutIsMostSignificantBitFirst) {
  auto j = ResumeJournal::open(sidecar, manifest(20));
  ASSERT_TRUE(j->mark_chunk_done(9));
  EXPECT_EQ(*j->have_bitmap_snapshot(), (std::vector<std::uint8_t>{0x00, 0x40, 0x00}));
  ASSERT_TRUE(j->mark_chunk_done(0));
  ASSERT_TRUE(j->mark_chunk_done(7));
  ASSERT_TRUE(j->mark_chunk_done(19));
  EXPECT_EQ(*j->have_bitmap_snapshot(), (std::vector<std::uint8_t>{0x81, 0x40, 0x10}));
  ASSERT_TRUE(j->mark_chunk_done(9));  // again: no change
  EXPECT_EQ(j->done_chunks(), 4u);
  // With 20 chunks, 20 is the first index out of range. The refusal must leave the count as it
  // was.
  auto out = j->mark_chunk_done(20);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "resume: mark index out of range");
  EXPECT_EQ(j->done_chunks(), 4u);
}

// Zero of zero chunks held is complete, and index 0 is already out of range.
TEST_F(ResumeTest, ZeroChunkFileIsCompleteFromTheStart) {
  auto j = ResumeJournal::open(sidecar, manifest(0));
  EXPECT_TRUE(j->journal_complete());
  EXPECT_FALSE(j->mark_chunk_done(0));
}

// The interval amounts to one save per 64 MiB received: 64 / 4 = 16 chunks, and 1024 chunks of 64
// KiB. Above 64 MiB the quotient would be 0, so it is held at 1. A chunk size of zero has an
// answer of its own.
TEST_F(ResumeTest, WriteEveryFollowsTheChunkSize) {
  EXPECT_EQ(journal_write_every(4u << 20), 16u);
  EXPECT_EQ(journal_write_every(8u << 20), 8u);
  EXPECT_EQ(journal_write_every(16u << 20), 4u);
  EXPECT_EQ(journal_write_every(64u << 10), 1024u);
  EXPECT_EQ(journal_write_every(64u << 20), 1u);
  EXPECT_EQ(journal_write_every(65u << 20), 1u);
  EXPECT_EQ(journal_write_every(0), 8192u);
}

TEST_F(ResumeTest, SavesComeEveryWriteEveryMarks) {
  for (std::uint64_t mib : {4u, 8u, 16u}) {
    // Each round uses another chunk size, so the sidecar of the round before must go; it would
    // also defeat the check that no file exists yet.
    fs::remove(sidecar);
    auto j = ResumeJournal::open(sidecar, manifest(64, mib << 20));
    const std::uint64_t every = 64 / mib;
    // Stops one mark short: with 8 MiB chunks, marks 0 to 6 save nothing and mark 7 saves. The
    // manual clock does not move, so the time rule cannot cause a save here.
    for (std::uint64_t i = 0; i + 1 < every; ++i) ASSERT_TRUE(j->mark_chunk_done(i));
    EXPECT_FALSE(fs::exists(sidecar)) << mib;
    ASSERT_TRUE(j->mark_chunk_done(every - 1));
    ASSERT_TRUE(fs::exists(sidecar)) << mib;
    EXPECT_EQ(ResumeJournal::open(sidecar, manifest(64, mib << 20))->done_chunks(), every) << mib;
  }
}

// Chunks of 4 MiB save by count at every 16th mark, so the few marks here can reach the disk
// through the time rule alone. Nothing was saved before, so the five seconds run from clock zero,
// when the journal was opened.
TEST_F(ResumeTest, FirstMarkFiveSecondsAfterTheLastSaveSaves) {
  auto j = ResumeJournal::open(sidecar, manifest(64));
  ASSERT_TRUE(j->mark_chunk_done(0));
  clock.mono += 4999ms;
  ASSERT_TRUE(j->mark_chunk_done(1));
  EXPECT_FALSE(fs::exists(sidecar));
  clock.mono += 1ms;
  // The time is up at exactly 5000 ms, but a repeated mark changes nothing and so does not trigger
  // the save. The next new chunk does.
  ASSERT_TRUE(j->mark_chunk_done(1));  // already held: no save
  EXPECT_FALSE(fs::exists(sidecar));
  ASSERT_TRUE(j->mark_chunk_done(2));
  ASSERT_TRUE(fs::exists(sidecar));
  // The save carries the earlier unsaved marks too: chunks 0, 1 and 2 give 0xE0.
  EXPECT_EQ(on_disk()->have_bitmap[0], 0xE0);
}

// The hook runs before the sidecar is written, and its error ends the save. A sidecar naming a
// chunk whose bytes had not reached the disk would make a resume skip that chunk. The mark stays
// in memory, so a later save can still record it.
TEST_F(ResumeTest, FailingSyncHookWritesNothingAndKeepsTheMark) {
  auto j = ResumeJournal::open(sidecar, manifest(64, 64u << 20));  // every mark saves
  int calls = 0;
  j->attach_sync_hook([&calls]() -> Result<void> {
    ++calls;
    return fail(ErrorKind::Io, "flush partial: disk gone");
  });
  auto r = j->mark_chunk_done(5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "flush partial: disk gone");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(j->is_chunk_done(5));
  EXPECT_FALSE(fs::exists(sidecar));
  EXPECT_FALSE(fs::exists(fs::path(sidecar) += ".tmp"));
}

// The save must neither write through the link nor delete it, so the test checks the link, its
// target path and the target's content.
TEST_F(ResumeTest, LinkAtTheTemporaryNameIsRefusedAndLeftAlone) {
  const fs::path tmp = fs::path(sidecar) += ".tmp";
  const fs::path target = fs::path(dir.path()) / "elsewhere";
  write_text(target, "keep");
  fs::create_symlink(target, tmp);
  auto j = ResumeJournal::open(sidecar, manifest(8));
  auto r = j->flush_resume_sidecar();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "refusing to follow a symlink in the destination: " + tmp.string());
  EXPECT_EQ(r.error().wire, WireErrorKind::BadManifest);
  EXPECT_TRUE(fs::is_symlink(tmp));
  EXPECT_EQ(fs::read_symlink(tmp), target);
  EXPECT_EQ(read_whole_file(target).value_or(""), "keep");
  EXPECT_FALSE(fs::exists(sidecar));
}

TEST_F(ResumeTest, FailedRenameLeavesNoTemporaryFile) {
  // A file cannot be renamed onto a folder, so the temporary file gets written and the last step
  // fails. That is the point where clean-up is needed.
  fs::create_directories(sidecar / "occupied");  // a non-empty folder where the sidecar goes
  auto j = ResumeJournal::open(sidecar, manifest(8));
  auto r = j->flush_resume_sidecar();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("rename"), std::string::npos) << r.error().message;
  EXPECT_FALSE(fs::exists(fs::path(sidecar) += ".tmp"));
  EXPECT_TRUE(fs::is_directory(sidecar / "occupied"));
}

// The temporary name is not read on open, so a torn file there does no harm and the last renamed
// sidecar still counts.
TEST_F(ResumeTest, CrashBeforeTheRenameKeepsThePreviousSidecar) {
  auto j = ResumeJournal::open(sidecar, manifest(8));
  ASSERT_TRUE(j->mark_chunk_done(2));
  ASSERT_TRUE(j->flush_resume_sidecar());
  // A later save that died after writing half of its temporary file.
  write_text(fs::path(sidecar) += ".tmp", "{\"name\":\"f.b");
  auto again = ResumeJournal::open(sidecar, manifest(8));
  EXPECT_TRUE(again->resumed());
  EXPECT_EQ(again->done_chunks(), 1u);
  EXPECT_TRUE(again->is_chunk_done(2));
}

// Two journals of one destination in one process (a route given up still saving while the next
// one's journal starts): their saves share the temporary name, so they must not interleave; one
// save's rename must never find the temporary file the other has just renamed away.
TEST_F(ResumeTest, TwoJournalsOfOneFileSaveOneAfterTheOther) {
  auto first = ResumeJournal::open(sidecar, manifest(64));
  auto second = ResumeJournal::open(sidecar, manifest(64));
  std::atomic<int> failures{0};
  std::string failure;
  std::mutex failure_mu;
  // The threads mark separate halves, 0 to 31 and 32 to 63, and flush after every mark, so the two
  // journals contend for the temporary name throughout.
  auto saver = [&](std::shared_ptr<ResumeJournal> j, std::uint64_t from) {
    for (std::uint64_t i = from; i < from + 32; ++i) {
      (void)j->mark_chunk_done(i);
      if (auto r = j->flush_resume_sidecar(); !r) {
        ++failures;
        // The counter is atomic but the string is not, so two failing threads need the lock. The
        // final read comes after both joins and needs none.
        std::lock_guard lock(failure_mu);
        failure = r.error().message;
      }
    }
  };
  std::thread a(saver, first, 0);
  std::thread b(saver, second, 32);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0) << failure;
  // Which journal saves last is not fixed, so the test asks for a sidecar that decodes and leaves
  // its bits open.
  const auto kept = on_disk();
  ASSERT_TRUE(kept);
  EXPECT_FALSE(fs::exists(fs::path(sidecar) += ".tmp"));
}

// A tmpfs at the journal's folder filled to the last byte: the save that goes through the temporary
// name has no room, and the sidecar reserved when the file began takes it in place.
TEST_F(ResumeTest, AFullDiskSavesInPlaceOverTheReservedSidecar) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root";
  const fs::path disk = fs::path(dir.path()) / "disk";
  fs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "no tmpfs here";
  // Unmounts on every way out, including a failed ASSERT, which returns early. As a local it goes
  // before the fixture's temporary folder, and MNT_DETACH works even while something on the disk
  // is still open.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  const fs::path reserved = disk / "f.bin.quarn-resume", unreserved = disk / "g.bin.quarn-resume";
  auto j = ResumeJournal::open(reserved, manifest(100));
  // Has to happen while there is room: it puts a sidecar on disk whose space a later save can
  // reuse.
  ASSERT_TRUE(j->reserve_sidecar());
  ASSERT_TRUE(fs::exists(reserved));
  const std::string first = read_whole_file(reserved).value_or("");
  ASSERT_TRUE(j->reserve_sidecar());  // once only: an existing sidecar is left as it is
  EXPECT_EQ(read_whole_file(reserved).value_or(""), first);
  // Opening writes nothing, so this second journal holds no space once the disk is full.
  auto other = ResumeJournal::open(unreserved, manifest(100));
  {
    std::ofstream filler(disk / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    // Writes blocks until the stream fails, which is how the test knows the disk is full.
    while (filler.write(block.data(), block.size())) {
    }
  }

  ASSERT_TRUE(j->mark_chunk_done(3));
  ASSERT_TRUE(j->mark_chunk_done(99));
  auto saved = j->flush_resume_sidecar();
  // The save succeeds with no free space because it falls back to overwriting the reserved file.
  // Reading it back with chunks 3 and 99 shows that the record written in place is whole.
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_FALSE(fs::exists(fs::path(reserved) += ".tmp"));
  auto again = ResumeJournal::open(reserved, manifest(100));
  EXPECT_TRUE(again->resumed());
  EXPECT_EQ(again->done_chunks(), 2u);
  EXPECT_TRUE(again->is_chunk_done(3) && again->is_chunk_done(99));

  // Without the reservation there is nowhere to put it, and the error says why.
  ASSERT_TRUE(other->mark_chunk_done(1));
  auto lost = other->flush_resume_sidecar();
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().message.find("No space left on device"), std::string::npos) << lost.error().message;
}

TEST_F(ResumeTest, SidecarIsCompactJsonInKeyOrder) {
  Sidecar s = valid_record(manifest(9), {0x81, 0x80});
  const std::string t = encode_sidecar(s);
  // rfind with position 0 tests for a prefix. The size is 9 * 4194304 = 37748736, and the root
  // byte 7 prints as "07".
  EXPECT_EQ(t.rfind("{\"name\":\"f.bin\",\"size\":37748736,\"chunkSize\":4194304,\"chunkCount\":9,\"rootHash\":\"0707", 0), 0u)
      << t;
  // 0x81, 0x80 encodes to "gYA=": chunks 0, 7 and 8 of 9.
  EXPECT_NE(t.find("\",\"haveBitmap\":\"gYA=\",\"macKey\":\"" + base64_encode(s.mac_key) + "\",\"mac\":\""),
            std::string::npos)
      << t;
  EXPECT_EQ(t.find(' '), std::string::npos);
  auto back = decode_sidecar(t);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->have_bitmap, s.have_bitmap);
  EXPECT_EQ(back->mac, s.mac);
}

// A missing file counts as success, so callers such as FolderSink::discard_partial need not test
// for it first.
TEST_F(ResumeTest, RemoveFileIfPresentAcceptsAMissingFile) {
  EXPECT_TRUE(remove_file_if_present(fs::path(dir.path()) / "nothing"));
  write_text(sidecar, "x");
  EXPECT_TRUE(remove_file_if_present(sidecar));
  EXPECT_FALSE(fs::exists(sidecar));
}

}  // namespace
}  // namespace quarn
