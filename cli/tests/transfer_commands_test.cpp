/*
 * Checks that the options of the transfer, checking, account and settings commands reach the right
 * fields with the right types and defaults. Accepted lines are parsed into a Cli whose command is
 * a variant; get_as picks the expected alternative, once more for each nested group. Refused lines
 * go through parse_exit and must give status 2. Only parsing is covered: several tests pin values
 * that the parser lets through and leaves to the code that runs the command.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "cli/grammar/endpoints.hpp"
#include "cli/tests/parse_helpers.hpp"
#include "core/version.hpp"

namespace quarn::cli {
namespace {

using testing::Args;
using testing::get_as;
using testing::parse_exit;
using testing::parse_ok;

// Shortcuts that parse a line and return its command by value, so the result outlives the parsed
// Cli. The line must be a valid one for that command.
Send send_of(const Args& args) { return get_as<Send>(parse_ok(args).command); }
Recv recv_of(const Args& args) { return get_as<Recv>(parse_ok(args).command); }

// Dereferences the parse result unchecked, so pass only literals that are valid addresses.
IpAddress ip(const char* text) { return *IpAddress::parse(text); }

// Positionals and seeds are collected into separate lists, each in the order given, even when they
// are mixed on the line.
TEST(Send, FilesAndSeedsKeepTheirOrder) {
  auto send = send_of({"send", "a.bin", "photos"});
  EXPECT_EQ(send.file, (std::vector<std::string>{"a.bin", "photos"}));
  EXPECT_TRUE(send.web_seed.empty());
  EXPECT_FALSE(send.mirror_s3.has_value());
  EXPECT_FALSE(send.path_args.code.has_value());

  // Only the first "=" separates option and value, so "--web-seed=b=u2" gives "b=u2", the same
  // form as the detached "a=u1".
  send = send_of({"send", "a", "--web-seed", "a=u1", "b", "--web-seed=b=u2", "--mirror-s3", "My Bucket"});
  EXPECT_EQ(send.file, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(send.web_seed, (std::vector<std::string>{"a=u1", "b=u2"}));
  EXPECT_EQ(send.mirror_s3, "My Bucket");
  // An empty code counts as given: the field holds an empty string, which differs from the unset
  // field checked above.
  EXPECT_EQ(send_of({"send", "a", "--code", ""}).path_args.code, "");
  EXPECT_EQ(parse_exit({"send"}).status, 2);
}

TEST(ConnArgs, DefaultsOfAnEmptyGroup) {
  auto batch = get_as<Batch>(parse_ok({"batch", "queue.json"}).command);
  EXPECT_EQ(batch.queue, "queue.json");
  const ConnArgs& c = batch.conn;
  EXPECT_EQ(c.signal, DEFAULT_SIGNAL_URL);
  EXPECT_FALSE(c.lan || c.relay || c.no_relay_fallback || c.force_turn || c.multiconnect);
  // Comparing the numbers rather than the enumerator names pins the codes themselves, so
  // reordering an enumeration fails here.
  EXPECT_EQ(static_cast<int>(c.transport), 0);
  EXPECT_TRUE(c.interface.empty());
  EXPECT_EQ(c.bandwidth, 0.0);
  EXPECT_EQ(static_cast<int>(c.compress), 0);
  // The one default in this group that is not zero: the level's words are fast, default and max,
  // so "default" has code 1.
  EXPECT_EQ(static_cast<int>(c.compress_level), 1);
  EXPECT_EQ(static_cast<int>(c.cipher), 0);
  EXPECT_FALSE(c.wait.has_value());
  EXPECT_EQ(parse_exit({"batch"}).status, 2);
  EXPECT_EQ(parse_exit({"batch", "q.json", "--code", "x"}).status, 2) << "batch jobs carry their own codes";
}

// Sets each option to something other than its default, so a value stored in the wrong field, or
// dropped, shows up.
TEST(ConnArgs, EveryOptionLandsInItsField) {
  auto c = recv_of({"recv", "--code", "abc", "--signal", "wss://h/ws", "--lan", "--relay", "--no-relay-fallback",
                    "--force-turn", "--transport", "https", "--multiconnect", "--interface", "10.0.0.2",
                    "--bandwidth", "6.25", "--compress", "lz4", "--compress-level", "max", "--cipher", "chacha20",
                    "--wait", "30"})
               .path_args;
  EXPECT_EQ(c.code, "abc");
  EXPECT_EQ(c.conn.signal, "wss://h/ws");
  // The parser accepts all five path flags together; none of them excludes another at this stage.
  EXPECT_TRUE(c.conn.lan && c.conn.relay && c.conn.no_relay_fallback && c.conn.force_turn && c.conn.multiconnect);
  EXPECT_EQ(c.conn.transport, TransportMode::Https);
  EXPECT_EQ(c.conn.interface, std::vector<IpAddress>{ip("10.0.0.2")});
  EXPECT_EQ(c.conn.bandwidth, 6.25);
  EXPECT_EQ(c.conn.compress, CompressCodec::Lz4);
  EXPECT_EQ(c.conn.compress_level, CompressLevel::Max);
  EXPECT_EQ(c.conn.cipher, Cipher::Chacha20);
  EXPECT_EQ(c.conn.wait, 30u);
}

// --verbose (or -v) on every command that connects to a peer; the others refuse it.
TEST(ConnArgs, VerboseOnEveryCommandThatConnects) {
  struct Case {
    Args args;
    // Reads the verbose flag from wherever the command keeps it. The lambdas capture nothing, so
    // they convert to this plain function pointer.
    bool (*verbose)(const Cli&);
  };
  const std::vector<Case> cases = {
      {{"send", "a.bin"}, [](const Cli& c) { return std::get<Send>(c.command).path_args.conn.verbose; }},
      {{"recv", "--code", "x"}, [](const Cli& c) { return std::get<Recv>(c.command).path_args.conn.verbose; }},
      {{"batch", "q.json"}, [](const Cli& c) { return std::get<Batch>(c.command).conn.verbose; }},
      {{"tag", "send", "@bob", "a.bin"},
       [](const Cli& c) { return std::get<tag::Send>(std::get<Tag>(c.command).command).conn.verbose; }},
      {{"tag", "listen", "--out", "in"},
       [](const Cli& c) { return std::get<tag::Listen>(std::get<Tag>(c.command).command).conn.verbose; }},
      {{"tag", "offers", "accept", "o1"}, [](const Cli& c) {
         // The command below "offers" is optional, hence the dereference; the line given here
         // names "accept", so it is set.
         return std::get<offers::Accept>(*std::get<tag::Offers>(std::get<Tag>(c.command).command).command).conn.verbose;
       }},
  };
  for (const Case& c : cases) {
    // Uses the first two words as a label, so each case needs at least two.
    SCOPED_TRACE(c.args.front() + " " + c.args[1]);
    EXPECT_FALSE(c.verbose(parse_ok(c.args)));
    for (const char* flag : {"--verbose", "-v"}) {
      // Works on a copy, so each spelling is tried on the plain line and not on top of the one
      // before.
      Args with = c.args;
      with.emplace_back(flag);
      EXPECT_TRUE(c.verbose(parse_ok(with))) << flag;
    }
    Args twice = c.args;
    twice.insert(twice.end(), {"-v", "-v"});
    EXPECT_EQ(parse_exit(twice).status, 2);
  }
  // The last line shows that -v is not a global option: "send" accepts it after its name but not
  // in front.
  for (const Args& refused : {Args{"code", "-v"}, Args{"interfaces", "--verbose"}, Args{"-v", "send", "a.bin"}})
    EXPECT_EQ(parse_exit(refused).status, 2) << refused.front();
  EXPECT_NE(parse_exit({"send", "--help"}).out.find("-v,--verbose"), std::string::npos);
  EXPECT_NE(parse_exit({"recv", "--help"}).out.find("-v,--verbose"), std::string::npos);
}

TEST(ConnArgs, InterfacesRepeatInOrderAndMustBeAddresses) {
  auto conn = recv_of({"recv", "--interface", "10.0.0.2", "--interface", "fe80::1"}).path_args.conn;
  ASSERT_EQ(conn.interface.size(), 2u);
  EXPECT_EQ(conn.interface[0].to_string(), "10.0.0.2");
  EXPECT_TRUE(conn.interface[1].v6);
  EXPECT_EQ(conn.interface[1].to_string(), "fe80::1");
  for (const char* bad : {"eth0", "localhost", "10.0.0.2:80", "[fe80::1]", "10.0.0.2,10.0.0.3", "10.0.0.2/24",
                          "fe80::1%eth0", "010.0.0.2", ""}) {
    EXPECT_EQ(parse_exit({"recv", "--interface", bad}).status, 2) << bad;
  }
}

// Exponents, a leading plus, a missing integer part and "inf" are accepted, so code that uses the
// value must cope with negative and infinite numbers. Hexadecimal, surrounding spaces and a
// decimal comma are refused.
TEST(ConnArgs, BandwidthIsAFloat) {
  EXPECT_EQ(recv_of({"recv", "--bandwidth", "1e3"}).path_args.conn.bandwidth, 1000.0);
  EXPECT_EQ(recv_of({"recv", "--bandwidth=-5"}).path_args.conn.bandwidth, -5.0);
  EXPECT_EQ(recv_of({"recv", "--bandwidth", "+.5"}).path_args.conn.bandwidth, 0.5);
  EXPECT_TRUE(std::isinf(recv_of({"recv", "--bandwidth", "inf"}).path_args.conn.bandwidth));
  EXPECT_EQ(parse_exit({"recv", "--bandwidth", "-5"}).status, 2);
  for (const char* bad : {"fast", "0x10", " 5", "5 ", "", "1,5"}) {
    EXPECT_EQ(parse_exit({"recv", "--bandwidth", bad}).status, 2) << bad;
  }
}

TEST(ConnArgs, WaitIsAnUnsignedInteger) {
  EXPECT_EQ(recv_of({"recv", "--wait", "0"}).path_args.conn.wait, 0u);
  // The largest 64-bit value, 2^64 - 1. The list below holds the next number up, which must be
  // refused and not wrap around to 0.
  EXPECT_EQ(recv_of({"recv", "--wait", "18446744073709551615"}).path_args.conn.wait, UINT64_MAX);
  for (const char* bad : {"-1", "1.5", "x", "18446744073709551616", ""}) {
    // The value is attached with "=" so that "-1" reaches the number check; as a separate word it
    // would be taken for an option.
    EXPECT_EQ(parse_exit({"recv", std::string("--wait=") + bad}).status, 2) << bad;
  }
}

// A second value is an error and does not replace the first, even when, as with --lan, both say
// the same.
TEST(ConnArgs, SingleValuedOptionsRefuseRepeats) {
  EXPECT_EQ(parse_exit({"recv", "--cipher", "auto", "--cipher", "aes256"}).status, 2);
  EXPECT_EQ(parse_exit({"recv", "--lan", "--lan"}).status, 2);
  EXPECT_EQ(parse_exit({"recv", "--code", "a", "--code", "b"}).status, 2);
}

TEST(Recv, FilesAreCommaSeparatedAndCollected) {
  // Both forms add to one list: "0,2" and then "5" give 0, 2, 5.
  EXPECT_EQ(recv_of({"recv", "--files", "0,2", "--files", "5"}).files, (std::vector<std::size_t>{0, 2, 5}));
  // Duplicates are kept, so whoever uses the list must expect the same index twice.
  EXPECT_EQ(recv_of({"recv", "--files", "2,2"}).files, (std::vector<std::size_t>{2, 2}));
  EXPECT_EQ(recv_of({"recv", "--files", "+1"}).files, (std::vector<std::size_t>{1}));
  // One bad item refuses the whole option. "1,,2" fails because of its empty middle item, which is
  // not skipped.
  for (const char* bad : {"1,x", "-1", "1,,2", "1.0", "", "18446744073709551616"}) {
    EXPECT_EQ(parse_exit({"recv", std::string("--files=") + bad}).status, 2) << bad;
  }
}

TEST(Recv, DefaultsAndSelections) {
  auto recv = recv_of({"recv"});
  EXPECT_FALSE(recv.all);
  EXPECT_TRUE(recv.files.empty());
  EXPECT_FALSE(recv.pick);
  EXPECT_FALSE(recv.out.has_value());
  EXPECT_FALSE(recv.web_seed.has_value());
  // --all, --pick and --files may stand together as far as the parser is concerned; which one wins
  // is not decided here.
  recv = recv_of({"recv", "--all", "--pick", "--files", "3", "--out", "dl", "--web-seed", "https://m/x"});
  EXPECT_TRUE(recv.all && recv.pick);
  EXPECT_EQ(recv.out, "dl");
  EXPECT_EQ(recv.web_seed, "https://m/x");
  // For recv this option holds a single value, unlike the repeatable one of send.
  EXPECT_EQ(parse_exit({"recv", "--web-seed", "a", "--web-seed", "b"}).status, 2);
}

TEST(Code, WordsFlag) {
  EXPECT_FALSE(get_as<Code>(parse_ok({"code"}).command).words);
  EXPECT_TRUE(get_as<Code>(parse_ok({"code", "--words"}).command).words);
}

TEST(Checks, DefaultsAndTypes) {
  EXPECT_TRUE(std::holds_alternative<Interfaces>(parse_ok({"interfaces"}).command));
  auto egress = get_as<EgressCheck>(parse_ok({"egress-check"}).command);
  EXPECT_TRUE(egress.interface.empty());
  EXPECT_EQ(egress.host, DEFAULT_IP_ECHO_HOST);

  auto speed = get_as<SpeedCheck>(
      parse_ok({"speed-check", "--interface", "10.0.0.2", "--interface", "192.168.1.5", "--mb", "2"}).command);
  EXPECT_EQ(speed.interface, (std::vector<IpAddress>{ip("10.0.0.2"), ip("192.168.1.5")}));
  EXPECT_EQ(speed.mb, 2u);
  EXPECT_EQ(speed.path, "/100MB.bin");
  EXPECT_EQ(speed.host, DEFAULT_DOWNLOAD_HOST);
  // The size is an unsigned whole number, so a sign and a fraction are both refused.
  EXPECT_EQ(parse_exit({"speed-check", "--mb=-1"}).status, 2);
  EXPECT_EQ(parse_exit({"speed-check", "--mb", "1.5"}).status, 2);
  const auto empty_path = parse_exit({"speed-check", "--path", ""});
  EXPECT_EQ(empty_path.status, 2);
  EXPECT_NE(empty_path.err.find("a path must not be empty"), std::string::npos) << empty_path.err;

  auto test = get_as<Speedtest>(parse_ok({"speedtest"}).command);
  EXPECT_EQ(test.server, DEFAULT_SPEEDTEST_SERVER);
  // Here the transport is plain text, not the enumeration the connection options use, which is why
  // "foo" parses below.
  EXPECT_EQ(test.transport, "quic");
  EXPECT_EQ(test.streams, 8u);
  EXPECT_EQ(test.secs, 10u);
  EXPECT_FALSE(test.multiconnect);
  // Zero seconds and an unknown transport both get through the parser, so these values arrive
  // unchecked at the code that uses them.
  test = get_as<Speedtest>(
      parse_ok({"speedtest", "--streams", "64", "--secs", "0", "--transport", "foo", "--interface", "2001:db8::1"})
          .command);
  EXPECT_EQ(test.streams, 64u);
  EXPECT_EQ(test.secs, 0u);
  EXPECT_EQ(test.transport, "foo");
  EXPECT_FALSE(test.multiconnect) << "--interface implies multiconnect only in the handler";
  EXPECT_EQ(test.interface, std::vector<IpAddress>{ip("2001:db8::1")});
  EXPECT_EQ(parse_exit({"speedtest", "--interface", "eth0"}).status, 2);
}

TEST(Checks, BenchmarkHardware) {
  // Two steps, because the group command holds a variant of its own: first Benchmark, then
  // Hardware inside it.
  auto hw = get_as<benchmark::Hardware>(get_as<Benchmark>(parse_ok({"benchmark", "hardware"}).command).command);
  EXPECT_EQ(hw.mb, 1024u);
  EXPECT_FALSE(hw.path.has_value());
  EXPECT_FALSE(hw.loopback);
  hw = get_as<benchmark::Hardware>(
      get_as<Benchmark>(parse_ok({"benchmark", "hardware", "--mb", "5", "--path", "/d", "--loopback"}).command)
          .command);
  EXPECT_EQ(hw.mb, 5u);
  EXPECT_EQ(hw.path, "/d");
  EXPECT_TRUE(hw.loopback);
  // An empty folder names none (it stood for the current one).
  const auto empty_path = parse_exit({"benchmark", "hardware", "--path", ""});
  EXPECT_EQ(empty_path.status, 2);
  EXPECT_NE(empty_path.err.find("a path must not be empty"), std::string::npos) << empty_path.err;
}

TEST(Account, LoginFlags) {
  auto login = get_as<Login>(parse_ok({"login"}).command);
  EXPECT_FALSE(login.google || login.device || login.setup_2fa);
  login = get_as<Login>(parse_ok({"login", "--google", "--device"}).command);
  EXPECT_TRUE(login.google && login.device);
  EXPECT_TRUE(get_as<Login>(parse_ok({"login", "--setup-2fa"}).command).setup_2fa);
  // --setup-2fa excludes --device. Both orders are tried, since the conflict must not depend on
  // which flag comes first; --google and --device do combine.
  EXPECT_EQ(parse_exit({"login", "--device", "--setup-2fa"}).status, 2);
  EXPECT_EQ(parse_exit({"login", "--setup-2fa", "--device"}).status, 2);
  EXPECT_TRUE(std::holds_alternative<Logout>(parse_ok({"logout"}).command));
  EXPECT_TRUE(std::holds_alternative<Whoami>(parse_ok({"whoami"}).command));
}

// --yes sets the global assume_yes and nothing else. The commands that erase something keep a
// separate confirm field that only their own --confirm sets, wherever -y or --yes stands on the
// line.
TEST(Account, ConfirmIsNeverTakenFromYes) {
  auto cli = parse_ok({"--yes", "profile-reset"});
  EXPECT_TRUE(cli.assume_yes);
  EXPECT_FALSE(get_as<ProfileReset>(cli.command).confirm);
  EXPECT_TRUE(get_as<ProfileReset>(parse_ok({"profile-reset", "--confirm"}).command).confirm);

  auto clear = [](const Args& args) {
    return get_as<diagnostics::Clear>(get_as<Diagnostics>(parse_ok(args).command).command);
  };
  EXPECT_FALSE(clear({"-y", "diagnostics", "clear"}).confirm);
  EXPECT_FALSE(clear({"diagnostics", "clear", "--yes"}).confirm);
  EXPECT_TRUE(clear({"diagnostics", "clear", "--confirm"}).confirm);
  EXPECT_TRUE(std::holds_alternative<diagnostics::Status>(
      get_as<Diagnostics>(parse_ok({"diagnostics", "status"}).command).command));
  // --confirm belongs to "clear" alone; its sibling "status" refuses it.
  EXPECT_EQ(parse_exit({"diagnostics", "status", "--confirm"}).status, 2);
}

TEST(Account, Config) {
  auto config = [](const Args& args) { return get_as<Config>(parse_ok(args).command).command; };
  auto set = get_as<config::Set>(config({"config", "set", "out_dir", "/home/me/My Files"}));
  EXPECT_EQ(set.key, "out_dir");
  // The value arrives as one argument, so its space needs no special treatment and is kept.
  EXPECT_EQ(set.value, "/home/me/My Files");
  // Keys are not looked up while parsing: an unknown one is passed on as it is.
  EXPECT_EQ(get_as<config::Get>(config({"config", "get", "no_such_key"})).key, "no_such_key");
  EXPECT_EQ(get_as<config::Unset>(config({"config", "unset", "k"})).key, "k");
  EXPECT_FALSE(get_as<config::List>(config({"config", "list"})).all);
  EXPECT_TRUE(get_as<config::List>(config({"config", "list", "--all"})).all);
  EXPECT_TRUE(std::holds_alternative<config::Path>(config({"config", "path"})));
  // "set" takes exactly a key and a value; one word fewer or more is refused.
  EXPECT_EQ(parse_exit({"config", "set", "k"}).status, 2);
  EXPECT_EQ(parse_exit({"config", "set", "k", "v", "w"}).status, 2);
  EXPECT_EQ(parse_exit({"config", "get"}).status, 2);
}

}  // namespace
}  // namespace quarn::cli
