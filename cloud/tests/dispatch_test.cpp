// Upload dispatch against a scripted hub: a hub without the multipart API gets the file in one
// chunked request, a part the hub no longer knows stays an error, and a file that cannot be sent
// is refused before anything goes out.

#include "cloud/dispatch.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "cloud/speedtest.hpp"
#include "core/digest.hpp"
#include "cloud/tests/cloud_fixture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/recording_server.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::cloud {
namespace {

using quarn::testing::RecordedReply;
using quarn::testing::RecordedRequest;
using quarn::testing::RecordingServer;

std::optional<std::string> field(const RecordedRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.fields) {
    std::string lower = k;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == name) return v;
  }
  return std::nullopt;
}

std::string route(const RecordedRequest& r) { return r.method + " " + r.target.substr(0, r.target.find('?')); }

class DispatchTest : public test::CloudTest {
 protected:
  std::string zero_file(const std::string& name, std::uint64_t size) {
    const std::string path = dir_.path() + "/" + name;
    EXPECT_TRUE(run(write_zero_file(path, size)));
    return path;
  }

  // A file of patterned bytes in the test's folder, so the order of what is sent shows in a digest.
  struct PatternedFile {
    std::string path;
    std::string content;
  };
  PatternedFile patterned_file(const std::string& name, std::uint64_t size) {
    PatternedFile f{dir_.path() + "/" + name, std::string(size, '\0')};
    for (std::uint64_t i = 0; i < size; ++i) f.content[i] = quarn::testing::pattern_byte(i);
    std::ofstream(f.path, std::ios::binary) << f.content;
    return f;
  }

  quarn::testing::TempDir dir_{"quarn-dispatch"};
  quarn::testing::ScopedEnv config_{"QUARN_CONFIG_ROOT", dir_.path() + "/config"};
};

TEST_F(DispatchTest, OnlyAnInitAnswered404SendsTheFileInOneChunkedRequest) {
  constexpr std::uint64_t SIZE = DISPATCH_LARGE_FILE;
  const std::string path = zero_file("big.bin", SIZE);

  // No multipart here: the init's 404 leads to one PUT whose body streams the file.
  RecordingServer plain([](const RecordedRequest& r) {
    if (route(r) == "PUT /storage/file") return RecordedReply{200, {}, "{}"};
    return RecordedReply{404, {}, R"({"error":"not found"})"};
  });
  ASSERT_TRUE(plain.ok()) << plain.error();
  auto c = client_for(fmt::format("http://127.0.0.1:{}/storage", plain.port()));
  auto sent = run(dispatch_upload(nullptr, path, "up/big file.bin", c));
  ASSERT_TRUE(sent) << sent.error().display();
  auto seen = plain.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(route(seen[0]), "POST /storage/upload/init");
  EXPECT_EQ(seen[1].target, "/storage/file?path=up/big%20file.bin");
  EXPECT_TRUE(seen[1].chunked);
  EXPECT_EQ(seen[1].body_size, SIZE);
  EXPECT_EQ(field(seen[1], "x-quarn-size"), std::to_string(SIZE));
  EXPECT_FALSE(field(seen[1], "content-length"));
  EXPECT_EQ(field(seen[1], "authorization"), std::string("Bearer ") + test::TEST_TOKEN);

  // A part answered 404 means the upload vanished at the hub: that error, and no whole-file send.
  RecordingServer vanished([](const RecordedRequest& r) {
    if (route(r) == "POST /storage/upload/init")
      return RecordedReply{200, {}, R"({"uploadId":"u1","partSize":16777216,"partCount":1})"};
    return RecordedReply{404, {}, R"({"error":"no such upload"})"};
  });
  ASSERT_TRUE(vanished.ok()) << vanished.error();
  c = client_for(fmt::format("http://127.0.0.1:{}/storage", vanished.port()));
  auto lost = run(dispatch_upload(nullptr, path, "up/big.bin", c));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().display(), "404: no such upload");
  EXPECT_EQ(cloud_error_status(lost.error()), 404u);
  seen = vanished.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(route(seen[1]), "PUT /storage/upload/part");
}

TEST_F(DispatchTest, AWholeFilePutWhoseConnectionClosedUnderItGoesAgainFromTheStart) {
  // Past one read of the file, and patterned, so the chunks' order shows in the body's digest.
  static constexpr std::uint64_t SIZE = 9 * WHOLE_FILE_CHUNK + 5;
  const auto [path, content] = patterned_file("file.bin", SIZE);
  const std::string digest = sha256_hex(content);
  // The first PUT leaves its connection open; the hub then hangs up on the second one sent on it
  // without answering, as a hub closing an idle connection at that moment does.
  auto on_first = std::make_shared<std::atomic<int>>(0);
  RecordingServer hub([on_first](const RecordedRequest& r) {
    RecordedReply reply{200, {}, "{}"};
    reply.drop = r.connection == 0 && on_first->fetch_add(1) == 1;
    return reply;
  });
  ASSERT_TRUE(hub.ok()) << hub.error();
  auto c = client_for(fmt::format("http://127.0.0.1:{}/storage", hub.port()));
  const auto open = [&] { return fd_upload_source(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), path); };
  ASSERT_TRUE(run(put_whole_file(c, open(), "up/first.bin", SIZE, nullptr)));

  std::vector<std::uint64_t> shown;
  auto progress = std::make_shared<const UploadProgress>([&shown](std::uint64_t done, std::uint64_t total) {
    EXPECT_EQ(total, SIZE);
    shown.push_back(done);
  });
  auto sent = run(put_whole_file(c, open(), "up/second.bin", SIZE, progress));
  ASSERT_TRUE(sent) << sent.error().display();
  const auto seen = hub.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].connection, 0u);
  EXPECT_EQ(seen[2].target, "/storage/file?path=up/second.bin");
  EXPECT_EQ(seen[2].connection, 1u);
  EXPECT_EQ(seen[2].body_size, SIZE) << "the whole file, from its first byte";
  EXPECT_EQ(seen[0].body_sha256, digest);
  EXPECT_EQ(seen[2].body_sha256, digest);
  ASSERT_FALSE(shown.empty());
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << "the progress never goes back";
  EXPECT_EQ(shown.back(), SIZE);
}

TEST_F(DispatchTest, AWholeFileBodyGoesInPiecesOf256KiBReportedAtEachOffset) {
  // 600,000 bytes: 262,144 + 262,144 + 75,712, each reported against the end, then the finish.
  static constexpr std::uint64_t SIZE = 600000;
  const auto [path, content] = patterned_file("file.bin", SIZE);
  RecordingServer hub([](const RecordedRequest&) { return RecordedReply{200, {}, "{}"}; });
  ASSERT_TRUE(hub.ok()) << hub.error();
  auto c = client_for(fmt::format("http://127.0.0.1:{}/storage", hub.port()));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> shown;
  auto progress = std::make_shared<const UploadProgress>(
      [&shown](std::uint64_t done, std::uint64_t total) { shown.emplace_back(done, total); });
  auto opened = file_upload_source(path);
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_TRUE(run(put_whole_file(c, *opened, "up/file.bin", SIZE, progress)));
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
      {262144, SIZE}, {524288, SIZE}, {600000, SIZE}, {600000, SIZE}};
  EXPECT_EQ(shown, expected);
  const auto seen = hub.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body_size, SIZE);
  EXPECT_EQ(seen[0].body_sha256, sha256_hex(content));
}

TEST_F(DispatchTest, AWholeFilePutTakesChunksFromMemoryUntilOneIsNotThereThenFromThePool) {
  static constexpr std::uint64_t SIZE = 9 * WHOLE_FILE_CHUNK + 5;
  const auto [path, content] = patterned_file("file.bin", SIZE);
  const std::string digest = sha256_hex(content);
  RecordingServer hub([](const RecordedRequest&) { return RecordedReply{200, {}, "{}"}; });
  ASSERT_TRUE(hub.ok()) << hub.error();
  auto c = client_for(fmt::format("http://127.0.0.1:{}/storage", hub.port()));

  // How much of the file the memory read gives before it first says no, and whether it gives a
  // piece only in part at that point; SIZE: all of it. The waiting read must give the rest, once.
  struct Case {
    const char* name;
    std::optional<std::uint64_t> in_memory;  // none: the source has no memory read at all
    bool part_of_a_piece;
    std::uint64_t waiting_reads_at_least;
  };
  const Case cases[] = {
      {"all in memory", SIZE, false, 0},
      {"no memory read", std::nullopt, false, 1},
      {"nothing in memory", 0, false, 1},
      {"three chunks, then not", 3 * WHOLE_FILE_CHUNK, false, 1},
      {"three chunks and part of the fourth", 3 * WHOLE_FILE_CHUNK, true, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    UploadSource source = fd_upload_source(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), path);
    auto waiting_reads = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto waiting_from = std::make_shared<std::atomic<std::uint64_t>>(SIZE);
    const auto real = source.reader;
    source.reader = std::make_shared<const PositionalRead>(
        [real, waiting_reads, waiting_from](std::uint64_t offset, std::span<char> out) -> Result<std::size_t> {
          ++*waiting_reads;
          std::uint64_t seen = waiting_from->load();
          while (offset < seen && !waiting_from->compare_exchange_weak(seen, offset)) {
          }
          return (*real)(offset, out);
        });
    // What is "in memory" is up to the case, whatever this machine's page cache holds.
    source.cached = nullptr;
    if (k.in_memory) {
      const std::uint64_t limit = *k.in_memory;
      const bool part = k.part_of_a_piece;
      const auto memory = real;
      source.cached = std::make_shared<const PositionalRead>(
          [memory, limit, part](std::uint64_t offset, std::span<char> out) -> Result<std::size_t> {
            if (offset >= limit) {
              if (!part || offset > limit) return 0;
              return (*memory)(offset, out.first(out.size() / 2));
            }
            return (*memory)(offset, out.first(std::min<std::uint64_t>(out.size(), limit - offset)));
          });
    }
    const std::size_t before = hub.requests().size();
    auto sent = run(put_whole_file(c, source, "up/cached.bin", SIZE, nullptr));
    ASSERT_TRUE(sent) << sent.error().display();
    const auto seen = hub.requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().body_size, SIZE);
    EXPECT_EQ(seen.back().body_sha256, digest) << "every byte once, in order";
    if (k.waiting_reads_at_least == 0) {
      EXPECT_EQ(waiting_reads->load(), 0u) << "a file in memory needs no waiting read";
    } else {
      EXPECT_GE(waiting_reads->load(), k.waiting_reads_at_least);
      EXPECT_EQ(waiting_from->load(), k.in_memory.value_or(0)) << "the waiting read starts where memory stopped";
    }
  }
}

TEST_F(DispatchTest, AWholeFilePutGoesBackToMemoryAfterARunOnThePool) {
  // Memory says no for one chunk only, as while a write-back holds its pages: a run of jobs goes to
  // the pool, then the rest comes from memory again.
  static constexpr std::uint64_t SIZE = 48 * WHOLE_FILE_CHUNK + 5;
  const auto [path, content] = patterned_file("held.bin", SIZE);
  RecordingServer hub([](const RecordedRequest&) { return RecordedReply{200, {}, "{}"}; });
  ASSERT_TRUE(hub.ok()) << hub.error();
  auto c = client_for(fmt::format("http://127.0.0.1:{}/storage", hub.port()));
  UploadSource source = fd_upload_source(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), path);
  const auto real = source.reader;
  auto from_memory_after = std::make_shared<std::atomic<std::uint64_t>>(0);
  source.cached = std::make_shared<const PositionalRead>(
      [real, from_memory_after](std::uint64_t offset, std::span<char> out) -> Result<std::size_t> {
        if (offset >= 3 * WHOLE_FILE_CHUNK && offset < 4 * WHOLE_FILE_CHUNK) return 0;
        if (offset >= 4 * WHOLE_FILE_CHUNK) from_memory_after->fetch_add(out.size());
        return (*real)(offset, out);
      });
  auto sent = run(put_whole_file(c, source, "up/held.bin", SIZE, nullptr));
  ASSERT_TRUE(sent) << sent.error().display();
  const auto seen = hub.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body_sha256, sha256_hex(content));
  // 3 chunks from memory, a run of 32 chunks from the pool, the last 13 from memory again.
  EXPECT_EQ(from_memory_after->load(), SIZE - 35 * WHOLE_FILE_CHUNK);
}

TEST_F(DispatchTest, AFileSourcesMemoryReadGivesTheFilesBytesOrNothing) {
  // A file just written is in memory; a file system that cannot tell gives nothing, which is
  // also right. Never other bytes, and never past the file's end.
  static constexpr std::uint64_t SIZE = 3 * WHOLE_FILE_CHUNK + 7;
  const auto [path, content] = patterned_file("memory.bin", SIZE);
  auto source = file_upload_source(path);
  ASSERT_TRUE(source);
  ASSERT_TRUE(source->cached);
  for (const auto& [offset, length] : {std::pair<std::uint64_t, std::uint64_t>{0, SIZE},
                                       {WHOLE_FILE_CHUNK + 3, 2 * WHOLE_FILE_CHUNK}, {0, SIZE + 100}}) {
    const SourcePieces got = read_cached_pieces(*source, offset, length, WHOLE_FILE_CHUNK);
    std::string joined;
    for (const auto& piece : got) {
      EXPECT_LE(piece.size(), WHOLE_FILE_CHUNK);
      joined += piece;
    }
    ASSERT_LE(offset + joined.size(), SIZE);
    EXPECT_EQ(joined, content.substr(offset, joined.size()));
    if (offset + length > SIZE) {
      EXPECT_LT(joined.size(), length) << "the piece past the end is not given";
    }
  }
  EXPECT_TRUE(read_cached_pieces(UploadSource{}, 0, SIZE, WHOLE_FILE_CHUNK).empty());
}

TEST_F(DispatchTest, WhatCannotBeSentIsRefusedBeforeAnyRequest) {
  const std::string fifo = dir_.path() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  std::filesystem::create_directory(dir_.path() + "/folder");
  struct Row {
    std::string path;
    std::string text;
  };
  const Row rows[] = {
      {dir_.path() + "/missing.bin", "open " + dir_.path() + "/missing.bin: No such file or directory"},
      {fifo, "open " + fifo + ": not a regular file"},
      {dir_.path() + "/folder", "open " + dir_.path() + "/folder: not a regular file"},
  };
  RecordingServer hub([](const RecordedRequest&) { return RecordedReply{200, {}, "{}"}; });
  ASSERT_TRUE(hub.ok()) << hub.error();
  auto c = client_for(fmt::format("http://127.0.0.1:{}/storage", hub.port()));
  c.quic = true;
  for (const auto& row : rows) {
    auto r = run(dispatch_upload(nullptr, row.path, "x.bin", c));
    ASSERT_FALSE(r) << row.path;
    EXPECT_EQ(r.error().display(), row.text);
  }
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_EQ(*fetches_, 0);
}

}  // namespace
}  // namespace quarn::cloud
