/*
 * Checks how command lines for the cloud, tag, s3 and portal commands are turned into typed
 * structs, and how size texts become byte counts. Small helpers parse an argument list and unwrap
 * the nested command alternatives, so a test can compare fields at the level it cares about.
 * Accepted lines go through parse_ok, and refused ones through parse_exit, where the tests expect
 * status 2. Much of the checking concerns defaults and the difference between an option left out
 * and one given as zero or empty.
 */
#include <gtest/gtest.h>

#include "cli/grammar/commands.hpp"
#include "cli/tests/parse_helpers.hpp"
#include "core/version.hpp"

namespace quarn::cli {
namespace {

using testing::Args;
using testing::get_as;
using testing::parse_exit;
using testing::parse_ok;

Cloud cloud_of(const Args& args) { return get_as<Cloud>(parse_ok(args).command); }
Tag tag_of(const Args& args) { return get_as<Tag>(parse_ok(args).command); }
// Returns the inner command and drops the S3 struct around it. The result is a variant, so callers
// go on with get_as or std::holds_alternative.
S3Command s3_of(const Args& args) { return get_as<S3>(parse_ok(args).command).command; }
// Unwraps two levels, Cloud and then cloud::Portal. Options stored on Cloud itself, such as quic,
// are lost here; use cloud_of to check those.
PortalCommand portal_of(const Args& args) { return get_as<cloud::Portal>(cloud_of(args).command).command; }

TEST(CloudRoot, QuicAndHttpModeReachEveryCloudCommand) {
  EXPECT_TRUE(cloud_of({"cloud", "--quic", "status"}).quic);
  EXPECT_TRUE(cloud_of({"cloud", "status", "--quic"}).quic);
  // The flag stands two levels below cloud, yet its value still lands in the Cloud struct.
  EXPECT_TRUE(cloud_of({"cloud", "brand", "set", "--quic"}).quic);
  EXPECT_FALSE(cloud_of({"cloud", "status"}).quic);
  EXPECT_EQ(cloud_of({"cloud", "status", "--http-mode", "h2-adaptive"}).http_mode, "h2-adaptive");
  // Parsing keeps an unknown mode word as it is, so a successful parse does not mean that
  // http_mode holds a known mode.
  EXPECT_EQ(cloud_of({"cloud", "--http-mode", "bogus", "status"}).http_mode, "bogus");
  EXPECT_FALSE(cloud_of({"cloud", "status"}).http_mode.has_value());
  // The two positions feed one option, so giving it on both sides counts as a repeat and is
  // refused.
  EXPECT_EQ(parse_exit({"cloud", "--quic", "status", "--quic"}).status, 2);
}

TEST(CloudRoot, SignalStandsBeforeTheSubcommandOnly) {
  EXPECT_EQ(cloud_of({"cloud", "status"}).signal, DEFAULT_SIGNAL_URL);
  EXPECT_EQ(cloud_of({"cloud", "--signal", "wss://h/ws", "status"}).signal, "wss://h/ws");
  // Unlike --quic, this option is refused after the subcommand.
  EXPECT_EQ(parse_exit({"cloud", "status", "--signal", "wss://h/ws"}).status, 2);
}

TEST(TagRoot, SignalOnEitherSide) {
  EXPECT_EQ(tag_of({"tag", "me"}).signal, DEFAULT_SIGNAL_URL);
  EXPECT_EQ(tag_of({"tag", "me", "--signal", "wss://h/ws"}).signal, "wss://h/ws");
  auto tag = tag_of({"tag", "--signal", "wss://h/ws", "send", "@bob", "a", "b", "c"});
  EXPECT_EQ(tag.signal, "wss://h/ws");
  auto send = get_as<tag::Send>(tag.command);
  EXPECT_EQ(send.to, "@bob");
  // The first positional goes to the recipient and the rest are collected as files in the order
  // typed.
  EXPECT_EQ(send.file, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(TagConnArgs, DefaultsAndConversion) {
  auto send = get_as<tag::Send>(tag_of({"tag", "send", "bob", "f"}).command);
  // A reference into send, which therefore has to stay alive as long as t is used.
  const TagConnArgs& t = send.conn;
  EXPECT_FALSE(t.relay || t.no_relay_fallback || t.force_turn || t.multiconnect);
  EXPECT_EQ(t.transport, TransportMode::Auto);
  EXPECT_TRUE(t.interface.empty());
  EXPECT_EQ(t.bandwidth, 0.0);
  EXPECT_EQ(t.compress, CompressCodec::Off);
  EXPECT_EQ(t.compress_level, CompressLevel::Default);
  EXPECT_EQ(t.cipher, Cipher::Auto);
  // Left unset rather than filled with a default, which lets the conversion below tell "not given"
  // from a given 0.
  EXPECT_FALSE(t.wait.has_value());

  const ConnArgs c = tag_conn_args_into_conn_args(t, "wss://tag-hub/ws");
  EXPECT_EQ(c.signal, "wss://tag-hub/ws");
  EXPECT_FALSE(c.lan);
  // The 600 comes from the conversion, since the parsed wait was empty.
  EXPECT_EQ(c.wait, 600u);

  // Sets values that differ from the defaults checked above, so a field the conversion failed to
  // copy would show up.
  auto given = get_as<tag::Send>(tag_of({"tag", "send", "bob", "f", "--wait", "0", "--cipher", "aes128", "--interface",
                                         "10.1.2.3", "--bandwidth", "2.5", "--transport", "quic", "--relay"})
                                     .command)
                   .conn;
  const ConnArgs copied = tag_conn_args_into_conn_args(given, "wss://x/ws");
  EXPECT_EQ(copied.wait, 0u) << "0 means forever and must survive the conversion";
  EXPECT_EQ(copied.cipher, Cipher::Aes128);
  EXPECT_EQ(copied.interface, given.interface);
  EXPECT_EQ(copied.bandwidth, 2.5);
  EXPECT_EQ(copied.transport, TransportMode::Quic);
  EXPECT_TRUE(copied.relay);
}

TEST(TagConnArgs, NoLanNoCodeNoUpperCaseWords) {
  EXPECT_EQ(parse_exit({"tag", "send", "bob", "f", "--lan"}).status, 2);
  EXPECT_EQ(parse_exit({"tag", "send", "bob", "f", "--code", "x"}).status, 2);
  // Value words are case-sensitive: "quic" is accepted in the test above, "QUIC" is not.
  EXPECT_EQ(parse_exit({"tag", "listen", "--out", "d", "--transport", "QUIC"}).status, 2);
}

TEST(TagFamily, NestedCommandsAreOptional) {
  EXPECT_FALSE(get_as<tag::Contacts>(tag_of({"tag", "contacts"}).command).command.has_value());
  EXPECT_FALSE(get_as<tag::Offers>(tag_of({"tag", "offers"}).command).command.has_value());
  EXPECT_FALSE(get_as<tag::Pins>(tag_of({"tag", "pins"}).command).command.has_value());
  // Two levels to unwrap: the star opens the optional nested command, then get_as picks the
  // alternative. The star needs a command to be present, which "accept" provides.
  auto accept = get_as<offers::Accept>(*get_as<tag::Offers>(tag_of({"tag", "offers", "accept", "o1"}).command).command);
  EXPECT_EQ(accept.id, "o1");
  EXPECT_FALSE(accept.out.has_value());
  EXPECT_FALSE(accept.conn.wait.has_value());
  auto msg = get_as<tag::Msg>(tag_of({"tag", "msg", "@ann", "hello", "world"}).command);
  // The words stay separate elements; parsing does not join them into one message.
  EXPECT_EQ(msg.text, (std::vector<std::string>{"hello", "world"}));
  EXPECT_EQ(get_as<tag::Log>(tag_of({"tag", "log", "@ann"}).command).limit, 50);
  EXPECT_EQ(get_as<tag::Log>(tag_of({"tag", "log", "@ann", "--limit", "500"}).command).limit, 500);
  EXPECT_FALSE(get_as<tag::Suggest>(tag_of({"tag", "suggest"}).command).base.has_value());
  auto listen = get_as<tag::Listen>(tag_of({"tag", "listen", "--out", "in", "--auto-accept-contacts"}).command);
  EXPECT_EQ(listen.out, "in");
  EXPECT_TRUE(listen.auto_accept_contacts);
}

TEST(S3Family, Defaults) {
  auto add = get_as<s3::Add>(s3_of({"s3", "add", "--name", "n", "--provider", "aws"}));
  // In s3 add, omitted texts come back as empty strings, so at this level omitted and empty look
  // the same.
  EXPECT_EQ(add.bucket, "");
  EXPECT_EQ(add.secret, "");
  EXPECT_FALSE(add.path_style || add.allow_http || add.checksum);
  EXPECT_EQ(get_as<s3::Autotune>(s3_of({"s3", "autotune", "n"})).mb, 32u);
  auto speed = get_as<s3::Speedtest>(s3_of({"s3", "speedtest", "n"}));
  EXPECT_EQ(speed.mb, 16u);
  EXPECT_EQ(speed.parallel, 8u);
  auto up = get_as<s3::Up>(s3_of({"s3", "up", "n", "file.bin"}));
  EXPECT_EQ(up.dest, "");
  EXPECT_EQ(up.parallel, 8u);
  auto down = get_as<s3::Down>(s3_of({"s3", "down", "n", "k/", "--interface", "10.0.0.1", "--interface", "::1"}));
  EXPECT_EQ(down.key, "k/");
  // An ASSERT, because the next line indexes element 1 and must not run on a shorter list.
  ASSERT_EQ(down.interface.size(), 2u);
  EXPECT_EQ(down.interface[1].to_string(), "::1");
  EXPECT_TRUE(std::holds_alternative<s3::Providers>(s3_of({"s3", "providers"})));
}

TEST(CloudFamily, AbsentEmptyAndZeroStayApart) {
  auto edit = get_as<cloud::EditShare>(cloud_of({"cloud", "edit-share", "tok"}).command);
  EXPECT_FALSE(edit.max_downloads.has_value());
  EXPECT_FALSE(edit.password.has_value());
  edit = get_as<cloud::EditShare>(cloud_of({"cloud", "edit-share", "tok", "--max-downloads", "0"}).command);
  // An empty optional never equals a value, so this also proves that the 0 was stored as given and
  // not treated as absent.
  EXPECT_EQ(edit.max_downloads, 0u);
  auto share = get_as<cloud::Share>(cloud_of({"cloud", "share", "p", "--password", ""}).command);
  EXPECT_EQ(share.password, "");
  auto speed = get_as<cloud::Speedtest>(cloud_of({"cloud", "speedtest"}).command);
  EXPECT_EQ(speed.mb, 16u);
  EXPECT_EQ(speed.parallel, 4u);
  EXPECT_FALSE(speed.forget);
  auto down = get_as<cloud::Down>(cloud_of({"cloud", "down", "p"}).command);
  EXPECT_FALSE(down.to.has_value());
  // Each of --dir and --zip rules out the other.
  EXPECT_EQ(parse_exit({"cloud", "down", "p", "--dir", "--zip"}).status, 2);
  auto set = get_as<brand::Set>(get_as<cloud::Brand>(cloud_of({"cloud", "brand", "set"}).command).command);
  EXPECT_FALSE(set.name.has_value() || set.logo.has_value());
}

TEST(PortalFamily, SizesAndOptionals) {
  auto edit = get_as<portal::Edit>(portal_of({"cloud", "portal", "edit", "tok"}));
  EXPECT_FALSE(edit.max_package.has_value());
  edit = get_as<portal::Edit>(portal_of({"cloud", "portal", "edit", "tok", "--max-package", "0"}));
  EXPECT_EQ(edit.max_package, 0u);
  auto create = get_as<portal::Create>(portal_of({"cloud", "portal", "create", "Inbox", "--max-daily", "10G"}));
  // 10 × 1024³ = 10737418240; with decimal units it would be 10000000000.
  EXPECT_EQ(create.max_daily, 10737418240u);
  EXPECT_FALSE(create.max_package.has_value());
  EXPECT_EQ(parse_exit({"cloud", "portal", "create", "x", "--max-package", "10X"}).status, 2);
  EXPECT_EQ(parse_exit({"cloud", "portal", "edit", "t", "--password", "p", "--clear-password"}).status, 2);
  EXPECT_EQ(parse_exit({"cloud", "portal", "packages", "tok", "--since", "5"}).status, 2);
  // The equals sign ties the value to the option, so its leading minus cannot be taken for the
  // start of another option.
  auto packages = get_as<portal::Packages>(portal_of({"cloud", "portal", "packages", "--since=-5"}));
  EXPECT_EQ(packages.since, -5);
}

TEST(SizeParser, BinaryUnits) {
  // Units are powers of 1024 with or without "iB" or "B", in either case, and spaces around the
  // text or before the unit are accepted. 1.5T is 1.5 × 1024⁴ = 1649267441664, and 0.0004k is
  // 0.4096 bytes, which rounds down to 0.
  const std::pair<const char*, std::uint64_t> good[] = {
      {"10G", 10737418240ULL}, {"1.5T", 1649267441664ULL}, {"500", 500},
      {"2 GiB", 2147483648ULL}, {"2GB", 2147483648ULL},  {" 10g ", 10737418240ULL},
      {".5k", 512},            {"5.", 5},                 {"0.0005k", 1},  // 0.512 rounds to 1
      {"0.0004k", 0}};
  for (auto [text, bytes] : good) EXPECT_EQ(parse_size_arg(text), bytes) << text;
  EXPECT_EQ(parse_size_arg("10X").error().message, "'10X': give a number with K, M, G or T (binary units), e.g. 10G or 500M");
  // Covers signs, a missing number, stray dots, an incomplete unit ("gi"), a unit beyond T and a
  // spelled-out word.
  for (const char* bad : {"-1G", "G", "+5G", "", "1.2.3", ".", "10gi", "10p", "10 bytes"}) {
    EXPECT_FALSE(parse_size_arg(bad).has_value()) << bad;
  }
  // 2²⁴ × 2⁴⁰ = 2⁶⁴, one more than a 64-bit count can hold. The number itself fits; only the
  // scaling overflows.
  EXPECT_EQ(parse_size_arg("16777216T").error().message, "'16777216T': too large");
  // Also 2⁶⁴, but here the digits alone are out of range, and the expected message is the general
  // one instead of "too large".
  EXPECT_EQ(parse_size_arg("18446744073709551616").error().message,
            "'18446744073709551616': give a number with K, M, G or T (binary units), e.g. 10G or 500M");
}

}  // namespace
}  // namespace quarn::cli
