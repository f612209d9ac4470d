// The monthly history archive files: appends of whole gzip members, torn-tail repair, rewrites.
#include "signal-server/store/store_archive.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "signal-server/tests/history_fixture.hpp"
#include "tests/support/process.hpp"

namespace quarn::hub {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using test::gunzip_all;
using test::read_bytes;
using test::write_bytes;

// Runs `work` in a child process whose files may not grow beyond `limit` bytes; true when the work
// reported failure (the child's exit status 3).
bool fails_with_size_limit(rlim_t limit, const std::function<bool()>& work) {
  // The limit applies to a whole process, so it is set in a child and the test runner keeps its
  // own. A failed fork gives false, which fails the caller's EXPECT_TRUE.
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    // By default SIGXFSZ kills the process. Ignored, it lets the oversized write return an error,
    // which is the path under test.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{limit, limit};
    setrlimit(RLIMIT_FSIZE, &lim);
    // _exit skips the exit handlers and the flushing of buffers inherited from the parent, so the
    // child neither repeats test output nor ends the test run a second time.
    _exit(work() ? 0 : 3);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  // The exit status has a meaning only after a normal exit, so a child killed by a signal is not
  // mistaken for reported failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 3;
}

// Gives each test an empty folder and a console that collects its lines, so that a test can also
// assert silence.
class ArchiveFiles : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  Result<void> append(const std::map<std::string, std::string>& batch) {
    // The batch maps a file name to finished JSON lines. Each entry becomes one gzip member at the
    // end of its file.
    return append_archive_batch(dir_.path(), batch, lines_.console());
  }
  quarn::testing::TempDir dir_;
  test::Lines lines_;
};

TEST(ArchiveName, MonthOfConnectedAt) {
  EXPECT_EQ(archive_file_name(0), "sessions-1970-01.jsonl.gz");
  EXPECT_EQ(archive_file_name(1700000000), "sessions-2023-11.jsonl.gz");
  EXPECT_EQ(archive_file_name(951782400), "sessions-2000-02.jsonl.gz");  // 2000-02-29
  // One second before the epoch is 1969-12-31 23:59:59. Division that rounds toward zero would put
  // it on day 0 and name January 1970, so the day has to be rounded down.
  EXPECT_EQ(archive_file_name(-1), "sessions-1969-12.jsonl.gz");
}

TEST(ArchiveMember, HeaderHasNoNameAndZeroTimeAndOs255) {
  const auto m = gzip_member("a\n");
  // A gzip header is ten bytes without optional fields; the check must stop the test here, since
  // the lines below index up to byte 9.
  ASSERT_GE(m.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(m[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(m[1]), 0x8b);
  EXPECT_EQ(m[3], 0);                                   // no flags: no name, comment or extra field
  EXPECT_EQ(m.substr(4, 4), std::string(4, '\0'));      // mtime 0
  EXPECT_EQ(static_cast<unsigned char>(m[9]), 255);     // OS byte
  EXPECT_EQ(gunzip_all(m), "a\n");
}

TEST_F(ArchiveFiles, FirstAppendCreatesOneMemberAndSecondAddsAnother) {
  ASSERT_TRUE(append({{"sessions-2024-01.jsonl.gz", "{\"id\":1}\n{\"id\":2}\n"}}));
  int members = 0;
  EXPECT_EQ(gunzip_all(read_bytes(path("sessions-2024-01.jsonl.gz")), &members), "{\"id\":1}\n{\"id\":2}\n");
  EXPECT_EQ(members, 1);
  ASSERT_TRUE(append({{"sessions-2024-01.jsonl.gz", "{\"id\":3}\n"}, {"sessions-2024-02.jsonl.gz", "{\"id\":4}\n"}}));
  EXPECT_EQ(gunzip_all(read_bytes(path("sessions-2024-01.jsonl.gz")), &members),
            "{\"id\":1}\n{\"id\":2}\n{\"id\":3}\n");
  // The second batch is added behind the first member, which is not recompressed, so the count
  // goes from one to two.
  EXPECT_EQ(members, 2);
  // An independent reader confirms that joined members unpack as one continuous text.
  auto z = quarn::testing::run_command({"zcat", path("sessions-2024-01.jsonl.gz")});
  EXPECT_EQ(z.exit_code, 0);
  EXPECT_EQ(z.output, "{\"id\":1}\n{\"id\":2}\n{\"id\":3}\n");
  EXPECT_EQ(gunzip_all(read_bytes(path("sessions-2024-02.jsonl.gz"))), "{\"id\":4}\n");
  EXPECT_EQ(lines_.get(), "");
}

TEST_F(ArchiveFiles, TornTailIsTrimmedBeforeTheNextAppend) {
  const auto first = gzip_member("{\"id\":1}\n");
  // Twelve bytes are the ten-byte header and two bytes of compressed data, so the member has a
  // valid start but no end.
  const auto torn = gzip_member("{\"id\":2}\n{\"id\":3}\n").substr(0, 12);
  write_bytes(path("sessions-2024-03.jsonl.gz"), first + torn);
  ASSERT_TRUE(append({{"sessions-2024-03.jsonl.gz", "{\"id\":4}\n"}}));
  int members = 0;
  // Had the torn bytes stayed, the new member would sit behind damage and be unreadable. Ids 2 and
  // 3 go from the file, leaving the first member and the new one.
  EXPECT_EQ(gunzip_all(read_bytes(path("sessions-2024-03.jsonl.gz")), &members), "{\"id\":1}\n{\"id\":4}\n");
  EXPECT_EQ(members, 2);
  EXPECT_EQ(lines_.get(), "quarn-signal: archive " + path("sessions-2024-03.jsonl.gz") +
                              ": truncating 12 torn trailing byte(s) left by an interrupted append (those rows were "
                              "never deleted from PostgreSQL)\n");
}

TEST_F(ArchiveFiles, FailedWriteCutsTheFileBack) {
  const auto name = std::string("sessions-2024-04.jsonl.gz");
  const auto before = gzip_member("{\"id\":1}\n");
  write_bytes(path(name), before);
  std::string big;
  // The multiplication scatters the ids (i = 1 gives 7919, i = 13 gives 2944), so the text cannot
  // shrink to a few bytes and its member is sure to pass the 100 bytes of room allowed below.
  for (int i = 0; i < 20000; ++i) big += "{\"id\":" + std::to_string(i * 7919 % 100003) + ",\"x\":\"" + std::to_string(i) + "\"}\n";
  // A file-size limit just past the existing member: the write fails part way.
  EXPECT_TRUE(fails_with_size_limit(before.size() + 100, [&] {
    // Runs in the child, whose memory the parent never sees, so collecting console lines would be
    // pointless; only the file and the exit status come back.
    return append_archive_batch(dir_.path(), {{name, big}}, Console{}).has_value();
  }));
  // Byte equality shows that the part written before the limit was cut off again, not just that
  // the old member still unpacks.
  EXPECT_EQ(read_bytes(path(name)), before);
}

TEST_F(ArchiveFiles, RewriteAppliesDecisionsAndCountsChanges) {
  // Covers three irregular inputs at once: two members, a line of blanks between records, and a
  // last line without a newline.
  write_bytes(path("sessions-2024-05.jsonl.gz"),
              gzip_member("{\"id\":1,\"user_sub\":\"a\"}\n  \n{\"id\":2,\"user_sub\":\"b\"}\n") +
                  gzip_member("{\"id\":3,\"user_sub\":\"a\"}"));
  // The name pattern accepts an empty month, so this file is rewritten too, while the one starting
  // with "other-" is passed over.
  write_bytes(path("sessions-.jsonl.gz"), gzip_member("{\"id\":9,\"user_sub\":\"a\"}\n"));
  write_bytes(path("other-2024-05.jsonl.gz"), gzip_member("{\"id\":4,\"user_sub\":\"a\"}\n"));
  const auto other_before = read_bytes(path("other-2024-05.jsonl.gz"));
  auto n = rewrite_archives(dir_.path(),
                            [](const json::Value& v) {
                              const auto* sub = v.as_object()->find("user_sub");
                              // The pointers are used unchecked because each record written above
                              // has a text user_sub and an unsigned id.
                              if (*sub->as_string() != "a") return LineDecision::keep();
                              if (*v.as_object()->find("id")->as_uint() == 1) return LineDecision::drop();
                              return LineDecision::replace("{\"id\":3,\"user_sub\":null}");
                            },
                            lines_.console());
  ASSERT_TRUE(n) << n.error().message;
  // Dropped and replaced lines both count, across all files: id 1 dropped, id 3 replaced, and id 9
  // replaced in the second file. The kept id 2 and the blank line add nothing.
  EXPECT_EQ(*n, 3u);
  int members = 0;
  EXPECT_EQ(gunzip_all(read_bytes(path("sessions-2024-05.jsonl.gz")), &members),
            "{\"id\":2,\"user_sub\":\"b\"}\n{\"id\":3,\"user_sub\":null}\n");
  // A rewritten file is packed afresh as a single member, whatever number it had.
  EXPECT_EQ(members, 1);
  // Id 9 turns into id 3 because the callback returns the same fixed text for each replacement.
  EXPECT_EQ(gunzip_all(read_bytes(path("sessions-.jsonl.gz"))), "{\"id\":3,\"user_sub\":null}\n");
  EXPECT_EQ(read_bytes(path("other-2024-05.jsonl.gz")), other_before);
  for (const auto& e : fs::directory_iterator(dir_.path()))
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".tmp-")));
}

TEST_F(ArchiveFiles, RewriteThatChangesNothingLeavesFilesAlone) {
  // The blank line and the trailing junk would both vanish in a rewrite, so the equality below
  // fails if a file is rewritten without a changed line.
  const auto data = gzip_member("{\"id\":1}\n\n") + gzip_member("{\"id\":2}\n") + std::string("junk");
  write_bytes(path("sessions-2024-06.jsonl.gz"), data);
  auto n = rewrite_archives(dir_.path(), [](const json::Value&) { return LineDecision::keep(); }, lines_.console());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(read_bytes(path("sessions-2024-06.jsonl.gz")), data);
  // Damage at the end is reported even when the file is left as it was.
  EXPECT_THAT(lines_.get(), StartsWith("quarn-signal: archive " + path("sessions-2024-06.jsonl.gz") + ": torn gzip tail ("));
}

TEST_F(ArchiveFiles, RewriteOfAMissingFolderIsZero) {
  // A folder that does not exist holds nothing to change, so the result is success with zero.
  auto n = rewrite_archives(dir_.path() + "/none", [](const json::Value&) { return LineDecision::drop(); },
                            lines_.console());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST_F(ArchiveFiles, TornMemberKeepsTheLinesReadBeforeTheDamage) {
  std::string lines;
  for (int i = 0; i < 2000; ++i) lines += "{\"id\":" + std::to_string(i) + "}\n";
  const auto whole = gzip_member(lines);
  // The last 20 bytes are gzip's 8-byte trailer and 12 bytes of compressed data, so both the
  // checksum and the final lines are missing. The intact member in front holds the one line that
  // will change.
  write_bytes(path("sessions-2024-07.jsonl.gz"), gzip_member("{\"id\":-1}\n") + whole.substr(0, whole.size() - 20));
  auto n = rewrite_archives(dir_.path(),
                            [](const json::Value& v) {
                              // The condition is whether as_int() yields something, not whether
                              // the id is nonzero: it holds for -1 and not for 0 and up. One line
                              // is dropped, which forces the rewrite of the damaged file.
                              return v.as_object()->find("id")->as_int() ? LineDecision::drop() : LineDecision::keep();
                            },
                            lines_.console());
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 1u);
  const auto out = gunzip_all(read_bytes(path("sessions-2024-07.jsonl.gz")));
  EXPECT_TRUE(out.starts_with("{\"id\":0}\n{\"id\":1}\n"));
  // The cut falls at an arbitrary point in the text, and a half-read last line must not be written
  // out as a record.
  EXPECT_TRUE(out.ends_with("}\n"));
  EXPECT_THAT(out, Not(HasSubstr("{\"id\":1999}")));
  EXPECT_THAT(lines_.get(), HasSubstr("torn gzip tail"));
}

TEST_F(ArchiveFiles, UnparsableLineStopsWithEarlierFilesRewrittenAndThisOneUntouched) {
  // The first line is valid and marked for dropping, so an unchanged file proves that no decision
  // takes effect until the whole file has parsed.
  write_bytes(path("sessions-2024-08.jsonl.gz"), gzip_member("{\"id\":1}\nnot json\n"));
  const auto bad_before = read_bytes(path("sessions-2024-08.jsonl.gz"));
  auto n = rewrite_archives(dir_.path(), [](const json::Value&) { return LineDecision::drop(); }, lines_.console());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, ErrorKind::Invalid);
  EXPECT_THAT(n.error().message,
              StartsWith("archive " + path("sessions-2024-08.jsonl.gz") + ": unparseable JSON line: "));
  EXPECT_EQ(read_bytes(path("sessions-2024-08.jsonl.gz")), bad_before);
}

TEST_F(ArchiveFiles, FailedRewriteRemovesTheTemporaryFile) {
  const auto name = std::string("sessions-2024-09.jsonl.gz");
  write_bytes(path(name), gzip_member("{\"id\":1}\n"));
  const auto before = read_bytes(path(name));
  std::string noise;  // incompressible, so the new member outgrows the size limit below
  std::uint64_t x = 88172645463325252ULL;
  for (int i = 0; i < 8000; ++i) {
    // Each step feeds the next, and the comma keeps them in order. The fixed, nonzero start makes
    // the text the same in each run; from zero it would stay zero.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    noise += static_cast<char>('a' + x % 26);
  }
  // Random letters from 26 carry about 4.7 bits each, so 8000 of them need some 4700 bytes even
  // when packed, well over the 2000 allowed.
  EXPECT_TRUE(fails_with_size_limit(2000, [&] {
    return rewrite_archives(
               dir_.path(), [&](const json::Value&) { return LineDecision::replace(json::quote(noise)); }, Console{})
        .has_value();
  }));
  // The new content goes to a separate temporary file first, so running out of room leaves the
  // original whole.
  EXPECT_EQ(read_bytes(path(name)), before);
  for (const auto& e : fs::directory_iterator(dir_.path()))
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".tmp-")));
}

}  // namespace
}  // namespace quarn::hub
