// Zip archives of stored folders: the bytes checked by the zip readers installed here (unzip,
// Python's zipfile, 7-Zip, and bsdtar reading from a pipe), the announced size against what is
// streamed, the caps on a listing too large to store, the chunking and the bound of the queue
// between writer and body, and the settlement of the traffic booked up front.
#include "signal-server/zip/zip_stream.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "core/auth/plan.hpp"
#include "signal-server/tests/share_public_fixture.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/cloud/zip_stream_archive.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/process.hpp"

namespace quarn::hub::testing {
namespace {

namespace asio = boost::asio;
using quarn::testing::run_command;

// Each byte becomes two lowercase digits, so "\xC3" gives "c3". The casts matter where char is
// signed: shifting a negative value would index before the start of HEX.
std::string hex(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out.push_back(HEX[static_cast<unsigned char>(c) >> 4]);
    out.push_back(HEX[static_cast<unsigned char>(c) & 15]);
  }
  return out;
}

// The same n and seed give the same bytes on each run, so a test can rebuild what it stored
// instead of keeping it. The multiplication wraps in 32 bits by design, and the top byte is taken
// because the low bits of such a generator repeat after very short periods.
std::string pattern(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// A DOS date packs the years since 1980 into seven bits, then month and day; the time packs hour,
// minute and two-second units. Seven bits reach 1980 + 127 = 2107, and a later year is held there
// while month, day and time stay: 2150-02-10 01:00:00 reads back as 2107-02-10 01:00:00.
TEST(ZipLayout, DatesAreHeldToTheZipRangeAndSlotSettingsRead) {
  struct Stamp {
    std::int64_t unix_secs;
    unsigned year, month, day, hour, minute, second;
  };
  const std::vector<Stamp> stamps = {
      {0, 1980, 1, 1, 0, 0, 0},                   // 1970 is before the zip's first year
      {165'000'000, 1980, 3, 25, 17, 20, 0},      // 1975-03-25 17:20:00
      {1'700'000'001, 2023, 11, 14, 22, 13, 20},  // odd seconds go down to even
      {5'680'281'600 + 86'400 * 40 + 3'600, 2107, 2, 10, 1, 0, 0},  // 2150-02-10 01:00:00
  };
  for (const auto& s : stamps) {
    const DosStamp d = dos_stamp(s.unix_secs);
    EXPECT_EQ(1980u + (d.date >> 9), s.year) << s.unix_secs;
    EXPECT_EQ((d.date >> 5) & 15u, s.month) << s.unix_secs;
    EXPECT_EQ(d.date & 31u, s.day) << s.unix_secs;
    EXPECT_EQ(d.time >> 11, s.hour) << s.unix_secs;
    EXPECT_EQ((d.time >> 5) & 63u, s.minute) << s.unix_secs;
    EXPECT_EQ((d.time & 31u) * 2, s.second) << s.unix_secs;
  }

  // Anything that is not a whole number from zero up, or does not fit 64 bits, falls back to 8.
  // Surrounding spaces and a plus sign are accepted, and "0" is a real setting that must not turn
  // into the default.
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> settings = {
      {std::nullopt, 8}, {"abc", 8}, {"-2", 8}, {" 12 ", 12}, {"+3", 3}, {"0", 0}, {"99999999999999999999", 8},
  };
  for (const auto& [setting, limit] : settings) EXPECT_EQ(zip_slot_limit(setting), limit) << setting.value_or("unset");
}

// A write that does not fit behind what is buffered sends the buffer first. 100,000 + 200,000
// passes 262,144, so 100,000 goes out alone, and then 200,000 ahead of the third write. The
// 300,000 that follow fill one chunk of 262,144 and leave 37,856; the last byte makes that 37,857,
// which flush() sends.
TEST(ZipLayout, ChunksAreCutJustBeforeTheBufferWouldOverflow) {
  Runtime rt(2);
  auto channel = std::make_shared<ArchiveChannel>();
  auto write = [](std::shared_ptr<ArchiveChannel> ch) -> asio::awaitable<Result<void>> {
    ArchiveChunkWriter sink(ch);
    for (const std::size_t n : {100'000u, 200'000u, 300'000u, 1u}) {
      const std::string bytes(n, 'x');
      // Returning early leaves the channel unfinished, and a reader would wait on it for good; the
      // ASSERT on this result ends the test before the reader starts.
      if (auto w = co_await sink.write(bytes); !w) co_return w;
    }
    auto done = co_await sink.flush();
    ch->finish();
    co_return done;
  };
  // The writer runs to its end before anyone reads, so the channel has to hold all four chunks.
  // With a smaller bound this call would wait for a reader that never comes.
  ASSERT_TRUE(run(rt, write(channel)));
  auto read = [](std::shared_ptr<ArchiveChannel> ch) -> asio::awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> sizes;
    while (auto item = co_await ch->receive()) sizes.push_back(item->value().size());
    co_return sizes;
  };
  EXPECT_EQ(run(rt, read(channel)), (std::vector<std::size_t>{100'000, 200'000, 262'144, 37'857}));
}

class ZipArchives : public SharePublicFixture {
 protected:
  struct File {
    std::string name;  // inside the folder
    std::string bytes;
    std::optional<std::int64_t> modified;
    unsigned year = 0;  // the year the readers must show, 0 for any
  };

  // Streams the folder through the owner's route and checks it with every reader; the archive's
  // bytes come back.
  std::string fetch_and_read(const std::string& folder, const std::vector<File>& files,
                             const std::vector<std::string>& order) {
    const auto a = get("/storage/zip?path=" + folder, "Authorization: " + bearer(ALICE) + "\r\n");
    EXPECT_EQ(a.status, 200) << folder << " " << a.body;
    EXPECT_TRUE(has_header(a, "content-type: application/zip")) << folder;
    EXPECT_TRUE(has_header(a, "transfer-encoding: chunked")) << folder;
    EXPECT_TRUE(public_no_store(a)) << folder;
    const Dechunked body = dechunk(a.body);
    EXPECT_TRUE(body.complete) << folder;

    // The map points into files, which outlives it. A name in order that files lacks makes at()
    // throw, so a slip in a test's table cannot pass unnoticed.
    std::map<std::string, const File*> by_name;
    for (const auto& f : files) by_name[f.name] = &f;
    // The size is known before any data is read because the contents are stored uncompressed: a
    // fixed part per archive, a fixed part per entry, the name twice (local header and central
    // directory) and the bytes. For a.txt holding "hello" that is 98 + 148 + 2 * 5 + 5 = 261. The
    // announced header and the streamed length are both held to it.
    std::uint64_t formula = 98;
    for (const auto& name : order) formula += 148 + 2 * name.size() + by_name.at(name)->bytes.size();
    EXPECT_TRUE(has_header(a, "x-quarn-total: " + std::to_string(formula) + "\r")) << folder << "\n" << a.head;
    EXPECT_EQ(body.data.size(), formula) << folder;

    const std::string archive = write_temp(folder + ".zip", body.data);
    // The contents travel as hex because a JSON string cannot carry arbitrary bytes. The folder
    // "one" gives [["a.txt","68656c6c6f",0]], where year 0 tells the script not to compare the
    // date.
    std::string expected = "[";
    for (const auto& name : order) {
      if (expected.size() > 1) expected += ",";
      expected += "[" + json::quote(name) + ",\"" + hex(by_name.at(name)->bytes) + "\"," +
                  std::to_string(by_name.at(name)->year) + "]";
    }
    const std::string expected_file = write_temp(folder + ".json", expected + "]");

    const auto unzip = run_command({"unzip", "-t", "-q", archive});
    EXPECT_EQ(unzip.exit_code, 0) << folder << ": " << unzip.output;
    const auto python = run_command(
        {"/usr/bin/python3", quarn::testing::source_path().string() + "/signal-server/tests/zip_check/check_zip.py", archive,
         expected_file});
    EXPECT_EQ(python.exit_code, 0) << folder << ": " << python.output;
    // The program goes by either name depending on the package. A reader that is not installed
    // fails the test rather than skipping its check, so a green run means that all four have read
    // the archive.
    const std::string seven = quarn::testing::have_program("7zz") ? "7zz" : "7z";
    if (quarn::testing::have_program(seven)) {
      const auto tested = run_command({seven, "t", archive});
      EXPECT_EQ(tested.exit_code, 0) << folder << ": " << tested.output;
    } else {
      ADD_FAILURE() << "7-Zip is not installed (scripts/setup installs 7zip)";
    }
    if (quarn::testing::have_program("bsdtar")) {
      // A streaming reader fed through a pipe: it sees only the local headers and descriptors.
      const std::string out = scratch.path() + "/" + folder + ".out";
      // The path is passed as $0 instead of being pasted into the script, so the shell does not
      // split or expand it. The exit code is that of bsdtar, the last command of the pipe.
      const auto listed = run_command({"sh", "-c", "cat \"$0\" | bsdtar -tf -", archive});
      std::string names;
      for (const auto& name : order) names += name + "\n";
      EXPECT_EQ(listed.exit_code, 0) << folder << ": " << listed.output;
      EXPECT_EQ(listed.output, names) << folder;
      // With -O the contents of all entries come out back to back in archive order, so one
      // comparison covers both the bytes and their sequence.
      const auto extracted = run_command({"sh", "-c", "cat \"$0\" | bsdtar -xOf - > \"$1\"", archive, out});
      std::string all;
      for (const auto& name : order) all += by_name.at(name)->bytes;
      EXPECT_EQ(extracted.exit_code, 0) << folder << ": " << extracted.output;
      // EXPECT_TRUE around == keeps a mismatch from printing hundreds of kilobytes of binary data,
      // which EXPECT_EQ would do.
      EXPECT_TRUE(quarn::testing::read_file_text(out) == all) << folder << ": bsdtar gave other bytes";
    } else {
      ADD_FAILURE() << "bsdtar is not installed (scripts/setup installs libarchive-tools)";
    }
    return body.data;
  }
};

TEST_F(ZipArchives, EveryReaderReadsWhatWasStored) {
  start();
  // A skip raised inside start() only leaves start(), so the test has to return by itself.
  if (IsSkipped()) return;
  struct Folder {
    std::string name;
    std::vector<File> files;  // as stored
    std::vector<std::string> order;  // as archived
  };
  // Entries come out in byte order of their full names: capitals before small letters, and
  // "a.txt", "a/b", "a0" because '.', '/' and '0' are 0x2E, 0x2F and 0x30. Objects named .keep are
  // left out at any depth, while an empty file stays as an entry. The 700,000 bytes of z.bin
  // exceed one chunk of 262,144, so its data is spread over several.
  const std::vector<Folder> folders = {
      {"one", {{"a.txt", "hello"}}, {"a.txt"}},
      {"tree",
       {{"a.txt", "lower"},
        {"B.txt", "upper"},
        {"a0", "zero"},
        {"a/b", "nested"},
        {"empty", ""},
        {"deep/x/y/z.bin", pattern(700'000, 1)},
        {"R\xC3\xA9sum\xC3\xA9 \xE2\x9C\x93.txt", "utf-8 name"},
        {"docs/.send", "not a service folder down here"},
        {".keep", ""},
        {"x/.keep", ""}},
       {"B.txt", "R\xC3\xA9sum\xC3\xA9 \xE2\x9C\x93.txt", "a.txt", "a/b", "a0", "deep/x/y/z.bin", "docs/.send", "empty"}},
      {"dates",
       {{"old.txt", "1975", 165'000'000, 1980}, {"new.txt", "2150", 5'680'281'600, 2107}, {"now.txt", "2023",
        1'700'000'000, 2023}},
       {"new.txt", "now.txt", "old.txt"}},
  };
  for (const auto& folder : folders) {
    for (const auto& f : folder.files) {
      put(folder.name + "/" + f.name, f.bytes);
      // The time is set after the put, since storing the object gives it a time of its own.
      if (f.modified) set_modified(folder.name + "/" + f.name, *f.modified);
    }
    const std::string archive = fetch_and_read(folder.name, folder.files, folder.order);
    if (folder.name == "one") {
      EXPECT_EQ(archive.size(), 261u);
    }
  }
}

// Lists what the test says, as if those objects were stored; everything else goes to the folder.
class ListingStore : public quarn::testing::FaultyObjectStore {
 public:
  ListingStore(std::shared_ptr<s3::ObjectStore> inner, std::vector<s3::ObjectInfo> objects)
      : FaultyObjectStore(std::move(inner)), objects_(std::move(objects)) {}
  // The matching objects are copied into the pages, which therefore do not depend on this store
  // once they are handed out.
  std::unique_ptr<s3::ObjectPages> list_all(std::string prefix, std::size_t page_size) override {
    struct Pages : s3::ObjectPages {
      std::vector<s3::ObjectInfo> left;
      std::size_t page = 0;
      asio::awaitable<Result<std::optional<std::vector<s3::ObjectInfo>>>> next() override {
        if (left.empty()) co_return std::optional<std::vector<s3::ObjectInfo>>();
        // The last page may be short, and the call after it returns an empty optional as the end
        // mark. The page size must be above zero, or the listing would yield empty pages forever.
        const std::size_t n = std::min(page, left.size());
        std::vector<s3::ObjectInfo> out(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(n));
        left.erase(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(n));
        co_return std::optional(std::move(out));
      }
    };
    auto pages = std::make_unique<Pages>();
    for (const auto& o : objects_)
      if (o.key.starts_with(prefix)) pages->left.push_back(o);
    pages->page = page_size;
    return pages;
  }

 private:
  std::vector<s3::ObjectInfo> objects_;
};

TEST_F(ZipArchives, CapsAndFiltersOnTheListing) {
  start();
  if (IsSkipped()) return;
  const std::string root = storage_root(ALICE) + "/";
  // Kept from before the loop, so that each case wraps the fixture's own store and not the
  // ListingStore of the case before.
  const auto folder_store = cloud().object_store;
  // Only the last object takes last_size, which lets a case miss a cap by one byte: 200 objects of
  // 2^30 bytes are exactly 200 GiB, and one more byte in the last is refused.
  auto objects = [&](const std::string& folder, std::size_t n, std::uint64_t size, std::uint64_t last_size) {
    std::vector<s3::ObjectInfo> out;
    for (std::size_t i = 0; i < n; ++i)
      out.push_back({root + folder + "/f" + std::to_string(i), i + 1 == n ? last_size : size, {}, {}});
    return out;
  };
  auto named = [&](std::vector<std::string> names) {
    std::vector<s3::ObjectInfo> out;
    for (auto& n : names) out.push_back({root + n, 1, {}, {}});
    return out;
  };
  struct Case {
    const char* what;
    std::vector<s3::ObjectInfo> listed;
    std::string folder;
    int status;  // 0: a plan
    std::string body;
    std::vector<std::string> names;  // of the plan, in order (checked when given)
  };
  const std::string files_text =
      error_json("folder has too many files for one archive (max 20000); download files one by one");
  const std::string size_text = error_json("folder too large for one archive (max 200 GiB); download files one by one");
  // Both caps are inclusive: 20,000 files and 200 GiB still give a plan. Service folders are
  // dropped only at the root of the whole storage, so docs/.send stays, and asking for .branding
  // by name lists its contents with names relative to it. A folder holding nothing but markers is
  // answered like one that does not exist.
  const std::vector<Case> cases = {
      {"20000 files", objects("many", 20000, 1, 1), "many", 0, "", {}},
      {"20001 files", objects("many", 20001, 1, 1), "many", 413, files_text, {}},
      {"exactly 200 GiB", objects("big", 200, std::uint64_t(1) << 30, std::uint64_t(1) << 30), "big", 0, "", {}},
      {"a byte more", objects("big", 200, std::uint64_t(1) << 30, (std::uint64_t(1) << 30) + 1), "big", 413, size_text,
       {}},
      {"only markers", named({"m/.keep", "m/x/.keep"}), "m", 404, error_json("no such folder (or it is empty)"), {}},
      {"no such folder", named({"other/a"}), "m", 404, error_json("no such folder (or it is empty)"), {}},
      {"whole storage", named({".send/s/a", ".uploads/u/1", ".branding/logo", ".quarn-speedtest/p", "docs/.send",
                               "docs/.keep", "z", "A"}),
       "", 0, "", {"A", "docs/.send", "z"}},
      {"a service folder named", named({".branding/logo", ".branding/.keep", "x"}), ".branding", 0, "", {"logo"}},
  };
  for (const auto& c : cases) {
    cloud().object_store = std::make_shared<ListingStore>(folder_store, c.listed);
    std::shared_ptr<const CloudConfig> config = state->cloud_store;
    auto plan = on_hub(prepare_zip_archive(config, ALICE, c.folder, quarn::auth::Plan::Max));
    if (c.status == 0) {
      ASSERT_TRUE(plan) << c.what << ": " << cloud_error_reply(plan.error()).body();
      // Cases without names expect an entry for each listed object.
      EXPECT_EQ(plan->entries.size(), c.names.empty() ? c.listed.size() : c.names.size()) << c.what;
      std::uint64_t data = 0;
      for (const auto& e : plan->entries) data += e.size;
      EXPECT_EQ(plan->data_bytes, data) << c.what;
      EXPECT_EQ(plan->total, archive_total(plan->entries)) << c.what;
      if (!c.names.empty()) {
        std::vector<std::string> names;
        for (const auto& e : plan->entries) names.push_back(e.name);
        EXPECT_EQ(names, c.names) << c.what;
      }
    } else {
      ASSERT_FALSE(plan) << c.what;
      const StringResponse refused = cloud_error_reply(plan.error());
      EXPECT_EQ(refused.result_int(), c.status) << c.what;
      EXPECT_EQ(refused.body(), c.body) << c.what;
    }
    plan = std::unexpected(CloudError{CloudError::BadRequest{}});  // the slot goes with the plan
    // Checked after refusals too: a 404 or 413 must not keep a slot.
    EXPECT_EQ(cloud().zip_slots->in_use.load(), 0u) << c.what;
  }
}

TEST_F(ZipArchives, TheBookingIsSettledAgainstWhatTheBodyHandedOn) {
  start();
  if (IsSkipped()) return;
  // 64 MiB is far more than the queue can hold, so the writer is sure to stall while most of the
  // archive is still unsent.
  put("big/blob.bin", pattern(std::size_t(64) << 20, 7));
  std::shared_ptr<const CloudConfig> config = state->cloud_store;

  auto plan = on_hub(prepare_zip_archive(config, ALICE, "big", quarn::auth::Plan::Premium));
  ASSERT_TRUE(plan);
  const std::uint64_t total = plan->total;
  // The whole archive is booked before its first byte.
  EXPECT_EQ(egress(), static_cast<std::int64_t>(total));
  EXPECT_EQ(cloud().zip_slots->in_use.load(), 1u);

  // Moving the plan hands its slot on to the reply, which is why the slot is only free again after
  // the body is gone.
  auto reply = on_hub(zip_archive_response(config, ALICE, std::move(*plan), "big"));
  std::unique_ptr<ArchiveBody> body = std::move(reply.body);
  // An error or an empty chunk, which marks the end, gives false, so the loop cannot spin on a
  // finished body.
  auto take = [](ArchiveBody* b, std::uint64_t at_least) -> asio::awaitable<bool> {
    while (b->delivered() < at_least) {
      auto chunk = co_await b->next();
      if (!chunk || chunk->empty()) co_return false;
    }
    co_return true;
  };
  ASSERT_TRUE(on_hub(take(body.get(), std::uint64_t(1) << 20)));
  // A reader that stops holds the writer at the channel's bound.
  ASSERT_TRUE(eventually([&] {
    // Both conditions are needed: a full queue alone could be caught just before the writer tries
    // its next chunk, while a waiting sender shows that it is really held back.
    return body->channel().queued() == ZIP_QUEUED_CHUNKS && body->channel().sender_waiting();
  })) << body->channel().queued() << " queued";
  // Stuck there: nothing more is taken while nobody reads.
  EXPECT_EQ(body->channel().queued(), ZIP_QUEUED_CHUNKS);
  // Nobody calls next() from here on, so this count is final. Chunks still queued are not in it
  // and must be refunded.
  const std::uint64_t delivered = body->delivered();
  EXPECT_LT(delivered, total);
  // Destroying the body starts the settlement, which finishes on the hub's side; hence the polling
  // for the traffic and the slot below.
  body.reset();
  EXPECT_TRUE(eventually([&] { return egress() == static_cast<std::int64_t>(delivered); }))
      << egress() << " against " << delivered << " delivered of " << total;
  EXPECT_TRUE(eventually([&] { return cloud().zip_slots->in_use.load() == 0; }));

  // Settling never takes the month below zero, and a positive delta adds.
  on_hub(settle_archive_egress(config, ALICE, traffic_month(), -static_cast<std::int64_t>(total)));
  // The month held only the delivered bytes, less than total, so the subtraction would have ended
  // below zero.
  EXPECT_EQ(egress(), 0);
  on_hub(settle_archive_egress(config, ALICE, traffic_month(), 5));
  EXPECT_EQ(egress(), 5);
}

TEST_F(ZipArchives, AnObjectGoneMidStreamCutsTheTransferAndRefundsTheRest) {
  start({.faulty_store = true});
  if (IsSkipped()) return;
  put("cut/a.bin", pattern(std::size_t(1) << 20, 2));
  put("cut/b.bin", pattern(std::size_t(1) << 20, 3));
  // Set after the puts: b.bin is listed and planned like any other object, and only reading it
  // fails, when the status 200 is already out.
  faults->fail_key(cloud_object_key(ALICE, "cut/b.bin"), Error(ErrorKind::NotFound, "no such key"));
  const auto a = get("/storage/zip?path=cut", "Authorization: " + bearer(ALICE) + "\r\n");
  EXPECT_EQ(a.status, 200);
  const Dechunked body = dechunk(a.body);
  // With the status sent, the one way left to report the failure is to omit the closing chunk, by
  // which a client can tell the archive is cut off.
  EXPECT_FALSE(body.complete);
  // a.bin went out whole, with b.bin's local header after it somewhere in the writer's buffer.
  EXPECT_GE(body.data.size(), std::size_t(1) << 20);
  // The right side is the full size by the formula above, with 5 for the length of "a.bin" and
  // "b.bin".
  EXPECT_LT(body.data.size(), 98 + 2 * (148 + 2 * 5 + (std::size_t(1) << 20)));
  EXPECT_TRUE(eventually([&] { return egress() == static_cast<std::int64_t>(body.data.size()); }))
      << egress() << " against " << body.data.size();
  EXPECT_TRUE(log.has("cloud_zip_failed"));
  EXPECT_TRUE(log.has("\"entries\":2"));
  EXPECT_TRUE(eventually([&] { return cloud().zip_slots->in_use.load() == 0; }));
}

}  // namespace
}  // namespace quarn::hub::testing
