#pragma once
// The record of one `quarn` command line: the chosen subcommand as a `Command` variant plus the six
// global values. Values are stored as typed (no path resolved, no URL checked); the dispatcher
// decides what they mean.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/grammar/family_records.hpp"
#include "cli/grammar/matches.hpp"
#include "cli/grammar/value_sets.hpp"

namespace quarn::cli {

// How to reach the peer of a transfer.
struct ConnArgs {
  std::string signal;
  bool lan = false;
  bool relay = false;
  bool no_relay_fallback = false;
  bool force_turn = false;
  TransportMode transport = TransportMode::Auto;
  bool multiconnect = false;
  std::vector<IpAddress> interface;
  double bandwidth = 0.0;  // Mbit/s; 0 = no cap
  CompressCodec compress = CompressCodec::Off;
  CompressLevel compress_level = CompressLevel::Default;
  Cipher cipher = Cipher::Auto;
  std::optional<std::uint64_t> wait;  // seconds; 0 = indefinitely
  bool verbose = false;               // the connection's detail lines on standard error
};

struct PathArgs {
  std::optional<std::string> code;
  ConnArgs conn;
};

struct Send {
  std::vector<std::string> file;
  std::optional<std::string> mirror_s3;
  std::vector<std::string> web_seed;
  PathArgs path_args;
};
struct Batch {
  std::string queue;
  ConnArgs conn;
};
struct Code { bool words = false; };
struct Interfaces {};
struct EgressCheck {
  std::vector<IpAddress> interface;
  std::string host;
};
struct SpeedCheck {
  std::vector<IpAddress> interface;
  std::string host;
  std::string path;
  std::uint64_t mb = 6;
};
struct Speedtest {
  std::string server;
  std::string transport;
  std::size_t streams = 8;
  std::uint64_t secs = 10;
  bool multiconnect = false;
  std::vector<IpAddress> interface;
};

namespace benchmark {
struct Hardware {
  std::uint64_t mb = 1024;
  std::optional<std::string> path;
  bool loopback = false;
};
}  // namespace benchmark
using BenchmarkCommand = std::variant<benchmark::Hardware>;
struct Benchmark { BenchmarkCommand command; };

struct Recv {
  std::optional<std::string> out;
  bool all = false;
  std::vector<std::size_t> files;
  bool pick = false;
  std::optional<std::string> web_seed;
  PathArgs path_args;
};

struct S3 { S3Command command; };
struct Cloud {
  CloudCommand command;
  std::string signal;
  bool quic = false;
  std::optional<std::string> http_mode;
};
struct Tag {
  TagCommand command;
  std::string signal;
};

struct Login {
  bool google = false;
  bool device = false;
  bool setup_2fa = false;
  std::string signal;  // the built-in hub when --signal is absent
};
struct Logout {};
struct Whoami {};
struct ProfileReset { bool confirm = false; };

namespace diagnostics {
struct Status {};
struct Clear { bool confirm = false; };
}  // namespace diagnostics
using DiagnosticsCommand = std::variant<diagnostics::Status, diagnostics::Clear>;
struct Diagnostics { DiagnosticsCommand command; };

namespace config {
struct Get { std::string key; };
struct Set { std::string key, value; };
struct Unset { std::string key; };
struct List { bool all = false; };
struct Path {};
}  // namespace config
using ConfigCommand = std::variant<config::Get, config::Set, config::Unset, config::List, config::Path>;
struct Config { ConfigCommand command; };

using Command = std::variant<Send, Batch, Code, Interfaces, EgressCheck, SpeedCheck, Speedtest, Benchmark, Recv, S3,
                             Cloud, Tag, Login, Logout, Whoami, ProfileReset, Diagnostics, Config>;

struct Cli {
  Command command;
  bool no_usage_stats = false;
  bool no_connection_diagnostics = false;
  bool assume_yes = false;
  std::optional<SecurityProfile> security_profile;
  bool require_verify = false;
  bool json = false;
};

// Conversions of parse results into records (the results are consumed).
ConvResult<Cli> cli_from_matches(Matches& top);
ConvResult<Command> command_from_matches(Matches& top);
ConvResult<ConnArgs> conn_args_from_matches(Matches& m);
ConvResult<PathArgs> path_args_from_matches(Matches& m);
ConvResult<BenchmarkCommand> benchmark_command_from_matches(Matches& m);
ConvResult<DiagnosticsCommand> diagnostics_command_from_matches(Matches& m);
ConvResult<ConfigCommand> config_command_from_matches(Matches& m);

// The connection settings of a tag transfer: the tag family's hub, never LAN, and 600 s of room
// hold time unless --wait said otherwise.
ConnArgs tag_conn_args_into_conn_args(const TagConnArgs& args, const std::string& signal);

}  // namespace quarn::cli
