// The command-line receiver's catalog, plan-limit and Hello checks (what is sent to the sender and
// the text the attempt ends with), and how it judges files the host passed over.

#include "agent/jobs/cli_receive_checks.hpp"

#include <gtest/gtest.h>

#include "agent/receive/tests/manifest_fixture.hpp"
#include "core/error_class.hpp"
#include "core/proto.hpp"

namespace quarn {
namespace {

constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t MIB = 1024 * 1024;

using quarn::testing::file;

// Builds n entries named f0, f1 and so on, 100 bytes each, so an entry's name gives its index. The
// selection tests below lean on that.
Catalog catalog_of(std::size_t n) {
  Catalog c;
  c.transfer_id = "t";
  for (std::size_t i = 0; i < n; ++i) c.files.push_back(file("f" + std::to_string(i), 100));
  return c;
}

// The sender gets this one answer for each catalog refusal below. Which file or folder was at
// fault, and why, goes only into the local error text.
const ProtoError CATALOG_REJECTED{"bad_catalog", "catalog rejected"};

// Walks each limit from its last accepted value to the first refused one: 4096 files pass and 4097
// do not, and the same for one byte above MAX_FILE_SIZE.
TEST(CliCatalogCheck, FileCountSizeAndFolders) {
  EXPECT_FALSE(catalog_refusal(catalog_of(4096)));
  auto many = catalog_refusal(catalog_of(4097));
  ASSERT_TRUE(many);
  EXPECT_EQ(many->send, CATALOG_REJECTED);
  EXPECT_EQ(many->error, "bad catalog: 4097 files, more than 4096");

  Catalog edge = catalog_of(1);
  // The limit is 2^44 bytes, so in 64 MiB chunks (2^26) the largest file has 2^18 = 262144 chunks.
  // It must pass, which shows that neither this size nor this chunk count is refused.
  edge.files[0] = file("big", MAX_FILE_SIZE, 64 * MIB);
  EXPECT_FALSE(catalog_refusal(edge));
  edge.files[0] = file("big", MAX_FILE_SIZE + 1, 64 * MIB);
  auto over = catalog_refusal(edge);
  ASSERT_TRUE(over);
  // The manifest rule itself would name "bad_manifest"; a catalog refusal is always "bad_catalog".
  EXPECT_EQ(check_manifest(edge.files[0]).code, "bad_manifest");
  EXPECT_EQ(over->send, CATALOG_REJECTED);
  EXPECT_EQ(over->error, "bad catalog: files[0] \"big\": size 17592186044417 is above the 17592186044416-byte limit");

  Catalog dirs = catalog_of(1);
  // The first folder is acceptable, so the refusal has to name index 1, counted from zero.
  // "a/../b" is refused for its ".." part although it would resolve to "b", still inside the
  // target.
  dirs.empty_dirs = {"ok", "a/../b"};
  auto bad_dirs = catalog_refusal(dirs);
  ASSERT_TRUE(bad_dirs);
  EXPECT_EQ(bad_dirs->send, CATALOG_REJECTED);
  EXPECT_EQ(bad_dirs->error, "bad catalog (empty dirs): emptyDirs[1] \"a/../b\": not a safe relative path");

  // A catalog with no files and no folders is accepted: an empty offer is not an error at this
  // check.
  Catalog nothing;
  EXPECT_FALSE(catalog_refusal(nothing));
}

TEST(CliPlanLimit, EqualPassesOneMoreIsRefusedNamingThePath) {
  Catalog c = catalog_of(2);
  c.files[0] = file("a.bin", 1000);
  c.files[1] = file("b.bin", 1000);
  c.files[1].rel_path = "docs/b.bin";
  // The two files add up to 2000 bytes against a limit of 1000 and still pass, because the limit
  // applies to each file and not to the sum.
  EXPECT_FALSE(plan_limit_refusal(c, HubPlan{"free", 1000}));
  // With no plan known there is nothing to compare with, so no file is refused.
  EXPECT_FALSE(plan_limit_refusal(c, std::nullopt));
  c.files[1].size = 1001;
  // A limit of 0 means no limit: the 1001-byte file passes here and is refused by the same plan
  // with 1000 on the next call.
  EXPECT_FALSE(plan_limit_refusal(c, HubPlan{"free", 0}));
  auto r = plan_limit_refusal(c, HubPlan{"free", 1000});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->send, (ProtoError{"bad_manifest", "file exceeds this account's plan limit"}));
  // The local text names the relative path, the plan and both sizes, while the sender is told only
  // that a plan limit was exceeded.
  EXPECT_EQ(r->error, "offered file \"docs/b.bin\" (1001 bytes) exceeds your free plan limit (1000 bytes)");
  // Reported as the plan limit it is, not as the code the sender is sent.
  EXPECT_EQ(r->wire, WireErrorKind::PlanLimit);
}

// A Hello that passes every check when `m` equals the catalog entry. Each test then changes one
// thing, so a refusal can be traced to that change.
Hello hello_for(const FileManifest& m) {
  Hello h;
  h.version = 1;
  h.transfer_id = "t";
  h.manifest = m;
  h.streams = 4;
  h.file_nonce = "+ff";
  return h;
}

// Both the version and the name are wrong here. The version error must win, since a manifest from
// another protocol version need not mean the same thing.
TEST(CliHelloCheck, VersionIsCheckedBeforeTheManifest) {
  const FileManifest entry = file("a", 10 * MIB, MIB);
  Hello h = hello_for(entry);
  h.version = 2;
  h.manifest.name = "other";
  auto r = cli_hello_params(h, entry, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().send, (ProtoError{"version_mismatch", "version mismatch"}));
  EXPECT_EQ(r.error().error, "protocol version mismatch");
  EXPECT_EQ(r.error().wire, WireErrorKind::VersionMismatch);
}

TEST(CliHelloCheck, ManifestMustEqualTheEntryButPendingAndEstimateAreIgnored) {
  const FileManifest entry = file("a", 10 * MIB, MIB);
  Hello h = hello_for(entry);
  // The catalog entry has neither of these values, so the comparison must leave both out;
  // otherwise this Hello would be refused.
  h.manifest.hash_eta_ms = 1234;
  h.manifest.pending = true;
  EXPECT_TRUE(cli_hello_params(h, entry, true));

  // Each change touches one field of a Hello that otherwise matches, and the refusal must name
  // exactly that field. Doubling chunk_size leaves chunk_count as it was, so "chunkSize" is the
  // only difference there is to report.
  const std::vector<std::pair<std::function<void(FileManifest&)>, std::string>> changes = {
      {[](FileManifest& m) { m.name = "b"; }, "name"},
      {[](FileManifest& m) { m.rel_path = "x/a"; }, "relPath"},
      {[](FileManifest& m) { m.size += 1; }, "size"},
      {[](FileManifest& m) { m.root_hash[31] ^= 1; }, "rootHash"},
      {[](FileManifest& m) { m.chunk_size *= 2; }, "chunkSize"},
      {[](FileManifest& m) { m.chunk_count += 1; }, "chunkCount"},
  };
  for (const auto& [change, field] : changes) {
    Hello changed = hello_for(entry);
    change(changed.manifest);
    auto r = cli_hello_params(changed, entry, true);
    ASSERT_FALSE(r) << field;
    EXPECT_EQ(r.error().send, (ProtoError{"bad_manifest", "hello does not match catalog"})) << field;
    EXPECT_EQ(r.error().wire, WireErrorKind::BadManifest) << field;
    // The quoted name comes from the catalog entry: when the Hello's name was changed to "b" the
    // text still says "a".
    EXPECT_EQ(r.error().error,
              "bad manifest: the sender's Hello for \"a\" differs from its catalog entry (" + field + ")");
  }
}

// A file still being hashed when the catalog went out: its entry has no root hash and a provisional
// chunk size, so the Hello's hash and geometry stand; its name, path and size still must match.
TEST(CliHelloCheck, AnEntryStillBeingHashedTakesTheHellosHashAndChunks) {
  FileManifest entry = file("a", 10 * MIB, MIB);
  entry.pending = true;
  entry.hash_eta_ms = 900;
  entry.root_hash = {};
  // The Hello cuts the 10 MiB into 5 chunks of 2 MiB where the entry has 10 of 1 MiB, and its root
  // hash differs too. For an entry that is not pending either difference would be a refusal.
  Hello h = hello_for(file("a", 10 * MIB, 2 * MIB));
  h.manifest.root_hash[0] = 7;
  EXPECT_TRUE(cli_hello_params(h, entry, true));
  for (const auto& [change, field] : std::vector<std::pair<std::function<void(FileManifest&)>, std::string>>{
           {[](FileManifest& m) { m.name = "b"; }, "name"},
           {[](FileManifest& m) { m.rel_path = "x/a"; }, "relPath"},
           {[](FileManifest& m) { m.size += 1; }, "size"}}) {
    // Starts from the Hello just accepted, so the one changed field alone causes the refusal.
    Hello changed = h;
    change(changed.manifest);
    auto r = cli_hello_params(changed, entry, true);
    ASSERT_FALSE(r) << field;
    EXPECT_EQ(r.error().error,
              "bad manifest: the sender's Hello for \"a\" differs from its catalog entry (" + field + ")");
  }
}

TEST(CliHelloCheck, StreamCount) {
  struct Case {
    std::uint64_t streams, chunk, want;
  };
  // A request of 0 is raised to 1 and one of 64 is cut to 32. Large chunks cut it further: 16
  // streams of 16 MiB and 4 of 64 MiB both make 256 MiB, while 3 of 64 MiB make 192 MiB and stay
  // at 3.
  for (const Case& c : {Case{0, 64 * KIB, 1}, Case{64, 64 * KIB, 32}, Case{64, 16 * MIB, 16}, Case{64, 64 * MIB, 4},
                        Case{3, 64 * MIB, 3}}) {
    // Four chunks whatever their size. The case that expects 32 streams shows that the count is
    // not reduced to the number of chunks.
    const FileManifest entry = file("a", 4 * c.chunk, c.chunk);
    Hello h = hello_for(entry);
    h.streams = c.streams;
    auto r = cli_hello_params(h, entry, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->streams, c.want) << c.streams << " x " << c.chunk;
  }
}

// The nonce is hexadecimal text for a 16-byte number. Text that does not parse leaves the nonce
// unset but does not refuse the Hello; only a mode that needs the nonce does that, as the FEC
// cases show.
TEST(CliHelloCheck, FileNonce) {
  const FileManifest entry = file("a", 4 * MIB, MIB);
  // 33 digits, yet the value fits in 128 bits because the first digit is zero. The value decides,
  // not the length of the text.
  const std::string leading_zero = "0" + std::string(32, 'f');
  for (const std::string& text : {std::string("+ff"), leading_zero}) {
    Hello h = hello_for(entry);
    h.file_nonce = text;
    auto r = cli_hello_params(h, entry, true);
    ASSERT_TRUE(r && r->nonce) << text;
    EXPECT_EQ(r->nonce->back(), 0xff) << text;
  }
  Hello plus = hello_for(entry);
  auto r = cli_hello_params(plus, entry, true);
  ASSERT_TRUE(r && r->nonce);
  // "+ff" is 255, so bytes 0 to 14 are zero and byte 15 is 0xff: the number is stored with its
  // highest byte first and padded on the left.
  for (std::size_t i = 0; i + 1 < 16; ++i) EXPECT_EQ((*r->nonce)[i], 0);
  // A minus sign, a sign without digits, letters outside the hexadecimal range and a value too
  // large for 16 bytes all give no nonce.
  for (const char* text : {"-1", "+", "xyz", "", "1ffffffffffffffffffffffffffffffff"}) {
    Hello h = hello_for(entry);
    h.file_nonce = text;
    auto none = cli_hello_params(h, entry, true);
    ASSERT_TRUE(none) << text;
    EXPECT_FALSE(none->nonce) << text;
  }
}

// The cv mode depends on the manifest's geometry. A chunk size of 3,000,000 is not a power of two
// and fails although the file has three chunks; with 1 MiB chunks a file of one chunk fails and
// one of two passes.
TEST(CliHelloCheck, CvPrerequisites) {
  struct Case {
    std::uint64_t chunk, size;
    bool ok;
  };
  for (const Case& c : {Case{3'000'000, 9'000'000, false}, Case{MIB, MIB, false}, Case{MIB, 2 * MIB, true}}) {
    const FileManifest entry = file("a", c.size, c.chunk);
    Hello h = hello_for(entry);
    h.cv = true;
    auto r = cli_hello_params(h, entry, true);
    EXPECT_EQ(r.has_value(), c.ok) << c.chunk << " " << c.size;
    if (!r) {
      EXPECT_EQ(r.error().send, (ProtoError{"bad_frame", "invalid cv mode for manifest"}));
      EXPECT_EQ(r.error().error, "sender requested cv mode on an incompatible manifest");
    }
  }
}

// FEC needs a QUIC connection, a codec it can go with, chunks that are not too large and a nonce
// that parses. Lacking one of them ends the attempt; the file is not received without FEC instead.
TEST(CliHelloCheck, FecPrerequisites) {
  struct Case {
    const char* what;
    std::string codec;
    bool quic;
    std::uint64_t chunk;
    std::string nonce;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"passes", "brotli", true, 4 * MIB, "+ff", true},
      {"tls over tcp", "", false, 4 * MIB, "+ff", false},
      {"zstd", "zstd", true, 4 * MIB, "+ff", false},
      {"8 MiB chunks", "", true, 8 * MIB, "+ff", false},
      {"no nonce", "", true, 4 * MIB, "-1", false},
  };
  for (const Case& c : cases) {
    const FileManifest entry = file("a", 3 * c.chunk, c.chunk);
    Hello h = hello_for(entry);
    h.fec = true;
    h.codec = c.codec;
    h.file_nonce = c.nonce;
    // The third argument says whether the connection is QUIC. It comes from the receiver's own
    // side, not from the Hello.
    auto r = cli_hello_params(h, entry, c.quic);
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    if (r) {
      EXPECT_TRUE(r->fec);
      // The accepted case announced "brotli", but with FEC on the resulting codec is 0, so the
      // announced codec is not carried over.
      EXPECT_EQ(r->codec, 0);
    } else {
      EXPECT_EQ(r.error().send, (ProtoError{"bad_frame", "invalid fec mode"})) << c.what;
      EXPECT_EQ(r.error().error, "sender requested fec mode without its prerequisites") << c.what;
    }
  }
}

// The host's latest offer as the receiver last heard of it, against what was selected from the
// first catalog (f0..f3, 100 bytes each).
TEST(CliPassedOver, WhatTheHostsLatestOfferStillHolds) {
  // The indices sent in the selection refer to this catalog for the whole attempt, while the host
  // looks them up in its latest offer. The two lists can therefore disagree about what an index
  // holds.
  const Catalog first = catalog_of(4);
  FileManifest rehashed = first.files[2];
  rehashed.root_hash[0] = 9;  // changed in place: another file under the same name
  FileManifest pending = first.files[2];
  pending.pending = true;
  pending.root_hash = {};
  FileManifest grown = first.files[2];
  grown.size = 101;
  struct Case {
    const char* what;
    std::vector<FileManifest> offered;
    bool coming;  // of f2 and f3, awaited from position 1 of the selection {1, 2, 3}
  };
  // Indices 2 and 3 are looked up in the new offer, and what is found there must be an awaited
  // file. With f1 removed the offer is f0, f2, f3, so index 2 holds f3 and the wait goes on. With
  // f0 and f1 removed f2 and f3 are still offered, but at 0 and 1, where the host will not look
  // for them.
  const Case cases[] = {
      {"unchanged", first.files, true},
      {"the last two removed", {first.files[0], first.files[1]}, false},
      {"every file removed", {}, false},
      {"f1 removed, so f2 and f3 moved down onto 1 and 2: f3 still comes, as index 2",
       {first.files[0], first.files[2], first.files[3]}, true},
      {"f0 and f1 removed: nothing is left at 2 and 3", {first.files[2], first.files[3]}, false},
      {"f2 and f3 removed, a new file added", {first.files[0], first.files[1], file("new", 100)}, false},
      {"f2 hashed in place since", {first.files[0], first.files[1], pending}, true},
      {"f2 now another file of its name, f3 gone", {first.files[0], first.files[1], rehashed}, false},
      {"f2 now of another size, f3 gone", {first.files[0], first.files[1], grown}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(selected_file_still_coming(first, {1, 2, 3}, 1, k.offered), k.coming);
  }
  // Position 3 is past the end of a selection of three, so nothing is awaited and the answer is
  // false even for an unchanged offer.
  EXPECT_FALSE(selected_file_still_coming(first, {1, 2, 3}, 3, first.files));
}

// The error kind decides whether the attempt is repeated. Timeout needs at least one passed-over
// file still in its place and no unfinished index that now holds another file; otherwise the kind
// is NotFound and a new connection is not tried.
TEST(CliPassedOver, AFileStillOfferedInPlaceIsWorthAnotherConnection) {
  const Catalog first = catalog_of(4);
  const std::string why = " (no longer offered, or not ready in time)";
  struct Case {
    const char* what;
    std::vector<std::uint32_t> passed_over;
    std::vector<std::uint32_t> unfinished;  // passed over, or skipped by the host
    std::vector<FileManifest> offered;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"still offered: not ready in time", {2}, {2}, first.files, ErrorKind::Timeout},
      {"removed from the end", {3}, {3}, {first.files[0], first.files[1], first.files[2]}, ErrorKind::NotFound},
      {"one removed from the end, one still offered", {2, 3}, {2, 3}, {first.files[0], first.files[1], first.files[2]},
       ErrorKind::Timeout},
      // A new connection would ask for index 2 and get f3.
      {"f1 removed, so index 2 now holds f3", {2}, {2}, {first.files[0], first.files[2], first.files[3]},
       ErrorKind::NotFound},
      {"still offered, but another unfinished index now holds another file", {1}, {1, 2},
       {first.files[0], first.files[1], first.files[3]}, ErrorKind::NotFound},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // `unfinished` matters apart from `passed_over` in the last case: f1 is still at index 1, but
    // a new connection would also ask for index 2 and get f3 in place of f2.
    const Error e = passed_over_error(first, k.passed_over, k.unfinished, k.offered);
    EXPECT_EQ(e.kind, k.kind);
    // Ties the kind to its effect: of the two kinds used here, Timeout counts as a connection
    // failure and NotFound does not.
    EXPECT_EQ(is_connection_failure(e), k.kind == ErrorKind::Timeout);
  }
  const Error one = passed_over_error(first, {2}, {2}, first.files);
  EXPECT_EQ(one.message, "the sender did not send \"f2\"" + why);
}

}  // namespace
}  // namespace quarn
