// What the share, portal and brand verbs would send, built from their records: the bodies member
// by member, the clearing switches over their values, the text limits, the overflowing lifetimes,
// and the logo file checks on real files.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cli/cloud/sharing_verbs.hpp"
#include "tests/support/process.hpp"

namespace quarn::cli::cloudcmd {
namespace {

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The body is compared as text, so the order of members matters, and so does writing null for what
// was not given instead of leaving it out.
TEST(SharingRequests, ShareBodyHoldsSevenMembersInByteOrder) {
  // `body_or_error` is the expected body when `ok` holds and the expected message when it does
  // not; `ok` comes last with a default, so just the refusals spell it out.
  struct Row {
    cli::cloud::Share verb;
    std::string body_or_error;
    bool ok = true;
  };
  const std::string hundred = repeat("n", 100);
  // 200 bytes yet accepted, which shows that the limit of 100 counts characters.
  const std::string two_byte = repeat("\u00e9", 100);
  // Name and message are trimmed, while path and password go out with their spaces. An empty
  // password becomes null, but a cap of 0 is sent as 0. Hours turn into seconds by 3600:
  // UINT64_MAX / 3600 hours gives 18446744073709551600, which still fits in 64 bits. 2^62 hours
  // must be refused, because its product would wrap round to exactly 0.
  const std::vector<Row> rows = {
      {{.path = "docs/a.pdf"},
       R"({"dir":false,"expiresSecs":null,"maxDownloads":null,"message":null,"name":null,"password":null,"path":"docs/a.pdf"})"},
      {{.path = " x/ ", .dir = true, .password = " pw ", .expires_hours = 1, .max_downloads = 0, .name = "   ",
        .message = " hi "},
       R"({"dir":true,"expiresSecs":3600,"maxDownloads":0,"message":"hi","name":null,"password":" pw ","path":" x/ "})"},
      {{.path = "p", .password = ""},
       R"({"dir":false,"expiresSecs":null,"maxDownloads":null,"message":null,"name":null,"password":null,"path":"p"})"},
      {{.path = "p", .name = "  " + hundred + "\t"},
       R"({"dir":false,"expiresSecs":null,"maxDownloads":null,"message":null,"name":")" + hundred +
           R"(","password":null,"path":"p"})"},
      {{.path = "p", .name = two_byte},
       R"({"dir":false,"expiresSecs":null,"maxDownloads":null,"message":null,"name":")" + two_byte +
           R"(","password":null,"path":"p"})"},
      {{.path = "p", .name = hundred + "n"}, "package name is 101 characters; the limit is 100", false},
      {{.path = "p", .message = repeat("m", 256)}, "message is 256 characters; the limit is 255", false},
      {{.path = "p", .expires_hours = std::uint64_t(1) << 62}, "--expires-hours 4611686018427387904 is too large",
       false},
      {{.path = "p", .expires_hours = UINT64_MAX / 3600},
       R"({"dir":false,"expiresSecs":18446744073709551600,"maxDownloads":null,"message":null,"name":null,"password":null,"path":"p"})"},
  };
  for (const auto& row : rows) {
    auto body = share_request(row.verb);
    // Fatal, because the next line reads either the value or the error, and only the expected one
    // is sure to exist.
    ASSERT_EQ(body.has_value(), row.ok) << row.body_or_error;
    EXPECT_EQ(row.ok ? *body : body.error().message, row.body_or_error);
  }
}

TEST(SharingRequests, ShareEditSendsOnlyWhatIsSetAndClearingWins) {
  using cli::cloud::EditShare;
  struct Row {
    EditShare verb;
    std::string body_or_error;
    bool ok = true;
  };
  // Unset members are left out here, where a new share writes null. Zero and empty are real
  // values: an expiry of 0 and an empty password are sent, and blanks become "". A clearing switch
  // replaces its value before the length is looked at, so a name of 500 characters passes with
  // `clear_name` set.
  const std::vector<Row> rows = {
      {{.token = "t", .expires_secs = 0}, R"({"expiresSecs":0})"},
      {{.token = "t", .max_downloads = 3, .message = "m"}, R"({"maxDownloads":3,"message":"m"})"},
      {{.token = "t", .password = ""}, R"({"password":""})"},
      {{.token = "t", .password = " x ", .clear_password = true}, R"({"password":""})"},
      {{.token = "t", .name = repeat("n", 500), .clear_name = true}, R"({"name":""})"},
      {{.token = "t", .name = "  "}, R"({"name":""})"},
      {{.token = "t", .message = " note ", .clear_message = false}, R"({"message":"note"})"},
      {{.token = "t", .message = "x", .clear_message = true}, R"({"message":""})"},
      {{.token = "t", .expires_secs = 5, .max_downloads = 6, .password = "p", .name = "n", .message = "m"},
       R"({"expiresSecs":5,"maxDownloads":6,"password":"p","name":"n","message":"m"})"},
      {{.token = "t"},
       "nothing to change \u2014 pass --expires-secs / --max-downloads / --password / --clear-password / --name / "
       "--clear-name / --message / --clear-message",
       false},
      // The length is reported before the missing change would be.
      {{.token = "t", .name = repeat("n", 101)}, "package name is 101 characters; the limit is 100", false},
  };
  for (const auto& row : rows) {
    auto edit = edit_share_request(row.verb);
    ASSERT_EQ(edit.has_value(), row.ok) << row.body_or_error;
    // The request is a record of what to change, so it is encoded before it can be compared with
    // the expected text.
    EXPECT_EQ(row.ok ? encode_share_edit(*edit) : edit.error().message, row.body_or_error);
  }
}

TEST(SharingRequests, PortalBodiesTrimCheckAndOmit) {
  using cli::portal::Create;
  using cli::portal::Edit;
  struct CreateRow {
    Create verb;
    std::string body_or_error;
    bool ok = true;
  };
  // Optional members are omitted, not null. Two days become 2 * 86400 = 172800 seconds, and 0 days
  // means no lifetime, so nothing is sent. A destination of "/" trims to nothing and is dropped.
  // With both texts too long the message is reported first. UINT64_MAX / 86400 is 213503982334601,
  // so one more day is the smallest count that overflows.
  const std::vector<CreateRow> creates = {
      {{.name = " Invoices "}, R"({"name":"Invoices"})"},
      {{.name = "I", .dest = " /a/b/ "}, R"({"name":"I","destPath":"a/b"})"},
      {{.name = "I", .dest = "/"}, R"({"name":"I"})"},
      {{.name = "I", .expires_days = 0}, R"({"name":"I"})"},
      {{.name = "I", .expires_days = 2}, R"({"name":"I","expiresSecs":172800})"},
      {{.name = "I", .password = ""}, R"({"name":"I","password":""})"},
      {{.name = "I", .message = " m ", .optional_email = true, .password = " p ", .max_package = 1024,
        .max_daily = 0, .notify = " a@x, b@y "},
       R"({"name":"I","message":"m","requireEmail":false,"password":" p ","maxPackageBytes":1024,"maxDailyBytes":0,"notifyEmails":"a@x, b@y"})"},
      {{.name = "   "}, "portal name is required", false},
      {{.name = repeat("n", 101)}, "portal name is 101 characters; the limit is 100", false},
      {{.name = "I", .message = repeat("m", 1001), .notify = repeat("r", 1001)},
       "message is 1001 characters; the limit is 1000", false},
      {{.name = "I", .notify = repeat("r", 1001)}, "recipients is 1001 characters; the limit is 1000", false},
      {{.name = "I", .expires_days = UINT64_MAX / 86400 + 1}, "--expires-days 213503982334602 is too large", false},
  };
  for (const auto& row : creates) {
    auto body = portal_create_request(row.verb);
    ASSERT_EQ(body.has_value(), row.ok) << row.body_or_error;
    EXPECT_EQ(row.ok ? *body : body.error().message, row.body_or_error);
  }

  struct EditRow {
    Edit verb;
    std::string body_or_error;
    bool ok = true;
  };
  // Two rows expect this text: a portal given no change at all, and one given only a destination
  // that trims to nothing.
  const std::string nothing =
      "nothing to change \u2014 pass --name / --dest / --message / --clear-message / --require-email / "
      "--optional-email / --password / --clear-password / --max-package / --max-daily / --notify / --expires-days";
  // Some inputs mean something else than at creation: 0 days is sent as 0 to remove the expiry,
  // and an empty recipient list is sent to clear the stored one. A blank name is refused, since a
  // portal must have one, while a blank message clears. When both e-mail switches are set,
  // requiring the address wins.
  const std::vector<EditRow> edits = {
      {{.token = "t", .dest = "/"}, nothing, false},
      {{.token = "t"}, nothing, false},
      {{.token = "t", .notify = ""}, R"({"notifyEmails":""})"},
      {{.token = "t", .expires_days = 0}, R"({"expiresSecs":0})"},
      {{.token = "t", .password = ""}, R"({"password":""})"},
      {{.token = "t", .password = "x", .clear_password = true}, R"({"password":""})"},
      {{.token = "t", .message = "x", .clear_message = true}, R"({"message":""})"},
      {{.token = "t", .message = "  "}, R"({"message":""})"},
      {{.token = "t", .require_email = true, .optional_email = true}, R"({"requireEmail":true})"},
      {{.token = "t", .optional_email = true}, R"({"requireEmail":false})"},
      {{.token = "t", .name = " N ", .dest = " //d/ ", .max_package = 0, .max_daily = 5},
       R"({"name":"N","destPath":"d","maxPackageBytes":0,"maxDailyBytes":5})"},
      {{.token = "t", .name = " "}, "portal name cannot be empty", false},
      // Checked in the order name, recipients, destination, message.
      {{.token = "t", .message = repeat("m", 1001), .notify = repeat("r", 1001)},
       "recipients is 1001 characters; the limit is 1000", false},
  };
  for (const auto& row : edits) {
    auto patch = portal_edit_patch(row.verb);
    ASSERT_EQ(patch.has_value(), row.ok) << row.body_or_error;
    EXPECT_EQ(row.ok ? quarn::cloud::encode_portal_patch(*patch) : patch.error().message, row.body_or_error);
  }
}

// The file names mislead on purpose: JPEG bytes sit in "logo.png" and WebP bytes in "w.bin", so
// the kind can only come from the content.
TEST(SharingRequests, LogoFilesAreCheckedByKindSizeAndContent) {
  quarn::testing::TempDir dir("quarn-logo");
  const std::filesystem::path root = dir.path();
  // Returns the path as text because the refusals begin with it; the temporary stream has closed
  // the file by then.
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(root / name, std::ios::binary) << bytes;
    return (root / name).string();
  };
  const std::string png_head("\x89PNG\r\n\x1a\n", 8);
  // The zeros make up the rest after the 8 signature bytes, for exactly 524288 in all, the largest
  // size accepted.
  const std::string png = write("a.png", png_head + std::string(524288 - 8, '\0'));
  // One byte over the limit. Both sizes round to 524.3 KB, which is why the expected message names
  // the same figure twice.
  const std::string big = write("big.png", png_head + std::string(524289 - 8, '\0'));
  const std::string gif = write("gif.png", "GIF89a\x01\0\x01\0");
  const std::string jpeg = write("logo.png", "\xff\xd8\xff\xe0");
  // The length of 16 keeps the three zeros of the size field, so "WEBP" lands at offset 8, where
  // the format has it.
  const std::string webp = write("w.bin", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16));
  // Seven of the eight signature bytes: a part of a signature does not count as a match.
  const std::string short_png = write("short.png", png_head.substr(0, 7));
  const std::string empty = write("empty.png", "");
  const std::string link = (root / "link.png").string();
  // The link leads to the accepted PNG, so its refusal is about being a link and not about what it
  // points to.
  ASSERT_EQ(::symlink(png.c_str(), link.c_str()), 0);
  const std::string missing = (root / "none.png").string();

  struct Row {
    std::string path;
    std::string mime_or_error;
    bool ok = true;
  };
  const std::vector<Row> rows = {
      {png, "image/png"},
      {jpeg, "image/jpeg"},
      {webp, "image/webp"},
      {big, big + ": the logo is 524.3 KB; the limit is 524.3 KB \u2014 scale it down (at most 1024\u00d71024 px, "
                  "PNG/JPEG/WebP) and try again",
       false},
      {gif, gif + ": not a PNG, JPEG or WebP image (checked by content, not by name)", false},
      {short_png, short_png + ": not a PNG, JPEG or WebP image (checked by content, not by name)", false},
      {empty, empty + ": empty file", false},
      {root.string(), root.string() + ": not a file", false},
      {link, link + ": not a file", false},
      {missing, missing + ": No such file or directory", false},
  };
  for (const auto& row : rows) {
    auto logo = read_logo_file(row.path);
    ASSERT_EQ(logo.has_value(), row.ok) << row.path;
    EXPECT_EQ(row.ok ? logo->mime : logo.error().message, row.mime_or_error);
  }
  // The size shows that a file at the very limit is read whole, not just its head for the kind.
  EXPECT_EQ(read_logo_file(png)->bytes.size(), 524288u);
}

}  // namespace
}  // namespace quarn::cli::cloudcmd
