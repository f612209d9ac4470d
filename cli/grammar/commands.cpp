/*
 * Declares the `quarn` command line as data: which subcommands exist and which options each one
 * takes, with their kinds, defaults and help. build_cli_command creates the Grammar, passes its
 * root through a run of add_* helpers, then sets the version and about text and calls finish last.
 * The shared option groups return the command they were given, so one group can build on another.
 * The id strings are the contract with the conversion step: a value is read back under the id
 * declared for it, so renaming an id means renaming it where it is read too.
 */
#include "cli/grammar/commands.hpp"

#include <string>

#include "core/text.hpp"
#include "core/version.hpp"
#include "cli/grammar/endpoints.hpp"

namespace quarn::cli {
namespace {

// The strings are taken by value and moved into the Arg, so a temporary passed in is not copied
// again. `value_name` may be left out, as `--out` on recv does, and is then an empty string.
Arg text_option(std::string id, std::string help, std::string value_name = {}) {
  return {.id = std::move(id), .kind = ValueKind::Text, .help = std::move(help), .value_name = std::move(value_name)};
}

// A text naming a path (a folder, or a path on a host): an empty word names none and is refused
// as a path's would be, instead of standing for the current folder or a request for "".
Arg path_text_option(Arg a) {
  // The parser captures nothing, so it holds no reference to the local `a`, which is gone once the
  // function has returned. It receives the option's display name only to put it into the error.
  a.parser = [](std::string_view display, std::string_view word) -> Result<Value> {
    // Encoding is tested first, so undecodable bytes get their own message. An empty word is valid
    // UTF-8 and passes this line, to be caught by the next; `/100MB.bin` passes both and is stored
    // unchanged.
    if (!is_valid_utf8(word)) return invalid_value(display, word, "invalid UTF-8 was detected");
    if (word.empty()) return invalid_value(display, word, "a path must not be empty");
    return Value::text(std::string(word));
  };
  // Only the parser is replaced. Id, help, default and value name stay as the caller set them, so
  // this can wrap a literal Arg as well as the result of text_option.
  return a;
}

// The Arg keeps the address of `set`, not a copy, so the set must outlive the grammar that uses
// it; do not pass a temporary. `default_word` is a word as the user would type it, so it has to be
// one that the set knows.
Arg choice_option(std::string id, const ValueSet& set, std::string default_word, std::string help) {
  return {.id = std::move(id), .kind = ValueKind::Choice, .help = std::move(help),
          .default_value = std::move(default_word), .set = &set};
}

// The id is fixed to `interface`, so a command can take this option once, and the converters read
// it back as a list of addresses under that id. Giving `--interface` twice yields two entries;
// leaving it out yields an empty list, which the help texts describe as automatic selection.
Arg ip_list(std::string help) {
  return {.id = "interface", .kind = ValueKind::Ip, .help = std::move(help), .value_name = "IP", .repeatable = true};
}

// These three texts are shared by add_conn_args and add_tag_conn_args, so an edit changes the help
// of both groups. They are std::string objects set up during static initialization, so the grammar
// must not be built from another file's static initializer, which might run before them.
const std::string kRelayHelp = "Force the last-resort relay path (QUIC tunneled via the signaling server)";
const std::string kNoRelayFallbackHelp = "Disable the automatic ICE->relay fallback when hole-punching fails";
const std::string kCompressLevelHelp = "Compression level when `--compress` is set: `fast`, `default`, or `max`";

// CommandDef is passed by value but acts as a handle: what is added through this copy of the root
// shows up in the grammar that build_cli_command finishes. The same holds for the other helpers
// that take a root.
void add_transfer_subcommands(CommandDef root) {
  // subcommand() returns the new child, so the calls made on `send` add to `quarn send` and not to
  // the root. `file` is required and repeatable, so at least one path must be given and Send::file
  // is not empty after a successful parse.
  auto send = root.subcommand("send", "Offer one or more files to a peer that runs `quarn recv` with the same code");
  send.arg({.id = "file", .help = "Path(s) of the file(s) OR folder(s) to offer. A folder is sent recursively; the "
                                  "receiver rebuilds the tree under its output directory",
            .positional = true, .required = true, .repeatable = true})
      .arg(text_option("mirror_s3",
                       "Mirror each offered file to this saved S3 integration first, then advertise presigned URLs as "
                       "web-seeds: receivers pull the DATA from S3's egress instead of your uplink (great for "
                       "one-to-many). Integrity is unchanged — every chunk is verified against quarn's own per-chunk "
                       "hashes. Example: --mirror-s3 \"My Bucket\"",
                       "PROFILE"))
      .arg({.id = "web_seed",
            .help = "Advertise an explicit web-seed URL for a file, as NAME=URL (repeatable): receivers may pull that "
                    "file's data from the mirror. Example: --web-seed clip.mov=https://mirror.example.com/clip.mov",
            .value_name = "NAME=URL", .repeatable = true});
  // Adds `--code` and the connection options directly to `send`. On the command line they are
  // flat, beside `--web-seed`; the nesting into PathArgs and ConnArgs exists only in the converted
  // record.
  add_path_args(send);

  auto batch = root.subcommand(
      "batch",
      "Send several jobs SERIALLY from a JSON queue file (unattended bulk sends). Each job is `{\"code\": \"...\", "
      "\"files\": [\"file\" | \"folder/\", ...]}`; the connection flags below are shared by every job. The queue "
      "stops on the first failure. Example queue.json: [{\"code\":\"<26+chars>\",\"files\":[\"a.bin\",\"photos/\"]}, "
      "{\"code\":\"<26+chars>\",\"files\":[\"b.bin\"]}]");
  batch.arg({.id = "queue", .help = "Path to the JSON queue file", .positional = true, .required = true});
  // A batch takes the connection options without `--code`, because each job in the queue file
  // names its own code. That is why the Batch record holds a ConnArgs where Send and Recv hold a
  // PathArgs.
  add_conn_args(batch);

  // Without `--words` the flag is simply false and the base32 form is meant, so neither form needs
  // an option that can be missing or wrong.
  root.subcommand("code", "Print a fresh high-entropy room code (share it with the other peer)")
      .flag("words", "Generate a human-readable 12-word code instead of random base32");
}

void add_check_subcommands(CommandDef root) {
  // Shared by egress-check and speed-check, which treat an empty list the same way. speedtest has
  // its own text, because naming an interface there also implies `--multiconnect`.
  const std::string test_ip_help = "Interface source IP to test (repeatable). Empty = all reachable IPv4s";
  root.subcommand("interfaces",
                  "List local network interfaces (pick `--interface` source IPs to bond with `--multiconnect`)");

  root.subcommand("egress-check",
                  "Diagnose multiconnect egress: connect out each interface to a public IP-echo and print the public "
                  "IP seen. Different IPs across interfaces prove the links egress different networks (so bonding "
                  "will aggregate). Same IP = same uplink (no gain) or egress steering didn't take")
      .arg(ip_list(test_ip_help))
      .arg({.id = "host", .help = "IP-echo host (plain HTTP on port 80)", .default_value = DEFAULT_IP_ECHO_HOST});

  // The cap applies to each interface, so the default of 6 with three interfaces means up to 18
  // megabytes in total. Defaults are given as words and go through the same kind as typed input.
  // SpeedCheck::mb repeats the 6, but the converter overwrites that member, so a new default has
  // to be set in this declaration to reach the user.
  root.subcommand("speed-check",
                  "Measure per-interface download throughput (run concurrently) by pulling a capped amount from a "
                  "public host over each bound interface. Demonstrates whether the links give independent, additive "
                  "bandwidth. Uses real data on metered links — keep --mb small")
      .arg(ip_list(test_ip_help))
      .arg({.id = "host", .help = "Download host (plain HTTP, port 80)", .default_value = DEFAULT_DOWNLOAD_HOST})
      .arg(path_text_option({.id = "path", .help = "Path to GET on that host", .default_value = "/100MB.bin"}))
      .arg({.id = "mb", .kind = ValueKind::U64, .help = "Megabytes to pull PER interface (cap). Keep small on metered links",
            .default_value = "6"});

  // `transport` is declared without a value set, so the word travels as text into
  // Speedtest::transport, unlike the `--transport` of a transfer, which is a Choice. The ranges
  // for `streams` and `secs` are stated in the help and are not part of the declaration, so code
  // that uses the record must not assume them from the parse.
  root.subcommand("speedtest",
                  "Measure real quarn-transport throughput to a quarn SERVER (what the GUI's Speedtest tab runs): "
                  "parallel streams for a fixed time each way, over QUIC or HTTPS (parallel TCP), optionally bonded "
                  "across interfaces. Anonymous — no sign-in needed. Moves real data on metered links: ~seconds × "
                  "line rate")
      .arg({.id = "server", .help = "Server base URL", .default_value = DEFAULT_SPEEDTEST_SERVER})
      .arg({.id = "transport", .help = "Transport to test: quic | https", .default_value = "quic"})
      .arg({.id = "streams", .kind = ValueKind::USize,
            .help = "Parallel streams (1-16), HTTPS only: QUIC always runs ONE stream per link — extra streams on one "
                    "QUIC connection share its congestion controller and add nothing",
            .default_value = "8"})
      .arg({.id = "secs", .kind = ValueKind::U64, .help = "Seconds per direction (1-20)", .default_value = "10"})
      .flag("multiconnect", "Bond one connection per interface (multiconnect-style)")
      .arg(ip_list("Interface source IP to bond (repeatable; implies --multiconnect)"));

  // The handle is kept in a variable because two things are done with it: a child is added, and
  // then the command itself is told that it needs one.
  auto benchmark = root.subcommand(
      "benchmark",
      "Local hardware benchmark — the NON-network transfer ceilings of this machine (disk, hashing). Compare with "
      "`quarn speedtest`: a transfer moves at the pace of the slowest stage, network or not");
  // From `.subcommand("hardware", ...)` on, the chain works on the child, so `mb`, `path` and
  // `loopback` belong to `hardware`. A second benchmark must start again from `benchmark`; chained
  // onto this expression, it would become a child of `hardware`.
  benchmark
      .subcommand("hardware",
                  "Measure this machine's non-network transfer ceilings: sequential disk write + read (UNBUFFERED — "
                  "the page cache is bypassed, so the numbers are the disk's, not RAM's) and the BLAKE3 "
                  "manifest/verify pass. Writes one temp file of --mb MiB and deletes it — real SSD wear, don't run "
                  "in a loop")
      .arg({.id = "mb", .kind = ValueKind::U64,
            .help = "MiB per stage (clamped 64-65536). Larger = steadier numbers, more wear", .default_value = "1024"})
      .arg(path_text_option(text_option("path", "Directory whose disk to test. Default: your Downloads folder — the "
                                                "disk where received files actually land")))
      .flag("loopback", "ALSO run the loopback-QUIC diagnostic. This measures the OS loopback UDP stack, not a "
                        "transfer ceiling — on Windows it reads far below what the same machine does through a real "
                        "NIC");
  // BenchmarkCommand has no alternative for "nothing chosen", so a bare `quarn benchmark` has no
  // record to become and must be turned away by the parser. The other command groups set this for
  // the same reason.
  benchmark.require_subcommand();
}

// `web_seed` differs from the option of the same id on send. There it is repeatable and takes
// NAME=URL; on recv it takes one bare URL and ends up in an optional. The two converters read it
// accordingly, as a list and as a single text.
void add_recv_subcommand(CommandDef root) {
  auto recv = root.subcommand("recv", "Receive files from a peer that runs `quarn send` with the same code");
  // `--files 0,2,3` is split at the commas into the three indices 0, 2 and 3; being repeatable,
  // `--files 0,2 --files 3` gives the same list. Nothing in this chain makes `--all`, `--files`
  // and `--pick` exclude one another, so a combination of them reaches the record and has to be
  // resolved by the code that runs the command.
  recv.arg(text_option("out", "Directory to save into (default: your Downloads folder)"))
      .flag("all", "Receive every offered file (the default when no selection is given)")
      .arg({.id = "files", .kind = ValueKind::USize,
            .help = "Receive only these 0-based catalog indices, e.g. --files 0,2,3", .repeatable = true,
            .comma_separated = true})
      .flag("pick", "Print the catalog and interactively prompt for a selection")
      .arg(text_option("web_seed",
                       "Also pull the file's data from an HTTP(S) mirror (an S3 object, an nginx URL) instead of the "
                       "sender's uplink. Every chunk is still verified against the sender's authenticated per-chunk "
                       "hashes, so an untrusted mirror cannot corrupt the file. Single-file transfers only. Example: "
                       "--web-seed https://my-bucket.s3.amazonaws.com/clip.mov",
                       "URL"));
  // `--code` is optional to the parser for recv too, although a receiver cannot do without a code.
  // Its absence must remain representable, since the help lets the code come from $QUARN_CODE or
  // from the prompt instead.
  add_path_args(recv);
}

// The roots of s3, cloud and tag are created by name alone and passed to their family's builder,
// which returns the handle used from then on. Options of the root and its about text are added
// afterwards, so the family builders need not know about them.
void add_family_roots(CommandDef root) {
  auto s3 = build_s3_commands(root.subcommand("s3"));
  s3.require_subcommand();
  s3.about(
      "Cloud object-storage integrations (Amazon S3, MinIO, other S3-compatible). Save named connections, then "
      "upload/download files to/from a local disk");

  // The command's own options are read by cloud_from from the matches of `cloud` itself, while the
  // chosen cloud subcommand is converted separately into CloudCommand. An option meant for the
  // whole family therefore belongs on this root.
  auto cloud = build_cloud_commands(root.subcommand("cloud"));
  cloud.require_subcommand();
  // `http_mode` has no default on purpose: Cloud::http_mode is then empty when the option is
  // absent, which lets later code fall back to the saved setting, the environment and finally
  // http1. A default word would hide that the user said nothing. It is free text, so the mode
  // names are not checked by a value set.
  cloud.arg({.id = "signal", .help = "Signaling server URL (the storage API lives on the same host)",
             .default_value = DEFAULT_SIGNAL_URL})
      .arg({.id = "quic", .kind = ValueKind::Flag,
            .help = "Prefer the QUIC upload path (better on lossy/high-RTT links); falls back to HTTPS if the server "
                    "has no QUIC endpoint or UDP is blocked",
            .global = true})
      .arg({.id = "http_mode",
            .help = "How the HTTPS lane is built: http1 (the default — one TCP connection per part; measured ~4.6× "
                    "faster than HTTP/2 on a single upload stream), auto (quarn's HTTP client defaults, i.e. HTTP/2 "
                    "here) or h2-adaptive (HTTP/2 with an adaptive flow-control window). Omitted = the saved "
                    "`cloud_http_mode` setting, else QUARN_CLOUD_HTTP, else http1. Compare them with `quarn cloud "
                    "speedtest`",
            .value_name = "MODE", .global = true});
  // --quic and --http-mode reach every cloud command; --signal stands only before the subcommand.
  cloud.about("quarn Cloud — your account's hosted storage (plan quotas, share links). Sign in first (`quarn "
              "login`); no other setup needed");

  auto tag = build_tag_commands(root.subcommand("tag"));
  // Unlike the cloud option, this one is global, so `--signal` may also stand after a tag
  // subcommand. It also supplies the hub address for tag transfers, which is why add_tag_conn_args
  // declares no `signal` of its own.
  tag.arg({.id = "signal", .help = "Signaling server URL (the quarntag directory lives on the same host)",
           .default_value = DEFAULT_SIGNAL_URL, .global = true});
  tag.require_subcommand();
  tag.about("quarntag — your `@name`, trusted contacts, chat, and sending files to a person instead of to a code. "
            "Sign in first (`quarn login`)");
}

// Login, logout, whoami, profile-reset, diagnostics and config act on the account or on this
// device and take no connection options. `login` still has a `--signal`, because signing in is
// tied to one server.
void add_account_subcommands(CommandDef root) {
  auto login = root.subcommand("login", "Sign in to quarn (opens your system browser). Needed to use the public "
                                        "signaling server. Tokens are stored in your OS keychain");
  // The exclusive rule names ids, so it uses `setup_2fa` and not the long name `setup-2fa`. It
  // bars only that pair: the setup page needs a browser and `--device` is meant for machines
  // without one. With the default in place Login::signal is filled even when the option is absent,
  // so the string alone does not tell an omitted option from the same address typed out.
  login.flag("google", "Jump straight to Google sign-in")
      .flag("device", "Headless: print a URL + code to authorize on another device (no browser)")
      .arg({.id = "setup_2fa", .kind = ValueKind::Flag,
            .help = "Set up two-factor authentication (authenticator app / TOTP) for your account: signs you in if "
                    "needed, then opens the setup page in the browser. Needs a browser, so it can't be combined with "
                    "--device",
            .long_name = "setup-2fa"})
      .arg({.id = "signal",
            .help = "Signaling server URL the sign-in is for and the profile key is fetched from after signing in "
                    "(omitted = the saved `signal` setting, else the built-in server). A self-hosted server does not "
                    "say which sign-in provider it trusts: name it with QUARN_OIDC_ISSUER",
            .default_value = DEFAULT_SIGNAL_URL})
      .exclusive("setup_2fa", "device");

  root.subcommand("logout", "Sign out — clear the saved tokens from your OS keychain");
  root.subcommand("whoami", "Show who you're signed in as");

  // `--confirm` is an ordinary flag and not a required one, so `quarn profile-reset` on its own
  // parses and yields confirm = false. The code that runs the command must test the flag before it
  // destroys anything. The same applies to `diagnostics clear`.
  root.subcommand("profile-reset",
                  "Start this account's local profile over when it can no longer be decrypted (the key service lost "
                  "your key, or this machine's device_salt is gone). Destroys the local settings, Storages list and "
                  "tag pins — it does NOT touch anything stored on the server")
      .flag("confirm", "Actually do it. Deliberately NOT the global `--yes` (that one means \"the SAS is verified\" "
                       "for transfers; habitually passing it must never destroy a profile)");

  auto diagnostics = root.subcommand(
      "diagnostics",
      "Local transfer diagnostics — the encrypted, on-device record of how each connection and transfer went (`quarn "
      "config set diagnostics_enabled false` turns it off). Nothing it holds is ever sent anywhere");
  diagnostics.subcommand("status", "Show whether recording is on and what is stored on this device");
  diagnostics.subcommand("clear", "Delete every stored diagnostics record on this device")
      .flag("confirm", "Actually do it. Deliberately NOT the global `--yes` (that one means \"the SAS is verified\" "
                       "for transfers; habitually passing it must never destroy local data)");
  // `diagnostics` does nothing by itself; `status` or `clear` has to follow, matching the two
  // alternatives of DiagnosticsCommand.
  diagnostics.require_subcommand();

  // Held in a variable because about() gets it twice: alone as the short text, and as the opening
  // of the long one. The short sentence thus stays the same in both.
  const std::string config_about =
      "Read and change the settings profile shared by the GUI, the web UI and this CLI (this CLI reads the download "
      "folder, the hub, the security posture and usage sharing; the GUI reads the rest)";
  auto config = root.subcommand("config");
  config.about(config_about,
               config_about +
                   ".\n\nA change takes the file's lock, reads it again and changes only the key it names, so a GUI or "
                   "quarnd running now keeps it and shows it; when two programs change the same key, the later write "
                   "wins. Run `quarn config list --all` for the keys.");
  // One definition serves get, set and unset, so the positional has the same id and is required in
  // each. It is const, so passing it to one command cannot move its contents away before the next
  // one uses it.
  const Arg key{.id = "key", .positional = true, .required = true};
  config.subcommand("get", "Print one setting's value. Exits non-zero when it has never been set").arg(key);
  // Positionals are filled in the order they are added, so `key` has to come before `value`:
  // `quarn config set diagnostics_enabled false` gives key = diagnostics_enabled and value =
  // false. The value remains text at this stage; neither the key nor its type is checked by the
  // grammar.
  config.subcommand("set", "Set one setting. Booleans take true/false, lists take comma-separated values")
      .arg(key)
      .arg({.id = "value", .positional = true, .required = true});
  config.subcommand("unset", "Remove one setting, so the app falls back to its built-in default").arg(key);
  config.subcommand("list", "Print the settings that have a value, as `key=value`")
      .flag("all", "Also list the keys that are not set (the full set of valid keys)");
  config.subcommand("path", "Print the path of the settings file");
  config.require_subcommand();
}

// These options are global, so they may stand before or after the subcommand, and cli_from_matches
// reads them from the top level. The flags use the full Arg form because the short flag() call
// takes just an id and a help text and has no place for `global`.
void add_global_options(CommandDef root) {
  // `--yes`, `-y` and `--assume-sas-verified` are three spellings of the single id `assume_yes`.
  // `security_profile` has no default word, so its absence stays visible as an empty optional and
  // the saved posture can apply; a default of `standard` would override what was chosen in the
  // GUI.
  root.arg({.id = "no_usage_stats", .kind = ValueKind::Flag,
            .help = "Opt out of anonymous end-of-transfer usage stats (protocol used + bytes moved) sent to the "
                    "signaling server. On by default; no file names or contents are sent",
            .global = true})
      .arg({.id = "no_connection_diagnostics", .kind = ValueKind::Flag,
            .help = "Opt out of the finer connection diagnostics that ride with the usage stats: which connection "
                    "paths were tried and how long each took (path names, milliseconds, error class). Never "
                    "addresses, interface names, file names or codes. On by default; implied off by "
                    "--no-usage-stats",
            .global = true})
      .arg({.id = "assume_yes", .kind = ValueKind::Flag,
            .help = "Auto-confirm the out-of-band security code (SAS) without prompting. Use ONLY for "
                    "scripts/headless runs where you cannot compare codes interactively — it disables the "
                    "man-in-the-middle check, so the transfer proceeds even against a relay that is tampering with "
                    "it. Interactive runs should leave this off and answer the prompt",
            .long_name = "yes", .short_name = "y", .aliases = {"assume-sas-verified"}, .global = true})
      .arg({.id = "security_profile", .kind = ValueKind::Choice,
            .help = "Security posture for this run: `simple` (the code is printed but never stops the transfer), "
                    "`standard` (stops only when the other side asks for verification), or `paranoid` (always stops "
                    "for the check, asks the other side to stop too, and stays off relays). Omitted: the posture "
                    "chosen in the GUI / web UI, or `standard` when nothing was ever chosen",
            .set = &security_profile_set(), .global = true})
      .arg({.id = "require_verify", .kind = ValueKind::Flag,
            .help = "Always stop for the out-of-band code check, and ask the peer to stop too. Strictly ADDITIVE on "
                    "top of `--security-profile`: it can only add the check, never remove one the profile or the "
                    "peer demands. The same switch in the GUI / web UI (\"always verify\") is honoured by this run "
                    "even without the flag — they share one settings file",
            .global = true})
      .arg({.id = "json", .kind = ValueKind::Flag,
            .help = "Machine-readable output: stdout carries one JSON object per line (NDJSON) — `connected`, "
                    "`progress`, `file`, `done`, `error` — instead of the human lines. The security code (SAS) and "
                    "the live meter stay on stderr, so a pipeline never consumes the one value a person has to "
                    "compare by eye",
            .global = true});
}

// Returns a fresh Arg on each call, used by both connection groups. `-v` is thereby taken on each
// command that includes one of them, so no other option there may use that letter.
Arg verbose_flag() {
  return {.id = "verbose", .kind = ValueKind::Flag,
          .help = "Also print the connection's inner workings as they happen: extra UDP subflows bonded, stray "
                  "HTTPS connections dropped, a STUN server that did not answer (QUARN_VERBOSE=1 does the same)",
          .short_name = "v"};
}

}  // namespace

// The ids must match what conn_args_from_matches and the tag reader behind it look up. Apart from
// `signal` and `lan`, add_tag_conn_args declares the same ids, and one reader serves both groups,
// so an option added to one group normally has to be added to the other, to TagConnArgs and to
// ConnArgs.
CommandDef& add_conn_args(CommandDef& cmd) {
  // `wait` is the one single-valued option without a default, because "not given" and 0 mean
  // different things: the first leaves the engine's own short hold time, the second waits
  // indefinitely. `bandwidth` can have a default, since 0 already means no cap.
  cmd.arg({.id = "signal", .help = "Signaling server WebSocket URL", .default_value = DEFAULT_SIGNAL_URL})
      .flag("lan",
            "OFFLINE LAN mode: find the peer on the local network (no signaling server, no internet) via a multicast "
            "beacon, then connect directly — mutual cert pinning + the same 8-digit SAS as always. BOTH peers must "
            "pass `--lan` and the SAME `--code`; the code never leaves the LAN (only a keyed tag does). Needs a "
            "multicast-capable LAN (blocked on some corporate networks)")
      .flag("relay", kRelayHelp)
      .flag("no_relay_fallback", kNoRelayFallbackHelp)
      .flag("force_turn",
            "Force the TURN relay: ICE gathers ONLY relay candidates, so the transfer goes through the TURN server "
            "even if a direct path exists (needs a TURN server — auto from the signaling server, or QUARN_TURN_URL)")
      .arg(choice_option("transport", transport_mode_set(), "auto",
                         "Transport: auto (default — UDP then HTTPS), quic (force UDP), or https (force TCP). A "
                         "forced choice must match on BOTH peers"))
      .flag("multiconnect",
            "Bond multiple local interfaces — link aggregation (LAN + Wi-Fi + tethered mobile). Needs an explicit "
            "`--transport` (`https` bonds parallel TCP; `quic` adds per-interface subflows on a direct pairing) and a "
            "receiver reachable from each interface (LAN / port-forward / public IP)")
      .arg(ip_list("Local interface source IP to bond (repeatable). With `--multiconnect` and no `--interface`, all "
                   "reachable local IPv4s are auto-selected. Run `quarn interfaces` to list the available addresses"))
      .arg({.id = "bandwidth", .kind = ValueKind::F64,
            .help = "Cap the SEND rate to this many megabits/sec across ALL links (0 = unlimited). E.g. `--bandwidth "
                    "50` paces uploads to ~6.25 MB/s. Sender-side only",
            .value_name = "MBPS", .default_value = "0"})
      .arg(choice_option("compress", compress_codec_set(), "off",
                         "Opt-in per-chunk WIRE compression (sender-side; negotiated — the receiver always decodes). "
                         "`off` (default), `zstd`, or `lz4`. Adaptive: an incompressible chunk still goes raw, so it "
                         "never expands data"))
      .arg(choice_option("compress_level", compress_level_set(), "default", kCompressLevelHelp))
      .arg(choice_option("cipher", cipher_set(), "auto",
                         "TLS 1.3 cipher to offer (transfers are ALWAYS TLS-encrypted; this only selects the AEAD): "
                         "`auto` (default — negotiate best, always interoperable), `aes128`, `aes256`, or `chacha20`. "
                         "Forcing the SAME cipher on both peers is fine; forcing two DIFFERENT ones can fail to "
                         "connect"))
      .arg({.id = "wait", .kind = ValueKind::U64,
            .help = "How long to hold the signaling room waiting for the other peer to join, in seconds (0 = wait "
                    "indefinitely). Unset leaves the engine's one-shot default of 20-30 s, which is far shorter than "
                    "the person on the other end usually needs — an unattended run that starts before its peer "
                    "should set this explicitly (the GUI waits 600 s)",
            .value_name = "SECS"})
      .arg(verbose_flag());
  // The same reference comes back, which lets add_path_args end in a call to this function.
  return cmd;
}

CommandDef& add_path_args(CommandDef& cmd) {
  cmd.arg(text_option(
      "code",
      "Shared room code (>= 26 chars for public signaling). Optional for `send`: omit it and a fresh 12-word code is "
      "generated and printed for you to share. `recv` always needs the sender's code. On the command line the code "
      "is visible to every other local user (`ps`, /proc/<pid>/cmdline) and lands in your shell history — for "
      "unattended runs pass it in $QUARN_CODE instead, or omit the flag and type (or pipe) it at the prompt"));
  return add_conn_args(cmd);
}

// The group for sending to a person. It leaves out `signal`, which the tag root supplies, and
// `lan`, which a transfer through the directory does not offer. Kinds and default words match
// add_conn_args; what differs is shorter help and the 600 s described for `--wait`. That number is
// not declared as a default: it is filled in later by tag_conn_args_into_conn_args.
CommandDef& add_tag_conn_args(CommandDef& cmd) {
  cmd.flag("relay", kRelayHelp)
      .flag("no_relay_fallback", kNoRelayFallbackHelp)
      .flag("force_turn", "Force the TURN relay (ICE gathers only relay candidates)")
      .arg(choice_option("transport", transport_mode_set(), "auto",
                         "Transport: auto (default), quic (force UDP), or https (force TCP)"))
      .flag("multiconnect", "Bond multiple local interfaces (needs an explicit `--transport`)")
      .arg(ip_list("Local interface source IP to bond (repeatable). See `quarn interfaces`"))
      .arg({.id = "bandwidth", .kind = ValueKind::F64,
            .help = "Cap the SEND rate in megabits/sec across all links (0 = unlimited)", .value_name = "MBPS",
            .default_value = "0"})
      .arg(choice_option("compress", compress_codec_set(), "off",
                         "Opt-in per-chunk wire compression: `off` (default), `zstd`, or `lz4`"))
      .arg(choice_option("compress_level", compress_level_set(), "default", kCompressLevelHelp))
      .arg(choice_option("cipher", cipher_set(), "auto",
                         "TLS 1.3 cipher to offer: `auto` (default), `aes128`, `aes256`, `chacha20`"))
      .arg({.id = "wait", .kind = ValueKind::U64,
            .help = "How long to hold the room waiting for the peer, in seconds (0 = forever). Default 600 s: the "
                    "other side has just answered a prompt and their client still has to dial in",
            .value_name = "SECS"})
      .arg(verbose_flag());
  return cmd;
}

// The Grammar is owned by the returned pointer, and `root` is a handle to its top-level command.
// The helpers can run in this order because none of them needs a command that another one adds.
std::unique_ptr<Grammar> build_cli_command() {
  auto grammar = std::make_unique<Grammar>("quarn", "");
  CommandDef root = grammar->root();
  add_transfer_subcommands(root);
  add_check_subcommands(root);
  add_recv_subcommand(root);
  add_family_roots(root);
  add_account_subcommands(root);
  // The Command variant has no empty state to stand for a missing subcommand, so `quarn` with
  // global options alone is not a complete command line.
  root.require_subcommand();
  add_global_options(root);
  // The explicit std::string makes `+` a string concatenation even if APP_VERSION is a plain
  // character constant.
  grammar->set_version(std::string("quarn ") + APP_VERSION);
  root.about("Fast, secure peer-to-peer file transfer");
  // Must remain the last step on the grammar: commands, options, version and about text are in
  // place by then, and the caller receives it ready to parse.
  grammar->finish();
  return grammar;
}

}  // namespace quarn::cli
