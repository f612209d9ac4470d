// The folder sink: path refusals, safe folder creation, numbered names, reuse of an interrupted
// file's destination and the partial-file operations.

#include "agent/sink/sink.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/integrity.hpp"
#include "core/proto.hpp"
#include "core/local_file.hpp"
#include "tests/support/process.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// Fills all bytes of the hash with `b`. The tests only need roots that are equal or different, so
// root_of(1) and root_of(2) stand for two different contents.
Hash32 root_of(std::uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

// Cuts at each "/" and keeps empty pieces: "a//b" gives {"a", "", "b"}, "a/" gives {"a", ""} and
// "" gives one empty component. The refusal cases need those empty pieces to reach the sink.
PathComponents split(const std::string& key) {
  PathComponents out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = key.find('/', start);
    out.push_back(key.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// GoogleTest builds a new fixture for each test, so neither files nor reservations carry over. The
// members depend on their order: `root` is made from `dir`, and `sink` from `root`.
class SinkTest : public ::testing::Test {
 protected:
  testing::TempDir dir{"quarn-sink"};
  // Tests that write here themselves first call create_directories or let the sink create the
  // folder.
  fs::path root = fs::path(dir.path()) / "dest";
  FolderSink sink{root};

  // The destination's path relative to the root, or the place error.
  std::string place(const std::string& key, std::uint8_t root_byte = 1) {
    // Reserves first, then looks the same key up, so each successful call also checks that the
    // reservation can be found again.
    auto r = sink.place(split(key), root_of(root_byte));
    if (!r) return "error: " + r.error().message;
    auto d = sink.sink_lookup(split(key));
    EXPECT_TRUE(d);
    return fs::relative(*d, root).string();
  }
};

TEST_F(SinkTest, UnsafeKeysAreRefused) {
  struct Case {
    std::string key;
    std::string error;
  };
  // Keys that split into one component expect the file name message, those with several the
  // relative path message. That is why ".." and "a/../b" differ.
  const Case refused[] = {
      {"/etc/x", "bad_manifest: invalid relative path"},  {"C:/x", "bad_manifest: invalid relative path"},
      {"a/../b", "bad_manifest: invalid relative path"},  {"a\\b", "bad_manifest: invalid file name"},
      {"a//b", "bad_manifest: invalid relative path"},    {"a/", "bad_manifest: invalid relative path"},
      {"nul.txt", "bad_manifest: invalid file name"},     {"COM1", "bad_manifest: invalid file name"},
      {"name.", "bad_manifest: invalid file name"},       {"name ", "bad_manifest: invalid file name"},
      {"..", "bad_manifest: invalid file name"},          {"", "bad_manifest: invalid file name"},
  };
  for (const auto& c : refused) EXPECT_EQ(place(c.key), "error: " + c.error) << c.key;
  // Near misses of the reserved device names: COM1 is refused above, but COM0 and CONX must pass.
  EXPECT_EQ(place("COM0"), "COM0");
  EXPECT_EQ(place("CONX"), "CONX");
  EXPECT_EQ(place("a/b/c.txt"), "a/b/c.txt");
  // Placing a key makes its parent folders and only reserves the file name; the file itself does
  // not exist yet.
  EXPECT_TRUE(fs::is_directory(root / "a" / "b"));
  EXPECT_FALSE(fs::exists(root / "a" / "b" / "c.txt"));
}

TEST_F(SinkTest, LinkOrFileAsAFolderComponentIsRefusedByName) {
  fs::create_directories(root);
  fs::create_directories(fs::path(dir.path()) / "outside");
  // If the sink followed this link, placing "a/b/c.txt" would create "b" inside "outside"; the
  // emptiness check below would catch that.
  fs::create_directory_symlink(fs::path(dir.path()) / "outside", root / "a");
  write_text(root / "f", "x");
  EXPECT_EQ(place("a/b/c.txt"), "error: bad_manifest: refusing to follow a symlink in the destination: a");
  EXPECT_EQ(place("f/c.txt"), "error: bad_manifest: destination component exists and is not a directory: f");
  EXPECT_TRUE(fs::is_empty(fs::path(dir.path()) / "outside"));
  // A refused placement must leave no reservation behind.
  auto lookup = sink.sink_lookup(split("a/b/c.txt"));
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error().message, "destination was not reserved");
}

TEST_F(SinkTest, ProgramFolderIsRefusedButItsSubFoldersAreNot) {
  ASSERT_TRUE(program_folder());
  // The process id keeps test processes that run at the same time from sharing, and deleting, one
  // folder.
  const std::string sub = "quarn-sink-test-" + std::to_string(::getpid());
  FolderSink in_program(*program_folder());
  auto top = in_program.place({"x.bin"}, root_of(1));
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().message,
            "refusing to save into the folder quarn itself runs from — choose a different destination folder");
  auto below = in_program.place({sub, "x.bin"}, root_of(1));
  std::error_code ec;
  // The accepted placement made a real folder beside the running program. It is removed before the
  // last expectation, with the overload that reports errors through `ec` instead of throwing.
  fs::remove_all(*program_folder() / sub, ec);
  EXPECT_TRUE(below) << below.error().message;
}

TEST_F(SinkTest, TakenNamesGetTheNextNumber) {
  fs::create_directories(root);
  for (const char* name : {"report.pdf", "memo.pdf", "memo (1).pdf", "archive.tar.gz", ".profile", "README"})
    write_text(root / name, "old");
  // The number goes before the last extension only, and the first free one is taken: "memo
  // (1).pdf" exists, so memo gets 2. A leading dot does not start an extension, hence ".profile
  // (1)".
  EXPECT_EQ(place("report.pdf"), "report (1).pdf");
  EXPECT_EQ(place("memo.pdf"), "memo (2).pdf");
  EXPECT_EQ(place("archive.tar.gz"), "archive.tar (1).gz");
  EXPECT_EQ(place(".profile"), ".profile (1)");
  EXPECT_EQ(place("README"), "README (1)");
  // Another content under the same name: the first reservation still holds its names.
  EXPECT_EQ(place("report.pdf", 2), "report (2).pdf");
  EXPECT_EQ(numbered_name("a.b.c", 7), "a.b (7).c");
}

TEST_F(SinkTest, CompanionNamesAndDanglingLinksCountAsTaken) {
  // Reserving "x" also claims the names of its helper files, "x.quarn" and "x.quarn-resume.tmp".
  // Keys that ask for those names are numbered although nothing of that name is on disk.
  EXPECT_EQ(place("x"), "x");
  EXPECT_EQ(place("x.quarn"), "x (1).quarn");
  EXPECT_EQ(place("x.quarn-resume.tmp"), "x.quarn-resume (1).tmp");
  // The link's target does not exist, so a check that follows links would call the name free. The
  // link itself has to count, and it must survive the placement.
  fs::create_symlink(fs::path(dir.path()) / "missing", root / "d.txt");
  EXPECT_EQ(place("d.txt"), "d (1).txt");
  EXPECT_TRUE(fs::is_symlink(root / "d.txt"));
}

TEST_F(SinkTest, InterruptedFileKeepsItsDestinationOnlyWithSameContentAndPartial) {
  EXPECT_EQ(place("a.txt", 1), "a.txt");
  write_text(root / "a.txt.quarn", "part");
  EXPECT_EQ(place("a.txt", 1), "a.txt");  // reused: the partial file is found again
  // The partial file belongs to root 1, so root 2 cannot take it over and gets the next number.
  EXPECT_EQ(place("a.txt", 2), "a (1).txt");  // other content
  EXPECT_EQ(place("b.txt", 1), "b.txt");
  write_text(root / "b.txt.quarn", "part");
  // With both "b.txt" and its partial on disk, the same content no longer gets its old name back,
  // since that would aim at a finished file.
  write_text(root / "b.txt", "done");  // the file was completed meanwhile
  EXPECT_EQ(place("b.txt", 1), "b (1).txt");
  EXPECT_EQ(place("c.txt", 1), "c.txt");  // no partial on disk: a fresh name
  // Same content, but no "c.txt.quarn" was ever written, so there is nothing to resume; the first
  // reservation still holds "c.txt".
  EXPECT_EQ(place("c.txt", 1), "c (1).txt");
}

TEST_F(SinkTest, ResetForgetsEveryReservation) {
  EXPECT_EQ(place("a.txt"), "a.txt");
  sink.reset();
  auto lookup = sink.sink_lookup({"a.txt"});
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error().message, "destination was not reserved");
  // Without the reset, root 2 would get "a (1).txt". No file was written, so the name is free once
  // the reservation is gone.
  EXPECT_EQ(place("a.txt", 2), "a.txt");
}

TEST_F(SinkTest, PartialFileLifecycle) {
  const PathComponents key{"sub", "f.bin"};
  ASSERT_TRUE(sink.place(key, root_of(1)));
  const fs::path partial = root / "sub" / "f.bin.quarn";
  write_text(partial, std::string(100, 'z'));  // longer stale bytes of an older attempt
  {
    // Creating with size 10 must cut the 100 stale bytes down; a leftover tail would change the
    // hash checked below. The inner scope closes this handle before the file is opened again.
    auto f = sink.create_partial(key, 10);
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(fs::file_size(partial), 10u);
    const std::string data = "0123456789";
    ASSERT_TRUE((*f)->write_at(as_bytes_span(data), 0));
  }
  {
    auto f = sink.open_partial(key);
    ASSERT_TRUE(f);
    EXPECT_EQ(fs::file_size(partial), 10u);  // never truncated
  }
  auto h = sink.hash_partial(key);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, blake3_hash(as_bytes_span("0123456789")));
  // Finalizing turns the partial into the destination: the bytes appear under the final name and
  // the ".quarn" file is gone.
  auto dest = sink.finalize(key);
  ASSERT_TRUE(dest) << dest.error().message;
  EXPECT_EQ(*dest, root / "sub" / "f.bin");
  EXPECT_EQ(read_whole_file(*dest).value_or(""), "0123456789");
  EXPECT_FALSE(fs::exists(partial));
  // Success here also shows that finalizing keeps the reservation, because discarding a key that
  // was never placed is an error.
  EXPECT_TRUE(sink.discard_partial(key));  // already gone

  ASSERT_TRUE(sink.place({"top.bin"}, root_of(1)));
  // No partial exists yet, so opening has to create one; finalizing then gives an empty "top.bin".
  ASSERT_TRUE(sink.open_partial({"top.bin"}));
  ASSERT_TRUE(sink.finalize({"top.bin"}));
  EXPECT_TRUE(fs::exists(root / "top.bin"));
}

TEST_F(SinkTest, PartialOperationsNeedAPlacementAndRefuseALink) {
  // "n" was never placed, and each of these operations must say so with the same message.
  for (auto r : {sink.open_partial({"n"}).error(), sink.create_partial({"n"}, 1).error(), sink.finalize({"n"}).error(),
                 sink.discard_partial({"n"}).error(), sink.hash_partial({"n"}).error(),
                 sink.open_journal({"n"}, FileManifest{}).error()})
    EXPECT_EQ(r.message, "destination was not reserved");
  ASSERT_TRUE(sink.place({"l.bin"}, root_of(1)));
  const fs::path target = fs::path(dir.path()) / "victim";
  write_text(target, "keep");
  // The link sits exactly where the partial file would go. Opening must fail rather than write
  // through it, and the target must keep its text.
  fs::create_symlink(target, root / "l.bin.quarn");
  auto f = sink.open_partial({"l.bin"});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message, "refusing to follow a symlink in the destination: " + (root / "l.bin.quarn").string());
  EXPECT_EQ(f.error().wire, WireErrorKind::BadManifest);
  EXPECT_EQ(read_whole_file(target).value_or(""), "keep");
}

TEST_F(SinkTest, JournalLivesBesideTheDestination) {
  ASSERT_TRUE(sink.place({"j.bin"}, root_of(1)));
  FileManifest m;
  m.name = "j.bin";
  // The numbers agree with each other: two chunks of 1024 bytes make 2048, and the third holds the
  // remaining 952 of 3000.
  m.chunk_count = 3;
  m.chunk_size = 1024;
  m.size = 3000;
  auto j = sink.open_journal({"j.bin"}, m);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)->sidecar_path(), root / "j.bin.quarn-resume");
}

TEST_F(SinkTest, EmptyFoldersAreMadeSafelyWithWarnings) {
  // The bad entry stands in the middle on purpose: it costs one warning, and "also/ok" after it is
  // still created.
  auto warnings = sink.create_empty_dirs({"ok", "../bad", "also/ok"});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "../bad: invalid path");
  EXPECT_TRUE(fs::is_directory(root / "ok"));
  EXPECT_TRUE(fs::is_directory(root / "also" / "ok"));
  write_text(root / "file", "x");
  warnings = sink.create_empty_dirs({"file/sub"});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "file/sub: bad_manifest: destination component exists and is not a directory: file");
  // Needs no reservation: the components are simply joined to the root.
  EXPECT_EQ(sink.natural_path({"p", "q"}), root / "p/q");
}

TEST_F(SinkTest, PlacementIdCoversComponentsAndRoot) {
  EXPECT_EQ(placement_id({"a", "b"}, root_of(1)), placement_id({"a", "b"}, root_of(1)));
  // Joined without a separator, both keys would read "ab", so the id has to include where each
  // component ends.
  EXPECT_NE(placement_id({"a", "b"}, root_of(1)), placement_id({"ab"}, root_of(1)));
  EXPECT_NE(placement_id({"a", "b"}, root_of(1)), placement_id({"a", "b"}, root_of(2)));
  EXPECT_EQ(placement_id({"a"}, root_of(1)).size(), 64u);
}

}  // namespace
}  // namespace quarn
