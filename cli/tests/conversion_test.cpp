/*
 * Builds trees of parsed arguments by hand and checks how they become typed command records,
 * without going through the argument parser. Helpers fill in a valid set of values, so a test can
 * leave out or replace just the one it is about. Absent values and unknown subcommands come back
 * as an error with a kind and a message, while a value of the wrong kind ends the process.
 * Conversion takes the subcommand out of the tree, so a tree serves for one conversion.
 */
#include <gtest/gtest.h>

#include "cli/grammar/command_line.hpp"

namespace quarn::cli {
namespace {

// A top-level tree with the six globals and one subcommand.
Matches top_with(std::string name, Matches sub) {
  Matches top;
  // The flags are added even though they are off, because an absent flag is an error and does not
  // read as false. The security profile is left out here; a test that needs it adds it.
  for (const char* id : {"no_usage_stats", "no_connection_diagnostics", "assume_yes", "require_verify", "json"}) {
    top.add(id, Value::flag(false));
  }
  top.set_subcommand(std::move(name), std::move(sub));
  return top;
}

// Gives the connection values a conversion needs; `wait` and `interface` are left out and it still
// succeeds. Adding an id twice collects both values instead of replacing the first, so a test that
// wants a different `cipher` value passes false and adds its own.
Matches conn_defaults(bool with_cipher = true) {
  Matches m;
  m.add("signal", Value::text("wss://hub/ws"));
  for (const char* id : {"lan", "relay", "no_relay_fallback", "force_turn", "multiconnect"}) m.add(id, Value::flag(false));
  m.add("transport", Value::choice(TransportMode::Auto));
  m.add("bandwidth", Value::f64(0));
  m.add("compress", Value::choice(CompressCodec::Off));
  m.add("compress_level", Value::choice(CompressLevel::Default));
  if (with_cipher) m.add("cipher", Value::choice(Cipher::Auto));
  m.add("verbose", Value::flag(false));
  return m;
}

TEST(Conversion, TheThreeErrors) {
  // This tree lacks the global flags as well, so the expected error also fixes the order: the
  // subcommand is looked for first.
  Matches none;
  auto r = cli_from_matches(none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConvErrorKind::MissingSubcommand);
  EXPECT_EQ(r.error().message, "a subcommand is required but one was not provided");

  Matches unknown = top_with("snd", {});
  r = cli_from_matches(unknown);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConvErrorKind::InvalidSubcommand);
  EXPECT_EQ(r.error().message, "the subcommand 'snd' wasn't recognized");

  // The connection values are complete, which leaves `queue` as the argument to be reported.
  Matches batch = top_with("batch", conn_defaults());
  r = cli_from_matches(batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConvErrorKind::MissingRequiredArgument);
  EXPECT_EQ(r.error().message, "the following required argument was not provided: queue");
}

TEST(Conversion, FirstMissingFieldIsReported) {
  Matches conn = conn_defaults();
  // Everything from `relay` onwards is absent, yet one error comes back, naming the first gap in
  // the order the fields are read.
  Matches partial;
  partial.add("signal", Value::text("s"));
  partial.add("lan", Value::flag(false));
  auto r = conn_args_from_matches(partial);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the following required argument was not provided: relay");
  EXPECT_TRUE(conn_args_from_matches(conn).has_value());
}

TEST(Conversion, GlobalFlagWithoutValueFails) {
  Matches top;
  top.set_subcommand("logout", {});
  auto r = cli_from_matches(top);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the following required argument was not provided: no_usage_stats");
}

TEST(Conversion, ValuesAreMovedIntoTheRecord) {
  Matches recv = conn_defaults();
  recv.add("all", Value::flag(true)).add("pick", Value::flag(false));
  // Repeated values keep the order they were added in: 4 then 1 stays {4, 1} and is not sorted.
  recv.add("files", Value::usize(4)).add("files", Value::usize(1));
  recv.add("code", Value::text(""));
  Matches top = top_with("recv", std::move(recv));
  top.add("security_profile", Value::choice(SecurityProfile::Standard));
  auto r = cli_from_matches(top);
  ASSERT_TRUE(r) << r.error().message;
  const auto& rv = std::get<Recv>(r->command);
  EXPECT_TRUE(rv.all);
  EXPECT_EQ(rv.files, (std::vector<std::size_t>{4, 1}));
  EXPECT_EQ(rv.path_args.code, "") << "present-empty is not absent";
  EXPECT_FALSE(rv.out.has_value());
  EXPECT_EQ(r->security_profile, SecurityProfile::Standard);
  EXPECT_EQ(top.subcommand(), nullptr) << "the subcommand was taken out";
}

TEST(Conversion, FamilyFlagsAreRequiredValues) {
  Matches del;
  // The id is present so that the conversion gets as far as the missing flag.
  del.add("id", Value::text("p1"));
  Matches portal;
  portal.set_subcommand("delete-package", std::move(del));
  auto r = portal_command_from_matches(portal);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the following required argument was not provided: keep_files");

  Matches listen;
  listen.add("out", Value::text("d"));
  Matches tag;
  tag.set_subcommand("listen", std::move(listen));
  auto t = tag_command_from_matches(tag);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "the following required argument was not provided: auto_accept_contacts");
}

// A portal command without a nested command is an error, whereas contacts accepts none and leaves
// its `command` empty.
TEST(Conversion, NestedCommandsRequiredOrOptional) {
  Matches portal_alone;
  Matches cloud;
  cloud.set_subcommand("portal", std::move(portal_alone));
  auto r = cloud_command_from_matches(cloud);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConvErrorKind::MissingSubcommand);

  Matches contacts;
  Matches tag;
  tag.set_subcommand("contacts", std::move(contacts));
  auto t = tag_command_from_matches(tag);
  ASSERT_TRUE(t);
  EXPECT_FALSE(std::get<tag::Contacts>(*t).command.has_value());

  // Once a nested command is named, its own arguments are required, and the error from `rm` must
  // come up through the optional level above it.
  Matches rm;
  Matches with_rm;
  with_rm.set_subcommand("rm", std::move(rm));
  Matches tag2;
  tag2.set_subcommand("contacts", std::move(with_rm));
  t = tag_command_from_matches(tag2);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "the following required argument was not provided: tag");
}

TEST(Conversion, FamilyDefaultsArriveThroughTheTree) {
  Matches speed;
  // The conversion takes defaults as ordinary values of the tree, so the test has to supply them
  // as the parser would.
  speed.add("mb", Value::u64(16)).add("parallel", Value::usize(4)).add("forget", Value::flag(false));
  Matches cloud;
  cloud.set_subcommand("speedtest", std::move(speed));
  auto r = cloud_command_from_matches(cloud);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<cloud::Speedtest>(*r).parallel, 4u);

  Matches edit;
  // A limit of 0 that is present must stay distinct from a limit that is absent: `max_package`
  // ends as 0, `max_daily` as no value.
  edit.add("token", Value::text("t")).add("max_package", Value::u64(0));
  for (const char* id : {"clear_message", "require_email", "optional_email", "clear_password"}) {
    edit.add(id, Value::flag(false));
  }
  Matches portal;
  portal.set_subcommand("edit", std::move(edit));
  auto p = portal_command_from_matches(portal);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(std::get<portal::Edit>(*p).max_package, 0u);
  EXPECT_FALSE(std::get<portal::Edit>(*p).max_daily.has_value());
}

TEST(ConversionDeathTest, KindMismatchIsAnInternalFault) {
  Matches code;
  code.add("words", Value::text("yes"));
  Matches top = top_with("code", std::move(code));
  // EXPECT_EXIT runs the statement in a child process, so the exit with code 101 does not end the
  // test program. The text is matched against the child's standard error.
  EXPECT_EXIT(
      { (void)cli_from_matches(top); }, ::testing::ExitedWithCode(101),
      "Mismatch between definition and access of `words`");

  // `cipher` is left out of the defaults so that the TransportMode added next is its sole value.
  // Both types are stored as choices, so this checks that the enum type itself is compared.
  Matches conn = conn_defaults(false);
  conn.add("cipher", Value::choice(TransportMode::Quic));
  EXPECT_EXIT({ (void)conn_args_from_matches(conn); }, ::testing::ExitedWithCode(101),
              "Mismatch between definition and access of `cipher`");
}

TEST(TagConnConversion, WaitDefaultsTo600) {
  TagConnArgs t;
  t.compress = CompressCodec::Zstd;
  t.interface = {*IpAddress::parse("10.0.0.1")};
  ConnArgs c = tag_conn_args_into_conn_args(t, "wss://tags/ws");
  // The wait was never set on `t`, so the 600 comes from the conversion; an explicit 30 further
  // down is kept. The signal address is taken from the second argument.
  EXPECT_EQ(c.wait, 600u);
  EXPECT_EQ(c.signal, "wss://tags/ws");
  EXPECT_EQ(c.compress, CompressCodec::Zstd);
  EXPECT_EQ(c.interface, t.interface);
  t.wait = 30;
  EXPECT_EQ(tag_conn_args_into_conn_args(t, "x").wait, 30u);
}

}  // namespace
}  // namespace quarn::cli
