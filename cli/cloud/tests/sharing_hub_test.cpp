// The share, portal and brand verbs against the hub program with PostgreSQL and a folder store,
// signed in with tokens whose plan the hub reads: links created, listed, changed and revoked;
// portals created, listed in each state, changed, closed, duplicated and deleted; the brand shown,
// named and given a logo within the hub's own rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "cli/cloud/tests/cloud_fixture.hpp"
#include "core/display_text.hpp"
#include "core/json.hpp"
#include "tests/support/postgres_suite.hpp"

namespace quarn::cli::testing {
namespace {

// Bytes go high first, the order in which a PNG header keeps its sizes: 1025 becomes 00 00 04 01.
// The braces build the string from four separate characters, so zero bytes stay in it.
std::string be32(std::uint32_t v) {
  return {char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
}
// A PNG head the hub reads the picture's size from, padded to `size` bytes.
std::string png(std::uint32_t w, std::uint32_t h, std::size_t size = 33) {
  // The explicit length of 16 keeps the zero bytes, at which a plain literal would end: 8 of
  // signature, 4 of chunk length, 4 of "IHDR". Width then sits at offset 16 and height at 20; the
  // nine zeros fill the five remaining header bytes and the checksum, 33 in all.
  std::string out = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + be32(w) + be32(h) + std::string(9, '\0');
  // Taking the larger size means a small `size` never cuts the head; it can only lengthen the file
  // with zeros.
  out.resize(std::max(size, out.size()), '\0');
  return out;
}

// A new fixture is built for each test, so accounts, links and change counts do not leak between
// tests through it. The usual path is `become` to pick the account and plan, `cloud` to run a
// verb, then `events`, `by`, `text` and `number` to read a --json run, or `expect_blocks` to
// compare a human listing.
class SharingHubTest : public quarn::testing::PostgresSuite {
 protected:
  void SetUp() override {
    PostgresSuite::SetUp();
    // A skip raised in the base SetUp only leaves that function, so without this check the hub
    // would be started with no database behind it.
    if (IsSkipped()) return;
    create_database("sharingcli");
    // The hub is built here and not with the fixture because it needs the address of the database
    // created just above.
    hub_.emplace(url());
    // A fatal failure in SetUp keeps the test body from running, so the tests can use `hub_`
    // without checking it.
    ASSERT_TRUE(hub_->port) << hub_->err;
  }

  // Writes the new token into the state the fixture already holds, so it applies to the runs that
  // follow. The same `sub` with another plan is the same account on a changed plan, which the
  // portal and brand tests use to move from refusal to success.
  void become(const std::string& sub, const std::string& plan = "premium") { *state_.token = hub_->token(sub, plan); }

  // `args` is a copy, so putting the hub's address in front leaves the caller's vector as it was,
  // and a vector can be reused.
  CloudRun cloud(std::vector<std::string> args, bool json = false) {
    args.insert(args.begin(), {"--signal", hub_->signal_url()});
    return run_cloud(std::move(args), json);
  }

  // Every event line of a --json run.
  std::vector<json::Object> events(const CloudRun& r) {
    std::vector<json::Object> out;
    std::size_t start = 0;
    // Output ending in a line break yields no empty last event, since `start` then equals the
    // size. A last line without a break is still read: `end` is npos, the substr takes the rest,
    // and the loop ends.
    while (start < r.out.size()) {
      const std::size_t end = r.out.find('\n', start);
      auto v = json::parse(r.out.substr(start, end - start));
      EXPECT_TRUE(v && v->as_object()) << r.out;
      // The check above does not stop the function, so a line that is no object is reported and
      // left out. The list can then be shorter than the output, which is why callers assert its
      // size before indexing.
      if (v && v->as_object()) out.push_back(*v->as_object());
      start = end == std::string::npos ? r.out.size() : end + 1;
    }
    return out;
  }
  // The event whose `key` is `value`; the hub orders rows made in the same second as it likes.
  static json::Object by(const std::vector<json::Object>& list, std::string_view key, const std::string& value) {
    for (const auto& o : list)
      if (text(o, key) == value) return o;
    ADD_FAILURE() << "no event with " << key << " " << value;
    return {};
  }
  // An integer may be held as signed or unsigned, so both are tried. Missing, null and non-integer
  // members all give nullopt, so a plain truth check on the result shows that a time is really
  // set.
  static std::optional<std::int64_t> number(const json::Object& o, std::string_view key) {
    const auto* v = o.find(key);
    if (!v) return std::nullopt;
    if (const auto* i = v->as_int()) return *i;
    if (const auto* u = v->as_uint()) return static_cast<std::int64_t>(*u);
    return std::nullopt;
  }
  // The output is these blocks, in whatever order.
  static void expect_blocks(const std::string& out, const std::vector<std::string>& blocks) {
    // Finding each block shows that nothing is missing; comparing the summed lengths shows that
    // nothing is left over. Blocks of 40 and 90 bytes need an output of exactly 130, so an extra
    // row or line fails even when both blocks are found.
    std::size_t total = 0;
    for (const auto& b : blocks) {
      EXPECT_NE(out.find(b), std::string::npos) << out << "\nmissing:\n" << b;
      total += b.size();
    }
    EXPECT_EQ(out.size(), total) << out;
  }
  static std::string text(const json::Object& o, std::string_view key) {
    const auto* v = o.find(key);
    return v && v->as_string() ? *v->as_string() : std::string("<none>");
  }

  // The stream is a temporary that closes at the end of its statement, so the bytes are on disk
  // before the path is returned to be passed to a verb.
  std::string write_file(const std::string& name, const std::string& bytes) {
    const std::string path = files_.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  CloudCliState state_;
  // Stays empty in a skipped test, because SetUp returns before filling it.
  std::optional<CloudHub> hub_;
  quarn::testing::TempDir files_{"quarn-sharing-files"};
};

TEST_F(SharingHubTest, ShareLinksAreCreatedListedChangedAndRevoked) {
  become("share-owner");
  // The files go in through the fixture and not through an upload verb, so a failure further down
  // points at the share verbs.
  ASSERT_TRUE(hub_->put(*state_.token, "docs/report.pdf", "pdf bytes"));
  ASSERT_TRUE(hub_->put(*state_.token, "photos/a.jpg", "jpg bytes"));

  // Each switch comes back in the listing below: the trimmed name as headline, the trimmed message
  // as note, and the rest as "password, expires @..., 0/5 downloads".
  auto file = cloud({"share", "docs/report.pdf", "--password", "pw", "--expires-hours", "1", "--max-downloads", "5",
                     "--name", " Quarterly ", "--message", "  see inside "});
  ASSERT_TRUE(file.ok()) << file.error();
  // Fatal, because the `size() - 1` used next would wrap around on an empty output.
  ASSERT_TRUE(file.out.ends_with("\n")) << file.out;
  // The first line break must also be the last character: the human form prints the address alone
  // on one line, so it can be piped onward.
  EXPECT_EQ(file.out.find('\n'), file.out.size() - 1) << file.out;
  const std::string file_url = file.out.substr(0, file.out.size() - 1);

  // A name of blanks counts as no name: the event carries null, and the listing falls back to the
  // path's last part, "photos".
  auto folder = cloud({"share", "photos/", "--dir", "--name", "   "}, true);
  ASSERT_TRUE(folder.ok()) << folder.error();
  const auto shared = events(folder);
  ASSERT_EQ(shared.size(), 1u);
  // The token and address are the hub's choice, so they are read from the event and put back into
  // the expected text; the other members are compared literally, nulls and order included.
  const std::string folder_token = text(shared[0], "token");
  EXPECT_EQ(folder.out, fmt::format(R"({{"event":"shared","isDir":true,"message":null,"name":null,"path":"photos/",)"
                                    R"("token":"{}","url":"{}"}})"
                                    "\n",
                                    folder_token, text(shared[0], "url")));

  // The listing, newest first: the folder under its path's last name, the file under its name.
  auto listed = cloud({"shares"}, true);
  ASSERT_TRUE(listed.ok()) << listed.error();
  const auto links = events(listed);
  ASSERT_EQ(links.size(), 2u) << listed.out;
  // The human run gave only an address, so that is the key for finding the file link and, through
  // it, the token needed for editing and revoking.
  const json::Object file_link = by(links, "url", file_url);
  const std::string file_token = text(file_link, "token");
  const std::string folder_url = text(by(links, "token", folder_token), "url");
  EXPECT_EQ(text(file_link, "name"), "Quarterly");
  EXPECT_EQ(text(file_link, "message"), "see inside");
  const auto expires = number(file_link, "expiresAt");
  ASSERT_TRUE(expires) << listed.out;
  // Measured from the link's own creation time, one hour is exactly 3600 and no local clock is
  // involved. A missing creation time counts as 0 and makes the difference far too large.
  EXPECT_EQ(*expires - number(file_link, "createdAt").value_or(0), 3600);
  auto human = cloud({"shares"});
  ASSERT_TRUE(human.ok()) << human.error();
  // The path line reads "photos" here, while the share event repeated "photos/" as typed. With no
  // cap the count stands alone; with a cap of 5 it reads 0/5.
  expect_blocks(human.out, {fmt::format("{}  photos  [0 downloads]\n  photos\n  {}\n", folder_token, folder_url),
                            fmt::format("{}  Quarterly  [password, expires @{}, 0/5 downloads]\n  docs/report.pdf\n  {}\n"
                                        "  note: see inside\n",
                                        file_token, *expires, file_url)});

  // Changes: nothing to change is refused here; what is given is what changes.
  auto nothing = cloud({"edit-share", file_token});
  // Just the start is compared; the whole text is pinned in sharing_requests_test.cpp.
  EXPECT_TRUE(nothing.error().starts_with("nothing to change \u2014 pass --expires-secs")) << nothing.error();
  // An expiry of 0 seconds takes the expiry away and does not end the link at once: the later
  // listing has neither an "expires" nor a "password" tag, while the cap went from 5 to 3 and the
  // note became "m".
  auto edited = cloud({"edit-share", file_token, "--max-downloads", "3", "--message", "m", "--expires-secs", "0",
                       "--clear-password"});
  ASSERT_TRUE(edited.ok()) << edited.error();
  EXPECT_EQ(edited.out, "share updated\n");
  // One link is revoked with --json and the other without, which covers both answers in a single
  // test.
  auto revoked = cloud({"unshare", folder_token}, true);
  ASSERT_TRUE(revoked.ok()) << revoked.error();
  EXPECT_EQ(revoked.out, fmt::format(R"({{"event":"revoked","token":"{}"}})" "\n", folder_token));
  auto human_revoke = cloud({"unshare", file_token});
  ASSERT_TRUE(human_revoke.ok()) << human_revoke.error();
  EXPECT_EQ(human_revoke.out, fmt::format("Revoked {}\n", file_token));
  auto after = cloud({"shares"});
  ASSERT_TRUE(after.ok()) << after.error();
  // Revoking keeps the row: the link is still listed with its address and gains the REVOKED tag.
  expect_blocks(after.out, {fmt::format("{}  photos  [0 downloads, REVOKED]\n  photos\n  {}\n", folder_token, folder_url),
                            fmt::format("{}  Quarterly  [0/3 downloads, REVOKED]\n  docs/report.pdf\n  {}\n  note: m\n",
                                        file_token, file_url)});

  // Refusals are the hub's words; another account has no links.
  auto unknown = cloud({"unshare", "0123456789abcdef"});
  EXPECT_EQ(unknown.error(), "404: no such share");
  become("share-stranger");
  EXPECT_EQ(cloud({"shares"}).out, "(no share links)\n");
  // With --json an empty listing prints nothing at all, so a reader of event lines simply sees
  // none.
  auto quiet = cloud({"shares"}, true);
  EXPECT_TRUE(quiet.ok()) << quiet.error();
  EXPECT_EQ(quiet.out, "");
}

TEST_F(SharingHubTest, PortalsAreCreatedListedChangedClosedAndDeleted) {
  become("portal-owner", "free");
  auto free = cloud({"portal", "create", "Invoices"});
  ASSERT_FALSE(free.ok());
  EXPECT_EQ(free.error(),
            "403: qCloud storage is not included in the Free plan \u2014 upgrade to store files in the cloud");
  EXPECT_EQ(free.out, "");

  // The same account goes on with another plan in its token; the refused create left nothing
  // behind, as both empty listings show.
  become("portal-owner", "basic");
  auto none = cloud({"portal", "list"});
  EXPECT_EQ(none.out, "(no portals \u2014 `--all` includes deleted ones)\n");
  EXPECT_EQ(cloud({"portal", "list", "--all"}).out, "(no portals)\n");

  // Blanks and outer slashes go, so " /a/b/ " is stored as "a/b", and the address loses its
  // spaces. The empty password sets none: the human listing below has no password tag.
  auto created = cloud({"portal", "create", " Invoices ", "--dest", " /a/b/ ", "--password", "", "--notify",
                        " a@example.com "});
  ASSERT_TRUE(created.ok()) << created.error();
  const std::size_t first_line = created.out.find('\n');
  ASSERT_NE(first_line, std::string::npos);
  const std::string url = created.out.substr(0, first_line);
  const std::string rest = created.out.substr(first_line + 1);
  ASSERT_TRUE(rest.starts_with("token ")) << rest;
  // "token " is six characters, so the token runs from index 6 to the next space: in "token abc
  // (for" that space is at 9, which gives 3 characters. The whole line is then rebuilt around it
  // and compared.
  const std::string token = rest.substr(6, rest.find(' ', 6) - 6);
  EXPECT_EQ(rest, fmt::format("token {}  (for `quarn cloud portal edit|disable|enable|delete|packages`)\n", token));

  // Without --dest the event reports null, yet the listing shows the folder the hub picked,
  // "Requests/Photos". Zero days at creation means no expiry.
  auto second = cloud({"portal", "create", "Photos", "--optional-email", "--expires-days", "0"}, true);
  ASSERT_TRUE(second.ok()) << second.error();
  const auto made = events(second);
  ASSERT_EQ(made.size(), 1u) << second.out;
  const std::string photos = text(made[0], "token");
  EXPECT_EQ(second.out, fmt::format(R"({{"destPath":null,"event":"portalCreated","name":"Photos","token":"{}","url":"{}"}})"
                                    "\n",
                                    photos, text(made[0], "url")));

  auto listed = cloud({"portal", "list"}, true);
  ASSERT_TRUE(listed.ok()) << listed.error();
  const auto portals = events(listed);
  ASSERT_EQ(portals.size(), 2u) << listed.out;
  const json::Object invoices = by(portals, "token", token);
  EXPECT_EQ(text(invoices, "name"), "Invoices");
  EXPECT_EQ(text(invoices, "destPath"), "a/b");
  EXPECT_EQ(text(invoices, "notifyEmails"), "a@example.com");
  EXPECT_EQ(text(by(portals, "token", photos), "destPath"), "Requests/Photos");
  // `is_null` and not `number`, since the member must be present and null; `number` cannot tell
  // that from a missing one.
  EXPECT_TRUE(by(portals, "token", photos).find("expiresAt")->is_null());
  // No caps were asked for, so the values are the hub's. They are read from the listing and
  // formatted with the program's own `format_size`, which lets the hub's defaults change without
  // touching this test.
  const std::uint64_t package_max = *invoices.find("maxPackageBytes")->as_uint();
  const std::uint64_t daily_max = *invoices.find("maxDailyBytes")->as_uint();
  const std::string limits = fmt::format("max package {}, {}/day", format_size(package_max),
                                         format_size(daily_max));

  // Changes: a destination of "/" alone changes nothing; an empty recipient list clears it.
  auto nothing = cloud({"portal", "edit", token, "--dest", "/"});
  EXPECT_TRUE(nothing.error().starts_with("nothing to change \u2014 pass --name")) << nothing.error();
  auto edited = cloud({"portal", "edit", token, "--notify", "", "--expires-days", "3"});
  ASSERT_TRUE(edited.ok()) << edited.error();
  EXPECT_EQ(edited.out, "portal updated\n");
  struct Step {
    std::vector<std::string> args;
    std::string out;
  };
  // The sequence ends on "disable" so that the listing afterwards shows a closed portal next to an
  // open one; the "enable" between shows that closing can be undone.
  const std::vector<Step> steps = {
      {{"disable", photos}, "Portal disabled \u2014 its page answers \"closed\" until you enable it.\n"},
      {{"enable", photos}, "Portal enabled \u2014 senders can upload again.\n"},
      {{"disable", photos}, "Portal disabled \u2014 its page answers \"closed\" until you enable it.\n"},
  };
  for (const auto& step : steps) {
    std::vector<std::string> args = {"portal"};
    args.insert(args.end(), step.args.begin(), step.args.end());
    auto r = cloud(args);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.out, step.out);
  }
  auto shown = cloud({"portal", "list"}, true);
  const auto after = events(shown);
  ASSERT_EQ(after.size(), 2u) << shown.out;
  const auto expires = number(by(after, "token", token), "expiresAt");
  ASSERT_TRUE(expires) << shown.out;
  EXPECT_EQ(text(by(after, "token", token), "notifyEmails"), "");
  EXPECT_EQ(*by(after, "token", photos).find("enabled")->as_bool(), false);
  auto human = cloud({"portal", "list"});
  expect_blocks(human.out,
                {fmt::format("{}  Photos  [disabled, e-mail optional, {}]\n  \u2192 Requests/Photos  \u00b7  0 package(s), 0 B\n  {}\n",
                             photos, limits, text(made[0], "url")),
                 fmt::format("{}  Invoices  [open, expires @{}, {}]\n  \u2192 a/b  \u00b7  0 package(s), 0 B\n  {}\n",
                             token, *expires, limits, url)});

  auto copy = cloud({"portal", "duplicate", token});
  ASSERT_TRUE(copy.ok()) << copy.error();
  ASSERT_TRUE(copy.out.find("\ntoken ") != std::string::npos) << copy.out;
  // "\ntoken " is seven characters, and the 8 also drops the final line break. For "u\ntoken
  // ab\n", 11 characters with the match at 1, the token starts at 8 and is 11 - 1 - 8 = 2 long.
  const std::string copy_token = copy.out.substr(copy.out.find("\ntoken ") + 7, copy.out.size() - copy.out.find("\ntoken ") - 8);
  EXPECT_EQ(copy.out.substr(copy.out.find('\n')), fmt::format("\ntoken {}\n", copy_token));

  for (const std::string& t : {token, photos, copy_token}) {
    auto deleted = cloud({"portal", "delete", t});
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_EQ(deleted.out, fmt::format("Deleted portal {} \u2014 its link is gone for good; packages already received "
                                       "stay in your cloud.\n",
                                       t));
  }
  EXPECT_EQ(cloud({"portal", "list"}).out, "(no portals \u2014 `--all` includes deleted ones)\n");
  auto all = cloud({"portal", "list", "--all"});
  ASSERT_TRUE(all.ok()) << all.error();
  // Only the start of each row is compared, up to the state tag. Deleted portals stay listed under
  // --all, and the copy carries "(copy)" after the original's name.
  EXPECT_NE(all.out.find(fmt::format("{}  Invoices (copy)  [REVOKED, ", copy_token)), std::string::npos) << all.out;
  EXPECT_NE(all.out.find(fmt::format("{}  Photos  [REVOKED, ", photos)), std::string::npos) << all.out;
  // Just the status is fixed here, not the hub's wording.
  EXPECT_EQ(cloud({"portal", "enable", "0123456789abcdef"}).error().substr(0, 5), "404: ");
}

TEST_F(SharingHubTest, TheBrandIsShownNamedAndGivenALogoWithinTheHubsRules) {
  become("brand-owner", "free");
  auto free = cloud({"brand", "show"});
  ASSERT_TRUE(free.ok()) << free.error();
  EXPECT_EQ(free.out, "Branding: not included in your plan (Premium / Max) \u2014 what is stored stays, but is not shown\n"
                      "Name:     (none)\n"
                      "Logo:     (none)\n");
  become("brand-owner", "basic");
  // Showing the brand works on every plan tried here, while changing it is refused by the hub on
  // Basic.
  EXPECT_EQ(cloud({"brand", "set", "--name", "Acme"}).error(), "403: branding requires Premium or Max");

  become("brand-owner", "premium");
  // One pixel over the 1024 limit in a file of 33 bytes. The program checks kind and byte size,
  // which both pass, so the refusal has to come from the hub reading the header.
  const std::string wide = write_file("wide.png", png(1025, 10));
  auto refused = cloud({"brand", "set", "--name", " Acme ", "--logo", wide});
  ASSERT_FALSE(refused.ok());
  // The name is sent before the logo, so it is already stored when the logo is refused. The error
  // says both, and the "show" below proves that the name stayed.
  EXPECT_TRUE(refused.error().starts_with("brand name saved; the logo was refused: 400: ")) << refused.error();
  EXPECT_EQ(refused.out, "");
  auto named = cloud({"brand", "show"}, true);
  ASSERT_TRUE(named.ok()) << named.error();
  const auto brand = events(named);
  ASSERT_EQ(brand.size(), 1u);
  EXPECT_EQ(text(brand[0], "name"), "Acme");
  EXPECT_TRUE(number(brand[0], "updatedAt")) << named.out;

  // Exactly 524288 bytes, the largest file the program lets through; it prints as 524.3 KB because
  // sizes are divided by 1000.
  const std::string full = write_file("full.png", png(10, 10, 524288));
  auto logo = cloud({"brand", "set", "--logo", full});
  ASSERT_TRUE(logo.ok()) << logo.error();
  // Just changed: a few seconds ago, as the other commands show a time, not its raw seconds.
  EXPECT_TRUE(std::regex_match(logo.out, std::regex("Brand updated\\.\nBranding: included in your plan\nName:     Acme\n"
                                                    "Logo:     image/png, 524\\.3 KB\nUpdated:  [0-9]+[sm] ago\n")))
      << logo.out;
  auto cleared = cloud({"brand", "clear-logo"}, true);
  ASSERT_TRUE(cleared.ok()) << cleared.error();
  const auto after = events(cleared);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(cleared.out, fmt::format(R"({{"allowed":true,"event":"brand","hasLogo":false,"logoBytes":null,)"
                                     R"("logoMime":null,"name":"Acme","updatedAt":{}}})"
                                     "\n",
                                     number(after[0], "updatedAt").value_or(0)));
  // A name of blanks clears the stored one instead of being refused, unlike a portal's name.
  auto blank = cloud({"brand", "set", "--name", "   "});
  ASSERT_TRUE(blank.ok()) << blank.error();
  EXPECT_NE(blank.out.find("Name:     (none)\n"), std::string::npos) << blank.out;

  // The day's changes run out on the hub's count, whatever the change.
  std::string last;
  // Stops at the first refusal. The hub's allowance is not written down here, only that ten more
  // changes exceed it; if none were refused, `last` would stay empty and the check below would
  // fail.
  for (int i = 0; i < 10 && last.empty(); ++i) {
    auto r = cloud({"brand", "set", "--name", fmt::format("Acme {}", i)});
    if (!r.ok()) last = r.error();
  }
  EXPECT_EQ(last, "429: too many branding changes today; try again tomorrow");
}

}  // namespace
}  // namespace quarn::cli::testing
