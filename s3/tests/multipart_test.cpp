// The multipart building blocks on their own: the part size, the resume journal (its name, its
// text, which records may resume) and the readers and writer of the service's small XML replies.

#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/digest.hpp"
#include "core/runtime.hpp"
#include "core/userdirs.hpp"
#include "s3/multipart.hpp"
#include "tests/support/process.hpp"
#include "tests/support/recording_server.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::s3 {
namespace {

// Most tests here are tables that give a function text or numbers and compare the value it
// returns. One sample record serves the encoding, matching and file tests of the journal; the
// tests that touch its files point the configuration root at a temporary directory. The last test
// needs a local server, because it checks how a reply's body and status are turned into a result.
constexpr std::uint64_t MiB16 = 16u << 20;

// The part size is a multiple of 16 MiB, raised by one step when the parts would pass MAX_PARTS.
TEST(PartSize, GrowsInStepsSoThatNoFileNeedsMoreThanTenThousandParts) {
  struct Case {
    std::uint64_t size;
    std::uint64_t part_size;
  };
  // At exactly MAX_PARTS * 16 MiB the first step still fits; one byte more needs 32 MiB parts. For
  // 5 TiB there are 327680 units of 16 MiB, and 327680 / 10000 is 32.768, which rounds up to 33
  // steps.
  const Case cases[] = {
      {MiB16 + 1, MiB16},
      {MAX_PARTS * MiB16, MiB16},
      {MAX_PARTS * MiB16 + 1, 2 * MiB16},
      {2 * MAX_PARTS * MiB16 + 1, 3 * MiB16},
      {std::uint64_t(5) << 40, 33 * MiB16},  // 5 TiB, the service's largest object
  };
  for (const auto& c : cases) {
    EXPECT_EQ(part_size_for(c.size), c.part_size) << c.size;
    EXPECT_LE(part_count(c.size, part_size_for(c.size)), MAX_PARTS) << c.size;
  }
  // The count rounds up: a single byte past the part size needs a second part, while an exact
  // multiple adds no empty one.
  EXPECT_EQ(part_count(MiB16 + 1, MiB16), 2u);
  EXPECT_EQ(part_count(MiB16, MiB16), 1u);
}

// A record with values that are easy to spoil on the way through text: a key with quotes and a
// backslash, and a time that needs more than 64 bits.
MpJournal sample() {
  MpJournal r;
  r.endpoint = "http://127.0.0.1:9000";
  r.bucket = "bk";
  r.key = "dir/\"quoted\"\\name";
  r.upload_id = "up-1";
  r.size = 5 * MiB16;
  r.part_size = MiB16;
  r.mtime_ns = (u128(1) << 100) + 7;  // beyond 64 bits
  r.path = "/home/u/a.bin";
  return r;
}

// The profile id and the object key are joined by "|" and hashed, so a key with slashes still
// gives one flat file name, and a change in either part gives another.
TEST(Journal, NameIsTheHashOfIdBarKey) {
  EXPECT_EQ(journal_file_name("p1", "a/b.bin"), sha256_hex(std::string_view("p1|a/b.bin")) + ".json");
  EXPECT_NE(journal_file_name("p1", "a/b.bin"), journal_file_name("p2", "a/b.bin"));
  EXPECT_NE(journal_file_name("p1", "a/b.bin"), journal_file_name("p1", "a/c.bin"));

  testing::TempDir root;
  // Declared after the directory, so the variable is restored before the directory is removed.
  testing::ScopedEnv env("QUARN_CONFIG_ROOT", root.path().c_str());
  Profile p;
  p.id = "p1";
  auto path = journal_path(p, "a/b.bin");
  ASSERT_TRUE(path);
  auto dir = user_config_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*path, *dir / "s3_multipart" / journal_file_name("p1", "a/b.bin"));
  // Asking for the path also creates the folder, so a caller can write the journal without making
  // it first.
  EXPECT_TRUE(std::filesystem::is_directory(path->parent_path()));
}

TEST(Journal, TextKeepsTheFieldOrderAndReadsBack) {
  const auto r = sample();
  const std::string text = encode_journal(r);
  // Compares the whole text, so a changed field order or added spacing fails. The time is a bare
  // number: 2 to the power 100, plus 7, ends in 383 and would lose digits if it passed through a
  // double.
  EXPECT_EQ(text,
            R"({"v":1,"endpoint":"http://127.0.0.1:9000","bucket":"bk","key":"dir/\"quoted\"\\name","upload_id":"up-1",)"
            R"("size":83886080,"part_size":16777216,"mtime_ns":1267650600228229401496703205383,"path":"/home/u/a.bin"})");
  EXPECT_EQ(decode_journal(text), r);
}

// A record that is incomplete, has a wrong type or does not fit its field is treated as if there
// were none, so an upload starts anew instead of resuming on bad data.
TEST(Journal, RecordsThatDoNotReadAreAbsent) {
  struct Case {
    const char* what;
    std::string text;
    bool reads;
  };
  // The fields shared by most cases. The version, the time and the path are left to the cases that
  // vary them.
  const std::string base = R"("endpoint":"e","bucket":"b","key":"k","upload_id":"u","size":1,"part_size":2)";
  // Entries 0 and 5 are used again by index after the loop, so new cases belong at the end.
  // Another version number and unknown keys are accepted; a repeated key, a fraction, a negative
  // size and bytes after the object are not.
  const Case cases[] = {
      {"all eight", R"({"v":1,)" + base + R"(,"mtime_ns":3})", true},
      {"v 7 and other keys", R"({"v":7,"extra":[1,{}],)" + base + R"(,"mtime_ns":3} )", true},
      {"mtime_ns missing", R"({"v":1,)" + base + "}", false},
      {"mtime_ns as text", R"({"v":1,)" + base + R"(,"mtime_ns":"3"})", false},
      {"mtime_ns beyond 128 bits", R"({"v":1,)" + base + R"(,"mtime_ns":340282366920938463463374607431768211456})", false},
      {"mtime_ns at 128 bits", R"({"v":1,)" + base + R"(,"mtime_ns":340282366920938463463374607431768211455})", true},
      {"mtime_ns fraction", R"({"v":1,)" + base + R"(,"mtime_ns":3.5})", false},
      {"negative size", R"({"v":1,"endpoint":"e","bucket":"b","key":"k","upload_id":"u","size":-1,"part_size":2,"mtime_ns":3})", false},
      {"size beyond 64 bits", R"({"v":1,"endpoint":"e","bucket":"b","key":"k","upload_id":"u","size":18446744073709551616,"part_size":2,"mtime_ns":3})", false},
      {"duplicate key", R"({"v":1,"v":1,)" + base + R"(,"mtime_ns":3})", false},
      {"path not text", R"({"v":1,)" + base + R"(,"mtime_ns":3,"path":1})", false},
      {"trailing bytes", R"({"v":1,)" + base + R"(,"mtime_ns":3}x)", false},
      {"not an object", "[1]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_journal(c.text).has_value(), c.reads) << c.what;
  auto no_path = decode_journal(cases[0].text);
  ASSERT_TRUE(no_path);
  // The path is the one field that may be missing; it then reads as empty, which never matches a
  // file on resume.
  EXPECT_EQ(no_path->path, "");
  // The largest 128-bit value is read exactly, and the case with one more is refused.
  EXPECT_EQ(decode_journal(cases[5].text)->mtime_ns, ~u128(0));
}

// Path, size, part size and modification time must all agree before a record may resume.
TEST(Journal, OnlyTheSameFileResumes) {
  const auto r = sample();
  struct Case {
    const char* what;
    MpJournal record;
    std::string path;
    std::uint64_t size;
    std::uint64_t part_size;
    u128 mtime;
    bool resumes;
  };
  // Copies the sample before changing it, so one case cannot alter the record another case uses.
  auto with = [&](auto change) {
    auto c = r;
    change(c);
    return c;
  };
  // Two cases agree on both sides and are still refused: an empty path and a time of 0 identify no
  // file. The version number plays no part in the comparison.
  const Case cases[] = {
      {"the same file", r, r.path, r.size, r.part_size, r.mtime_ns, true},
      {"v 7", with([](MpJournal& c) { c.v = 7; }), r.path, r.size, r.part_size, r.mtime_ns, true},
      {"touched", r, r.path, r.size, r.part_size, r.mtime_ns + 1, false},
      {"another path", r, "/home/u/b.bin", r.size, r.part_size, r.mtime_ns, false},
      {"no path in the record", with([](MpJournal& c) { c.path.clear(); }), "", r.size, r.part_size, r.mtime_ns, false},
      {"mtime 0", with([](MpJournal& c) { c.mtime_ns = 0; }), r.path, r.size, r.part_size, 0, false},
      {"another size", r, r.path, r.size - 1, r.part_size, r.mtime_ns, false},
      {"another part size", r, r.path, r.size, 2 * MiB16, r.mtime_ns, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(journal_matches(c.record, c.path, c.size, c.part_size, c.mtime), c.resumes) << c.what;
}

// A missing file and an unreadable one both load as no record, so callers have a single case to
// handle. Removing twice is allowed.
TEST(Journal, WritesLoadsAndRemoves) {
  testing::TempDir root;
  testing::ScopedEnv env("QUARN_CONFIG_ROOT", root.path().c_str());
  const auto path = std::filesystem::path(root.path()) / "j.json";
  EXPECT_FALSE(load_journal(path));
  ASSERT_TRUE(write_journal(path, sample()));
  EXPECT_EQ(load_journal(path), sample());
  remove_journal(path);
  EXPECT_FALSE(std::filesystem::exists(path));
  remove_journal(path);  // already gone: nothing to report
  // The unnamed stream closes at the end of the statement, so the broken text is on disk before it
  // is loaded.
  std::ofstream(path) << "{";
  EXPECT_FALSE(load_journal(path));
}

// The name must fill the whole tag, so "Part" does not match "<PartNumber>". A closing tag that
// stands before the opening one is ignored, and spaces and nested elements in the content are
// returned untouched.
TEST(XmlTag, FindsTheFirstElementByItsWholeTag) {
  struct Case {
    std::string text;
    std::string name;
    std::optional<std::string> inner;
  };
  const Case cases[] = {
      {"<a>x</a><a>y</a>", "a", "x"},
      {"</a><a>x", "a", std::nullopt},
      {"<UploadId> id-1 </UploadId>", "UploadId", " id-1 "},
      {"<PartNumber>3</PartNumber>", "Part", std::nullopt},
      {"<a><b>n</b></a>", "a", "<b>n</b>"},
      {"<a></a>", "a", ""},
      {"", "a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_tag(c.text, c.name), c.inner) << c.text;
}

// Puts a Size element between the two fields, so the reader has to pass over an element it does
// not use.
std::string part(std::string_view number, std::string_view etag) {
  return fmt::format("<Part><PartNumber>{}</PartNumber><Size>5</Size><ETag>{}</ETag></Part>", number, etag);
}

// A returned marker means another page must be fetched; no marker ends the listing.
TEST(ListPartsPage, ReadsPartsAndTheNextMarker) {
  struct Case {
    const char* what;
    std::string page;
    ListedParts parts;
    std::optional<std::string> marker;
  };
  // Part numbers are limited to 32 bits: 4294967295 is read and 4294967296 is skipped without
  // losing its neighbours. A marker is returned only when the flag is exactly "true" and the
  // marker is not empty; other spellings end the listing.
  const Case cases[] = {
      {"plus sign", part("+7", "e"), {{7, "e"}}, std::nullopt},
      {"unreadable numbers are skipped, the rest read",
       part("-7", "a") + part("", "b") + part("4294967296", "c") + part("4294967295", "d") + part("1x", "f"),
       {{4294967295u, "d"}},
       std::nullopt},
      {"quote entity", part("1", "&quot;abc&quot;"), {{1, "\"abc\""}}, std::nullopt},
      {"no ETag", "<Part><PartNumber>1</PartNumber></Part>" + part("2", "x"), {{2, "x"}}, std::nullopt},
      {"truncated with a marker", part("1", "a") + "<IsTruncated>true</IsTruncated><NextPartNumberMarker>1</NextPartNumberMarker>",
       {{1, "a"}}, "1"},
      {"True ends", "<IsTruncated>True</IsTruncated><NextPartNumberMarker>1</NextPartNumberMarker>", {}, std::nullopt},
      {"spaced true ends", "<IsTruncated> true </IsTruncated><NextPartNumberMarker>1</NextPartNumberMarker>", {}, std::nullopt},
      {"truncated without marker ends", "<IsTruncated>true</IsTruncated>", {}, std::nullopt},
      {"truncated with empty marker ends", "<IsTruncated>true</IsTruncated><NextPartNumberMarker></NextPartNumberMarker>", {},
       std::nullopt},
  };
  for (const auto& c : cases) {
    ListedParts parts;
    EXPECT_EQ(read_list_parts_page(c.page, parts), c.marker) << c.what;
    EXPECT_EQ(parts, c.parts) << c.what;
  }
  // Pages add to the same collection. Part 2 occurs on both pages and the later value replaces the
  // earlier, while part 3 stays.
  ListedParts parts;
  read_list_parts_page(part("2", "old") + part("3", "c"), parts);
  read_list_parts_page(part("2", "new"), parts);
  EXPECT_EQ(parts, (ListedParts{{2, "new"}, {3, "c"}}));
}

// ETags go in as they are, with their quotes unescaped, and an empty one still gets its element.
// No parts give an empty document.
TEST(CompletionBody, IsThePartsInOrderWithNothingBetween) {
  EXPECT_EQ(completion_body({{1, "\"a\""}, {2, ""}}),
            "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"a\"</ETag></Part>"
            "<Part><PartNumber>2</PartNumber><ETag></ETag></Part></CompleteMultipartUpload>");
  EXPECT_EQ(completion_body({}), "<CompleteMultipartUpload></CompleteMultipartUpload>");
}

// S3 can answer a completion with status 200 and still report a failure in the body, so the body
// has to be searched. The tag must be complete: "<Error" alone does not count.
TEST(ErrorDocument, IsFoundAnywhereInTheBody) {
  EXPECT_TRUE(holds_error_document("<Error>"));
  EXPECT_TRUE(holds_error_document("<?xml version=\"1.0\"?>\n<Error><Code>InternalError</Code></Error>"));
  EXPECT_FALSE(holds_error_document("<Error"));
  EXPECT_FALSE(holds_error_document("<CompleteMultipartUploadResult/>"));
}

// checked_text against real answers: a 2xx body untrimmed, a failure with its trimmed body, and a
// body that cannot be read named as such whatever the status.
TEST(CheckedText, ReadsTheBodyBeforeJudgingTheStatus) {
  // Serves three answers by target. The one for "/cut" is a 404 that sets 1000 bytes and a cut
  // after 10, so the client cannot read the body to its end.
  testing::RecordingServer server([](const testing::RecordedRequest& r) {
    testing::RecordedReply reply;
    if (r.target == "/ok") reply.body = " <x/> \n";
    if (r.target == "/missing") reply = {404, {}, "\n  <Error><Code>NoSuchUpload</Code></Error>\n"};
    if (r.target == "/cut") {
      reply.status = 404;
      reply.generated_bytes = 1000;
      reply.cut_after = 10;
    }
    return reply;
  });
  ASSERT_TRUE(server.ok()) << server.error();
  auto client = http::StreamClient::create();
  ASSERT_TRUE(client);
  Runtime rt{1};
  // Sends one request and waits for the checked result. The wait also keeps the locals captured by
  // reference alive while the coroutine runs.
  auto ask = [&](std::string target) {
    return boost::asio::co_spawn(
               rt.executor(),
               [&, target]() -> boost::asio::awaitable<Result<std::string>> {
                 http::StreamRequest req;
                 req.url = fmt::format("http://127.0.0.1:{}{}", server.port(), target);
                 auto reply = co_await client->send(std::move(req));
                 if (!reply) co_return std::unexpected(reply.error());
                 co_return co_await checked_text("list parts", *reply);
               },
               boost::asio::use_future)
        .get();
  };
  EXPECT_EQ(ask("/ok"), " <x/> \n");
  auto missing = ask("/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  // The message takes the code out of the XML body and leaves out the markup around it.
  EXPECT_EQ(missing.error().message, "list parts failed: 404 Not Found: NoSuchUpload");
  auto cut = ask("/cut");
  ASSERT_FALSE(cut);
  // The read failure is reported although the status was 404 too: without a complete body the
  // service's own reason is not known.
  EXPECT_TRUE(cut.error().message.starts_with("list parts body: ")) << cut.error().message;
}

}  // namespace
}  // namespace quarn::s3
