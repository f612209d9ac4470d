// Golden texts: every about and help text that users read, checked word for word (layout aside).

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/grammar/parse.hpp"
#include "cli/shell/help_wrap.hpp"

namespace quarn::cli {
namespace {

// Ties one help page to texts that must appear on it. The texts are a selection, not the whole
// page: extra text on the page does not fail a test, while a changed character in a listed text
// does.
struct Golden {
  // Subcommand names from the root downwards, so {"tag", "send"} is the page of send under tag. An
  // empty path means the root page, and code that calls back() on it has to check for that first.
  std::vector<std::string> path;
  // Each entry is searched for as one unbroken substring. Neighbouring string literals are joined
  // without a separator, so a piece that continues on the next line needs its own space at the
  // joint, and a forgotten comma would fuse two entries into one that is never found.
  std::vector<std::string> texts;
};

// Descriptions of the connection options shared by send, recv and batch. The order matters twice:
// it must match the order on the send and recv pages, and the room code text must stay first,
// because the batch check takes front() as the one text that page lacks and expects the rest from
// index 1 on. A new option goes in at the place where it is shown, never before the code.
const std::vector<std::string> kConnTexts = {
    "Shared room code (>= 26 chars for public signaling). Optional for `send`: omit it and a fresh 12-word code is "
    "generated and printed for you to share. `recv` always needs the sender's code. On the command line the code is "
    "visible to every other local user (`ps`, /proc/<pid>/cmdline) and lands in your shell history — for unattended "
    "runs pass it in $QUARN_CODE instead, or omit the flag and type (or pipe) it at the prompt",
    "Signaling server WebSocket URL",
    "OFFLINE LAN mode: find the peer on the local network (no signaling server, no internet) via a multicast beacon, "
    "then connect directly — mutual cert pinning + the same 8-digit SAS as always. BOTH peers must pass `--lan` and "
    "the SAME `--code`; the code never leaves the LAN (only a keyed tag does). Needs a multicast-capable LAN (blocked "
    "on some corporate networks)",
    "Force the last-resort relay path (QUIC tunneled via the signaling server)",
    "Disable the automatic ICE->relay fallback when hole-punching fails",
    "Force the TURN relay: ICE gathers ONLY relay candidates, so the transfer goes through the TURN server even if a "
    "direct path exists (needs a TURN server — auto from the signaling server, or QUARN_TURN_URL)",
    "Transport: auto (default — UDP then HTTPS), quic (force UDP), or https (force TCP). A forced choice must match "
    "on BOTH peers",
    "Bond multiple local interfaces — link aggregation (LAN + Wi-Fi + tethered mobile). Needs an explicit "
    "`--transport` (`https` bonds parallel TCP; `quic` adds per-interface subflows on a direct pairing) and a receiver "
    "reachable from each interface (LAN / port-forward / public IP)",
    "Local interface source IP to bond (repeatable). With `--multiconnect` and no `--interface`, all reachable local "
    "IPv4s are auto-selected. Run `quarn interfaces` to list the available addresses",
    "Cap the SEND rate to this many megabits/sec across ALL links (0 = unlimited). E.g. `--bandwidth 50` paces "
    "uploads to ~6.25 MB/s. Sender-side only",
    "Opt-in per-chunk WIRE compression (sender-side; negotiated — the receiver always decodes). `off` (default), "
    "`zstd`, or `lz4`. Adaptive: an incompressible chunk still goes raw, so it never expands data",
    "Compression level when `--compress` is set: `fast`, `default`, or `max`",
    "TLS 1.3 cipher to offer (transfers are ALWAYS TLS-encrypted; this only selects the AEAD): `auto` (default — "
    "negotiate best, always interoperable), `aes128`, `aes256`, or `chacha20`. Forcing the SAME cipher on both peers "
    "is fine; forcing two DIFFERENT ones can fail to connect",
    "How long to hold the signaling room waiting for the other peer to join, in seconds (0 = wait indefinitely). "
    "Unset leaves the engine's one-shot default of 20-30 s, which is far shorter than the person on the other end "
    "usually needs — an unattended run that starts before its peer should set this explicitly (the GUI waits 600 s)",
};

// The expected texts by page. A parent page also shows the descriptions of its subcommands, which
// is why the texts for setting and removing a value are listed under config. An entry can also be
// a bare option name or a default such as "[default: 6]". Entries are substrings, so one that
// breaks off mid-sentence leaves whatever follows it on the page unchecked. The page for tag send
// has its own shorter wordings for the connection options and repeats the server text of tag,
// since that option is accepted on both sides of the subcommand.
const std::vector<Golden> kGolden = {
    {{},
     {"Fast, secure peer-to-peer file transfer", "Print help", "Print version",
      "Print this message or the help of the given subcommand(s)",
      "Opt out of anonymous end-of-transfer usage stats (protocol used + bytes moved) sent to the signaling server. On "
      "by default; no file names or contents are sent",
      "Opt out of the finer connection diagnostics that ride with the usage stats: which connection paths were tried "
      "and how long each took (path names, milliseconds, error class). Never addresses, interface names, file names "
      "or codes. On by default; implied off by --no-usage-stats",
      "Auto-confirm the out-of-band security code (SAS) without prompting. Use ONLY for scripts/headless runs where "
      "you cannot compare codes interactively — it disables the man-in-the-middle check, so the transfer proceeds "
      "even against a relay that is tampering with it. Interactive runs should leave this off and answer the prompt",
      "--assume-sas-verified",
      "Security posture for this run: `simple` (the code is printed but never stops the transfer), `standard` (stops "
      "only when the other side asks for verification), or `paranoid` (always stops for the check, asks the other "
      "side to stop too, and stays off relays). Omitted: the posture chosen in the GUI / web UI, or `standard` when "
      "nothing was ever chosen",
      "Always stop for the out-of-band code check, and ask the peer to stop too. Strictly ADDITIVE on top of "
      "`--security-profile`: it can only add the check, never remove one the profile or the peer demands. The same "
      "switch in the GUI / web UI (\"always verify\") is honoured by this run even without the flag — they share one "
      "settings file",
      "Machine-readable output: stdout carries one JSON object per line (NDJSON) — `connected`, `progress`, `file`, "
      "`done`, `error` — instead of the human lines. The security code (SAS) and the live meter stay on stderr, so a "
      "pipeline never consumes the one value a person has to compare by eye"}},
    {{"send"},
     {"Offer one or more files to a peer that runs `quarn recv` with the same code",
      "Path(s) of the file(s) OR folder(s) to offer. A folder is sent recursively; the receiver rebuilds the tree "
      "under its output directory",
      "Mirror each offered file to this saved S3 integration first, then advertise presigned URLs as web-seeds: "
      "receivers pull the DATA from S3's egress instead of your uplink (great for one-to-many). Integrity is "
      "unchanged — every chunk is verified against quarn's own per-chunk hashes. Example: --mirror-s3 \"My Bucket\"",
      "Advertise an explicit web-seed URL for a file, as NAME=URL (repeatable): receivers may pull that file's data "
      "from the mirror. Example: --web-seed clip.mov=https://"}},
    {{"recv"},
     {"Receive files from a peer that runs `quarn send` with the same code",
      "Directory to save into (default: your Downloads folder)",
      "Receive every offered file (the default when no selection is given)",
      "Receive only these 0-based catalog indices, e.g. --files 0,2,3",
      "Print the catalog and interactively prompt for a selection",
      "Also pull the file's data from an HTTP(S) mirror (an S3 object, an nginx URL) instead of the sender's uplink. "
      "Every chunk is still verified against the sender's authenticated per-chunk hashes, so an untrusted mirror "
      "cannot corrupt the file. Single-file transfers only. Example: --web-seed https://"}},
    {{"batch"},
     {"Send several jobs SERIALLY from a JSON queue file (unattended bulk sends). Each job is `{\"code\": \"...\", "
      "\"files\": [\"file\" | \"folder/\", ...]}`; the connection flags below are shared by every job. The queue stops "
      "on the first failure. Example queue.json: [{\"code\":\"<26+chars>\",\"files\":[\"a.bin\",\"photos/\"]}, "
      "{\"code\":\"<26+chars>\",\"files\":[\"b.bin\"]}]",
      "Path to the JSON queue file"}},
    {{"code"},
     {"Print a fresh high-entropy room code (share it with the other peer)",
      "Generate a human-readable 12-word code instead of random base32"}},
    {{"interfaces"}, {"List local network interfaces (pick `--interface` source IPs to bond with `--multiconnect`)"}},
    {{"egress-check"},
     {"Diagnose multiconnect egress: connect out each interface to a public IP-echo and print the public IP seen. "
      "Different IPs across interfaces prove the links egress different networks (so bonding will aggregate). Same IP "
      "= same uplink (no gain) or egress steering didn't take",
      "Interface source IP to test (repeatable). Empty = all reachable IPv4s", "IP-echo host (plain HTTP on port 80)"}},
    {{"speed-check"},
     {"Measure per-interface download throughput (run concurrently) by pulling a capped amount from a public host over "
      "each bound interface. Demonstrates whether the links give independent, additive bandwidth. Uses real data on "
      "metered links — keep --mb small",
      "Interface source IP to test (repeatable). Empty = all reachable IPv4s", "Download host (plain HTTP, port 80)",
      "Path to GET on that host", "Megabytes to pull PER interface (cap). Keep small on metered links",
      "[default: /100MB.bin]", "[default: 6]"}},
    {{"speedtest"},
     {"Measure real quarn-transport throughput to a quarn SERVER (what the GUI's Speedtest tab runs): parallel streams "
      "for a fixed time each way, over QUIC or HTTPS (parallel TCP), optionally bonded across interfaces. Anonymous — "
      "no sign-in needed. Moves real data on metered links: ~seconds × line rate",
      "Server base URL", "Transport to test: quic | https",
      "Parallel streams (1-16), HTTPS only: QUIC always runs ONE stream per link — extra streams on one QUIC "
      "connection share its congestion controller and add nothing",
      "Seconds per direction (1-20)", "Bond one connection per interface (multiconnect-style)",
      "Interface source IP to bond (repeatable; implies --multiconnect)"}},
    {{"benchmark"},
     {"Local hardware benchmark — the NON-network transfer ceilings of this machine (disk, hashing). Compare with "
      "`quarn speedtest`: a transfer moves at the pace of the slowest stage, network or not"}},
    {{"benchmark", "hardware"},
     {"Measure this machine's non-network transfer ceilings: sequential disk write + read (UNBUFFERED — the page cache "
      "is bypassed, so the numbers are the disk's, not RAM's) and the BLAKE3 manifest/verify pass. Writes one temp "
      "file of --mb MiB and deletes it — real SSD wear, don't run in a loop",
      "MiB per stage (clamped 64-65536). Larger = steadier numbers, more wear",
      "Directory whose disk to test. Default: your Downloads folder — the disk where received files actually land",
      "ALSO run the loopback-QUIC diagnostic. This measures the OS loopback UDP stack, not a transfer ceiling — on "
      "Windows it reads far below what the same machine does through a real NIC"}},
    {{"s3"},
     {"Cloud object-storage integrations (Amazon S3, MinIO, other S3-compatible). Save named connections, then "
      "upload/download files to/from a local disk"}},
    {{"cloud"},
     {"quarn Cloud — your account's hosted storage (plan quotas, share links). Sign in first (`quarn login`); no other "
      "setup needed",
      "Signaling server URL (the storage API lives on the same host)",
      "Prefer the QUIC upload path (better on lossy/high-RTT links); falls back to HTTPS if the server has no QUIC "
      "endpoint or UDP is blocked",
      "How the HTTPS lane is built: http1 (the default — one TCP connection per part; measured ~4.6× faster than "
      "HTTP/2 on a single upload stream), auto (quarn's HTTP client defaults, i.e. HTTP/2 here) or h2-adaptive (HTTP/2 "
      "with an adaptive flow-control window). Omitted = the saved `cloud_http_mode` setting, else QUARN_CLOUD_HTTP, "
      "else http1. Compare them with `quarn cloud speedtest`"}},
    {{"tag"},
     {"quarntag — your `@name`, trusted contacts, chat, and sending files to a person instead of to a code. Sign in "
      "first (`quarn login`)",
      "Signaling server URL (the quarntag directory lives on the same host)"}},
    {{"tag", "send"},
     {"Force the last-resort relay path (QUIC tunneled via the signaling server)",
      "Disable the automatic ICE->relay fallback when hole-punching fails",
      "Force the TURN relay (ICE gathers only relay candidates)",
      "Transport: auto (default), quic (force UDP), or https (force TCP)",
      "Bond multiple local interfaces (needs an explicit `--transport`)",
      "Local interface source IP to bond (repeatable). See `quarn interfaces`",
      "Cap the SEND rate in megabits/sec across all links (0 = unlimited)",
      "Opt-in per-chunk wire compression: `off` (default), `zstd`, or `lz4`",
      "Compression level when `--compress` is set: `fast`, `default`, or `max`",
      "TLS 1.3 cipher to offer: `auto` (default), `aes128`, `aes256`, `chacha20`",
      "How long to hold the room waiting for the peer, in seconds (0 = forever). Default 600 s: the other side has "
      "just answered a prompt and their client still has to dial in",
      "Signaling server URL (the quarntag directory lives on the same host)"}},
    {{"login"},
     {"Sign in to quarn (opens your system browser). Needed to use the public signaling server. Tokens are stored in "
      "your OS keychain",
      "Jump straight to Google sign-in", "Headless: print a URL + code to authorize on another device (no browser)",
      "Set up two-factor authentication (authenticator app / TOTP) for your account: signs you in if needed, then "
      "opens the setup page in the browser. Needs a browser, so it can't be combined with --device"}},
    {{"logout"}, {"Sign out — clear the saved tokens from your OS keychain"}},
    {{"whoami"}, {"Show who you're signed in as"}},
    {{"profile-reset"},
     {"Start this account's local profile over when it can no longer be decrypted (the key service lost your key, or "
      "this machine's device_salt is gone). Destroys the local settings, Storages list and tag pins — it does NOT "
      "touch anything stored on the server",
      "Actually do it. Deliberately NOT the global `--yes` (that one means \"the SAS is verified\" for transfers; "
      "habitually passing it must never destroy a profile)"}},
    {{"diagnostics"},
     {"Local transfer diagnostics — the encrypted, on-device record of how each connection and transfer went (`quarn "
      "config set diagnostics_enabled false` turns it off). Nothing it holds is ever sent anywhere",
      "Show whether recording is on and what is stored on this device",
      "Delete every stored diagnostics record on this device"}},
    {{"diagnostics", "clear"},
     {"Actually do it. Deliberately NOT the global `--yes` (that one means \"the SAS is verified\" for transfers; "
      "habitually passing it must never destroy local data)"}},
    {{"config"},
     {"Read and change the settings profile shared by the GUI, the web UI and this CLI (this CLI reads the download "
      "folder, the hub, the security posture and usage sharing; the GUI reads the rest)",
      "A change takes the file's lock, reads it again and changes only the key it names, so a GUI or quarnd running "
      "now keeps it and shows it; when two programs change the same key, the later write wins. Run `quarn config "
      "list --all` for the keys.",
      "Print one setting's value. Exits non-zero when it has never been set",
      "Set one setting. Booleans take true/false, lists take comma-separated values",
      "Remove one setting, so the app falls back to its built-in default",
      "Print the settings that have a value, as `key=value`", "Print the path of the settings file"}},
    {{"config", "list"}, {"Also list the keys that are not set (the full set of valid keys)"}},
};

// Searches the help as cli_help_text returns it, before any folding. Text passed through
// wrap_help_text could have a line break inside a quoted sentence, and the search would then miss
// it. Each search starts at the beginning of the page, so the order of the entries within a page
// plays no part here.
TEST(HelpTexts, EveryQuotedTextIsShown) {
  for (const auto& g : kGolden) {
    const std::string help = cli_help_text(g.path);
    // An empty page ends the whole test with one clear message, instead of a failure for each of
    // its texts. The root has an empty path, on which back() is undefined, so a fixed name stands
    // in for it.
    ASSERT_FALSE(help.empty()) << (g.path.empty() ? "quarn" : g.path.back());
    for (const auto& text : g.texts) {
      // An EXPECT, so one run reports all the missing texts. The whole path is printed because the
      // last name alone could be ambiguous between nested commands.
      EXPECT_NE(help.find(text), std::string::npos) << "missing in help of " << ::testing::PrintToString(g.path)
                                                    << ": " << text;
    }
  }
}

TEST(HelpTexts, ConnectionOptionsInTheirOrder) {
  for (const char* cmd : {"send", "recv"}) {
    const std::string help = cli_help_text({cmd});
    // Start of the latest match, and the place where the next search begins. If one text is found
    // at 100, the next is looked for from 100 on; if it stood only at 40, the search would fail
    // although the text is on the page. That is how the order gets checked without comparing
    // positions.
    std::size_t at = 0;
    for (const auto& text : kConnTexts) {
      const std::size_t found = help.find(text, at);
      // Has to stop here: npos stored in "at" would make the later searches start past the end,
      // and one misplaced text would be reported as many.
      ASSERT_NE(found, std::string::npos) << cmd << ": " << text;
      at = found;
    }
  }
  const std::string batch = cli_help_text({"batch"});
  // The jobs in the queue file carry their own codes, so the option must not be offered on this
  // page.
  EXPECT_EQ(batch.find(kConnTexts.front()), std::string::npos) << "batch has no --code";
  // Starts at 1 to skip the code text that was just shown to be absent. Only presence is checked
  // for batch, not order.
  for (std::size_t i = 1; i < kConnTexts.size(); ++i) EXPECT_NE(batch.find(kConnTexts[i]), std::string::npos);
}

TEST(HelpTexts, DefaultsAndValueSetsAreShown) {
  const std::string help = cli_help_text({"send"});
  // These strings pin the accepted words, their order in the list and, where the bracket is
  // included, the default. Adding or reordering a value in the grammar therefore needs a change
  // here too.
  EXPECT_NE(help.find("[default: auto] [possible values: auto, quic, https]"), std::string::npos);
  // Not a slip: one of the three levels is itself called "default", and it is the one used when
  // the option is left out.
  EXPECT_NE(help.find("[default: default] [possible values: fast, default, max]"), std::string::npos);
  EXPECT_NE(help.find("[possible values: auto, aes128, aes256, chacha20]"), std::string::npos);
  EXPECT_NE(help.find("[default: off] [possible values: off, zstd, lz4]"), std::string::npos);
  // The empty braces ask for the root page, where the security profile is described. Only its
  // value list is checked here, as the golden text above explains that an omitted profile falls
  // back to the saved posture.
  EXPECT_NE(cli_help_text({}).find("[possible values: simple, standard, paranoid]"), std::string::npos);
}

// One input and its exact folded result. The comparison covers every character, so indents, line
// breaks and a final newline count as well.
struct WrapCase {
  const char* name;
  std::string text;
  // Columns for the whole line, with the indent included. At 60, a description that starts at
  // column 36 has 24 columns left.
  std::size_t width;
  std::string wrapped;
};

TEST(HelpWrap, LongLinesFoldUnderTheirOwnText) {
  // "  --wait SECS" is 13 characters long, so the padding brings the text exactly to the column
  // where descriptions begin. If the option text changes, the 13 has to change with it, and the
  // column must not be smaller than that length.
  const std::string names = "  --wait SECS" + std::string(HELP_DESCRIPTION_COLUMN - 13, ' ');
  // The indent expected on continuation lines, which places them under the description and not
  // under the option name.
  const std::string column(HELP_DESCRIPTION_COLUMN, ' ');
  // The folds are worked out by hand for a description column of 36, so moving that column means
  // redoing them. At width 60, 24 columns remain: "How long to hold the" takes 20, and adding "
  // room" would make 25. The dash case is exactly 24 columns wide but 64 bytes long, so counting
  // bytes would fold it wrongly. The 40-letter word exceeds the width of 30 and gets a line of its
  // own at the same indent. At width 40 only 4 columns remain, and the text is expected back
  // unchanged.
  const WrapCase cases[] = {
      {"fits", "  --lan   short\n", 80, "  --lan   short\n"},
      {"description column", names + "How long to hold the room waiting for the peer to join", 60,
       names + "How long to hold the\n" + column + "room waiting for the\n" + column + "peer to join"},
      {"description on its own line", column + "aaaa bbbb cccc dddd eeee ffff gggg hhhh", 60,
       column + "aaaa bbbb cccc dddd eeee\n" + column + "ffff gggg hhhh"},
      {"plain paragraph", "Send files to a peer that runs recv with the same code", 30,
       "Send files to a peer that runs\nrecv with the same code"},
      {"wide characters count once", names + "\u2014\u2014\u2014\u2014 \u2014\u2014\u2014\u2014 \u2014\u2014\u2014\u2014 \u2014\u2014\u2014\u2014 \u2014\u2014\u2014\u2014", 60,
       names + "\u2014\u2014\u2014\u2014 \u2014\u2014\u2014\u2014 \u2014\u2014\u2014\u2014 \u2014\u2014\u2014\u2014 \u2014\u2014\u2014\u2014"},
      {"a word wider than the room stays whole", "  x " + std::string(40, 'w') + " y", 30,
       "  x\n  " + std::string(40, 'w') + "\n  y"},
      {"too narrow to fold", names + "some words that do not fit", 40, names + "some words that do not fit"},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap_help_text(c.text, c.width), c.wrapped) << c.name;
}

// Whitespace-separated words of a text, in order.
std::vector<std::string> words_of(const std::string& text) {
  // Stream extraction skips any run of spaces and line breaks, so a text and its folded form give
  // the same list. Empty or blank text gives an empty list.
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Lines stay within 80 columns unless one word alone is wider than the room beside its indent.
TEST(HelpWrap, RealHelpKeepsEveryWordAndFitsEightyColumns) {
  // The first element spells out its type because the others are bare braces, from which the
  // element type could not be deduced. It also serves as the path of the root page.
  for (const std::vector<std::string>& path : {std::vector<std::string>{}, {"send"}, {"recv"}, {"s3", "up"}}) {
    const std::string help = cli_help_text(path);
    const std::string wrapped = wrap_help_text(help, 80);
    // Compares words in order and ignores spacing, so folding may move line breaks but must not
    // lose, repeat, split or join a word.
    EXPECT_EQ(words_of(wrapped), words_of(help));
    std::istringstream lines(wrapped);
    for (std::string line; std::getline(lines, line);) {
      std::size_t cols = 0;
      // Counts characters instead of bytes by skipping UTF-8 continuation bytes, whose top two
      // bits are 10. An em dash is E2 80 94: the first byte adds 1 and the other two add 0, so it
      // counts as one column. A plain size() would count 3 and report lines that do fit.
      for (const unsigned char ch : line) cols += (ch & 0xC0) != 0x80;
      // A line holding a single word is exempt, since there is no space left at which to fold it.
      // With two or more words a fold was possible, so the limit applies.
      if (words_of(line).size() > 1) {
        EXPECT_LE(cols, 80u) << line;
      }
    }
  }
}

}  // namespace
}  // namespace quarn::cli
