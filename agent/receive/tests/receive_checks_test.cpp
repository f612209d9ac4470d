// The receiver's checks of the first catalog, catalog updates and Hello, with their exact texts.

#include "agent/receive/receive_checks.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>
#include "agent/catalog/catalog.hpp"
#include "agent/receive/tests/manifest_fixture.hpp"
#include "core/runtime.hpp"
#include "signal/limits.hpp"
#include "transport/tests/quic_loopback.hpp"

namespace quarn {
namespace {

using namespace quarn::testing;

// These tests feed encoded catalogs and Hellos to the receiver's checks and compare both halves of
// a refusal: the short code and text sent to the peer, and the detailed error kept on this side.
// Small builders make valid records, and each case then breaks one rule, so the expected text
// identifies the check that fired. Hello checks run through a fixture that holds the catalog, the
// requested index, the web seed gate and the progress meter. Plan limits are shared by the whole
// process, so the fixture clears them after each test.
constexpr std::uint64_t MIB = 1 << 20;

// Takes the kind freely, so a valid body can be sent under the wrong kind.
ControlFrame frame(std::uint8_t kind, const std::string& body) { return {kind, {body.begin(), body.end()}}; }

// Entries are 100 bytes in the default 4 MiB chunks, hence one chunk each, and are named f0, f1
// and so on, so that two entries never match each other.
Catalog catalog_of(std::size_t n) {
  Catalog c;
  c.transfer_id = "t";
  for (std::size_t i = 0; i < n; ++i) c.files.push_back(file("f" + std::to_string(i), 100));
  return c;
}

TEST(FirstCatalog, RefusalsInOrder) {
  // The body is a valid catalog, so only the frame kind can be the reason for the refusal.
  auto other = check_first_catalog(frame(1, encode_catalog(catalog_of(1))));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().send, (ProtoError{"bad_frame", "expected catalog"}));
  EXPECT_EQ(other.error().error, "expected Catalog");

  auto junk = check_first_catalog(frame(6, "{nope"));
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().send, (ProtoError{"bad_catalog", "catalog rejected"}));
  EXPECT_TRUE(junk.error().error.starts_with("bad catalog: ")) << junk.error().error;

  // 4096 files is the last accepted count; one more is refused. Both sides are tested to pin the
  // limit as inclusive.
  EXPECT_TRUE(check_first_catalog(frame(6, encode_catalog(catalog_of(4096)))));
  auto big = check_first_catalog(frame(6, encode_catalog(catalog_of(4097))));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().send, (ProtoError{"bad_catalog", "catalog rejected"}));
  EXPECT_EQ(big.error().error, "bad catalog: 4097 files, more than 4096");

  Catalog bad_entry = catalog_of(3);
  // 100 bytes fit in one 4 MiB chunk, so a count of 9 contradicts the size. Breaking the last of
  // three entries also proves that the error names the right index.
  bad_entry.files[2].chunk_count = 9;
  auto entry = check_first_catalog(frame(6, encode_catalog(bad_entry)));
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().send, (ProtoError{"bad_catalog", "catalog rejected"}));
  EXPECT_EQ(entry.error().error, "bad catalog: files[2] \"f2\": chunkCount 9 does not match size 100 in chunks of 4194304");

  Catalog dirs = catalog_of(1);
  // The first folder is acceptable, so the error has to point at index 1.
  dirs.empty_dirs = {"ok", "../up"};
  auto d = check_first_catalog(frame(6, encode_catalog(dirs)));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().send, (ProtoError{"bad_catalog", "catalog rejected"}));
  EXPECT_EQ(d.error().error, "bad catalog (empty dirs): emptyDirs[1] \"../up\": not a safe relative path");

  // This side's failure is reported as the refusal it is; a frame of the wrong kind names no class.
  for (const auto* refused : {&junk, &big, &entry, &d}) {
    EXPECT_EQ(refusal_error(refused->error()).wire, WireErrorKind::BadCatalog) << refused->error().error;
    EXPECT_EQ(refusal_error(refused->error()).kind, ErrorKind::Invalid);
  }
  // A wrong frame kind says nothing about the catalog itself, so its error carries no specific
  // wire class.
  EXPECT_EQ(refusal_error(other.error()).wire, WireErrorKind::Unknown);
}

// Records that do not decode are refused like those that break a rule: the code to send back and
// the error naming the entry (when the reader got that far) and the reason. Problems found in the
// decoded tree are placed at the end of the text, syntax errors where they are.
TEST(DecodeRefusals, CatalogsAndHellosThatDoNotParse) {
  const std::string hash(64, 'a');
  // Places the given manifest after a valid one, so that an error about it must say files[1] and
  // cannot pass by naming the first entry.
  const auto with = [&](const std::string& manifest) {
    return R"({"transferId":"t","files":[{"name":"ok.bin","size":1,"chunkSize":65536,"chunkCount":1,"rootHash":")" +
           hash + R"("},)" + manifest + "]}";
  };
  struct Case {
    std::string payload;
    std::string error;     // without the position
    char at = 0;           // the syntax error's character; 0: the end of the text
  };
  // Columns count from 1. For "{nope" the offending n is at offset 1, giving column 2; without a
  // marked character the column is the payload length plus 1. The search finds the first
  // occurrence, so a marked character must not appear earlier in the payload.
  const auto position = [](const Case& c) {
    const std::size_t offset = c.at ? c.payload.find(c.at) : c.payload.size();
    return fmt::format(" at line 1 column {}", offset + 1);
  };
  const std::string control = "control character (\\u0000-\\u001F) found while parsing a string";
  // The rows cover how far the reader got: an entry whose name was read is quoted by name, one
  // without a name has only its index, and a fault in the outer record or in the syntax names no
  // entry. The row with a control byte uses an ordinary string literal because a raw one would
  // keep the escape as text.
  const std::vector<Case> catalogs = {
      {with(R"({"name":"x.bin","size":1,"chunkSize":65536,"chunkCount":1,"rootHash":"abcd"})"),
       "bad catalog: files[1] \"x.bin\": rootHash: invalid hash: want 64 lowercase hex chars"},
      {with(R"({"name":"x.bin","size":-5,"chunkSize":65536,"chunkCount":1,"rootHash":")" + hash + R"("})"),
       "bad catalog: files[1] \"x.bin\": invalid value: integer `-5`, expected a count"},
      {with("{\"name\":\"x\x01.bin\",\"size\":1,\"chunkSize\":65536,\"chunkCount\":1,\"rootHash\":\"" + hash + "\"}"),
       "bad catalog: " + control, '\x01'},
      {with(R"({"name":"x.bin","size":1,"chunkSize":65536,"chunkCount":1})"),
       "bad catalog: files[1] \"x.bin\": missing field `rootHash`"},
      {with(R"({"size":1,"chunkSize":65536,"chunkCount":1,"rootHash":")" + hash + R"("})"),
       "bad catalog: files[1]: missing field `name`"},
      {R"({"transferId":"t","files":{}})", "bad catalog: invalid type: map, expected a sequence"},
      {R"({"transferId":"t","files":[],"skipped":"x"})", "bad catalog: invalid type: string \"x\", expected a sequence"},
      {"{nope", "bad catalog: key must be a string", 'n'},
  };
  for (const Case& c : catalogs) {
    auto r = decode_checked_catalog(c.payload);
    ASSERT_FALSE(r) << c.payload;
    EXPECT_EQ(r.error().send, (ProtoError{"bad_catalog", "catalog rejected"})) << c.payload;
    EXPECT_EQ(r.error().error, c.error + position(c)) << c.payload;
  }

  // Decoded, then refused by a rule: no position, the rule's reason.
  const std::vector<Case> ruled = {
      {with(R"({"name":"..","size":1,"chunkSize":65536,"chunkCount":1,"rootHash":")" + hash + R"("})"),
       "bad catalog: files[1] \"..\": name is not a usable file name"},
      {with(R"({"name":"x.bin","size":1,"chunkSize":1024,"chunkCount":1,"rootHash":")" + hash + R"("})"),
       "bad catalog: files[1] \"x.bin\": chunkSize 1024 is outside 65536..67108864"},
      {with(R"({"name":"x.bin","size":1,"chunkSize":65536,"chunkCount":1,"rootHash":")" + hash +
            R"(","relPath":"d/y.bin"})"),
       "bad catalog: files[1] \"x.bin\": relPath does not end with the name"},
      {with(R"({"name":"x.bin","size":1,"chunkSize":65536,"chunkCount":1,"rootHash":")" + hash +
            R"(","relPath":"../x.bin"})"),
       "bad catalog: files[1] \"x.bin\": relPath is not a safe relative path"},
  };
  // The whole error is compared, so a position appended to a rule's reason would fail here.
  for (const Case& c : ruled) {
    auto r = decode_checked_catalog(c.payload);
    ASSERT_FALSE(r) << c.payload;
    EXPECT_EQ(r.error().send, (ProtoError{"bad_catalog", "catalog rejected"})) << c.payload;
    EXPECT_EQ(r.error().error, c.error) << c.payload;
  }

  // A valid manifest, so that the rows using it fail only on the field placed around it.
  const std::string manifest =
      R"({"name":"x.bin","size":1,"chunkSize":65536,"chunkCount":1,"rootHash":")" + hash + R"("})";
  // A Hello holds a single manifest, so its errors carry no files[n] prefix, unlike the same hash
  // fault in a catalog.
  const std::vector<Case> hellos = {
      {R"({"version":1,"transferId":"t","streams":1})", "bad manifest: missing field `manifest`"},
      {R"({"version":1,"transferId":"t","manifest":)" + manifest + R"(,"streams":-1})",
       "bad manifest: invalid value: integer `-1`, expected u64"},
      {R"({"version":1,"transferId":"t","manifest":{"name":"x.bin","size":1,"chunkSize":65536,"chunkCount":1,"rootHash":"zz"},"streams":1})",
       "bad manifest: rootHash: invalid hash: want 64 lowercase hex chars"},
      {"{\"version\":1,\"transferId\":\"t\x1b[2J\",\"manifest\":" + manifest + ",\"streams\":1}",
       "bad manifest: " + control, '\x1b'},
  };
  for (const Case& c : hellos) {
    auto r = decode_checked_hello(c.payload);
    ASSERT_FALSE(r) << c.payload;
    EXPECT_EQ(r.error().send, (ProtoError{"bad_manifest", "hello rejected"})) << c.payload;
    EXPECT_EQ(r.error().error, c.error + position(c)) << c.payload;
  }
}

// Files that each pass the manifest rules but cannot all land below one folder: one stands where
// another needs a folder, in either order. The same path twice, or an empty folder in a file's
// place, is no refusal (the sink numbers the later file); nor are names that differ only in case or
// in how a letter is composed.
TEST(CatalogPaths, AFileWhereAnotherNeedsAFolderIsRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // relative paths; a leading '=' gives the entry no relPath
    std::vector<std::string> empty_dirs;
    std::string error;               // empty: accepted
  };
  // Where several files are involved, the rows fix which is named. In RepeatedFileAboveAPath the
  // later of the two equal files, files[1], is the one blamed. In EarliestRefusedFileNamed both
  // files[2] and files[3] conflict, and the lower index is reported. Accepted rows guard against
  // comparing bare prefixes: "p" is no folder above "pp/q" or "p.x/q".
  const std::vector<Case> cases = {
      {"FileThenAPathBelowIt", {"p.bin", "p.bin/q.bin"}, {},
       "bad catalog: files[1] \"q.bin\": a folder above it is the file files[0]"},
      {"PathBelowThenTheFile", {"a/b/c.bin", "a/b"}, {},
       "bad catalog: files[1] \"b\": it is a file where files[0] needs a folder"},
      {"BareNameAboveARelPath", {"ok.bin", "=p", "p/q/r.bin"}, {},
       "bad catalog: files[2] \"r.bin\": a folder above it is the file files[1]"},
      // A plain byte-order sort puts "p.bin!" between the file and the path below it.
      {"NameSortingBetweenThem", {"p.bin", "p.bin!", "p.bin/q.bin"}, {},
       "bad catalog: files[2] \"q.bin\": a folder above it is the file files[0]"},
      {"RepeatedFileAboveAPath", {"p.bin", "p.bin", "p.bin/q.bin"}, {},
       "bad catalog: files[2] \"q.bin\": a folder above it is the file files[1]"},
      {"EarliestRefusedFileNamed", {"x.bin", "y/z.bin", "y", "x.bin/w"}, {},
       "bad catalog: files[2] \"y\": it is a file where files[1] needs a folder"},
      {"SamePathTwice", {"d/a.bin", "d/a.bin", "=a.bin", "a.bin"}, {}, ""},
      {"EmptyFoldersInAFilesPlace", {"p.bin", "r.bin"}, {"p.bin", "r.bin/x"}, ""},
      {"FilesInFoldersAndRepeatedEmptyFolders", {"d/a.bin", "d/b.bin", "d/e/c.bin"}, {"d/e", "d/f", "d/f"}, ""},
      {"CaseAndCompositionDiffer", {"A.bin", "a.bin/x", "caf\u00e9.bin", "cafe\u0301.bin/y"}, {}, ""},
      {"PrefixesWithoutASlash", {"p", "p.x/q", "pp/q", "p!"}, {"p.y"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Catalog catalog;
    catalog.transfer_id = "t";
    for (const std::string& path : c.files) {
      const bool bare = path.starts_with('=');
      const std::string rel = bare ? path.substr(1) : path;
      // The name is the part after the last slash: "p/q/r.bin" gives "r.bin". With no slash the
      // search returns npos, and adding 1 wraps to 0, which keeps the whole path.
      FileManifest m = file(rel.substr(rel.find_last_of('/') + 1), 100);
      // A bare entry leaves rel_path unset, so its name alone has to count as its place in the
      // folder.
      if (!bare) m.rel_path = rel;
      catalog.files.push_back(std::move(m));
    }
    catalog.empty_dirs = c.empty_dirs;
    auto first = check_first_catalog(frame(6, encode_catalog(catalog)));
    if (c.error.empty()) {
      EXPECT_TRUE(first) << first.error().error;
      // The same catalog goes through the update check as well, because both entry points must
      // reach the same verdict; an update could otherwise bring in a conflict the first catalog
      // may not have.
      EXPECT_TRUE(check_catalog_update(encode_catalog(catalog)));
      continue;
    }
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().send, (ProtoError{"bad_catalog", "catalog rejected"}));
    EXPECT_EQ(first.error().error, c.error);
    EXPECT_EQ(refusal_error(first.error()).wire, WireErrorKind::BadCatalog);
    EXPECT_FALSE(check_catalog_update(encode_catalog(catalog)));
  }
}

TEST(SkipNotices, TheSendersNoticesAreMarkedMadeSafeAndBounded) {
  Catalog c = catalog_of(1);
  EXPECT_TRUE(sender_skip_notices(c).empty());
  // The second notice holds an escape byte that could drive a terminal. Only that byte is dropped;
  // the printable "[2J" after it stays.
  c.skipped = {"Photos/link (symlink)", "evil\x1b[2J.bin (not a regular file)"};
  EXPECT_EQ(sender_skip_notices(c), (std::vector<std::string>{"skipped by the sender: Photos/link (symlink)",
                                                              "skipped by the sender: evil[2J.bin (not a regular file)"}));
  // Carried by the catalog, passed over by a reader that has no use for it.
  auto decoded = decode_catalog(encode_catalog(c));
  ASSERT_TRUE(decoded) << decoded.error().text();
  // Encoding keeps the raw notices, escape byte included; they are cleaned only when turned into
  // text for display.
  EXPECT_EQ(decoded->skipped, c.skipped);
  // A catalog without notices leaves the field out altogether.
  EXPECT_EQ(encode_catalog(catalog_of(1)).find("skipped"), std::string::npos);
  // Five notices over the limit must be cut to exactly the limit, not refused.
  c.skipped.assign(MAX_SKIP_NOTICES + 5, "x (symlink)");
  EXPECT_EQ(sender_skip_notices(c).size(), MAX_SKIP_NOTICES);
}

TEST(CatalogUpdate, RefusedSilently) {
  EXPECT_TRUE(check_catalog_update(encode_catalog(catalog_of(2))));
  // An array followed by a stray character: the whole payload has to be one valid record.
  EXPECT_FALSE(check_catalog_update("[]x"));
  EXPECT_FALSE(check_catalog_update(encode_catalog(catalog_of(4097))));
  Catalog dirs = catalog_of(1);
  dirs.empty_dirs = {"/abs"};
  EXPECT_FALSE(check_catalog_update(encode_catalog(dirs)));
}

TEST(HelloCodec, RoundTripAndDecodingRules) {
  Hello h;
  h.version = 1;
  h.transfer_id = "abc";
  h.manifest = file("a.bin", 5 * MIB);
  h.streams = 8;
  h.file_nonce = "ff";
  h.codec = "zstd";
  h.cv = true;
  auto back = decode_hello(encode_hello(h));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->manifest.size, 5 * MIB);
  EXPECT_EQ(back->codec, "zstd");
  EXPECT_TRUE(back->cv);
  EXPECT_FALSE(back->fec);

  // The lines below fix the decoding rules: an unknown field is passed over, a repeated known
  // field is an error, and a missing "streams" is an error. A record may also be an array in field
  // order, where four elements suffice and three do not.
  const std::string m = encode_file_manifest(h.manifest);
  EXPECT_TRUE(decode_hello(R"({"version":1,"transferId":"t","manifest":)" + m + R"(,"streams":2,"extra":[1]})"));
  EXPECT_FALSE(decode_hello(R"({"version":1,"transferId":"t","manifest":)" + m + R"(,"streams":2,"cv":true,"cv":false})"));
  EXPECT_FALSE(decode_hello(R"({"version":1,"transferId":"t","manifest":)" + m + "}"));
  EXPECT_TRUE(decode_hello("[1,\"t\"," + m + ",4]"));
  auto short_array = decode_hello("[1,\"t\"," + m + "]");
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().text().find("struct Hello with 9 elements"), std::string::npos) << short_array.error().text();
}

TEST(StreamCount, BoundedByMemoryAndLimit) {
  // The count is the requested one, held to 256 MiB of chunks and to 32 streams, and at least 1.
  // Here 256 / 16 = 16. With 64 KiB chunks memory would allow 4096, so the limit of 32 decides;
  // five streams of 64 MiB chunks drop to 256 / 64 = 4.
  EXPECT_EQ(receive_stream_count(100, 16 * MIB), 16u);
  EXPECT_EQ(receive_stream_count(100, 8 * MIB), 32u);
  EXPECT_EQ(receive_stream_count(100, 65536), 32u);
  EXPECT_EQ(receive_stream_count(0, 4 * MIB), 1u);
  EXPECT_EQ(receive_stream_count(3, 4 * MIB), 3u);
  EXPECT_EQ(receive_stream_count(5, 64 * MIB), 4u);
}

TEST(FileNonce, Forms) {
  auto one = parse_file_nonce("00000000000000000000000000000001");
  ASSERT_TRUE(one);
  StreamTag expect{};
  // The number is stored big-endian in 16 bytes, so a value of 1 lands in the last byte.
  expect[15] = 1;
  EXPECT_EQ(*one, expect);
  // The value is what must fit, not the digit count: a leading zero makes 33 digits but still 128
  // bits.
  auto leading = parse_file_nonce("0" + std::string(32, 'F'));  // 33 digits that still fit
  ASSERT_TRUE(leading);
  StreamTag all_ones;
  all_ones.fill(0xFF);
  EXPECT_EQ(*leading, all_ones);
  EXPECT_FALSE(parse_file_nonce("1" + std::string(32, '0')));  // 2^128
  // One leading plus is accepted, as long as digits follow it; a minus, a second plus or a 0x
  // prefix is not.
  EXPECT_TRUE(parse_file_nonce("+ab"));
  EXPECT_FALSE(parse_file_nonce("+"));
  EXPECT_FALSE(parse_file_nonce("-1"));
  EXPECT_FALSE(parse_file_nonce(""));
  EXPECT_FALSE(parse_file_nonce("++1"));
  EXPECT_FALSE(parse_file_nonce("0x1"));
}

// A gate that records the addresses it was asked about and allows them all.
class AllowSeeds final : public WebSeedGate {
 public:
  std::vector<std::string> asked;
  asio::awaitable<bool> seed_address_allowed(std::string address) override {
    asked.push_back(address);
    co_return true;
  }
  asio::awaitable<void> pull(WebSeedPull) override { co_return; }
};

// Runs check_hello against state that a test adjusts between calls. The defaults describe a
// request for entry 1 over QUIC with no web seed gate, which hello_for(1) satisfies.
class HelloCheck : public ::testing::Test {
 protected:
  Runtime rt{2};
  Catalog catalog = catalog_of(3);
  std::optional<std::uint32_t> requested = 1;
  bool has_quic = true;
  WebSeedGate* gate = nullptr;
  ProgressMeter meter;

  // Limits set by one test would otherwise stay in force and refuse files in the next.
  void TearDown() override { clear_hub_plan(); }

  // Copies the manifest from the catalog as it is now, so a test has to change the catalog entry
  // before calling this; a Hello built earlier keeps the old manifest and no longer matches.
  Hello hello_for(std::size_t index) {
    Hello h;
    h.version = 1;
    h.transfer_id = "t";
    h.manifest = catalog.files[index];
    h.streams = 8;
    h.file_nonce = "1";
    return h;
  }

  std::expected<FileParams, CheckRefusal> check(const Hello& h) { return check_text(encode_hello(h)); }

  // Takes raw text so that payloads no encoder would produce can be checked as well.
  std::expected<FileParams, CheckRefusal> check_text(std::string payload) {
    std::optional<std::expected<FileParams, CheckRefusal>> out;
    // Built anew for each call, so changes to the request, has_quic or the gate take effect at the
    // next check.
    HelloContext ctx{&catalog, requested, has_quic, gate, &meter};
    // The coroutine uses the lambda's reference captures, so it must finish before run_on returns;
    // the result is read straight after.
    run_on(rt, [&]() -> asio::awaitable<void> {
      std::string p = payload;
      out.emplace(co_await check_hello(std::move(p), ctx));
    }());
    return std::move(*out);
  }

  // The sent half and the local half are compared separately, because the peer gets a general text
  // while the local error may name the file and its numbers.
  void expect_refused(const Hello& h, ProtoError sent, std::string error) {
    auto r = check(h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().send, sent);
    EXPECT_EQ(r.error().error, error);
  }
};

TEST_F(HelloCheck, RefusalsInCheckOrder) {
  Hello v2 = hello_for(1);
  v2.version = 2;
  // Two faults at once, a wrong version and no request; the expected answer shows which is looked
  // at first.
  requested.reset();  // the version is looked at before the request
  expect_refused(v2, {"version_mismatch", "version mismatch"}, "protocol version mismatch");
  expect_refused(hello_for(1), {"bad_frame", "unrequested hello"}, "host shipped a file we did not request");
  // An index past the three catalog entries must be refused as unrequested and not used to look up
  // an entry.
  requested = 7;
  expect_refused(hello_for(1), {"bad_frame", "unrequested hello"}, "host shipped a file we did not request");
  requested = 1;
  expect_refused(hello_for(2), {"bad_manifest", "hello does not match catalog"},
                 "host shipped a file that differs from the one we requested");
  // A Hello that does not decode is refused too, so the sender learns why the session ended.
  auto undecodable = check_text("{\"version\":1}");
  ASSERT_FALSE(undecodable);
  ASSERT_TRUE(undecodable.error().send);
  EXPECT_EQ(*undecodable.error().send, (ProtoError{"bad_manifest", "hello rejected"}));
  EXPECT_TRUE(undecodable.error().error.starts_with("bad manifest: ")) << undecodable.error().error;
  // The reason can quote peer text, so it is held to 256 bytes after the prefix, at most 14 + 256
  // = 270 in total.
  EXPECT_LE(undecodable.error().error.size(), std::string_view("bad manifest: ").size() + 256);
}

TEST_F(HelloCheck, PendingEntryComparesOnlyNamePathAndSize) {
  Hello h = hello_for(1);
  // For an entry that is not pending the root hash is part of the comparison, so this change alone
  // is enough to refuse the Hello.
  h.manifest.root_hash[0] = 99;
  expect_refused(h, {"bad_manifest", "hello does not match catalog"},
                 "host shipped a file that differs from the one we requested");
  catalog.files[1].pending = true;
  catalog.files[1].root_hash = {};
  EXPECT_TRUE(check(h));
  h.manifest.size = 101;
  // 101 bytes still make one chunk, so the manifest stays consistent and only the size comparison
  // with the pending entry can fail.
  h.manifest.chunk_count = 1;
  EXPECT_FALSE(check(h));
}

TEST_F(HelloCheck, PlanLimit) {
  catalog.files[1] = file("big.iso", 1000);
  // The limit is inclusive: 1000 bytes are refused at 999 and accepted at 1000. A limit of 0 means
  // no limit, not that every file is refused.
  set_hub_limits("free", 999);
  expect_refused(hello_for(1), {"bad_manifest", "file exceeds this account's plan limit"},
                 "\"big.iso\" (1000 bytes) exceeds your free plan limit (999 bytes)");
  set_hub_limits("free", 1000);
  EXPECT_TRUE(check(hello_for(1)));
  set_hub_limits("free", 0);
  EXPECT_TRUE(check(hello_for(1)));
}

TEST_F(HelloCheck, CvAndFecPrerequisites) {
  // The four cv cases each vary the manifest: a chunk size of 100,000 is no power of two; 1000
  // bytes make a single chunk; 4,194,305 chunks are one too many; and 4,194,304, which is 2^22, is
  // the largest count accepted. No file data is needed for these sizes.
  catalog.files[1] = file("odd", 300'000, 100'000);
  Hello cv = hello_for(1);
  cv.cv = true;
  expect_refused(cv, {"bad_frame", "invalid cv mode for manifest"}, "host requested cv mode on an incompatible manifest");
  catalog.files[1] = file("one", 1000, 65536);
  cv = hello_for(1);
  cv.cv = true;
  expect_refused(cv, {"bad_frame", "invalid cv mode for manifest"}, "host requested cv mode on an incompatible manifest");
  catalog.files[1] = file("huge", (4'194'304ull + 1) * 65536, 65536);
  cv = hello_for(1);
  cv.cv = true;
  expect_refused(cv, {"bad_frame", "invalid cv mode for manifest"}, "host requested cv mode on an incompatible manifest");
  catalog.files[1] = file("fine", 4'194'304ull * 65536, 65536);
  cv = hello_for(1);
  cv.cv = true;
  EXPECT_TRUE(check(cv));

  catalog.files[1] = file("f", 10 * MIB);
  Hello fec = hello_for(1);
  fec.fec = true;
  EXPECT_TRUE(check(fec));
  // Case and surrounding spaces are ignored, so this reads as zstd, and fec does not go together
  // with a codec.
  fec.codec = "Zstd ";
  expect_refused(fec, {"bad_frame", "invalid fec mode"}, "host requested fec mode without its prerequisites");
  fec.codec = "brotli";  // unknown: reads as none
  EXPECT_TRUE(check(fec));
  fec.file_nonce = "";
  expect_refused(fec, {"bad_frame", "invalid fec mode"}, "host requested fec mode without its prerequisites");
  // The nonce is made valid again first, so that the missing QUIC connection is the only reason
  // left.
  fec.file_nonce = "1";
  has_quic = false;
  expect_refused(fec, {"bad_frame", "invalid fec mode"}, "host requested fec mode without its prerequisites");
  has_quic = true;
  // 8 MiB chunks are too large for fec, while the 4 MiB chunks used above were accepted.
  catalog.files[1] = file("f", 40 * MIB, 8 * MIB);
  fec = hello_for(1);
  fec.fec = true;
  expect_refused(fec, {"bad_frame", "invalid fec mode"}, "host requested fec mode without its prerequisites");
}

TEST_F(HelloCheck, DerivedParametersAndProgress) {
  catalog.files[1] = file("f", 40 * MIB, 16 * MIB);
  Hello h = hello_for(1);
  h.streams = 100;
  h.codec = " LZ4";
  h.file_nonce = "+0102";
  // A leftover count from an earlier file; an accepted Hello must set it back to 0 along with
  // setting the new totals.
  meter.done_bytes = 5;
  auto p = check(h);
  ASSERT_TRUE(p);
  // 100 requested streams of 16 MiB chunks are held to 256 / 16 = 16, and 40 MiB in such chunks
  // rounds up from 2.5 to 3.
  EXPECT_EQ(p->streams, 16u);
  EXPECT_EQ(p->codec, 2);
  ASSERT_TRUE(p->nonce);
  EXPECT_EQ((*p->nonce)[14], 1);
  // The plus sign is skipped and 0102 fills the last two bytes of the tag.
  EXPECT_EQ((*p->nonce)[15], 2);
  EXPECT_FALSE(p->web_seed);
  EXPECT_EQ(meter.done_bytes.load(), 0u);
  EXPECT_EQ(meter.total_bytes.load(), 40 * MIB);
  EXPECT_EQ(meter.total_chunks.load(), 3u);

  h.file_nonce = "zz";  // unreadable without fec: no nonce, no error
  p = check(h);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->nonce);
}

TEST_F(HelloCheck, WebSeedTrimmedCheckedAndRefusedByTheStandIn) {
  AllowSeeds allow;
  // The gate is only pointed to, so the local object has to outlive the checks that use it.
  gate = &allow;
  // Seeds belong to files by index. Entry 1 is only whitespace, including the wide U+3000 space,
  // and trims to nothing, so the gate is not even asked; the usable address at index 2 must not be
  // taken for file 1.
  catalog.web_seeds = {"", " \u3000\t", "https://seed.example/f2"};
  requested = 1;
  auto blank = check(hello_for(1));
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->web_seed);
  EXPECT_TRUE(allow.asked.empty());

  catalog.web_seeds[1] = "\u00a0https://seed.example/f1 ";
  auto p = check(hello_for(1));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->web_seed, "https://seed.example/f1");
  // The gate is asked about the trimmed address, the same text that is later handed out, so what
  // was checked is what gets used.
  EXPECT_EQ(allow.asked, std::vector<std::string>{"https://seed.example/f1"});

  RefuseWebSeeds refuse;
  gate = &refuse;
  p = check(hello_for(1));
  ASSERT_TRUE(p);
  // A refused seed only drops the seed; the Hello itself is still accepted and the file can come
  // from the peer.
  EXPECT_FALSE(p->web_seed);
}

}  // namespace
}  // namespace quarn
