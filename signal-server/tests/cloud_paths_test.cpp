// Cloud paths, storage roots and object keys, move checks, cleaned names and send-file paths.
#include "signal-server/cloud/cloud_paths.hpp"

#include <gtest/gtest.h>

namespace quarn::hub {
namespace {

TEST(ValidateCloudPath, NormalisedOrRefusedInOrder) {
  const std::string seg255(255, 's'), seg256(256, 's');
  // 1024 bytes in segments of at most 255: the length rule alone decides.
  const std::string seg204(204, 'e');
  // Five segments of 204 bytes and four slashes: 5 * 204 + 4 = 1024, exactly the longest path
  // accepted.
  const std::string long1024 = seg204 + "/" + seg204 + "/" + seg204 + "/" + seg204 + "/" + seg204;
  ASSERT_EQ(long1024.size(), 1024u);
  struct Case {
    std::string path;
    bool allow_root;
    std::expected<std::string, std::string> out;
  };
  const auto refused = [](const char* text) { return std::unexpected(std::string(text)); };
  // Outer blanks and slashes go first, so "/" turns into an empty path, which only allow_root
  // accepts. The total length comes before the segments: 256 + 1 + 767 + 1 = 1025 bytes is "too
  // long" although its first segment is over 255 as well. Reserved names count only as the whole
  // first segment and in this exact case, so "docs/.send", ".Send/a" and ".sendx" pass. Control
  // characters, backslashes and bytes that are not UTF-8 are refused, while "..." and other hidden
  // names are ordinary.
  const Case cases[] = {
      {" /docs/a.txt/ ", false, "docs/a.txt"},
      {"/", true, ""},
      {"/", false, refused("empty path")},
      {" \t ", false, refused("empty path")},
      {"//a//", false, "a"},
      {long1024, false, long1024},
      {long1024 + "x", false, refused("path too long")},
      {seg256 + "/" + std::string(1024 - 257, 'e') + "x", false, refused("path too long")},
      {".send", false, refused("'.send' is a reserved name")},
      {".send/x/a", false, refused("'.send' is a reserved name")},
      {".branding/logo", false, refused("'.branding' is a reserved name")},
      {".uploads/x", false, refused("'.uploads' is a reserved name")},
      {"docs/.send", false, "docs/.send"},
      {".Send/a", false, ".Send/a"},
      {".sendx", false, ".sendx"},
      {"a//b", false, refused("invalid path component")},
      {"a/./b", false, refused("invalid path component")},
      {"a/../b", false, refused("invalid path component")},
      {"..", false, refused("invalid path component")},
      {"a/.../b", false, "a/.../b"},
      {".hidden", false, ".hidden"},
      {seg255, false, seg255},
      {"a/" + seg256, false, refused("path component too long: 256 bytes (max 255 per folder or file name)")},
      // Segments are checked one after another: the first fault wins.
      {"a\tb/x//y", false, refused("invalid character in path")},
      {"a/" + seg256 + "/c\\d", false, refused("path component too long: 256 bytes (max 255 per folder or file name)")},
      {"a\tb", false, refused("invalid character in path")},
      {"a\u0085b", false, refused("invalid character in path")},
      {"a\x7f", false, refused("invalid character in path")},
      {"a\\b", false, refused("invalid character in path")},
      {"bad\xff", false, refused("invalid character in path")},
      {"My Docs/Ünï 😀.txt", false, "My Docs/Ünï 😀.txt"},
      {"q\"uote/%_;$1", false, "q\"uote/%_;$1"},
  };
  for (const auto& c : cases) {
    const auto got = validate_cloud_path(c.path, c.allow_root);
    // A refusal is the caller's bad input, whatever its text.
    if (!got) {
      EXPECT_EQ(got.error().kind, quarn::ErrorKind::Invalid) << c.path.substr(0, 40);
    }
    // Reduces the error to its text, so one comparison covers both outcomes: the normalised path
    // or the exact message.
    const std::expected<std::string, std::string> text =
        got ? std::expected<std::string, std::string>(*got) : std::unexpected(got.error().message);
    EXPECT_EQ(text, c.out) << c.path.substr(0, 40);
  }
}

TEST(StorageLayout, RootsAndKeys) {
  struct Case {
    std::string sub;
    std::string root;
  };
  // Letters, digits, "-", "_" and "." stay readable. One other character turns the whole subject
  // into "x" and the hex of its bytes: "a|b" is 61 7c 62, and "é" is the two UTF-8 bytes c3 a9.
  // "." and ".." are written in hex too, as they would name a directory in a path; "..." would not
  // and stays. An empty subject leaves the bare "x".
  const Case cases[] = {
      {"abc-DEF_1.2", "users/abc-DEF_1.2"}, {"a|b", "users/x617c62"}, {"", "users/x"},
      {".", "users/x2e"},                    {"..", "users/x2e2e"},     {"...", "users/..."},
      {"a b", "users/x612062"},              {"é", "users/xc3a9"},      {"a/b", "users/x612f62"},
  };
  for (const auto& c : cases) EXPECT_EQ(storage_root(c.sub), c.root) << c.sub;
  // An empty path gives the root itself, without a slash at its end.
  EXPECT_EQ(cloud_object_key("u1", ""), "users/u1");
  EXPECT_EQ(cloud_object_key("u1", "docs/a b.txt"), "users/u1/docs/a b.txt");
  EXPECT_EQ(cloud_object_key("a|b", "x"), "users/x617c62/x");
  // Staged parts lie under ".uploads", a name validate_cloud_path refuses as a first segment, so
  // no validated path can point at one.
  EXPECT_EQ(staged_part_key("u1", "0123456789abcdef0123456789abcdef", 0),
            "users/u1/.uploads/0123456789abcdef0123456789abcdef/0");
  // The largest 32-bit index, printed as an unsigned decimal without padding.
  EXPECT_EQ(staged_part_key("u1", "id", 4294967295u), "users/u1/.uploads/id/4294967295");
}

TEST(CheckMovePaths, SameOrIntoItself) {
  struct Case {
    const char* from;
    const char* to;
    std::optional<std::string> refusal;
  };
  // An empty result means the move may go on. "Into itself" is decided at a slash: "a" to "a/b" is
  // refused, but "a" to "ab" is not, though the text begins the same. Moving up to the parent's
  // path passes this check, and names that differ in case are different names.
  const Case cases[] = {
      {"a", "a", "source and destination are the same"},
      {"a", "a/b", "cannot move a folder into itself"},
      {"a/b", "a/b/c/d", "cannot move a folder into itself"},
      {"a", "ab", std::nullopt},
      {"a/b", "a", std::nullopt},
      {"A", "a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(check_move_paths(c.from, c.to), c.refusal) << c.from << " -> " << c.to;
}

TEST(CleanName, SeparatorsReservedCharactersAndCuts) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string out;
  };
  // Runs of blanks shrink to one and the outer ones go, with U+00A0, U+3000 and U+2028 counted as
  // blanks. A tab or newline is a control character instead and becomes "_", as do the nine
  // reserved ones, so ":\t" gives two underscores. The maximum counts bytes: "aé" has three, and a
  // cut at two would split the "é", so only "a" is left. Names of nothing but dots, or with
  // nothing left, take the fallback, yet ". ." is kept.
  const Case cases[] = {
      {"  My   Report:\tFinal  ", 100, "My Report__Final"},
      {"...", 100, "fallback"},
      {"  ", 100, "fallback"},
      {"", 100, "fallback"},
      {"a\u00a0\u3000b\u2028", 100, "a b"},
      {"\"*/:<>?\\|", 100, "_________"},
      {"line\nbreak\x01", 100, "line_break_"},
      {"abc def", 4, "abc"},  // the cut ends in the blank, which goes
      {"aé", 2, "a"},         // never inside a character
      {". .", 100, ". ."},
      {"..\u00a0", 100, "fallback"},
      {"😀 x", 100, "😀 x"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_name(c.text, c.max, "fallback"), c.out) << c.text;
}

TEST(SendFilePath, FormOfTheIdAndTheName) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(is_hex_id32(id));
  // One digit short, one too many, upper case, a letter past "f", and empty: an id is exactly 32
  // lower-case hex digits.
  for (const auto& bad : {std::string(31, 'a'), std::string(33, 'a'), std::string("0123456789ABCDEF0123456789abcdef"),
                          std::string(31, 'a') + "g", std::string()})
    EXPECT_FALSE(is_hex_id32(bad)) << bad;
  struct Case {
    std::string path;
    bool send;
  };
  // Three things are needed: ".send" as the very first segment, a full id, and something after the
  // slash that follows it. The name may hold further slashes, so "a/b" counts, while a bare id or
  // one with only a slash behind it does not. substr(1) makes an id of 31 digits.
  const Case cases[] = {
      {".send/" + id + "/a.txt", true}, {".send/" + id + "/a/b", true}, {".send/" + id + "/", false},
      {".send/" + id, false},           {".send/", false},              {".send", false},
      {".send/" + id.substr(1) + "/a", false}, {".sendx/" + id + "/a", false}, {"docs/.send/" + id + "/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_send_file_path(c.path), c.send) << c.path;
}

}  // namespace
}  // namespace quarn::hub
