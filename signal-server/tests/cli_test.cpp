/*
 * Runs the command-line reader over argument lists and checks the outcome, the settings it fills
 * in and the exact text of refusals. Tests go through read(), which starts from a default
 * configuration and listen address, or call read_command_line directly when they need the reason
 * for a refusal. The reader goes from left to right and ends with Run, Help or Refused; the first
 * refusal or request for help stops it. The one-shot modes are found by separate scans over the
 * same arguments, and their flags leave the outcome at Run.
 */
#include "signal-server/hub/cli.hpp"

#include <gtest/gtest.h>

namespace quarn::hub {
namespace {

// The listen address is not part of HubConfig; the reader writes it through its own parameter.
// outcome has no initial value until read() sets it.
struct Read {
  HubConfig config;
  std::string addr = DEFAULT_LISTEN_ADDR;
  CliOutcome outcome;
};

Read read(const std::vector<std::string>& args) {
  Read r;
  r.outcome = read_command_line(args, r.config, r.addr);
  return r;
}

TEST(HubCommandLine, DefaultsWithoutArguments) {
  auto r = read({});
  EXPECT_EQ(r.outcome, CliOutcome::Run);
  EXPECT_EQ(r.addr, ":8080");
  EXPECT_EQ(r.config.max_conns, 10000u);
  EXPECT_EQ(r.config.max_conns_per_ip, 64u);
  EXPECT_EQ(r.config.relay_bytes_per_sec, 1048576);
  EXPECT_FALSE(r.config.enable_relay);
  // No relay address at all, which differs from an empty one: an empty value on the command line
  // is refused.
  EXPECT_FALSE(r.config.relay_tcp_addr);
}

TEST(HubCommandLine, ListenAddress) {
  EXPECT_EQ(read({"--addr", ":9000"}).addr, ":9000");
  // When a flag is repeated the last value counts. Addresses are kept as written, and port 0, port
  // 65535, a host name and a bracketed IPv6 address are accepted.
  EXPECT_EQ(read({"-addr", ":1", "-addr", ":2"}).addr, ":2");
  for (const char* addr : {"127.0.0.1:0", "[::1]:8080", "hub.example:80", "[::]:65535"})
    EXPECT_EQ(read({"-addr", addr}).addr, addr);
}

// A flag without its value, or with one that does not parse or is out of range, starts nothing:
// the line names the flag as written and what a right value looks like.
TEST(HubCommandLine, MissingAndBadValuesRefuseTheCommandLine) {
  // These phrases serve two messages: they follow "needs a value:" when the flag ends the line,
  // and stand before ", not" when the value is wrong.
  const std::string cap = "a whole number from 0 to 4294967295 (0 = unlimited)";
  const std::string share = "a share from 0 to 1, such as 0.05";
  const std::string listen = "a listen address such as :8080, 127.0.0.1:8080 or [::1]:8080";
  const std::string relay = "an address such as :8443 or 127.0.0.1:8443";
  struct Case {
    std::vector<std::string> args;
    std::string why;
  };
  // The argument after a flag is taken as its value even when it looks like a flag, so -addr
  // followed by -enable-relay is a bad address and not a missing one. A good value earlier does
  // not save a bad one later. 4294967296 is 2^32, one past the range. Blanks are not trimmed.
  // Hexadecimal is refused although 0x1p-1 is 0.5, while 1.5e0 fails for its size and not its
  // notation.
  const Case cases[] = {
      {{"--addr"}, "quarn-signal: --addr needs a value: " + listen},
      {{"-addr", "-enable-relay"}, "quarn-signal: -addr needs " + listen + ", not \"-enable-relay\""},
      {{"-addr", "8080"}, "quarn-signal: -addr needs " + listen + ", not \"8080\""},
      {{"-addr", ":web"}, "quarn-signal: -addr needs " + listen + ", not \":web\""},
      {{"-addr", ":65536"}, "quarn-signal: -addr needs " + listen + ", not \":65536\""},
      {{"-addr", "[::1:80"}, "quarn-signal: -addr needs " + listen + ", not \"[::1:80\""},
      {{"-relay-tcp-addr"}, "quarn-signal: -relay-tcp-addr needs a value: " + relay},
      {{"-relay-tcp-addr", ""}, "quarn-signal: -relay-tcp-addr needs " + relay + ", not \"\""},
      {{"-max-conns", "abc"}, "quarn-signal: -max-conns needs " + cap + ", not \"abc\""},
      {{"-max-conns", "-5"}, "quarn-signal: -max-conns needs " + cap + ", not \"-5\""},
      {{"-max-conns", "4294967296"}, "quarn-signal: -max-conns needs " + cap + ", not \"4294967296\""},
      {{"-max-conns", " 7"}, "quarn-signal: -max-conns needs " + cap + ", not \" 7\""},
      {{"-max-conns", "+"}, "quarn-signal: -max-conns needs " + cap + ", not \"+\""},
      {{"-max-conns", "5", "-max-conns"}, "quarn-signal: -max-conns needs a value: " + cap},
      {{"--max-conns-per-ip", "1.5"}, "quarn-signal: --max-conns-per-ip needs " + cap + ", not \"1.5\""},
      {{"-relay-bytes-per-sec", "x"},
       "quarn-signal: -relay-bytes-per-sec needs a whole number of bytes per second (0 or below = no limit), not "
       "\"x\""},
      {{"-relay-bytes-per-sec", "1.5"},
       "quarn-signal: -relay-bytes-per-sec needs a whole number of bytes per second (0 or below = no limit), not "
       "\"1.5\""},
      {{"-relay-bytes-per-sec"},
       "quarn-signal: -relay-bytes-per-sec needs a value: a whole number of bytes per second (0 or below = no limit)"},
      {{"-chaos-loss", "2"}, "quarn-signal: -chaos-loss needs " + share + ", not \"2\""},
      {{"-chaos-loss", "0.3", "-chaos-loss", "abc"}, "quarn-signal: -chaos-loss needs " + share + ", not \"abc\""},
      {{"-chaos-loss", "-0.1"}, "quarn-signal: -chaos-loss needs " + share + ", not \"-0.1\""},
      {{"-chaos-loss", "nan"}, "quarn-signal: -chaos-loss needs " + share + ", not \"nan\""},
      {{"-chaos-dup", "1.5e0"}, "quarn-signal: -chaos-dup needs " + share + ", not \"1.5e0\""},
      {{"-chaos-dup", "0x1p-1"}, "quarn-signal: -chaos-dup needs " + share + ", not \"0x1p-1\""},
      {{"-chaos-dup", "0.5", "-chaos-dup"}, "quarn-signal: -chaos-dup needs a value: " + share},
      {{"-chaos-delay-ms", "-1"}, "quarn-signal: -chaos-delay-ms needs a whole number of milliseconds, not \"-1\""},
      {{"-chaos-delay-ms"}, "quarn-signal: -chaos-delay-ms needs a value: a whole number of milliseconds"},
      {{"-max-rooms", "many"}, "quarn-signal: -max-rooms needs a whole number, not \"many\""},
      {{"-allow-origin"}, "quarn-signal: -allow-origin needs a value: an origin such as https://example.com"},
      {{"-migrate-sqlite"}, "quarn-signal: -migrate-sqlite needs a value: the path of the SQLite file to import"},
      {{"-migrate-sqlite", ""}, "quarn-signal: -migrate-sqlite needs the path of the SQLite file to import, not \"\""},
  };
  for (const auto& c : cases) {
    HubConfig config;
    std::string addr = DEFAULT_LISTEN_ADDR, why;
    EXPECT_EQ(read_command_line(c.args, config, addr, &why), CliOutcome::Refused) << c.args.front();
    EXPECT_EQ(why, c.why);
  }
}

TEST(HubCommandLine, AnythingButAFlagRefusesTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    const char* why;
  };
  // A flag has one or two dashes and its value is a separate argument, so -addr=:9000 is an
  // unknown name as a whole and a lone dash is no flag. The short form of help is -h only, not
  // --h.
  const Case cases[] = {
      {{"-adr", ":9000"}, "quarn-signal: unknown flag -adr"},
      {{"-version"}, "quarn-signal: unknown flag -version"},
      {{"-addr=:9000"}, "quarn-signal: unknown flag -addr=:9000"},
      {{"---addr", ":9"}, "quarn-signal: unknown flag ---addr"},
      {{"--h"}, "quarn-signal: unknown flag --h"},
      {{"addr", ":9"}, "quarn-signal: unexpected argument \"addr\""},
      {{"-addr", ":1", "stray"}, "quarn-signal: unexpected argument \"stray\""},
      {{"-enable-relay", "-"}, "quarn-signal: unexpected argument \"-\""},
      // The first refusal stops the reading: a later -h is not looked at.
      {{"-nope", "-h"}, "quarn-signal: unknown flag -nope"},
  };
  for (const auto& c : cases) {
    HubConfig config;
    std::string addr = DEFAULT_LISTEN_ADDR, why;
    EXPECT_EQ(read_command_line(c.args, config, addr, &why), CliOutcome::Refused) << c.args.front();
    EXPECT_EQ(why, c.why);
  }
  // The one-shot modes' flags and the ignored ones are flags too.
  const std::vector<std::vector<std::string>> accepted = {
      {"-validate-policy"}, {"--migrate-sqlite", "old.db"}, {"-max-rooms", "5"},
      {"--allow-origin", "https://x"}, {"-migrate-again"}};
  // The reader only has to accept these, with their values; wants_policy_validation and
  // migrate_sqlite_arg are what look for the modes.
  for (const auto& ok : accepted) EXPECT_EQ(read(ok).outcome, CliOutcome::Run) << ok.front();
}

TEST(HubCommandLine, UsageListsEveryFlagAndTheRelayRates) {
  const std::string usage = usage_text();
  // The blank after "-max-conns " keeps the longer -max-conns-per-ip from passing for it.
  for (const char* flag : {"-addr ", "-enable-relay", "-relay-bytes-per-sec", "-relay-tcp-addr", "-max-conns ",
                           "-max-conns-per-ip", "-chaos-loss", "-chaos-dup", "-chaos-delay-ms", "-max-rooms",
                           "-allow-origin", "-validate-policy", "-migrate-sqlite", "-migrate-again", "-help"})
    EXPECT_NE(usage.find(flag), std::string::npos) << flag;
  EXPECT_NE(usage.find("default 1048576"), std::string::npos);
  EXPECT_NE(usage.find("QUARN_RELAY_TCP_BYTES_PER_SEC"), std::string::npos);
  EXPECT_NE(usage.find("default 16777216"), std::string::npos);
  EXPECT_NE(usage.find("-max-rooms N             accepted and ignored"), std::string::npos);
  EXPECT_EQ(usage.back(), '\n');
}

TEST(HubCommandLine, UnsignedLimits) {
  struct Case {
    std::vector<std::string> args;
    std::uint32_t want;
  };
  const Case cases[] = {
      {{"-max-conns", "+7"}, 7},
      {{"-max-conns", "0"}, 0},
      {{"-max-conns", "4294967295"}, 4294967295u},
      {{"-max-conns", "5", "-max-conns", "6"}, 6},
  };
  // 0 is stored as it is, and 4294967295 is the top of the 32-bit range.
  for (const auto& c : cases) EXPECT_EQ(read(c.args).config.max_conns, c.want) << c.args.back();
  EXPECT_EQ(read({"--max-conns-per-ip", "0"}).config.max_conns_per_ip, 0u);
}

TEST(HubCommandLine, SharesAndDelay) {
  EXPECT_DOUBLE_EQ(read({"-chaos-loss", "0.3"}).config.chaos_loss, 0.3);
  EXPECT_DOUBLE_EQ(read({"-chaos-loss", "1"}).config.chaos_loss, 1.0);
  // A plus sign, a missing leading zero and an exponent are fine as long as the result lies from 0
  // to 1, ends included: 5e-1 is 0.5.
  EXPECT_DOUBLE_EQ(read({"-chaos-dup", "+.25"}).config.chaos_dup, 0.25);
  EXPECT_DOUBLE_EQ(read({"-chaos-dup", "5e-1"}).config.chaos_dup, 0.5);
  EXPECT_DOUBLE_EQ(read({"-chaos-dup", "0"}).config.chaos_dup, 0.0);
  EXPECT_EQ(read({"-chaos-delay-ms", "250"}).config.chaos_delay_ms, 250u);
}

TEST(HubCommandLine, RelayFlags) {
  // -max-rooms and -allow-origin must still consume their values, or 10 would be read as a stray
  // argument. The -1 is a value too: a negative rate means no limit, whereas -max-conns refuses
  // negative numbers.
  auto r = read({"-max-rooms", "10", "-enable-relay", "-allow-origin", "https://x", "-relay-bytes-per-sec", "-1"});
  EXPECT_EQ(r.outcome, CliOutcome::Run);
  EXPECT_TRUE(r.config.enable_relay);
  EXPECT_EQ(r.config.relay_bytes_per_sec, -1);
  // The lowest 64-bit number must parse, although its digits without the sign do not fit a signed
  // 64-bit integer.
  EXPECT_EQ(read({"-relay-bytes-per-sec", "-9223372036854775808"}).config.relay_bytes_per_sec, INT64_MIN);
  EXPECT_EQ(read({"-relay-tcp-addr", ":9443"}).config.relay_tcp_addr, ":9443");
}

TEST(HubCommandLine, HelpStopsReading) {
  EXPECT_EQ(read({"-enable-relay", "-h"}).outcome, CliOutcome::Help);
  EXPECT_EQ(read({"--help"}).outcome, CliOutcome::Help);
  EXPECT_EQ(read({"-help"}).outcome, CliOutcome::Help);
  // A value is never a flag, even when it spells one.
  EXPECT_EQ(read({"-allow-origin", "-h"}).outcome, CliOutcome::Run);
  // Here -h is consumed as the address and fails as one, so the outcome is a refusal and not the
  // help.
  EXPECT_EQ(read({"-addr", "-h"}).outcome, CliOutcome::Refused);
}

TEST(HubCommandLine, SeparateScans) {
  // The scans do not judge the rest of the line: -x, which the reader would refuse, does not hide
  // the flag.
  EXPECT_TRUE(wants_policy_validation({"-x", "--validate-policy"}));
  EXPECT_FALSE(wants_policy_validation({"-validate-policy=1"}));
  // The first path counts here, the opposite of repeated flags in the reader. A flag at the end of
  // the line, with no path after it, gives none.
  EXPECT_EQ(migrate_sqlite_arg({"-migrate-sqlite", "a.db", "--migrate-sqlite", "b.db"}), "a.db");
  EXPECT_FALSE(migrate_sqlite_arg({"-addr", ":1", "-migrate-sqlite"}));
  EXPECT_FALSE(migrate_sqlite_arg({}));
}

TEST(HubCommandLine, InvalidUtf8ArgumentsAreReplaced) {
  char prog[] = "quarn_signal";
  char bad[] = "-addr";
  char val[] = ":80\xff";
  char* argv[] = {prog, bad, val};
  // The program name is dropped, so two of the three remain. The byte ff cannot occur in UTF-8 and
  // is replaced by U+FFFD, which is EF BF BD.
  auto args = arguments_from(3, argv);
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[1], ":80\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quarn::hub
