/*
 * Checks the wire protocol's pure functions against tables of inputs and expected results: error
 * kinds and their text, file names, entry paths, manifests, catalogs and chunk bitmaps. Rows sit
 * on both sides of a limit, so moving a bound by one fails a test. The rules build on each other:
 * paths are checked component by component, and manifests and catalogs apply name and path rules
 * to what they carry. No state is shared between tests.
 */
#include "core/proto.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace quarn;
using K = WireErrorKind;

TEST(WireErrorKind, NamesAndNumbering) {
  // The position in this array is the numeric value of the kind, so inserting or reordering an
  // enumerator fails here even if its name is right.
  const char* names[] = {"HashMismatch", "BadManifest", "VersionMismatch", "BadCatalog", "BadSelection",
                         "OutOfRange", "InvalidName", "InvalidFrame", "Empty", "NameCollisions",
                         "FingerprintChanged", "Io", "CodeInUse", "PlanLimit", "AuthRequired",
                         "SasRejected", "ConnectionLost", "Timeout", "Quic", "PeerError",
                         "PeerGone", "IncompleteTransfer", "ControlStream", "Signal", "Eof",
                         "RateLimited", "Unknown"};
  // Must stop the test on a mismatch, because the loop below indexes names by the enum's count.
  ASSERT_EQ(std::size(names), static_cast<std::size_t>(WIRE_ERROR_KIND_COUNT));
  for (int i = 0; i < WIRE_ERROR_KIND_COUNT; ++i) {
    const auto kind = static_cast<K>(i);
    EXPECT_EQ(wire_error_kind_name(kind), names[i]);
    // Connection-level kinds form one contiguous range, ConnectionLost (16) through RateLimited
    // (25). Unknown, at 26, lies outside it.
    EXPECT_EQ(is_connection_level(kind), i >= 16 && i <= 25) << names[i];
  }
}

TEST(ClassifyErrorText, Table) {
  // Several texts match more than one kind, so the table pins precedence as well as keywords. A
  // specific code after "peer error:" beats the general PeerError, which is left for texts such as
  // "peer error: paused". Empty, unmatched and non-UTF-8 texts all give Unknown.
  const struct {
    const char* text;
    K kind;
  } cases[] = {
      {"Peer error: HASH_MISMATCH on chunk 7", K::HashMismatch},  // case folding, first table wins
      {"root-hash differs", K::HashMismatch},
      {"peer error: bad_manifest x", K::BadManifest},
      {"upgradeRequired", K::VersionMismatch},
      {"peer error: version_mismatch", K::VersionMismatch},
      {"BAD CATALOG", K::BadCatalog},
      {"bad_selection", K::BadSelection},
      {"index out of range", K::OutOfRange},
      {"invalid file name 'x'", K::InvalidName},
      {"invalid frame length", K::InvalidFrame},
      {"no files to send", K::Empty},
      {"too many name collisions", K::NameCollisions},
      {"peer fingerprint changed", K::FingerprintChanged},
      {"io error: disk full", K::Io},
      {"code already in use", K::CodeInUse},
      {"plan limit reached", K::PlanLimit},
      {"signal dial: 401 Unauthorized", K::AuthRequired},
      {"not signed in", K::AuthRequired},
      {"the security code was rejected", K::SasRejected},
      {"SAS was not confirmed", K::SasRejected},
      {"429 rate limit exceeded", K::RateLimited},
      {"peer error: rate limit, connection lost", K::RateLimited},  // "rate limit" before the second table
      {"connection reset by peer: timed out", K::ConnectionLost},   // row order in the second table
      {"request timeout", K::Timeout},
      {"QUIC handshake failed", K::Quic},
      {"no incoming stream", K::Quic},
      {"broken pipe", K::ConnectionLost},
      {"incomplete transfer: 3 files", K::IncompleteTransfer},
      {"peer gone", K::PeerGone},
      {"peer error: paused", K::PeerError},
      {"read hello: closed", K::ControlStream},
      {"signal closed", K::Signal},
      {"unexpected eof", K::Eof},
      {"", K::Unknown},
      {"something else entirely", K::Unknown},
      {"\xff\xfe binary junk", K::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_error_text(c.text), c.kind) << c.text;
}

TEST(ValidFileName, Table) {
  // The length limit is 255 bytes, not characters. Reserved device names are refused in either
  // case and with any extension, judged by the part before the first dot: "Aux.tar.gz" fails while
  // "console.log" and "con1.txt" pass. Digits 1 to 9 make COM and LPT reserved, but 0 does not.
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"a", true},
      {std::string(255, 'x'), true},
      {std::string(256, 'x'), false},
      {std::string(127, 'x') + "\xc3\xa9", true},   // 129 bytes of UTF-8
      {std::string(254, 'x') + "\xc3\xa9", false},  // 256 bytes though 255 characters
      {"", false},
      {".", false},
      {"..", false},
      {"...", false},
      {"report.", false},
      {"report ", false},
      {"a:b", false},
      {"a/b", false},
      {"a\\b", false},
      {"tab\there", false},
      {"del\x7f", false},
      {"c1\xc2\x85", false},          // U+0085
      {"evil\xe2\x80\xaegpj.exe", false},  // U+202E
      {"x\xe2\x80\x8e", false},       // U+200E
      {"x\xd8\x9c", false},           // U+061C
      {"x\xe2\x81\xa6", false},       // U+2066
      {"x\xef\xbb\xbf", false},       // U+FEFF
      {"x\xef\xbf\xbb", false},       // U+FFFB
      {"x\xe2\x80\x8b", true},        // U+200B is allowed by the name rule
      {"bad\xff", false},             // not UTF-8
      {"\xc0\xaf", false},            // overlong '/'
      {"CON", false},
      {"con.txt", false},
      {"Aux.tar.gz", false},
      {"nul", false},
      {"Com7.log", false},
      {"lpt9", false},
      {"COM0", true},
      {"LPT0", true},
      {"CONX", true},
      {"con1.txt", true},
      {"console.log", true},
      {".hidden", true},
      {"caf\xc3\xa9.txt", true},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_file_name(c.name), c.ok) << c.name;
}

TEST(CheckEntryPath, SplitsValidPathsOnly) {
  const auto parts = check_entry_path("a/b/c.txt");
  ASSERT_TRUE(parts);
  // The parts are string views, so the path's storage has to outlive them; here it is a string
  // literal.
  EXPECT_EQ(*parts, (std::vector<std::string_view>{"a", "b", "c.txt"}));

  // An empty component, whether leading, trailing or in the middle, fails the whole path, and so
  // does a single component that is refused as a file name.
  for (const char* bad : {"", "/a", "a/", "a//b", "a\\b", "a/../b", "a/./b", "a/CON/b"})
    EXPECT_FALSE(check_entry_path(bad)) << bad;

  // Builds a path of exactly 4096 bytes from one-letter directories. Cutting to 4095 drops the
  // final slash, so the path ends in "d", and the added "x" makes the last component "dx". Without
  // the cut the trailing slash would fail the path for another reason.
  std::string at_limit;
  while (at_limit.size() < 4096) at_limit += "d/";
  at_limit.resize(4095);
  at_limit += "x";
  ASSERT_EQ(at_limit.size(), 4096u);
  EXPECT_TRUE(check_entry_path(at_limit));
  EXPECT_FALSE(check_entry_path(at_limit + "y"));  // 4097 bytes, every component valid
}

namespace {
// The defaults describe a lone file with no relative path, so a row spells out only the fields it
// is about.
FileManifest manifest(std::uint64_t size, std::uint64_t chunk, std::uint64_t count, std::string rel = {},
                      std::string name = "x.pdf") {
  FileManifest m;
  m.name = std::move(name);
  m.size = size;
  m.chunk_size = chunk;
  m.chunk_count = count;
  m.rel_path = std::move(rel);
  return m;
}
}  // namespace

TEST(CheckManifest, Table) {
  constexpr std::uint64_t KiB = 1024, MiB = KiB * KiB;
  const std::uint64_t two44 = std::uint64_t{1} << 44;
  // The chunk count must equal the size divided by the chunk size, rounded up: 65537 bytes in
  // chunks of 65536 need 2, and an empty file needs 0. The UINT64_MAX row with count 0 catches
  // rounding by adding first: the sum would wrap to 65534, divide to 0 and seem to match. When a
  // relative path is given, its last component must equal the name.
  const struct {
    FileManifest m;
    bool ok;
  } cases[] = {
      {manifest(0, 64 * KiB, 0), true},
      {manifest(0, 64 * KiB, 1), false},
      {manifest(65536, 64 * KiB, 1), true},
      {manifest(65537, 64 * KiB, 2), true},
      {manifest(65537, 64 * KiB, 1), false},
      {manifest(100, 64 * KiB - 1, 1), false},
      {manifest(100, 64 * MiB, 1), true},
      {manifest(100, 64 * MiB + 1, 1), false},
      {manifest(1000000, 100000, 10), true},  // not a power of two
      {manifest(two44, 64 * MiB, two44 / (64 * MiB)), true},
      {manifest(two44 + 1, 64 * MiB, two44 / (64 * MiB) + 1), false},
      {manifest(two44, 64 * KiB, two44 / (64 * KiB)), true},  // exactly 2^28 chunks
      {manifest(two44, 64 * KiB, (two44 / (64 * KiB)) + 1), false},
      {manifest(UINT64_MAX, 64 * KiB, 0), false},
      {manifest(UINT64_MAX, 0, 0), false},
      {manifest(10, 64 * KiB, 1, "docs/x.pdf"), true},
      {manifest(10, 64 * KiB, 1, "docs/x.pdf", "y.pdf"), false},
      {manifest(10, 64 * KiB, 1, "../x.pdf"), false},
      {manifest(10, 64 * KiB, 1, "x.pdf"), true},
      {manifest(10, 64 * KiB, 1, {}, "bad/name"), false},
      {manifest(10, 64 * KiB, 1, {}, ""), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto r = check_manifest(cases[i].m);
    EXPECT_EQ(r.ok(), cases[i].ok) << "case " << i;
    if (!r.ok()) {
      EXPECT_EQ(r.code, "bad_manifest");
    }
  }
}

TEST(ValidateCatalog, LimitsAndEntries) {
  // The entries are all the same, so repeats are accepted and only the number of them is being
  // tested.
  std::vector<std::string> dirs(4096, "photos/2024");
  EXPECT_TRUE(validate_catalog(dirs).ok());
  // A valid path in itself, so the failure can only come from being entry 4097.
  dirs.push_back("photos");
  const auto r = validate_catalog(dirs);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.code, "bad_catalog");
  EXPECT_TRUE(validate_catalog({}).ok());
  // One bad entry refuses the whole catalog, even after a good one.
  const std::vector<std::string> bad = {"ok", "a//b"};
  EXPECT_EQ(validate_catalog(bad).code, "bad_catalog");
}

TEST(MissingChunkIndices, WalksMostSignificantBitFirst) {
  // The top bit of a byte is its lowest chunk index, so this byte marks chunks 0 and 7 as present.
  // Chunks 8 and 9 lie past the end of the bitmap and count as missing, as does everything when
  // the bitmap is empty.
  const std::vector<std::uint8_t> one = {0b1000'0001};
  EXPECT_EQ(missing_chunk_indices(one, 10), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 8, 9}));
  EXPECT_EQ(missing_chunk_indices({}, 3), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_TRUE(missing_chunk_indices(one, 0).empty());
  const std::vector<std::uint8_t> full = {0xFF, 0xFF, 0xFF};
  EXPECT_TRUE(missing_chunk_indices(full, 12).empty());  // bits beyond the count ignored
  // The second byte covers chunks 8 to 15, and its set bit is chunk 9, which leaves only 8
  // missing.
  const std::vector<std::uint8_t> two = {0xFF, 0b0100'0000};
  EXPECT_EQ(missing_chunk_indices(two, 10), (std::vector<std::uint64_t>{8}));
}
