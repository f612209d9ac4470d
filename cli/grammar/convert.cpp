/*
 * Turns the parse results of a `quarn` command line into the typed records of command_line.hpp.
 * cli_from_matches first converts the subcommand, which is looked up by name in a table of
 * converter functions, and then reads the global options from the same top-level matches. A Reader
 * fetches values by id and returns them bare; finish, or read_record around it, produces the
 * result that can carry an error. Commands with subcommands of their own repeat the table lookup
 * one level down. Reading consumes the matches, so each value is to be read once.
 */
#include <array>

#include "cli/grammar/command_line.hpp"

namespace quarn::cli {
namespace {

// The members of a braced initializer are evaluated in the order written, so the values are read
// from top to bottom. path_args_from_matches is run by `nested` on the options of `send` itself,
// as `--code` and the connection options were declared directly on that command.
ConvResult<Command> send_from(Matches& m) {
  return read_record<Command>(m, [](Reader& r) {
    return Send{.file = r.texts("file"),
                .mirror_s3 = r.opt_text("mirror_s3"),
                .web_seed = r.texts("web_seed"),
                .path_args = r.nested<PathArgs>(path_args_from_matches)};
  });
}

ConvResult<Command> batch_from(Matches& m) {
  return read_record<Command>(m, [](Reader& r) {
    return Batch{.queue = r.text("queue"), .conn = r.nested<ConnArgs>(conn_args_from_matches)};
  });
}

ConvResult<Command> code_from(Matches& m) {
  return read_record<Command>(m, [](Reader& r) { return Code{.words = r.flag("words")}; });
}

// There is nothing to read, but the unused parameter stays, because the rows of kCommands need
// converters of one signature.
ConvResult<Command> interfaces_from(Matches&) { return Command{Interfaces{}}; }

ConvResult<Command> egress_check_from(Matches& m) {
  return read_record<Command>(m, [](Reader& r) {
    return EgressCheck{.interface = r.ips("interface"), .host = r.text("host")};
  });
}

ConvResult<Command> speed_check_from(Matches& m) {
  return read_record<Command>(m, [](Reader& r) {
    return SpeedCheck{.interface = r.ips("interface"), .host = r.text("host"), .path = r.text("path"),
                      .mb = r.u64("mb")};
  });
}

ConvResult<Command> speedtest_from(Matches& m) {
  return read_record<Command>(m, [](Reader& r) {
    return Speedtest{.server = r.text("server"),
                     .transport = r.text("transport"),
                     .streams = r.usize("streams"),
                     .secs = r.u64("secs"),
                     .multiconnect = r.flag("multiconnect"),
                     .interface = r.ips("interface")};
  });
}

// The reads sit in the argument of finish, so they have run before finish decides between the
// record and an error. Calling finish before a read would leave that read out of the outcome.
ConvResult<BenchmarkCommand> hardware_from(Matches& m) {
  Reader r(m);
  return r.finish(BenchmarkCommand{
      benchmark::Hardware{.mb = r.u64("mb"), .path = r.opt_text("path"), .loopback = r.flag("loopback")}});
}

ConvResult<Command> benchmark_from(Matches& m) {
  return read_record<Command>(m, [](Reader& r) {
    return Benchmark{.command = r.nested<BenchmarkCommand>(benchmark_command_from_matches)};
  });
}

ConvResult<Command> recv_from(Matches& m) {
  return read_record<Command>(m, [](Reader& r) {
    return Recv{.out = r.opt_text("out"),
                .all = r.flag("all"),
                .files = r.usizes("files"),
                .pick = r.flag("pick"),
                .web_seed = r.opt_text("web_seed"),
                .path_args = r.nested<PathArgs>(path_args_from_matches)};
  });
}

ConvResult<Command> s3_from(Matches& m) {
  return read_record<Command>(m, [](Reader& r) { return S3{.command = r.nested<S3Command>(s3_command_from_matches)}; });
}

// `command` comes from the subcommand below `cloud`, while the other three values belong to the
// cloud root, where add_family_roots declares them.
ConvResult<Command> cloud_from(Matches& m) {
  return read_record<Command>(m, [](Reader& r) {
    return Cloud{.command = r.nested<CloudCommand>(cloud_command_from_matches),
                 .signal = r.text("signal"),
                 .quic = r.flag("quic"),
                 .http_mode = r.opt_text("http_mode")};
  });
}

ConvResult<Command> tag_from(Matches& m) {
  return read_record<Command>(m, [](Reader& r) {
    return Tag{.command = r.nested<TagCommand>(tag_command_from_matches), .signal = r.text("signal")};
  });
}

ConvResult<Command> login_from(Matches& m) {
  return read_record<Command>(m, [](Reader& r) {
    return Login{.google = r.flag("google"), .device = r.flag("device"), .setup_2fa = r.flag("setup_2fa"),
                 .signal = r.text("signal")};
  });
}

ConvResult<Command> logout_from(Matches&) { return Command{Logout{}}; }
ConvResult<Command> whoami_from(Matches&) { return Command{Whoami{}}; }

ConvResult<Command> profile_reset_from(Matches& m) {
  return read_record<Command>(m, [](Reader& r) { return ProfileReset{.confirm = r.flag("confirm")}; });
}

ConvResult<Command> diagnostics_from(Matches& m) {
  return read_record<Command>(m, [](Reader& r) {
    return Diagnostics{.command = r.nested<DiagnosticsCommand>(diagnostics_command_from_matches)};
  });
}

ConvResult<Command> config_from(Matches& m) {
  return read_record<Command>(m, [](Reader& r) {
    return Config{.command = r.nested<ConfigCommand>(config_command_from_matches)};
  });
}

// The names must equal those given to root.subcommand, hyphens included (`egress-check`). The
// array size is fixed: a row too many does not compile, but a row too few does, and leaves an
// empty last entry. Change the 18 together with the list, and add the record to the Command
// variant.
constexpr std::array<SubcommandRow<Command>, 18> kCommands{{
    {"send", send_from},
    {"batch", batch_from},
    {"code", code_from},
    {"interfaces", interfaces_from},
    {"egress-check", egress_check_from},
    {"speed-check", speed_check_from},
    {"speedtest", speedtest_from},
    {"benchmark", benchmark_from},
    {"recv", recv_from},
    {"s3", s3_from},
    {"cloud", cloud_from},
    {"tag", tag_from},
    {"login", login_from},
    {"logout", logout_from},
    {"whoami", whoami_from},
    {"profile-reset", profile_reset_from},
    {"diagnostics", diagnostics_from},
    {"config", config_from},
}};

ConvResult<DiagnosticsCommand> diag_status_from(Matches&) { return DiagnosticsCommand{std::in_place_type<diagnostics::Status>}; }
ConvResult<DiagnosticsCommand> diag_clear_from(Matches& m) {
  Reader r(m);
  return r.finish(DiagnosticsCommand{diagnostics::Clear{.confirm = r.flag("confirm")}});
}

ConvResult<ConfigCommand> config_get_from(Matches& m) {
  Reader r(m);
  return r.finish(ConfigCommand{config::Get{.key = r.text("key")}});
}
ConvResult<ConfigCommand> config_set_from(Matches& m) {
  Reader r(m);
  return r.finish(ConfigCommand{config::Set{.key = r.text("key"), .value = r.text("value")}});
}
ConvResult<ConfigCommand> config_unset_from(Matches& m) {
  Reader r(m);
  return r.finish(ConfigCommand{config::Unset{.key = r.text("key")}});
}
ConvResult<ConfigCommand> config_list_from(Matches& m) {
  Reader r(m);
  return r.finish(ConfigCommand{config::List{.all = r.flag("all")}});
}
// Two tags are needed: the first tells the result to build its value in place rather than an
// error, the second tells the variant inside to hold config::Path. Path has no members, so no
// further arguments follow.
ConvResult<ConfigCommand> config_path_from(Matches&) { return ConvResult<ConfigCommand>(std::in_place, std::in_place_type<config::Path>); }

}  // namespace

ConvResult<Command> command_from_matches(Matches& top) { return convert_subcommand(top, kCommands); }

ConvResult<Cli> cli_from_matches(Matches& top) {
  // The subcommand goes first, and its error is returned at once, so a line with a bad subcommand
  // value and a bad global value reports the former.
  auto command = command_from_matches(top);
  if (!command) return std::unexpected(std::move(command.error()));
  // Opened only after the subcommand has been converted, and used just for the six global values.
  // An absent `--security-profile` gives an empty optional, not `standard`.
  Reader r(top);
  return r.finish(Cli{.command = std::move(*command),
                      .no_usage_stats = r.flag("no_usage_stats"),
                      .no_connection_diagnostics = r.flag("no_connection_diagnostics"),
                      .assume_yes = r.flag("assume_yes"),
                      .security_profile = r.opt_choice<SecurityProfile>("security_profile"),
                      .require_verify = r.flag("require_verify"),
                      .json = r.flag("json")});
}

ConvResult<ConnArgs> conn_args_from_matches(Matches& m) {
  // signal and lan lead; the other twelve fields are the tag block's, read in the same order.
  Reader r(m);
  // Read into locals, because the ConnArgs they belong to exists only after the tag block has been
  // read.
  std::string signal = r.text("signal");
  const bool lan = r.flag("lan");
  const TagConnArgs rest = r.nested<TagConnArgs>(tag_conn_args_from_matches);
  // The helper is written for tag transfers and sets lan = false and a wait of 600 when none was
  // given. Both are put right below; without those two lines `--lan` would be lost and each plain
  // send would hold its room for 600 s.
  ConnArgs conn = tag_conn_args_into_conn_args(rest, signal);
  conn.lan = lan;
  // Copies the option as parsed. Without `--wait` the helper made it 600 and this line makes it
  // empty again; with `--wait 0` both steps give 0, which means indefinitely.
  conn.wait = rest.wait;
  return r.finish(std::move(conn));
}

// An absent code is kept as an empty optional and is not an error at this point, so send can still
// generate one and recv can still ask for it.
ConvResult<PathArgs> path_args_from_matches(Matches& m) {
  Reader r(m);
  return r.finish(PathArgs{.code = r.opt_text("code"), .conn = r.nested<ConnArgs>(conn_args_from_matches)});
}

ConvResult<BenchmarkCommand> benchmark_command_from_matches(Matches& m) {
  static constexpr std::array<SubcommandRow<BenchmarkCommand>, 1> table{{{"hardware", hardware_from}}};
  return convert_subcommand(m, table);
}

ConvResult<DiagnosticsCommand> diagnostics_command_from_matches(Matches& m) {
  static constexpr std::array<SubcommandRow<DiagnosticsCommand>, 2> table{
      {{"status", diag_status_from}, {"clear", diag_clear_from}}};
  return convert_subcommand(m, table);
}

// The order of the rows is free, as they are found by name, but the names must match the
// subcommands declared for `config`. The table is constexpr and static, so it is built once at
// compile time and not on each call.
ConvResult<ConfigCommand> config_command_from_matches(Matches& m) {
  static constexpr std::array<SubcommandRow<ConfigCommand>, 5> table{{{"get", config_get_from},
                                                                      {"set", config_set_from},
                                                                      {"unset", config_unset_from},
                                                                      {"list", config_list_from},
                                                                      {"path", config_path_from}}};
  return convert_subcommand(m, table);
}

// Copies from `args` and leaves it unchanged, which conn_args_from_matches relies on when it reads
// `rest.wait` afterwards. value_or fills in 600 only for a missing value: unset gives 600, 30
// stays 30, and an explicit 0 stays 0. A new connection field has to be listed here, in the order
// ConnArgs declares it, or it keeps its default for ordinary transfers as well.
ConnArgs tag_conn_args_into_conn_args(const TagConnArgs& args, const std::string& signal) {
  return ConnArgs{.signal = signal,
                  .lan = false,
                  .relay = args.relay,
                  .no_relay_fallback = args.no_relay_fallback,
                  .force_turn = args.force_turn,
                  .transport = args.transport,
                  .multiconnect = args.multiconnect,
                  .interface = args.interface,
                  .bandwidth = args.bandwidth,
                  .compress = args.compress,
                  .compress_level = args.compress_level,
                  .cipher = args.cipher,
                  .wait = args.wait.value_or(600),
                  .verbose = args.verbose};
}

}  // namespace quarn::cli
