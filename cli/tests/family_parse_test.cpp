// Parsing the s3, tag and cloud families at their edges: what each subcommand refuses (usage error,
// status 2, before any handler) and the record it hands on for the borderline lines it accepts.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/grammar/commands.hpp"
#include "cli/tests/parse_helpers.hpp"

namespace quarn::cli {
namespace {

using testing::Args;
using testing::get_as;
using testing::parse_exit;
using testing::parse_ok;

// Rebuilds the command line for failure messages. Each word is quoted, so an empty argument shows
// as '' and a word with a space stays one unit: {"s3", "list", "work", ""} prints as quarn 's3'
// 'list' 'work' ''. Quotes inside a word are not escaped, so the text is for reading, not for
// pasting into a shell.
std::string line_of(const Args& args) {
  std::string s = "quarn";
  for (const auto& a : args) s += " '" + a + "'";
  return s;
}

// Runs each line through the whole parser and checks the shape of the refusal, not its wording.
// Tests that care about the message use parse_exit instead.
void expect_refused(const std::vector<Args>& lines) {
  for (const auto& args : lines) {
    auto r = parse_cli(args);
    // Must stop here on an accepted line, because std::get below would throw on the other
    // alternative. ASSERT returns from this helper alone: the remaining lines of the list are not
    // tried, but the calling test goes on.
    ASSERT_TRUE(std::holds_alternative<ParseExit>(r)) << line_of(args) << " was accepted";
    const ParseExit& exit = std::get<ParseExit>(r);
    EXPECT_EQ(exit.status, 2) << line_of(args) << "\n" << exit.out << exit.err;
    // A refusal writes nothing to standard output, so a script that captures it never mistakes an
    // error text for a result.
    EXPECT_TRUE(exit.out.empty()) << line_of(args);
  }
}

// These helpers peel the nested variants: the parsed command holds a family, and the family holds
// its own command. They return by value, so the result outlives the temporary that parse_ok hands
// back.
S3Command s3_of(const Args& args) { return get_as<S3>(parse_ok(args).command).command; }
TagCommand tag_of(const Args& args) { return get_as<Tag>(parse_ok(args).command).command; }
CloudCommand cloud_of(const Args& args) { return get_as<Cloud>(parse_ok(args).command).command; }
// Portal and brand are groups inside cloud, so these two go one level deeper and build on
// cloud_of.
PortalCommand portal_of(const Args& args) { return get_as<cloud::Portal>(cloud_of(args)).command; }
BrandCommand brand_of(const Args& args) { return get_as<cloud::Brand>(cloud_of(args)).command; }

// Add takes its name and provider as options, both required, while rm, test and speedtest take the
// name as a bare word. A switch such as --path-style accepts no joined value, and an option given
// twice is an error, not a case of the last one winning.
TEST(S3Integrations, Refused) {
  // The numeric rows mark the limits of an unsigned 64-bit count: no minus sign, fraction, unit
  // suffix or empty text, and 18446744073709551616 is 2^64, one more than fits.
  expect_refused({
      {"s3", "add", "work", "minio"},
      {"s3", "add", "--name", "work"},
      {"s3", "add", "--provider", "minio"},
      {"s3", "add", "--name", "w", "--provider", "p", "--path-style=yes"},
      {"s3", "add", "--name", "w", "--provider", "p", "--bucket"},
      {"s3", "add", "--name", "w", "--name", "v", "--provider", "p"},
      {"s3", "providers", "x"},
      {"s3", "ls", "x"},
      {"s3", "rm"},
      {"s3", "rm", "--name", "work"},
      {"s3", "rm", "a", "b"},
      {"s3", "rm", "-old"},
      {"s3", "test", "n", "--mb", "1"},
      {"s3", "autotune", "n", "--parallel", "2"},
      {"s3", "speedtest", "work", "--parallel", "4", "--parallel", "8"},
      {"s3", "speedtest", "work", "--mb", "-1"},
      {"s3", "speedtest", "work", "--mb", "1.5"},
      {"s3", "speedtest", "work", "--mb", "16MiB"},
      {"s3", "speedtest", "work", "--mb", ""},
      {"s3", "speedtest", "work", "--mb", "18446744073709551616"},
      {"s3", "speedtest", "work", "--parallel", "99999999999999999999"},
      {"s3", "nosuch"},
  });
}

TEST(S3Integrations, Accepted) {
  auto add = get_as<s3::Add>(s3_of({"s3", "add", "--name", "work", "--provider", "minio", "--path-style", "--allow-http"}));
  EXPECT_EQ(add.name, "work");
  EXPECT_EQ(add.provider, "minio");
  // Text options left out arrive as empty strings, not as absent values, so the record alone can't
  // tell an omitted --secret from an empty one.
  EXPECT_TRUE(add.bucket.empty() && add.endpoint.empty() && add.region.empty() && add.access_key.empty() &&
              add.secret.empty() && add.prefix.empty());
  EXPECT_TRUE(add.path_style && add.allow_http);
  EXPECT_FALSE(add.checksum);
  // The grammar holds no list of providers; the handler checks the id.
  EXPECT_EQ(get_as<s3::Add>(s3_of({"s3", "add", "--name", "w", "--provider", "nosuch"})).provider, "nosuch");
  // An empty secret is accepted, unlike an empty --mb, which has to parse as a number.
  EXPECT_EQ(get_as<s3::Add>(s3_of({"s3", "add", "--name", "w", "--provider", "p", "--secret", ""})).secret, "");

  EXPECT_EQ(get_as<s3::Rm>(s3_of({"s3", "rm", "work"})).name, "work");
  // The -- ends option parsing, so a name with a leading hyphen can still be given. Without it the
  // same word is refused as an option.
  EXPECT_EQ(get_as<s3::Rm>(s3_of({"s3", "rm", "--", "-old"})).name, "-old");
  // The option may stand before or after the name, its value may be joined with =, and a plus sign
  // is allowed. All three lines must give the same record, with parallel left at its default of 8.
  for (const Args& args : {Args{"s3", "speedtest", "--mb", "64", "work"}, Args{"s3", "speedtest", "work", "--mb=64"},
                           Args{"s3", "speedtest", "work", "--mb", "+64"}}) {
    auto speed = get_as<s3::Speedtest>(s3_of(args));
    EXPECT_EQ(speed.name, "work") << line_of(args);
    EXPECT_EQ(speed.mb, 64u) << line_of(args);
    EXPECT_EQ(speed.parallel, 8u) << line_of(args);
  }
  // Zero passes the grammar and replaces the default 8, so a handler can receive 0 for either
  // count and must be ready for it.
  auto zero = get_as<s3::Speedtest>(s3_of({"s3", "speedtest", "work", "--mb", "0", "--parallel", "0"}));
  EXPECT_EQ(zero.mb, 0u);
  EXPECT_EQ(zero.parallel, 0u);
}

// The --interface rows show that each occurrence takes one plain IP address. A comma list, an
// octet with a leading zero, brackets, a zone suffix and a host name are all turned down. List
// refuses --parallel and delete refuses --interface, although up accepts both.
TEST(S3Objects, Refused) {
  expect_refused({
      {"s3", "mv", "work", "a.txt"},
      {"s3", "down", "work", "k", ".", "extra"},
      {"s3", "list", "work", "p", "q"},
      {"s3", "delete", "work", "-old"},
      {"s3", "list", "work", "--parallel", "2"},
      {"s3", "delete", "work", "k", "--interface", "::1"},
      {"s3", "up", "work", "a", "--interface"},
      {"s3", "up", "work", "a", "--interface", "192.0.2.10,192.0.2.11"},
      {"s3", "up", "work", "a", "--interface", "192.0.2.010"},
      {"s3", "up", "work", "a", "--interface", "[2001:db8::1]"},
      {"s3", "up", "work", "a", "--interface", "fe80::1%eth0"},
      {"s3", "up", "work", "a", "--interface", "localhost"},
      {"s3", "down", "work", "k", "--parallel=-1"},
      {"s3", "down", "work", "k", "--parallel", "1.5"},
      {"s3", "up", "work", "a", "--parallel", "4", "--parallel", "8"},
  });
}

TEST(S3Objects, Accepted) {
  // A missing prefix and an explicit empty one must lead to the same record.
  for (const Args& args : {Args{"s3", "list", "work"}, Args{"s3", "list", "work", ""}}) {
    auto list = get_as<s3::List>(s3_of(args));
    EXPECT_EQ(list.name, "work");
    EXPECT_EQ(list.prefix, "") << line_of(args);
  }
  auto up = get_as<s3::Up>(s3_of({"s3", "up", "work", "./a.bin"}));
  EXPECT_EQ(up.local, "./a.bin");
  EXPECT_EQ(up.dest, "");
  EXPECT_EQ(up.parallel, 8u);
  EXPECT_TRUE(up.interface.empty());
  // Repeating --interface collects addresses in the order given, whereas repeating --parallel is
  // an error. Comparing to_string() shows that the values were parsed into addresses and still
  // print in the usual form.
  up = get_as<s3::Up>(s3_of({"s3", "up", "work", "./a.bin", "--interface", "192.0.2.10", "--interface", "2001:db8::1"}));
  ASSERT_EQ(up.interface.size(), 2u);
  EXPECT_EQ(up.interface[0].to_string(), "192.0.2.10");
  EXPECT_EQ(up.interface[1].to_string(), "2001:db8::1");
  // Options may come before, after or between the two bare words. The value 4 differs from the
  // default 8, so a parser that dropped the option would fail here.
  for (const Args& args : {Args{"s3", "up", "--parallel", "4", "work", "./a.bin"},
                           Args{"s3", "up", "work", "./a.bin", "--parallel=4"},
                           Args{"s3", "up", "work", "--parallel", "+4", "./a.bin"}}) {
    up = get_as<s3::Up>(s3_of(args));
    EXPECT_EQ(up.name, "work") << line_of(args);
    EXPECT_EQ(up.local, "./a.bin") << line_of(args);
    EXPECT_EQ(up.parallel, 4u) << line_of(args);
  }
  EXPECT_EQ(get_as<s3::Down>(s3_of({"s3", "down", "work", "k", "--parallel", "0"})).parallel, 0u);
  // The grammar does not derive cat.jpg from the key. An omitted output arrives as an empty
  // string.
  EXPECT_EQ(get_as<s3::Down>(s3_of({"s3", "down", "work", "photos/cat.jpg"})).out, "");
  // Keys are handed on untouched: the trailing slash of photos/ stays, and a lone hyphen counts as
  // a key and not as the start of an option.
  const std::pair<Args, const char*> keys[] = {
      {{"s3", "delete", "work", "--", "-old"}, "-old"},
      {{"s3", "delete", "work", "photos/"}, "photos/"},
      {{"s3", "delete", "work", "-"}, "-"},
  };
  for (const auto& [args, key] : keys) EXPECT_EQ(get_as<s3::Delete>(s3_of(args)).key, key) << line_of(args);
}

// Subcommand names are case-sensitive, so Add is not add. In the row with \xc3, that byte opens a
// two-byte UTF-8 sequence and the parenthesis can't complete it, so the name is refused as text
// that is not valid UTF-8.
TEST(TagDirectory, Refused) {
  expect_refused({
      {"tag", "check"},
      {"tag", "claim"},
      {"tag", "contacts", "add"},
      {"tag", "me", "extra"},
      {"tag", "check", "a", "b"},
      {"tag", "suggest", "a", "b"},
      {"tag", "contacts", "list"},
      {"tag", "contacts", "Add", "bob"},
      {"tag", "contacts", "rm", "a", "b"},
      {"tag", "check", "\xc3("},
      {"tag", "nosuch"},
  });
}

TEST(TagDirectory, Accepted) {
  EXPECT_EQ(get_as<tag::Suggest>(tag_of({"tag", "suggest", "alice"})).base, "alice");
  // Capitals are kept, so any folding of case has to happen after parsing.
  EXPECT_EQ(get_as<tag::Check>(tag_of({"tag", "check", "Alice"})).name, "Alice");
  // The @ is optional and is neither added nor stripped: @bob and bob reach the handler as two
  // different strings.
  for (const char* handle : {"@bob", "bob"}) {
    auto contacts = get_as<tag::Contacts>(tag_of({"tag", "contacts", "add", handle}));
    // The subcommand of contacts is an optional, so it must be checked before it is dereferenced
    // below.
    ASSERT_TRUE(contacts.command.has_value());
    EXPECT_EQ(get_as<contacts::Add>(*contacts.command).tag, handle);
  }
  auto rm = get_as<tag::Contacts>(tag_of({"tag", "contacts", "rm", "bob"}));
  ASSERT_TRUE(rm.command.has_value());
  EXPECT_EQ(get_as<contacts::Rm>(*rm.command).tag, "bob");
}

// Send and msg need at least one word after the recipient, and listen needs --out: the row with
// just --auto-accept-contacts fails for lack of it. --wait takes whole numbers, although
// --bandwidth accepts a fraction.
TEST(TagPersons, Refused) {
  expect_refused({
      {"tag", "offers", "accept"},
      {"tag", "offers", "Accept", "x"},
      {"tag", "offers", "list"},
      {"tag", "offers", "decline", "x", "y"},
      {"tag", "offers", "accept", "x", "--out"},
      {"tag", "offers", "accept", "x", "--out", "a", "--out", "b"},
      {"tag", "offers", "decline", "x", "--relay"},
      {"tag", "send", "bob"},
      {"tag", "send", "bob", "-x"},
      {"tag", "msg", "bob"},
      {"tag", "msg", "bob", "-x"},
      {"tag", "log", "bob", "extra"},
      {"tag", "log", "bob", "--limit", "ten"},
      {"tag", "log", "bob", "--limit", "1.5"},
      {"tag", "log", "bob", "--limit", "1", "--limit", "2"},
      {"tag", "pins", "Forget", "x"},
      {"tag", "pins", "forget", "a", "b"},
      {"tag", "listen", "--auto-accept-contacts"},
      {"tag", "listen", "--out", "d", "--auto-accept-contacts=yes"},
      {"tag", "listen", "--out", "d", "--wait", "1.5"},
      {"tag", "listen", "--out", "d", "--wait", "x"},
      {"tag", "send", "bob", "f", "--interface", "eth0"},
  });
}

TEST(TagPersons, Accepted) {
  // The backslash in the Windows path is an ordinary character to the parser, not an escape.
  auto offers = get_as<tag::Offers>(tag_of({"tag", "offers", "accept", "7f3a", "--out", "D:\\in"}));
  ASSERT_TRUE(offers.command.has_value());
  auto accept = get_as<offers::Accept>(*offers.command);
  EXPECT_EQ(accept.id, "7f3a");
  EXPECT_EQ(accept.out, "D:\\in");

  EXPECT_EQ(get_as<tag::Send>(tag_of({"tag", "send", "bob", "a.txt", "photos"})).file,
            (std::vector<std::string>{"a.txt", "photos"}));
  // --relay is a switch and takes no value, so b.txt after it is a second file and not the
  // argument of --relay.
  auto send = get_as<tag::Send>(tag_of({"tag", "send", "bob", "a.txt", "--relay", "b.txt"}));
  EXPECT_EQ(send.file, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_TRUE(send.conn.relay);
  // The connection settings sit in a nested conn record. A wait of 0 is passed on as a real value,
  // and 2.5 is kept as a fraction.
  send = get_as<tag::Send>(tag_of({"tag", "send", "bob", "f", "--interface", "192.0.2.1", "--interface", "2001:db8::2",
                                   "--bandwidth", "2.5", "--wait", "0"}));
  ASSERT_EQ(send.conn.interface.size(), 2u);
  EXPECT_EQ(send.conn.interface[0].to_string(), "192.0.2.1");
  EXPECT_EQ(send.conn.interface[1].to_string(), "2001:db8::2");
  EXPECT_EQ(send.conn.bandwidth, 2.5);
  EXPECT_EQ(send.conn.wait, 0u);

  // The words of a message stay separate entries and are not joined here. One empty word gives a
  // list with one empty string, which differs from giving no word at all, a line that is refused.
  const std::pair<Args, std::vector<std::string>> messages[] = {
      {{"tag", "msg", "bob", "see", "you", "at", "5"}, {"see", "you", "at", "5"}},
      {{"tag", "msg", "bob", "--", "-x"}, {"-x"}},
      {{"tag", "msg", "bob", ""}, {""}},
  };
  for (const auto& [args, words] : messages) EXPECT_EQ(get_as<tag::Msg>(tag_of(args)).text, words) << line_of(args);

  // The handler brings the limit into 1..200; the grammar hands it on as given.
  EXPECT_EQ(get_as<tag::Log>(tag_of({"tag", "log", "bob", "--limit", "0"})).limit, 0);
  EXPECT_EQ(get_as<tag::Log>(tag_of({"tag", "log", "bob", "--limit", "1000"})).limit, 1000);
  // The limit is signed, and the joined form keeps the leading hyphen inside the value, so -3
  // reaches the handler.
  EXPECT_EQ(get_as<tag::Log>(tag_of({"tag", "log", "bob", "--limit=-3"})).limit, -3);

  auto pins = get_as<tag::Pins>(tag_of({"tag", "pins", "forget", "@ann"}));
  ASSERT_TRUE(pins.command.has_value());
  EXPECT_EQ(get_as<pins::Forget>(*pins.command).tag, "@ann");
  EXPECT_FALSE(get_as<tag::Listen>(tag_of({"tag", "listen", "--out", "D:\\in"})).auto_accept_contacts);
}

// Joining with = does not rescue --mb=-1, because the count is unsigned. A space before the digits
// is refused too, and a switch may not be repeated any more than an option with a value. The byte
// \xff never occurs in valid UTF-8, so it can't be part of a brand name.
TEST(CloudBrandAndSpeedtest, Refused) {
  expect_refused({
      {"cloud", "speedtest", "--mb=-1"},
      {"cloud", "speedtest", "--mb", "-1"},
      {"cloud", "speedtest", "--mb", "8M"},
      {"cloud", "speedtest", "--mb", ""},
      {"cloud", "speedtest", "--mb", " 8"},
      {"cloud", "speedtest", "--mb", "18446744073709551616"},
      {"cloud", "speedtest", "--mb", "8", "--mb", "16"},
      {"cloud", "speedtest", "--forget", "--forget"},
      {"cloud", "speedtest", "--mb"},
      {"cloud", "speedtest", "x"},
      {"cloud", "brand", "show", "--name", "x"},
      {"cloud", "brand", "set", "--logo", ""},
      {"cloud", "brand", "set", "--name", "a", "--name", "b"},
      {"cloud", "brand", "set", "--name", "\xff"},
      {"cloud", "brand", "nosuch"},
      {"cloud", "portal", "--quic"},
  });
}

TEST(CloudBrandAndSpeedtest, Accepted) {
  auto speed = get_as<cloud::Speedtest>(cloud_of({"cloud", "speedtest", "--mb", "0", "--parallel", "0"}));
  EXPECT_EQ(speed.mb, 0u);
  EXPECT_EQ(speed.parallel, 0u);
  EXPECT_EQ(get_as<cloud::Speedtest>(cloud_of({"cloud", "speedtest", "--mb", "+8"})).mb, 8u);
  // This is 2^64 - 1, the largest count that fits. The next number up is in the refused list.
  EXPECT_EQ(get_as<cloud::Speedtest>(cloud_of({"cloud", "speedtest", "--mb", "18446744073709551615"})).mb,
            18446744073709551615ULL);
  speed = get_as<cloud::Speedtest>(cloud_of({"cloud", "speedtest", "--forget", "--mb", "64"}));
  EXPECT_TRUE(speed.forget);
  EXPECT_EQ(speed.mb, 64u);
  // --quic is written after speedtest but is stored on the enclosing Cloud record, so code that
  // needs it must read it there and not from the subcommand.
  EXPECT_TRUE(get_as<Cloud>(parse_ok({"cloud", "speedtest", "--quic"}).command).quic);

  // An empty name is a value that was given, not a missing one: the optional holds "". The logo
  // was not mentioned and must stay without a value, so a handler can tell which of the two to
  // change.
  for (const Args& args : {Args{"cloud", "brand", "set", "--name", ""}, Args{"cloud", "brand", "set", "--name="}}) {
    auto set = get_as<brand::Set>(brand_of(args));
    EXPECT_EQ(set.name, std::optional<std::string>("")) << line_of(args);
    EXPECT_FALSE(set.logo.has_value());
  }
  EXPECT_EQ(get_as<brand::Set>(brand_of({"cloud", "brand", "set", "--logo", "../logo.png"})).logo,
            std::filesystem::path("../logo.png"));
  // A logo is any path the system can name; a brand name must be Unicode text.
  EXPECT_EQ(get_as<brand::Set>(brand_of({"cloud", "brand", "set", "--logo", "\xff.png"})).logo,
            std::filesystem::path("\xff.png"));
  // The empty joined value is the option's own; the next word stays an option.
  auto both = get_as<brand::Set>(brand_of({"cloud", "brand", "set", "--name=", "--logo", "logo.png"}));
  EXPECT_EQ(both.name, std::optional<std::string>(""));
  EXPECT_EQ(both.logo, std::filesystem::path("logo.png"));
  EXPECT_TRUE(std::holds_alternative<brand::ClearLogo>(brand_of({"cloud", "brand", "clear-logo"})));
}

TEST(CloudBrandAndSpeedtest, BareGroupsShowTheirOwnHelp) {
  // The texts are just the openings of the help pages, so the rest of each page can change without
  // touching this test.
  const std::pair<Args, const char*> groups[] = {
      {{"cloud", "portal"}, "Request-files portals: a public page"},
      {{"cloud", "brand"}, "Your brand name and logo on share and request pages"},
  };
  for (const auto& [args, about] : groups) {
    auto exit = parse_exit(args);
    // A bare group counts as a usage error even though it shows help: the status is 2 and the text
    // goes to the error stream.
    EXPECT_EQ(exit.status, 2);
    EXPECT_TRUE(exit.err.starts_with(about)) << exit.err;
  }
  // With only an option after it, a group reports the missing subcommand instead.
  auto exit = parse_exit({"cloud", "brand", "--quic"});
  EXPECT_EQ(exit.status, 2);
  EXPECT_NE(exit.err.find("subcommand is required"), std::string::npos) << exit.err;
}

// The file to upload may not be empty, though the destination may. For down, --zip and --dir
// exclude each other, and --to neither accepts an empty path nor swallows a following --zip as its
// value.
TEST(CloudFiles, Refused) {
  expect_refused({
      {"cloud", "up", "", "docs"},
      {"cloud", "up"},
      {"cloud", "up", "a", "b", "c"},
      {"cloud", "up", "a", "--force=yes"},
      {"cloud", "up", "a", "--dir"},
      {"cloud", "down"},
      {"cloud", "down", "docs", "--zip", "--dir"},
      {"cloud", "down", "docs", "--to", ""},
      {"cloud", "down", "docs", "--to"},
      {"cloud", "down", "docs", "--to", "--zip"},
      {"cloud", "down", "docs", "--to", "a", "--to", "b"},
      {"cloud", "rm", "a", "--zip"},
      {"cloud", "rm", "a", "--dir", "--dir"},
      {"cloud", "rm", "-draft.txt"},
      {"cloud", "mkdir"},
      {"cloud", "mv", "a.txt"},
      {"cloud", "mv", "a.txt", "b.txt", "c.txt"},
      {"cloud", "cp", "a.txt", "b.txt", "--force"},
      {"cloud", "status", "x"},
  });
}

TEST(CloudFiles, Accepted) {
  for (const Args& args : {Args{"cloud", "ls"}, Args{"cloud", "ls", ""}}) {
    EXPECT_EQ(get_as<cloud::Ls>(cloud_of(args)).path, "") << line_of(args);
  }
  auto up = get_as<cloud::Up>(cloud_of({"cloud", "up", "report.pdf"}));
  EXPECT_EQ(up.local, std::filesystem::path("report.pdf"));
  EXPECT_EQ(up.dest, "");
  EXPECT_FALSE(up.force);
  // The empty word still fills the destination's place, so --force is read as a switch. The
  // resulting dest is the same as when the word is left out.
  up = get_as<cloud::Up>(cloud_of({"cloud", "up", "report.pdf", "", "--force"}));
  EXPECT_EQ(up.dest, "");
  EXPECT_TRUE(up.force);
  EXPECT_EQ(get_as<cloud::Up>(cloud_of({"cloud", "up", "a.txt", ""})).local, std::filesystem::path("a.txt"));

  auto down = get_as<cloud::Down>(cloud_of({"cloud", "down", "docs", "--zip"}));
  EXPECT_TRUE(down.zip);
  EXPECT_FALSE(down.dir);
  // Down keeps an absent target as an optional without a value, unlike the dest of up, which falls
  // back to an empty string.
  EXPECT_FALSE(down.to.has_value());
  for (const Args& args : {Args{"cloud", "down", "docs", "--to=out"}, Args{"cloud", "down", "--to", "out", "docs"}}) {
    EXPECT_EQ(get_as<cloud::Down>(cloud_of(args)).to, std::filesystem::path("out")) << line_of(args);
  }
  // --dir takes no value here, so old remains the path whether it follows or precedes the switch.
  for (const Args& args : {Args{"cloud", "rm", "--dir", "old"}, Args{"cloud", "rm", "old", "--dir"}}) {
    auto rm = get_as<cloud::Rm>(cloud_of(args));
    EXPECT_EQ(rm.path, "old") << line_of(args);
    EXPECT_TRUE(rm.dir) << line_of(args);
  }
  EXPECT_EQ(get_as<cloud::Rm>(cloud_of({"cloud", "rm", "--", "-draft.txt"})).path, "-draft.txt");
  auto cp = get_as<cloud::Cp>(cloud_of({"cloud", "cp", "a", "b/c", "--dir", "--overwrite"}));
  EXPECT_EQ(cp.from, "a");
  EXPECT_EQ(cp.to, "b/c");
  EXPECT_TRUE(cp.dir && cp.overwrite);
}

TEST(CloudShares, EachValueOptionExcludesItsClearingSwitch) {
  const std::pair<const char*, const char*> pairs[] = {
      {"--password", "--clear-password"}, {"--name", "--clear-name"}, {"--message", "--clear-message"}};
  // Three pairs times two values, each tried in three arrangements, make 18 refused lines. The
  // empty value matters: the conflict depends on the option being present, not on its text, so
  // --name "" still clashes with --clear-name.
  for (const auto& [option, clearing] : pairs) {
    for (const char* value : {"x", ""}) {
      expect_refused({{"cloud", "edit-share", "tok", option, value, clearing},
                      {"cloud", "edit-share", "tok", clearing, option, value},
                      {"cloud", "edit-share", clearing, std::string(option) + "=" + value, "tok"}});
    }
  }
  // The clearing switches don't exclude one another, and they leave the matching value fields
  // unset.
  auto edit = get_as<cloud::EditShare>(
      cloud_of({"cloud", "edit-share", "tok", "--clear-password", "--clear-name", "--clear-message"}));
  EXPECT_TRUE(edit.clear_password && edit.clear_name && edit.clear_message);
  EXPECT_FALSE(edit.password || edit.name || edit.message);

  // A value option goes with the other pairs' clearing switches.
  edit = get_as<cloud::EditShare>(cloud_of({"cloud", "edit-share", "tok", "--name", "", "--clear-password",
                                            "--message", "m", "--expires-secs", "0", "--max-downloads", "3"}));
  // Comparing an optional with "" fails when it holds nothing, so this line checks that the name
  // was recorded as given as well as that it is empty.
  EXPECT_EQ(edit.name, "");
  EXPECT_TRUE(edit.clear_password);
  EXPECT_EQ(edit.message, "m");
  EXPECT_EQ(edit.expires_secs, 0u);
  EXPECT_EQ(edit.max_downloads, 3u);

  // A token alone is accepted: the grammar does not insist on a change, so the handler can get an
  // edit with every field unset.
  edit = get_as<cloud::EditShare>(cloud_of({"cloud", "edit-share", "tok"}));
  EXPECT_EQ(edit.token, "tok");
  // These tests ask whether a value is present, not whether it is non-zero. An explicit
  // --expires-secs 0 would count as present.
  EXPECT_FALSE(edit.expires_secs || edit.max_downloads || edit.password || edit.name || edit.message);
  EXPECT_FALSE(edit.clear_password || edit.clear_name || edit.clear_message);
}

// The two commands measure expiry differently: share takes --expires-hours and edit-share takes
// --expires-secs, and each refuses the other's option. Clearing switches belong to edit-share.
// Numbers are decimal, so 0x10 is refused.
TEST(CloudShares, Refused) {
  expect_refused({
      {"cloud", "share"},
      {"cloud", "edit-share"},
      {"cloud", "unshare"},
      {"cloud", "share", "a", "b"},
      {"cloud", "unshare", "t", "u"},
      {"cloud", "edit-share", "t", "u"},
      {"cloud", "shares", "x"},
      {"cloud", "edit-share", "t", "--dir"},
      {"cloud", "edit-share", "t", "--expires-hours", "1"},
      {"cloud", "share", "p", "--expires-secs", "1"},
      {"cloud", "share", "p", "--clear-name"},
      {"cloud", "share", "p", "--max-downloads", "-7"},
      {"cloud", "share", "p", "--max-downloads", "18446744073709551616"},
      {"cloud", "share", "p", "--max-downloads", ""},
      {"cloud", "share", "p", "--expires-hours", "0x10"},
      {"cloud", "share", "p", "--name", "a", "--name", "b"},
      {"cloud", "share", "p", "--password"},
      {"cloud", "share", "p", "--password", "--dir"},
      {"cloud", "share", "p", "--dir=yes"},
      {"cloud", "share", "-p"},
      {"cloud", "share", "p", "--message", "-x"},
  });
}

TEST(CloudShares, Accepted) {
  for (const Args& args : {Args{"cloud", "share", "docs"}, Args{"cloud", "share", "docs", "--dir"},
                           Args{"cloud", "share", "--dir", "docs"}}) {
    auto share = get_as<cloud::Share>(cloud_of(args));
    EXPECT_EQ(share.path, "docs");
    // The word count stands in for the expected flag: three words mean no --dir, and four mean it
    // was given.
    EXPECT_EQ(share.dir, args.size() == 4) << line_of(args);
    EXPECT_FALSE(share.password || share.expires_hours || share.max_downloads || share.name || share.message);
  }
  // Zeros and empty strings are kept as given and not treated as missing. The message -x gets
  // through because it is joined with =; as a separate word it is refused.
  auto share = get_as<cloud::Share>(cloud_of({"cloud", "share", "p", "--expires-hours", "0", "--max-downloads", "+7",
                                              "--password", "", "--name", "", "--message=-x"}));
  EXPECT_EQ(share.expires_hours, 0u);
  EXPECT_EQ(share.max_downloads, 7u);
  EXPECT_EQ(share.password, "");
  EXPECT_EQ(share.name, "");
  EXPECT_EQ(share.message, "-x");
  EXPECT_EQ(get_as<cloud::Share>(cloud_of({"cloud", "share", "p", "--max-downloads", "18446744073709551615"}))
                .max_downloads,
            18446744073709551615ULL);
  // An empty value on edit-share is recorded in the value field and is distinct from the matching
  // clearing switch, which sets its own flag.
  auto edit = get_as<cloud::EditShare>(
      cloud_of({"cloud", "edit-share", "tok", "--password", "", "--name", "", "--message", "", "--max-downloads", "0"}));
  EXPECT_EQ(edit.password, "");
  EXPECT_EQ(edit.name, "");
  EXPECT_EQ(edit.message, "");
  EXPECT_EQ(edit.max_downloads, 0u);
  EXPECT_EQ(get_as<cloud::Unshare>(cloud_of({"cloud", "unshare", "--", "-tok"})).token, "-tok");
}

// Packages takes a token or --since but not both, in either order. Edit refuses a value together
// with its clearing switch, and --require-email together with --optional-email. Delete has no
// --keep-files, though delete-package has. For --since, 9223372036854775808 is 2^63, one above the
// signed 64-bit maximum.
TEST(CloudPortals, Refused) {
  expect_refused({
      {"cloud", "portal", "create"},
      {"cloud", "portal", "edit"},
      {"cloud", "portal", "enable"},
      {"cloud", "portal", "duplicate"},
      {"cloud", "portal", "delete-package"},
      {"cloud", "portal", "create", "a", "b"},
      {"cloud", "portal", "delete", "a", "b"},
      {"cloud", "portal", "packages", "a", "b"},
      {"cloud", "portal", "list", "x"},
      {"cloud", "portal", "create", "n", "--name", "x"},
      {"cloud", "portal", "create", "n", "--require-email"},
      {"cloud", "portal", "create", "n", "--clear-message"},
      {"cloud", "portal", "create", "n", "--clear-password"},
      {"cloud", "portal", "delete", "t", "--keep-files"},
      {"cloud", "portal", "edit", "t", "--message", "m", "--clear-message"},
      {"cloud", "portal", "edit", "t", "--clear-message", "--message", "m"},
      {"cloud", "portal", "edit", "t", "--message", "", "--clear-message"},
      {"cloud", "portal", "edit", "t", "--require-email", "--optional-email"},
      {"cloud", "portal", "edit", "t", "--optional-email", "--require-email"},
      {"cloud", "portal", "edit", "t", "--clear-password", "--password", "p"},
      {"cloud", "portal", "packages", "tok", "--since", "1700000000"},
      {"cloud", "portal", "packages", "--since", "1700000000", "tok"},
      {"cloud", "portal", "create", "n", "--expires-days", "-3"},
      {"cloud", "portal", "edit", "t", "--expires-days", ""},
      {"cloud", "portal", "packages", "--since", ""},
      {"cloud", "portal", "packages", "--since", "9223372036854775808"},
      {"cloud", "portal", "packages", "--since", "-5"},
      {"cloud", "portal", "packages", "--since", "1.5"},
      {"cloud", "portal", "list", "--all=x"},
      {"cloud", "portal", "list", "--all", "--all"},
      {"cloud", "portal", "create", "n", "--dest", "a", "--dest", "b"},
      {"cloud", "portal", "create", "n", "--dest"},
      {"cloud", "portal", "delete-package", "-x"},
      {"cloud", "portal", "create", "n", "--max-daily", "1\xffG"},
  });
}

TEST(CloudPortals, Accepted) {
  auto create = get_as<portal::Create>(portal_of({"cloud", "portal", "create", "NAME"}));
  EXPECT_EQ(create.name, "NAME");
  EXPECT_FALSE(create.optional_email);
  EXPECT_FALSE(create.dest || create.message || create.password || create.max_package || create.max_daily ||
               create.notify || create.expires_days);

  EXPECT_EQ(get_as<portal::Create>(portal_of({"cloud", "portal", "create", "n", "--expires-days", "0"})).expires_days,
            0u);
  EXPECT_EQ(get_as<portal::Edit>(portal_of({"cloud", "portal", "edit", "t", "--expires-days", "+3"})).expires_days, 3u);
  // --since is signed, so negative times are valid, but they need the joined form: --since=-5
  // gives -5, while --since -5 as two words is refused. The last row reaches the lowest 64-bit
  // value.
  const std::pair<Args, std::int64_t> since[] = {
      {{"cloud", "portal", "packages", "--since", "0"}, 0},
      {{"cloud", "portal", "packages", "--since=-5"}, -5},
      {{"cloud", "portal", "packages", "--since", "+1700000000"}, 1700000000},
      {{"cloud", "portal", "packages", "--since=-9223372036854775808"}, INT64_MIN},
  };
  for (const auto& [args, value] : since) {
    auto packages = get_as<portal::Packages>(portal_of(args));
    EXPECT_EQ(packages.since, value) << line_of(args);
    EXPECT_FALSE(packages.token.has_value());
  }
  // Although the token and --since exclude each other, neither is required.
  auto packages = get_as<portal::Packages>(portal_of({"cloud", "portal", "packages"}));
  EXPECT_FALSE(packages.token || packages.since);
  EXPECT_EQ(get_as<portal::Packages>(portal_of({"cloud", "portal", "packages", "TOKEN"})).token, "TOKEN");

  auto edit = get_as<portal::Edit>(portal_of({"cloud", "portal", "edit", "t", "--clear-message", "--clear-password"}));
  EXPECT_TRUE(edit.clear_message && edit.clear_password);
  // The two email choices are separate flags and not one tri-state field. Both can be false, which
  // leaves the setting unmentioned, while the grammar keeps both from being true.
  EXPECT_TRUE(get_as<portal::Edit>(portal_of({"cloud", "portal", "edit", "t", "--require-email"})).require_email);
  EXPECT_TRUE(get_as<portal::Edit>(portal_of({"cloud", "portal", "edit", "t", "--optional-email"})).optional_email);
  edit = get_as<portal::Edit>(portal_of({"cloud", "portal", "edit", "t", "--message", "", "--notify", "",
                                         "--password", ""}));
  EXPECT_EQ(edit.message, "");
  EXPECT_EQ(edit.notify, "");
  EXPECT_EQ(edit.password, "");

  for (const Args& args : {Args{"cloud", "portal", "delete-package", "--keep-files", "ID"},
                           Args{"cloud", "portal", "delete-package", "ID", "--keep-files"}}) {
    auto del = get_as<portal::DeletePackage>(portal_of(args));
    EXPECT_EQ(del.id, "ID") << line_of(args);
    EXPECT_TRUE(del.keep_files) << line_of(args);
  }
  EXPECT_EQ(get_as<portal::Enable>(portal_of({"cloud", "portal", "enable", "--", "-t"})).token, "-t");
}

// Units are powers of 1024 whether written G, gb or GiB, so 10G is 10 * 1024^3 = 10737418240. A
// half byte goes up and not to the even neighbour: 2.5 gives 3. The last row is (2^34 - 1) * 2^30,
// the largest whole number of G that fits in 64 bits.
TEST(SizeArgument, UnitsAndRounding) {
  const std::pair<const char*, std::uint64_t> sizes[] = {
      {"10G", 10737418240ULL},   {"500M", 524288000ULL},  {"1.5T", 1649267441664ULL},
      {"0.5K", 512},             {"512", 512},            {"512B", 512},
      {"1.5", 2},                {"0", 0},                {"20GiB", 21474836480ULL},
      {"20gb", 21474836480ULL},  {"20 G", 21474836480ULL}, {"2.5", 3},
      {"17179869183G", 18446744072635809792ULL},
  };
  for (const auto& [text, bytes] : sizes) {
    auto r = parse_size_arg(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().message;
    EXPECT_EQ(*r, bytes) << text;
  }
  // GiB is a unit but Gi is not, and there is no P. A leading plus is refused here, although the
  // plain counts accept one. The bare number 2^64 gets this same message, not the one about size.
  const char* syntax[] = {"10Gi", "16P", "1,5G", "1.2.3G", "G", ".", "", "+5G", "18446744073709551616"};
  for (const char* text : syntax) {
    auto r = parse_size_arg(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind, ErrorKind::Invalid);
    EXPECT_EQ(r.error().message, fmt::format("'{}': give a number with K, M, G or T (binary units), e.g. 10G or 500M",
                                             text))
        << text;
  }
  // One G more than the largest accepted row: 2^34 * 2^30 is exactly 2^64. The number and unit are
  // well formed, so the error is about size and not about syntax.
  auto huge = parse_size_arg("17179869184G");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message, "'17179869184G': too large");
  // Outer spaces are trimmed before the text is quoted in the message, and exponents are not part
  // of the accepted number format.
  EXPECT_EQ(parse_size_arg(" 2.5e3K ").error().message,
            "'2.5e3K': give a number with K, M, G or T (binary units), e.g. 10G or 500M");
}

TEST(SizeArgument, OptionsReportTheReason) {
  // The option's error wraps the message of parse_size_arg, so the value appears twice: once from
  // the option parser and once from the size parser.
  const std::pair<Args, std::string> refused[] = {
      {{"cloud", "portal", "create", "n", "--max-package", "10Gi"},
       "invalid value '10Gi' for '--max-package <SIZE>': '10Gi': give a number with K, M, G or T (binary units), e.g. "
       "10G or 500M"},
      {{"cloud", "portal", "edit", "t", "--max-daily", "17179869184G"},
       "invalid value '17179869184G' for '--max-daily <SIZE>': '17179869184G': too large"},
  };
  for (const auto& [args, reason] : refused) {
    auto exit = parse_exit(args);
    EXPECT_EQ(exit.status, 2);
    // The newline pins the end of the reason, so extra words on that line would fail, while
    // further lines after it are allowed.
    EXPECT_TRUE(exit.err.starts_with("error: " + reason + "\n")) << exit.err;
  }
  // The space in 20 G is inside a single argument. The record holds plain byte counts, so the
  // handler has no units left to interpret.
  auto create = get_as<portal::Create>(
      portal_of({"cloud", "portal", "create", "n", "--max-package", "20 G", "--max-daily=1.5T"}));
  EXPECT_EQ(create.max_package, 21474836480ULL);
  EXPECT_EQ(create.max_daily, 1649267441664ULL);
}

}  // namespace
}  // namespace quarn::cli
