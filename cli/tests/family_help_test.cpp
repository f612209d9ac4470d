// Help of the s3, tag and cloud families: every about and help text word for word, in the order of
// declaration, subcommand lists in order with `help` last, and the arguments that carry no help.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cli/grammar/commands.hpp"
#include "cli/grammar/parse.hpp"

namespace quarn::cli {
namespace {

using Path = std::vector<std::string>;

// Holds the expected help of three command families as a table and compares it with the help that
// the declared grammar produces. One test walks the grammar to find command paths that the table
// lacks, then searches each rendered help for its texts in order. Others look at the same help
// from other sides: subcommand order, arguments without a description, value names, and options
// inherited from a family's root. The helpers turn a path into a readable name, collect the paths,
// and cut the subcommand names out of a help. Each new command in these families needs an entry in
// the table, and a place in its group's list if it has one there.
struct Golden {
  Path path;
  std::string about;
  std::vector<std::string> helps;  // the command's own arguments, in declaration order
};

// Returns `own` followed by `more`. Both callers rely on `own` being taken by value: the table
// appends the shared connection texts to a command's own, and the tree walk extends a path by one
// name without changing the path it still needs for the siblings.
std::vector<std::string> with(std::vector<std::string> own, const std::vector<std::string>& more) {
  own.insert(own.end(), more.begin(), more.end());
  return own;
}

// Connection texts shared by `tag offers accept`, `tag send` and `tag listen`. They are appended
// after each command's own texts, so these options must be declared last there and in this order.
// A changed wording here changes the expectation for all three commands at once.
const std::vector<std::string> kTagConn = {
    "Force the last-resort relay path (QUIC tunneled via the signaling server)",
    "Disable the automatic ICE->relay fallback when hole-punching fails",
    "Force the TURN relay (ICE gathers only relay candidates)",
    "Transport: auto (default), quic (force UDP), or https (force TCP)",
    "Bond multiple local interfaces (needs an explicit `--transport`)",
    "Local interface source IP to bond (repeatable). See `quarn interfaces`",
    "Cap the SEND rate in megabits/sec across all links (0 = unlimited)",
    "Opt-in per-chunk wire compression: `off` (default), `zstd`, or `lz4`",
    "Compression level when `--compress` is set: `fast`, `default`, or `max`",
    "TLS 1.3 cipher to offer: `auto` (default), `aes128`, `aes256`, `chacha20`",
    "How long to hold the room waiting for the peer, in seconds (0 = forever). Default 600 s: the other side has just "
    "answered a prompt and their client still has to dial in",
};

// Expected twice: in the table entry for `cloud` itself, and in the help of every path below it by
// the test on root options. It is one line of help, joined here from several literals, so each
// piece has to carry its own space at the seam.
const std::string kHttpMode =
    "How the HTTPS lane is built: http1 (the default — one TCP connection per part; measured ~4.6× faster than HTTP/2 "
    "on a single upload stream), auto (quarn's HTTP client defaults, i.e. HTTP/2 here) or h2-adaptive (HTTP/2 with an "
    "adaptive flow-control window). Omitted = the saved `cloud_http_mode` setting, else QUARN_CLOUD_HTTP, else http1. "
    "Compare them with `quarn cloud speedtest`";
const std::string kQuic =
    "Prefer the QUIC upload path (better on lossy/high-RTT links); falls back to HTTPS if the server has no QUIC "
    "endpoint or UDP is blocked";
// The `tag` root declares this option, and its text has to appear in the help of each `tag`
// command as well.
const std::string kTagSignal = "Signaling server URL (the quarntag directory lives on the same host)";
// Shared by `cloud mv` and `cloud cp`, which must describe --overwrite in the same words.
const std::string kOverwrite =
    "Replace an existing file — or, with --dir, MERGE into an existing folder (same-named files replaced, other files "
    "kept)";

// The strings above are used while this table is being initialized. Within one source file such
// objects are initialized in the order of their definitions, so the table has to stay below them;
// moved above, it would read strings that are not constructed yet. An entry with an empty list
// checks only the about line. Arguments without help have no text to list here, and some of them
// are checked in ArgumentsWithoutHelpShowNone.
const std::vector<Golden> kGolden = {
    {{"s3"},
     "Cloud object-storage integrations (Amazon S3, MinIO, other S3-compatible). Save named connections, then "
     "upload/download files to/from a local disk",
     {}},
    {{"s3", "providers"}, "List the providers you can create an integration for", {}},
    {{"s3", "add"},
     "Save a new integration. The secret access key is read from --secret, then $QUARN_S3_SECRET, then an interactive "
     "prompt, and stored in the OS keychain",
     {"Provider id (see `quarn s3 providers`), e.g. amazon-s3, minio, other-s3",
      "Bucket / container / folder path. Not used by OAuth providers (google-drive), which sign in through the browser "
      "instead",
      "Path-style addressing (MinIO and most self-hosted gateways)",
      "Allow a plain http:// endpoint (self-hosted MinIO without TLS)",
      "Verify integrity with an S3 SHA-256 checksum on upload (S3 backend only)",
      "Optional key prefix (\"folder\") the integration opens at"}},
    {{"s3", "ls"}, "List saved integrations", {}},
    {{"s3", "rm"}, "Remove an integration (by name or id)", {}},
    {{"s3", "test"}, "Check an integration's endpoint + credentials", {}},
    {{"s3", "create-bucket"}, "Create the integration's bucket (if it doesn't exist yet)", {}},
    {{"s3", "autotune"},
     "Probe the connection and recommend a good --parallel value (measures download throughput at 1/2/4/8 concurrent "
     "ranges on a temp object). Runs only when you invoke it; uses ~5\u00d7 the probe size in traffic (1 up + 4 down)",
     {"Probe object size in MiB [default: 32]"}},
    {{"s3", "speedtest"},
     "Measure round-trip throughput to the bucket (uploads then downloads a temp object of --mb MiB, deletes it, "
     "prints up/down speeds)",
     {"Megabytes to transfer each way [default: 16]",
      "Parallel connections (multipart parts / ranged GETs) [default: 8]"}},
    {{"s3", "delete"}, "Delete an object, or a whole prefix if KEY ends with \"/\"", {}},
    {{"s3", "mv"}, "Move/rename an object (server-side copy + delete)", {}},
    {{"s3", "mkdir"}, "Create a \"folder\" (a zero-byte marker so the prefix shows up)", {}},
    {{"s3", "list"}, "List objects one level under a prefix", {}},
    {{"s3", "up"},
     "Upload a local file into the bucket (optionally under a key prefix)",
     {"Local file to upload", "Destination folder (key prefix) within the integration. Default: root",
      "Parallel connections (concurrent multipart parts) [default: 8]",
      "Bond multiple source interfaces (repeatable IP) \u2014 \"multiconnect\" to S3: parts go out different NICs, then "
      "CompleteMultipartUpload combines them"}},
    {{"s3", "down"},
     "Download an object to a local path",
     {"Object key within the bucket", "Local destination (file or directory). Default: current directory",
      "Parallel connections (concurrent ranged GETs) [default: 8]",
      "Bond multiple source interfaces (repeatable IP) \u2014 \"multiconnect\" to S3: ranged GETs go out different NICs "
      "and are reassembled locally"}},

    {{"tag"},
     "quarntag \u2014 your `@name`, trusted contacts, chat, and sending files to a person instead of to a code. Sign in "
     "first (`quarn login`)",
     {kTagSignal}},
    {{"tag", "me"},
     "Your @tag, whether people can find it, and whether your identity key is registered with the directory",
     {}},
    {{"tag", "suggest"},
     "Free @tag candidates (only names nobody has taken come back)",
     {"Seed the suggestions with this base name (default: your email's local part)"}},
    {{"tag", "check"}, "Is a @tag still free?", {}},
    {{"tag", "claim"},
     "Claim a @tag and register this account's identity key with the directory. The key itself (an Ed25519 seed in "
     "your OS keychain) never leaves this machine \u2014 only its public half is published",
     {}},
    {{"tag", "enable"}, "Make your @tag discoverable again (others may resolve it and offer files)", {}},
    {{"tag", "disable"},
     "Hide your @tag: it resolves to \"not found\" for everybody and inbound offers are refused. The tag stays yours",
     {}},
    {{"tag", "contacts"}, "Your trusted contacts, and the requests waiting in both directions", {}},
    {{"tag", "contacts", "add"}, "Ask a @tag to become a contact", {}},
    {{"tag", "contacts", "accept"}, "Accept a contact request somebody sent you", {}},
    {{"tag", "contacts", "decline"}, "Decline a contact request", {}},
    {{"tag", "contacts", "rm"},
     "Remove a contact (either direction). Their pinned key is kept \u2014 drop it with `quarn tag pins forget`",
     {}},
    {{"tag", "offers"}, "Pending file offers, both directions", {}},
    {{"tag", "offers", "accept"},
     "Accept an incoming offer and receive it now",
     with({"Offer id (from `quarn tag offers`)", "Directory to save into (default: your Downloads folder)"}, kTagConn)},
    {{"tag", "offers", "decline"}, "Decline an incoming offer", {}},
    {{"tag", "offers", "cancel"}, "Cancel one of your own outgoing offers", {}},
    {{"tag", "send"},
     "Send files to a person by @name \u2014 no code to exchange. They get an accept/decline prompt; nothing moves "
     "until they accept, and then the transfer is the ordinary end-to-end encrypted one",
     with({"Recipient's @tag", "Path(s) of the file(s) or folder(s) to offer"}, kTagConn)},
    {{"tag", "msg"},
     "Send one chat message to a trusted contact",
     {"Recipient's @tag", "The message (remaining words are joined with spaces)"}},
    {{"tag", "log"},
     "Print the conversation with a contact, oldest message first",
     {"The contact's @tag", "How many of the most recent messages to fetch (1-200) [default: 50]"}},
    {{"tag", "pins"},
     "The TOFU pin store: which identity key you have recorded for each @tag (SSH `known_hosts`, but for people). "
     "Public keys only",
     {}},
    {{"tag", "pins", "forget"},
     "Forget the identity key pinned for a @tag: the next transfer with them stops for the code check again and pins "
     "whatever they present. Only run this when you know why their key changed",
     {}},
    {{"tag", "listen"},
     "Headless receiver: subscribe to the offer inbox and stay up. Prints one line per event; with "
     "--auto-accept-contacts it also accepts offers from trusted contacts and saves them into --out. The security gate "
     "is unchanged: a first transfer with someone still stops for the code check, so an unattended listener only "
     "completes transfers with @names whose identity key you have already verified",
     with({"Directory to save received files into",
           "Accept offers from TRUSTED contacts automatically (strangers are only listed \u2014 accept them by hand "
           "with `quarn tag offers accept <id>`)"},
          kTagConn)},

    {{"cloud"},
     "quarn Cloud \u2014 your account's hosted storage (plan quotas, share links). Sign in first (`quarn login`); no "
     "other setup needed",
     {"Signaling server URL (the storage API lives on the same host)", kQuic, kHttpMode}},
    {{"cloud", "status"}, "Plan, quota, and this month's traffic", {}},
    {{"cloud", "ls"}, "List a cloud folder (\"\" = the root)", {}},
    {{"cloud", "up"},
     "Upload a local file (or folder, recursively) into a cloud folder",
     {"Local file or folder", "Destination cloud folder (\"\" = the root)",
      "Overwrite an existing file of the same name (default: refuse and report it)"}},
    {{"cloud", "down"},
     "Download a cloud file (or folder, recursively or as one .zip) to a local directory",
     {"Cloud path of the file or folder", "Local destination directory (default: the download folder)",
      "Treat `path` as a folder and download it recursively, file by file",
      "Treat `path` as a folder and download it as ONE `<name>.zip` built server-side (the whole folder's bytes count "
      "as one download; up to 20 000 files / 200 GiB per archive, else download file by file)"}},
    {{"cloud", "rm"}, "Delete a cloud file (or folder, recursively with --dir)", {}},
    {{"cloud", "mkdir"}, "Create an (empty) cloud folder", {}},
    {{"cloud", "mv"},
     "Move or rename a cloud file (or a whole folder with --dir). `to` is the FULL destination path, not a folder to "
     "drop into. Refuses an existing destination unless --overwrite; share links and portals pointing under `from` "
     "follow the move",
     {"Cloud path of the file or folder to move", "Full destination path",
      "`from` is a folder: move everything under it", kOverwrite}},
    {{"cloud", "cp"},
     "Copy a cloud file (or a whole folder with --dir) server-side. The copy counts against your storage quota; share "
     "links never follow a copy. Same --overwrite rules as `mv`",
     {"Cloud path of the file or folder to copy", "Full destination path",
      "`from` is a folder: copy everything under it", kOverwrite}},
    {{"cloud", "share"},
     "Create a share link for a file or folder (email it or send it any way you like)",
     {"The path is a folder", "Require this password to download", "Expire after this many hours",
      "Stop working after this many downloads",
      "Package name \u2014 the headline of the share page (max 100 characters; default: the file or folder name)",
      "A note to the recipient, shown under the headline (max 255 characters)"}},
    {{"cloud", "shares"}, "List your share links", {}},
    {{"cloud", "edit-share"},
     "Edit a share link's expiry, download cap, password, package name or message (by its token). Flags you omit stay "
     "as they are",
     {"New expiry, seconds from now. 0 = clear (the link never expires)",
      "New download cap. 0 = clear (unlimited). A cap at or below the downloads already served exhausts the link "
      "immediately",
      "Set/change the password. An empty value removes it (same as --clear-password)", "Remove the password",
      "New package name (max 100 characters). An empty value clears it (same as --clear-name): the headline is the "
      "file/folder name again",
      "Clear the package name",
      "New note to the recipient (max 255 characters). An empty value removes it (same as --clear-message)",
      "Remove the note"}},
    {{"cloud", "unshare"}, "Revoke a share link by its token", {}},
    {{"cloud", "portal"},
     "Request-files portals: a public page where anyone can upload a package INTO one of your folders, metered against "
     "your plan (Basic and up)",
     {}},
    {{"cloud", "portal", "create"},
     "Create a portal and print its public link (+ its token, which the other verbs take)",
     {"Portal name, shown on the page (1\u2013100 characters)",
      "Cloud folder the packages land in (default: `Requests/<name>`; created now if missing)",
      "Text shown to senders on the page (max 1000 characters)",
      "Let senders skip the e-mail field (default: required \u2014 but never verified, so treat it as \"what they "
      "typed\")",
      "Senders must enter this password before they can upload",
      "Largest package one sender may deliver, e.g. `10G`, `500M`, `1.5T` (binary units; default 10 GiB)",
      "Bytes accepted per rolling day across all senders (default 20 GiB)",
      "Recipients to tell about new packages: a comma-separated e-mail list (stored for server-sent mail; the GUI's "
      "\"Send upload request\" uses it today)",
      "Close the portal after this many days (default: never)"}},
    {{"cloud", "portal", "list"},
     "List your portals, newest first (deleted ones only with --all)",
     {"Include revoked (deleted) portals"}},
    {{"cloud", "portal", "edit"},
     "Change a portal (by its token). Flags you omit stay as they are",
     {"New name (1\u2013100 characters)",
      "New destination folder (created if missing; packages already received stay where they are)",
      "New text for senders (max 1000 characters). An empty value removes it (same as --clear-message)",
      "Remove the text", "Senders must give an e-mail address", "Senders may skip the e-mail field",
      "Set/change the password. An empty value removes it (same as --clear-password)", "Remove the password",
      "Largest package one sender may deliver (`10G`, `500M`\u2026). 0 = back to the default (10 GiB)",
      "Bytes accepted per rolling day. 0 = back to the default (20 GiB)",
      "New recipients list (comma-separated e-mails; an empty value clears it)",
      "New expiry, days from now. 0 = never"}},
    {{"cloud", "portal", "enable"}, "Open a portal to senders again", {}},
    {{"cloud", "portal", "disable"},
     "Close a portal to senders: the link answers \"closed\" until you enable it; nothing is deleted. Works on every "
     "plan",
     {}},
    {{"cloud", "portal", "delete"},
     "Delete (revoke) a portal: its link stops working for good. Packages already received stay in your cloud",
     {}},
    {{"cloud", "portal", "duplicate"}, "A new portal with the same settings, named \"<name> (copy)\"; prints its link", {}},
    {{"cloud", "portal", "delete-package"},
     "Forget one received package: its folder in your cloud and the record of it. The GUI and the web UI offer the "
     "same on a package's \u2022\u2022\u2022 menu",
     {"Package id (the first column of `portal packages`)",
      "Keep the files \u2014 drop only the record (for a package whose folder you already moved or deleted yourself)"}},
    {{"cloud", "portal", "packages"},
     "Packages senders delivered (or started), newest first: one portal's by token, or every portal's",
     {"Portal token (default: all portals)",
      "All portals: only packages created or completed after this Unix time \u2014 the answer ends with the `now` to "
      "pass next time"}},
    {{"cloud", "brand"}, "Your brand name and logo on share and request pages (Premium / Max)", {}},
    {{"cloud", "brand", "show"}, "Show the brand name, the logo, and whether your plan may change them", {}},
    {{"cloud", "brand", "set"},
     "Set the brand name and/or upload a logo. Each is one of the day's 10 changes. `--name \"\"` clears the name",
     {"Brand name (max 60 characters; empty = clear)",
      "Logo file: PNG, JPEG or WebP, at most 512 KiB and 1024\u00d71024 px (the GUI's crop/resize is yours to do "
      "beforehand here)"}},
    {{"cloud", "brand", "clear-logo"}, "Remove the logo (the name stays)", {}},
    {{"cloud", "speedtest"},
     "Diagnose throughput: one stream vs several in parallel, each way. Tells you whether uploads are limited by your "
     "ISP uplink (parallel \u2248 single) or by a single TCP stream (parallel \u226b single, so parallel multipart would "
     "help). Uses temp objects under `.quarn-speedtest/`, deleted afterwards",
     {"Size of each test object, in MiB [default: 16]",
      "How many streams to run in parallel for the parallel legs [default: 4]",
      "Forget the stored measurement for this server instead of measuring: uploads go back to the --quic-driven lane "
      "and the default fan-out until the next speedtest"}},
};

// Gives failure messages the command as a user would type it: {"s3", "up"} becomes "quarn s3 up".
std::string name_of(const Path& path) {
  std::string s = "quarn";
  for (const auto& p : path) s += " " + p;
  return s;
}

// The command paths below the three family roots, found by walking the declared tree.
std::vector<Path> family_paths() {
  // The walk uses pointers into this grammar, so it is kept in a local until the walk ends. The
  // result holds copies of the names and does not depend on it afterwards.
  auto grammar = build_cli_command();
  std::vector<Path> out;
  // A std::function, because the lambda calls itself by name and captures that name by reference.
  std::function<void(CLI::App*, Path)> walk = [&](CLI::App* app, Path path) {
    // A command is recorded before its children, so a group such as `tag contacts` is itself a
    // path that needs an entry, not just the commands under it.
    out.push_back(path);
    // The filter that accepts everything matters: without a filter, CLI11 returns the subcommands
    // that were parsed, and nothing has been parsed here, so the walk would stop at the roots.
    for (CLI::App* sub : app->get_subcommands([](CLI::App*) { return true; })) {
      // `help` is left out because it has no entries in the table; its place in the lists is
      // checked by the test on declaration order.
      if (sub->get_name() != "help") walk(sub, with(path, {sub->get_name()}));
    }
  };
  // The roots are picked by name, so the other top-level commands of the program neither need
  // entries here nor can make these tests fail.
  for (CLI::App* root : grammar->root().app().get_subcommands([](CLI::App*) { return true; })) {
    if (root->get_name() == "s3" || root->get_name() == "cloud" || root->get_name() == "tag") {
      walk(root, {root->get_name()});
    }
  }
  return out;
}

// The subcommand names that a help lists, in their order.
std::vector<std::string> listed_subcommands(const std::string& help) {
  // Works on the rendered text, not on the grammar, so it sees the order that a user sees. A help
  // without the heading gives an empty list.
  std::vector<std::string> names;
  std::size_t at = help.find("\nSubcommands:\n");
  if (at == std::string::npos) return names;
  // Skips the heading with the line breaks around it: 1 + 12 + 1 = 14 characters. From here on
  // `at` is at the start of a line.
  at += 14;
  // The block ends at the first line that is not indented by two spaces, such as a blank line or
  // the next heading.
  while (at < help.size() && help.compare(at, 2, "  ") == 0) {
    // The name runs from the third column to the next space. For a line "  rm   Remove" that
    // starts at 0, `end` is 4 and the substring has 4 - 0 - 2 = 2 characters, "rm". A wrapped
    // description line, indented further, would yield an empty name and so fail the comparison.
    const std::size_t end = help.find(' ', at + 2);
    names.push_back(help.substr(at + 2, end - at - 2));
    at = help.find('\n', at);
    // The last line may end the text without a line break; this test comes before the increment,
    // which would otherwise wrap npos to 0 and start again at the top of the help.
    if (at == std::string::npos) break;
    ++at;
  }
  return names;
}

TEST(FamilyHelp, EveryCommandPathHasItsTexts) {
  // The table is checked in both directions: a declared path without an entry is reported here,
  // and an entry whose help comes back empty stops the test below. A newly declared command
  // therefore fails this test until its texts are added.
  std::set<Path> covered;
  for (const auto& g : kGolden) covered.insert(g.path);
  for (const auto& path : family_paths()) EXPECT_TRUE(covered.contains(path)) << name_of(path) << " has no golden";

  for (const auto& g : kGolden) {
    const std::string help = cli_help_text(g.path);
    ASSERT_FALSE(help.empty()) << name_of(g.path);
    // The line break is part of the comparison, so an about text that merely begins with the
    // expected words does not pass. On failure only the first line is printed.
    EXPECT_TRUE(help.starts_with(g.about + "\n")) << name_of(g.path) << " about:\n" << help.substr(0, help.find('\n'));
    // The search starts behind the about line, so words that also occur there cannot be taken for
    // the help of an argument.
    std::size_t at = help.find('\n');
    for (const auto& text : g.helps) {
      // Searching on from the previous match is what enforces declaration order. In `cloud
      // edit-share`, "Remove the password" has to follow the text on setting it; in the opposite
      // order it would not be found any more. Whatever lies between two matches is passed over,
      // which lets arguments without help stand among the others.
      const std::size_t found = help.find(text, at);
      // This has to end the test: with npos, the next cursor would be computed from a match that
      // does not exist.
      ASSERT_NE(found, std::string::npos) << name_of(g.path) << ": missing or out of order: " << text;
      at = found + text.size();
      // The text ends its line, or the parser's own notes on the default and the accepted words follow.
      EXPECT_TRUE(at == help.size() || help[at] == '\n' || help.compare(at, 2, " [") == 0)
          << name_of(g.path) << ": " << text;
    }
  }
}

// Reads descriptions straight from the grammar, before any layout, so that breaks added by the
// formatter are not mistaken for breaks in the texts. The helper that lists subcommands depends on
// this rule, since it takes one line per subcommand.
TEST(FamilyHelp, NoTextHoldsALineBreak) {
  auto grammar = build_cli_command();
  std::function<void(const CLI::App*)> walk = [&](const CLI::App* app) {
    EXPECT_EQ(app->get_description().find('\n'), std::string::npos) << app->get_name();
    // The whole about has to fit in the description; a footer would add text that the table does
    // not know of.
    EXPECT_TRUE(app->get_footer().empty()) << app->get_name() << " has a long about";
    for (const CLI::Option* opt : app->get_options()) {
      EXPECT_EQ(opt->get_description().find('\n'), std::string::npos) << app->get_name() << " " << opt->get_name();
    }
    // The lambda takes a non-const App pointer, which only CLI11's non-const overload accepts,
    // hence the cast. The walk changes nothing. Unlike family_paths, it also descends into `help`.
    for (const CLI::App* sub : const_cast<CLI::App*>(app)->get_subcommands([](CLI::App*) { return true; })) walk(sub);
  };
  // The grammar local must outlive this loop, as the walk holds nothing but pointers into it.
  for (const CLI::App* root : grammar->root().app().get_subcommands([](CLI::App*) { return true; })) {
    if (root->get_name() == "s3" || root->get_name() == "cloud" || root->get_name() == "tag") walk(root);
  }
}

TEST(FamilyHelp, SubcommandsInDeclarationOrderThenHelp) {
  // Each list is complete and ends with `help`. Both the order and the membership count, so a
  // subcommand added to a family has to be entered here at its place of declaration, before
  // `help`.
  const std::pair<Path, std::vector<std::string>> groups[] = {
      {{"s3"},
       {"providers", "add", "ls", "rm", "test", "create-bucket", "autotune", "speedtest", "delete", "mv", "mkdir",
        "list", "up", "down", "help"}},
      {{"tag"},
       {"me", "suggest", "check", "claim", "enable", "disable", "contacts", "offers", "send", "msg", "log", "pins",
        "listen", "help"}},
      {{"tag", "contacts"}, {"add", "accept", "decline", "rm", "help"}},
      {{"tag", "offers"}, {"accept", "decline", "cancel", "help"}},
      {{"tag", "pins"}, {"forget", "help"}},
      {{"cloud"},
       {"status", "ls", "up", "down", "rm", "mkdir", "mv", "cp", "share", "shares", "edit-share", "unshare", "portal",
        "brand", "speedtest", "help"}},
      {{"cloud", "portal"},
       {"create", "list", "edit", "enable", "disable", "delete", "duplicate", "delete-package", "packages", "help"}},
      {{"cloud", "brand"}, {"show", "set", "clear-logo", "help"}},
  };
  for (const auto& [path, names] : groups) {
    // Comparing whole vectors catches a missing, an extra and a misplaced name alike.
    EXPECT_EQ(listed_subcommands(cli_help_text(path)), names) << name_of(path);
  }
  // A command without subcommands shows no such heading at all, so the helper returns early with
  // an empty list.
  EXPECT_TRUE(listed_subcommands(cli_help_text({"cloud", "speedtest"})).empty());
}

TEST(FamilyHelp, ArgumentsWithoutHelpShowNone) {
  // The forms are written as the help prints them: a positional by its upper-case name, an option
  // with its value name, and a flag such as `--dir` alone.
  const std::pair<Path, std::vector<std::string>> bare[] = {
      {{"s3", "add"}, {"--name NAME", "--endpoint ENDPOINT", "--region REGION", "--access-key ACCESS_KEY",
                       "--secret SECRET"}},
      {{"s3", "rm"}, {"NAME"}},
      {{"s3", "test"}, {"NAME"}},
      {{"s3", "create-bucket"}, {"NAME"}},
      {{"s3", "list"}, {"NAME", "PREFIX"}},
      {{"cloud", "rm"}, {"PATH", "--dir"}},
      {{"cloud", "mkdir"}, {"PATH"}},
      {{"cloud", "unshare"}, {"TOKEN"}},
      {{"cloud", "edit-share"}, {"TOKEN"}},
      {{"tag", "check"}, {"NAME"}},
      {{"cloud", "portal", "enable"}, {"TOKEN"}},
  };
  for (const auto& [path, forms] : bare) {
    const std::string help = cli_help_text(path);
    for (const auto& form : forms) {
      // The leading break and two spaces tie the match to the start of a help line, and the
      // trailing space keeps `NAME` from matching a longer word. `line` is the position of the
      // break itself.
      const std::size_t line = help.find("\n  " + form + " ");
      // Stops the test at a form that is not listed, because the positions below are computed from
      // this match.
      ASSERT_NE(line, std::string::npos) << name_of(path) << ": " << form;
      const std::size_t end = help.find('\n', line + 1);
      // Takes what follows the form on its line. The 3 stands for the line break and the two
      // spaces before the form: for `NAME` the rest starts at line + 3 + 4 = line + 7.
      std::string rest = help.substr(line + 3 + form.size(), end - line - 3 - form.size());
      // A required argument carries this mark from the parser, which is not a description. The
      // space and the word make 1 + 8 = 9 characters. What remains may be padding only.
      if (rest.starts_with(" REQUIRED")) rest.erase(0, 9);
      EXPECT_EQ(rest.find_first_not_of(' '), std::string::npos) << name_of(path) << ": " << form << " shows '" << rest
                                                                << "'";
      // A description too wide for the name column would continue on the next line instead.
      EXPECT_FALSE(help.compare(end, 12, "\n           ") == 0) << name_of(path) << ": " << form;
    }
  }
}

// Checks a value name in both places where users meet it: upper-case after the option in the help,
// and in angle brackets in a parse error.
TEST(FamilyHelp, ValueNames) {
  // Each case holds the command, the form its help lists, arguments that must be refused, and the
  // name the error must quote. Most of the cases provoke the refusal by giving a single-valued
  // option twice. The help of --interface calls that option repeatable; there the second value,
  // `x`, is not an IP address.
  const std::tuple<Path, std::string, Path, std::string> cases[] = {
      {{"cloud", "portal", "create"}, "--dest PATH", {"cloud", "portal", "create", "n", "--dest", "a", "--dest", "b"},
       "--dest <PATH>"},
      {{"cloud", "portal", "edit"}, "--notify EMAILS",
       {"cloud", "portal", "edit", "t", "--notify", "a", "--notify", "b"}, "--notify <EMAILS>"},
      {{"cloud", "brand", "set"}, "--logo FILE", {"cloud", "brand", "set", "--logo", "a", "--logo", "b"},
       "--logo <FILE>"},
      {{"s3", "up"}, "--interface IP", {"s3", "up", "n", "f", "--interface", "::1", "--interface", "x"},
       "--interface <IP>"},
      {{"cloud", "portal", "edit"}, "--max-package SIZE",
       {"cloud", "portal", "edit", "t", "--max-package", "1", "--max-package", "2"}, "--max-package <SIZE>"},
      {{"cloud", "portal", "packages"}, "--since SINCE", {"cloud", "portal", "packages", "--since", "1", "--since", "2"},
       "--since <SINCE>"},
  };
  for (const auto& [path, listed, args, named] : cases) {
    EXPECT_NE(cli_help_text(path).find("\n  " + listed + " "), std::string::npos) << name_of(path) << ": " << listed;
    auto r = parse_cli(args);
    // Arguments that are accepted yield a different alternative, and std::get would then throw, so
    // the test ends here with the name of the case.
    ASSERT_TRUE(std::holds_alternative<ParseExit>(r)) << named;
    const ParseExit& exit = std::get<ParseExit>(r);
    EXPECT_EQ(exit.status, 2);
    // The quotes belong to the searched text, so the option has to be named exactly, with nothing
    // added before or after it inside them.
    EXPECT_NE(exit.err.find("'" + named + "'"), std::string::npos) << exit.err;
  }
}

TEST(FamilyHelp, RootOptionsAreListedBelowTheirRoot) {
  // The paths come from the grammar and not from the table, so a newly declared command is covered
  // without a change here.
  for (const auto& path : family_paths()) {
    const std::string help = cli_help_text(path);
    if (path.front() == "cloud") {
      EXPECT_NE(help.find(kQuic), std::string::npos) << name_of(path);
      EXPECT_NE(help.find(kHttpMode), std::string::npos) << name_of(path);
      // The mode text itself mentions QUARN_CLOUD_HTTP, so a search for the bare prefix would
      // always hit. Only the form with a leading `@` is ruled out.
      EXPECT_EQ(help.find("@QUARN_"), std::string::npos) << name_of(path);
      // The two families differ here: a command below `cloud` must not show --signal, whereas each
      // `tag` command must show its root's signaling text. The `cloud` root has a path of size 1
      // and is exempt, since it declares a server option of its own.
      if (path.size() > 1) {
        EXPECT_EQ(help.find("--signal"), std::string::npos) << name_of(path);
      }
    }
    if (path.front() == "tag") {
      EXPECT_NE(help.find(kTagSignal), std::string::npos) << name_of(path);
    }
    // Holds for `s3` as well, which has no other check in this loop. The break and the spaces
    // demand a help line that lists the option, so a mention of it inside a description does not
    // count.
    EXPECT_NE(help.find("\n  --json "), std::string::npos) << name_of(path);
  }
}

}  // namespace
}  // namespace quarn::cli
