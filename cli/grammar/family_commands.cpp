// The s3, tag and cloud families: every subcommand with its about text and its arguments' ids,
// kinds, defaults, relations and help texts, which the family records read. The roots' own about
// texts and options are the top level's (commands.cpp).

#include <cctype>
#include <charconv>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "core/text.hpp"

#include "cli/grammar/commands.hpp"

namespace quarn::cli {
namespace {

// Builds the command trees of three roots by calling `subcommand`, `arg`, `flag` and `exclusive`
// on a CommandDef, with small helpers that fill in one Arg each. The `build_*` functions are the
// entry points and hand the root to the `add_*` functions by value, ignoring any result, so a
// CommandDef has to act as a handle onto shared state for the additions to stick. Building parses
// no user input; `size` stores a callback that later turns a word into bytes through
// `parse_size_arg`. Ids are plain strings repeated in the `exclusive` calls, so a renamed id has
// to change in both places.
Arg pos(std::string id, std::string help = {}) {
  return {.id = std::move(id), .help = std::move(help), .positional = true, .required = true};
}
// Neither required nor given a default, so the reader of the value can tell "left out" from
// "given". `tag suggest` needs this, as its fallback comes from the account and is not a fixed
// string.
Arg optional_pos(std::string id, std::string help = {}) {
  return {.id = std::move(id), .help = std::move(help), .positional = true};
}
// Leaves `required` unset because the default stands in for a missing word. Declare such an
// argument after the required positionals, as all the callers here do, or the words no longer map
// to ids by position.
Arg pos_default(std::string id, std::string value, std::string help = {}) {
  return {.id = std::move(id), .help = std::move(help), .default_value = std::move(value), .positional = true};
}
// Required and repeatable together mean one word or more. The callers declare it last, since it
// takes the remaining words and would leave none for a positional after it.
Arg pos_many(std::string id, std::string help) {
  return {.id = std::move(id), .help = std::move(help), .positional = true, .required = true, .repeatable = true};
}
Arg text(std::string id, std::string help, std::string value_name = {}) {
  return {.id = std::move(id), .help = std::move(help), .value_name = std::move(value_name)};
}
// Assigns the default even when it is the empty string, so an option left out and one given as ""
// carry the same value. Use `text` instead where an empty value has a meaning of its own, as in
// the edit commands.
Arg text_default(std::string id, std::string value, std::string help = {}) {
  return {.id = std::move(id), .help = std::move(help), .default_value = std::move(value)};
}
Arg required_text(std::string id, std::string help = {}) {
  return {.id = std::move(id), .help = std::move(help), .required = true};
}
// An empty `default_value` means "no default" and leaves the field untouched, because an empty
// string could not be read as a number anyway. So `number("mb", ..., "32")` yields 32 when
// omitted, while `number("since", ...)` yields no value.
Arg number(std::string id, ValueKind kind, std::string help, std::string default_value = {}) {
  Arg a{.id = std::move(id), .kind = kind, .help = std::move(help)};
  if (!default_value.empty()) a.default_value = std::move(default_value);
  return a;
}
Arg local_path(std::string id, std::string help, std::string value_name = {}) {
  return {.id = std::move(id), .kind = ValueKind::Path, .help = std::move(help), .value_name = std::move(value_name)};
}
Arg local_path_pos(std::string id, std::string help) {
  return {.id = std::move(id), .kind = ValueKind::Path, .help = std::move(help), .positional = true, .required = true};
}
// The id is fixed, so S3 uploads and downloads share one option name and a command can take this
// argument once. Repeating the option on the command line is how several addresses are given.
Arg interfaces(std::string help) {
  return {.id = "interface", .kind = ValueKind::Ip, .help = std::move(help), .value_name = "IP", .repeatable = true};
}
// The kind stays U64 and the callback returns `Value::u64`, so readers of the value see an
// ordinary byte count and need not know about units: `10G` arrives as 10737418240. No default is
// set; the defaults named in the help texts have to be applied by whoever reads the value.
Arg size(std::string id, std::string help) {
  return {.id = std::move(id), .kind = ValueKind::U64, .help = std::move(help), .value_name = "SIZE",
          .parser = [](std::string_view display, std::string_view word) -> Result<Value> {
            // Encoding is checked before parsing because the parser quotes its input in error
            // messages, and a broken byte sequence would end up in them.
            if (!is_valid_utf8(word)) return invalid_value(display, word, "invalid UTF-8 was detected");
            auto bytes = parse_size_arg(word);
            if (!bytes) return invalid_value(display, word, bytes.error().message);
            return Value::u64(*bytes);
          }};
}

// Shared by `mv` and `cp` so that both describe the same merge rule. Both help constants are
// strings built during static initialisation, so the builders must not be called from another
// source file's global initialiser, where the order is not fixed.
const std::string kOverwriteHelp =
    "Replace an existing file — or, with --dir, MERGE into an existing folder (same-named files replaced, other "
    "files kept)";
// Used by `cloud edit-share` and `cloud portal edit`. Each of them also has to declare
// `clear_password` and make it exclusive with `password`, or this text would name a switch that
// does not exist.
const std::string kPasswordEditHelp =
    "Set/change the password. An empty value removes it (same as --clear-password)";

void add_integration_subcommands(CommandDef s3) {
  s3.subcommand("providers", "List the providers you can create an integration for");
  // Of the options to `add`, only `name` and `provider` are required. The others default to empty
  // because which of them matter depends on the provider, and this grammar does not check the
  // combination. An omitted secret also arrives as "", which is the cue for the environment
  // variable and then the prompt.
  s3.subcommand("add",
                "Save a new integration. The secret access key is read from --secret, then $QUARN_S3_SECRET, then an "
                "interactive prompt, and stored in the OS keychain")
      .arg(required_text("name"))
      .arg(required_text("provider", "Provider id (see `quarn s3 providers`), e.g. amazon-s3, minio, other-s3"))
      .arg(text_default("bucket", "",
                        "Bucket / container / folder path. Not used by OAuth providers (google-drive), which sign in "
                        "through the browser instead"))
      .arg(text_default("endpoint", ""))
      .arg(text_default("region", ""))
      .arg(text_default("access_key", ""))
      .arg(text_default("secret", ""))
      .flag("path_style", "Path-style addressing (MinIO and most self-hosted gateways)")
      .flag("allow_http", "Allow a plain http:// endpoint (self-hosted MinIO without TLS)")
      .flag("checksum", "Verify integrity with an S3 SHA-256 checksum on upload (S3 backend only)")
      .arg(text_default("prefix", "", "Optional key prefix (\"folder\") the integration opens at"));
  s3.subcommand("ls", "List saved integrations");
  s3.subcommand("rm", "Remove an integration (by name or id)").arg(pos("name"));
  s3.subcommand("test", "Check an integration's endpoint + credentials").arg(pos("name"));
  s3.subcommand("create-bucket", "Create the integration's bucket (if it doesn't exist yet)").arg(pos("name"));
  // The traffic grows with `mb`: at the default of 32 the object goes up once (32 MiB) and comes
  // down four times (128 MiB), about 160 MiB in total. Raising the default raises that cost
  // fivefold.
  s3.subcommand("autotune",
                "Probe the connection and recommend a good --parallel value (measures download throughput at "
                "1/2/4/8 concurrent ranges on a temp object). Runs only when you invoke it; uses ~5× the probe size "
                "in traffic (1 up + 4 down)")
      .arg(pos("name"))
      .arg(number("mb", ValueKind::U64, "Probe object size in MiB", "32"));
  // `mb` counts each direction separately, so the default of 16 moves about 32 MiB in total.
  s3.subcommand("speedtest",
                "Measure round-trip throughput to the bucket (uploads then downloads a temp object of --mb MiB, "
                "deletes it, prints up/down speeds)")
      .arg(pos("name"))
      .arg(number("mb", ValueKind::U64, "Megabytes to transfer each way", "16"))
      .arg(number("parallel", ValueKind::USize, "Parallel connections (multipart parts / ranged GETs)", "8"));
}

void add_object_subcommands(CommandDef s3) {
  // No switch separates the two cases; the last character of the key decides. By the help text,
  // `photos` names one object while `photos/` names everything below that prefix, so the key must
  // reach the handler with its slash intact.
  s3.subcommand("delete", "Delete an object, or a whole prefix if KEY ends with \"/\"").arg(pos("name")).arg(pos("key"));
  s3.subcommand("mv", "Move/rename an object (server-side copy + delete)")
      .arg(pos("name"))
      .arg(pos("from"))
      .arg(pos("to"));
  s3.subcommand("mkdir", "Create a \"folder\" (a zero-byte marker so the prefix shows up)")
      .arg(pos("name"))
      .arg(pos("path"));
  s3.subcommand("list", "List objects one level under a prefix").arg(pos("name")).arg(pos_default("prefix", ""));
  // Here and in `down`, the local side is declared with the plain positional helpers, so it keeps
  // Arg's default kind and not `ValueKind::Path` as in `cloud up`. Code that reads the value has
  // to ask for the matching kind.
  s3.subcommand("up", "Upload a local file into the bucket (optionally under a key prefix)")
      .arg(pos("name"))
      .arg(pos("local", "Local file to upload"))
      .arg(pos_default("dest", "", "Destination folder (key prefix) within the integration. Default: root"))
      .arg(number("parallel", ValueKind::USize, "Parallel connections (concurrent multipart parts)", "8"))
      .arg(interfaces("Bond multiple source interfaces (repeatable IP) — \"multiconnect\" to S3: parts go out "
                      "different NICs, then CompleteMultipartUpload combines them"));
  s3.subcommand("down", "Download an object to a local path")
      .arg(pos("name"))
      .arg(pos("key", "Object key within the bucket"))
      .arg(pos_default("out", "", "Local destination (file or directory). Default: current directory"))
      .arg(number("parallel", ValueKind::USize, "Parallel connections (concurrent ranged GETs)", "8"))
      .arg(interfaces("Bond multiple source interfaces (repeatable IP) — \"multiconnect\" to S3: ranged GETs go "
                      "out different NICs and are reassembled locally"));
}

void add_directory_subcommands(CommandDef tag) {
  tag.subcommand("me",
                 "Your @tag, whether people can find it, and whether your identity key is registered with the "
                 "directory");
  tag.subcommand("suggest", "Free @tag candidates (only names nobody has taken come back)")
      .arg(optional_pos("base", "Seed the suggestions with this base name (default: your email's local part)"));
  tag.subcommand("check", "Is a @tag still free?").arg(pos("name"));
  tag.subcommand("claim",
                 "Claim a @tag and register this account's identity key with the directory. The key itself (an "
                 "Ed25519 seed in your OS keychain) never leaves this machine — only its public half is published")
      .arg(pos("name"));
  tag.subcommand("enable", "Make your @tag discoverable again (others may resolve it and offer files)");
  tag.subcommand("disable",
                 "Hide your @tag: it resolves to \"not found\" for everybody and inbound offers are refused. The tag "
                 "stays yours");
  // The handle is kept in a variable because the nested verbs hang off `contacts` and not off
  // `tag`. Each verb identifies the other person by tag, so no separate request id is needed.
  auto contacts = tag.subcommand("contacts", "Your trusted contacts, and the requests waiting in both directions");
  contacts.subcommand("add", "Ask a @tag to become a contact").arg(pos("tag"));
  contacts.subcommand("accept", "Accept a contact request somebody sent you").arg(pos("tag"));
  contacts.subcommand("decline", "Decline a contact request").arg(pos("tag"));
  contacts
      .subcommand("rm",
                  "Remove a contact (either direction). Their pinned key is kept — drop it with `quarn tag pins "
                  "forget`")
      .arg(pos("tag"));
  // Lets `quarn tag contacts` stand alone, which is how the listing promised by its about text is
  // reached. With a required subcommand there would be no way to ask for it.
  contacts.optional_subcommand();
}

void add_person_subcommands(CommandDef tag) {
  auto offers = tag.subcommand("offers", "Pending file offers, both directions");
  // Created without an about text, which follows once the connection arguments are in place.
  auto accept = offers.subcommand("accept");
  accept.arg(pos("id", "Offer id (from `quarn tag offers`)"))
      .arg(text("out", "Directory to save into (default: your Downloads folder)"));
  // `about` is called on what `add_tag_conn_args` returns, after that call has finished, so this
  // text is the last one set even if the shared helper sets one too. `send` and `listen` keep the
  // same order.
  add_tag_conn_args(accept).about("Accept an incoming offer and receive it now");
  offers.subcommand("decline", "Decline an incoming offer").arg(pos("id"));
  offers.subcommand("cancel", "Cancel one of your own outgoing offers").arg(pos("id"));
  // As with `contacts`, the bare command is valid and shows the pending offers; its ids are what
  // `accept`, `decline` and `cancel` take.
  offers.optional_subcommand();

  // The recipient comes first and the repeatable `file` last: in `send @tag a.txt b.txt`, the
  // first word is `to` and the other two are files. Swapping the declarations would let the files
  // swallow the recipient.
  auto send = tag.subcommand("send");
  send.arg(pos("to", "Recipient's @tag")).arg(pos_many("file", "Path(s) of the file(s) or folder(s) to offer"));
  add_tag_conn_args(send).about(
      "Send files to a person by @name — no code to exchange. They get an accept/decline prompt; nothing moves until "
      "they accept, and then the transfer is the ordinary end-to-end encrypted one");
  // The message reaches the handler as separate words, so `msg @tag see you` gives `see` and
  // `you`. Joining them with single spaces is left to the handler, and runs of spaces survive only
  // inside a quoted word.
  tag.subcommand("msg", "Send one chat message to a trusted contact")
      .arg(pos("to", "Recipient's @tag"))
      .arg(pos_many("text", "The message (remaining words are joined with spaces)"));
  // The 1-200 range is stated in the help only; `number` attaches no parser, so this declaration
  // does not enforce it.
  tag.subcommand("log", "Print the conversation with a contact, oldest message first")
      .arg(pos("peer", "The contact's @tag"))
      .arg(number("limit", ValueKind::I64, "How many of the most recent messages to fetch (1-200)", "50"));
  auto pins = tag.subcommand("pins",
                             "The TOFU pin store: which identity key you have recorded for each @tag (SSH "
                             "`known_hosts`, but for people). Public keys only");
  pins.subcommand("forget",
                  "Forget the identity key pinned for a @tag: the next transfer with them stops for the code check "
                  "again and pins whatever they present. Only run this when you know why their key changed")
      .arg(pos("tag"));
  pins.optional_subcommand();

  // `out` is required here but optional for `offers accept`: a receiver that stays up has to be
  // told where its files go, while a single accept can fall back to the Downloads folder.
  auto listen = tag.subcommand("listen");
  listen.arg(required_text("out", "Directory to save received files into"))
      .flag("auto_accept_contacts",
            "Accept offers from TRUSTED contacts automatically (strangers are only listed — accept them by hand with "
            "`quarn tag offers accept <id>`)");
  add_tag_conn_args(listen).about(
      "Headless receiver: subscribe to the offer inbox and stay up. Prints one line per event; with "
      "--auto-accept-contacts it also accepts offers from trusted contacts and saves them into --out. The security "
      "gate is unchanged: a first transfer with someone still stops for the code check, so an unattended listener "
      "only completes transfers with @names whose identity key you have already verified");
}

void add_file_subcommands(CommandDef cloud) {
  cloud.subcommand("status", "Plan, quota, and this month's traffic");
  cloud.subcommand("ls", "List a cloud folder (\"\" = the root)").arg(pos_default("path", ""));
  cloud.subcommand("up", "Upload a local file (or folder, recursively) into a cloud folder")
      .arg(local_path_pos("local", "Local file or folder"))
      .arg(pos_default("dest", "", "Destination cloud folder (\"\" = the root)"))
      .flag("force", "Overwrite an existing file of the same name (default: refuse and report it)");
  // `to` is an option and not a second positional, so the download folder applies when it is left
  // out. `dir` and `zip` both say that `path` is a folder but choose different ways to fetch it,
  // hence the exclusion; with neither, `path` is taken as a single file.
  cloud.subcommand("down", "Download a cloud file (or folder, recursively or as one .zip) to a local directory")
      .arg(pos("path", "Cloud path of the file or folder"))
      .arg(local_path("to", "Local destination directory (default: the download folder)"))
      .flag("dir", "Treat `path` as a folder and download it recursively, file by file")
      .flag("zip",
            "Treat `path` as a folder and download it as ONE `<name>.zip` built server-side (the whole folder's bytes "
            "count as one download; up to 20 000 files / 200 GiB per archive, else download file by file)")
      .exclusive("zip", "dir");
  // The switch has an empty help text because the about text already explains it.
  cloud.subcommand("rm", "Delete a cloud file (or folder, recursively with --dir)").arg(pos("path")).flag("dir", "");
  cloud.subcommand("mkdir", "Create an (empty) cloud folder").arg(pos("path"));
  // Since `to` is the complete new path, moving `a/x.txt` to `b` yields a file called `b`, not
  // `b/x.txt`. Both positionals are required, so a rename within one folder still repeats the
  // folder.
  cloud.subcommand("mv",
                   "Move or rename a cloud file (or a whole folder with --dir). `to` is the FULL destination path, "
                   "not a folder to drop into. Refuses an existing destination unless --overwrite; share links and "
                   "portals pointing under `from` follow the move")
      .arg(pos("from", "Cloud path of the file or folder to move"))
      .arg(pos("to", "Full destination path"))
      .flag("dir", "`from` is a folder: move everything under it")
      .flag("overwrite", kOverwriteHelp);
  cloud.subcommand("cp",
                   "Copy a cloud file (or a whole folder with --dir) server-side. The copy counts against your "
                   "storage quota; share links never follow a copy. Same --overwrite rules as `mv`")
      .arg(pos("from", "Cloud path of the file or folder to copy"))
      .arg(pos("to", "Full destination path"))
      .flag("dir", "`from` is a folder: copy everything under it")
      .flag("overwrite", kOverwriteHelp);
}

// Creating and editing treat missing values differently. In `share`, an absent limit means no
// limit. In `edit-share`, absent means unchanged, 0 clears a number and "" clears a text, so these
// options must stay free of defaults: a default of 0 or "" would wipe settings the user never
// mentioned. The units differ as well: one day is 24 in `expires_hours` but 86400 in
// `expires_secs`.
void add_share_subcommands(CommandDef cloud) {
  cloud.subcommand("share", "Create a share link for a file or folder (email it or send it any way you like)")
      .arg(pos("path"))
      .flag("dir", "The path is a folder")
      .arg(text("password", "Require this password to download"))
      .arg(number("expires_hours", ValueKind::U64, "Expire after this many hours"))
      .arg(number("max_downloads", ValueKind::U64, "Stop working after this many downloads"))
      .arg(text("name",
                "Package name — the headline of the share page (max 100 characters; default: the file or folder "
                "name)"))
      .arg(text("message", "A note to the recipient, shown under the headline (max 255 characters)"));
  // Lists the links; `edit-share` and `unshare` then address one by its token and not by its path.
  cloud.subcommand("shares", "List your share links");
  // Each value option names its clearing switch; the parser holds the pair apart both ways.
  cloud.subcommand("edit-share",
                   "Edit a share link's expiry, download cap, password, package name or message (by its token). "
                   "Flags you omit stay as they are")
      .arg(pos("token"))
      .arg(number("expires_secs", ValueKind::U64, "New expiry, seconds from now. 0 = clear (the link never expires)"))
      .arg(number("max_downloads", ValueKind::U64,
                  "New download cap. 0 = clear (unlimited). A cap at or below the downloads already served exhausts "
                  "the link immediately"))
      .arg(text("password", kPasswordEditHelp))
      .flag("clear_password", "Remove the password")
      .arg(text("name",
                "New package name (max 100 characters). An empty value clears it (same as --clear-name): the "
                "headline is the file/folder name again"))
      .flag("clear_name", "Clear the package name")
      .arg(text("message",
                "New note to the recipient (max 255 characters). An empty value removes it (same as --clear-message)"))
      .flag("clear_message", "Remove the note")
      .exclusive("password", "clear_password")
      .exclusive("name", "clear_name")
      .exclusive("message", "clear_message");
  cloud.subcommand("unshare", "Revoke a share link by its token").arg(pos("token"));
}

void add_brand_subcommands(CommandDef brand) {
  brand.subcommand("show", "Show the brand name, the logo, and whether your plan may change them");
  // `name` and `logo` are both optional and may be given together, which uses two of the day's
  // changes. `name` has no default, so that `--name ""` can clear it while leaving it out keeps
  // the current one.
  brand.subcommand("set",
                   "Set the brand name and/or upload a logo. Each is one of the day's 10 changes. `--name \"\"` "
                   "clears the name")
      .arg(text("name", "Brand name (max 60 characters; empty = clear)"))
      .arg(local_path("logo",
                      "Logo file: PNG, JPEG or WebP, at most 512 KiB and 1024×1024 px (the GUI's crop/resize is "
                      "yours to do beforehand here)",
                      "FILE"));
  brand.subcommand("clear-logo", "Remove the logo (the name stays)");
}

}  // namespace

// Returns the same handle it was given, so the caller can go on chaining calls on the root. The
// two groups only split up a long list; both add to the same level.
CommandDef build_s3_commands(CommandDef s3) {
  add_integration_subcommands(s3);
  add_object_subcommands(s3);
  return s3;
}

CommandDef build_tag_commands(CommandDef tag) {
  add_directory_subcommands(tag);
  add_person_subcommands(tag);
  return tag;
}

// Adds the file and share verbs directly under the root, then two nested groups, `portal` and
// `brand`. Both groups require a subcommand, since neither has a listing of its own to show when
// called bare: `portal list` and `brand show` do that.
CommandDef build_cloud_commands(CommandDef cloud) {
  add_file_subcommands(cloud);
  add_share_subcommands(cloud);
  // The portal definition may set an about text of its own; the one set here is the one shown.
  build_portal_commands(cloud.subcommand("portal"))
      .require_subcommand()
      .about("Request-files portals: a public page where anyone can upload a package INTO one of your folders, "
             "metered against your plan (Basic and up)");
  // Filled through the variable first and finished afterwards, as `add_brand_subcommands` returns
  // nothing to chain on.
  auto brand = cloud.subcommand("brand");
  add_brand_subcommands(brand);
  brand.require_subcommand().about("Your brand name and logo on share and request pages (Premium / Max)");
  // `parallel` affects only the parallel legs; the comparison always needs a single-stream leg
  // beside them. `forget` replaces the measurement, so `mb` and `parallel` have no role with it,
  // although the grammar does not forbid the combination.
  cloud.subcommand("speedtest",
                   "Diagnose throughput: one stream vs several in parallel, each way. Tells you whether uploads are "
                   "limited by your ISP uplink (parallel ≈ single) or by a single TCP stream (parallel ≫ single, so "
                   "parallel multipart would help). Uses temp objects under `.quarn-speedtest/`, deleted afterwards")
      .arg(number("mb", ValueKind::U64, "Size of each test object, in MiB", "16"))
      .arg(number("parallel", ValueKind::USize, "How many streams to run in parallel for the parallel legs", "4"))
      .flag("forget",
            "Forget the stored measurement for this server instead of measuring: uploads go back to the "
            "--quic-driven lane and the default fan-out until the next speedtest");
  return cloud;
}

// Attaches the portal verbs to the command it is given and returns it, which lets
// `build_cloud_commands` add the subcommand rule and the about text in the same chain.
CommandDef build_portal_commands(CommandDef portal) {
  // The name is positional here because a new portal has no token yet; the verbs for an existing
  // portal take the token in that place. Only `optional_email` is offered, as requiring an address
  // is already the starting state.
  portal.subcommand("create", "Create a portal and print its public link (+ its token, which the other verbs take)")
      .arg(pos("name", "Portal name, shown on the page (1–100 characters)"))
      .arg(text("dest", "Cloud folder the packages land in (default: `Requests/<name>`; created now if missing)",
                "PATH"))
      .arg(text("message", "Text shown to senders on the page (max 1000 characters)"))
      .flag("optional_email",
            "Let senders skip the e-mail field (default: required — but never verified, so treat it as \"what they "
            "typed\")")
      .arg(text("password", "Senders must enter this password before they can upload"))
      .arg(size("max_package",
                "Largest package one sender may deliver, e.g. `10G`, `500M`, `1.5T` (binary units; default 10 GiB)"))
      .arg(size("max_daily", "Bytes accepted per rolling day across all senders (default 20 GiB)"))
      .arg(text("notify",
                "Recipients to tell about new packages: a comma-separated e-mail list (stored for server-sent mail; "
                "the GUI's \"Send upload request\" uses it today)",
                "EMAILS"))
      .arg(number("expires_days", ValueKind::U64, "Close the portal after this many days (default: never)"));
  portal.subcommand("list", "List your portals, newest first (deleted ones only with --all)")
      .flag("all", "Include revoked (deleted) portals");
  // Omitted options mean "unchanged", so none has a default. The e-mail rule needs two opposite
  // switches for the same reason: a single one could not express "require", "skip" and "leave
  // alone". For the sizes, 0 is a request to restore the default and not a cap of zero bytes, so
  // `parse_size_arg` has to accept it.
  portal.subcommand("edit", "Change a portal (by its token). Flags you omit stay as they are")
      .arg(pos("token"))
      .arg(text("name", "New name (1–100 characters)"))
      .arg(text("dest", "New destination folder (created if missing; packages already received stay where they are)",
                "PATH"))
      .arg(text("message",
                "New text for senders (max 1000 characters). An empty value removes it (same as --clear-message)"))
      .flag("clear_message", "Remove the text")
      .flag("require_email", "Senders must give an e-mail address")
      .flag("optional_email", "Senders may skip the e-mail field")
      .arg(text("password", kPasswordEditHelp))
      .flag("clear_password", "Remove the password")
      .arg(size("max_package",
                "Largest package one sender may deliver (`10G`, `500M`…). 0 = back to the default (10 GiB)"))
      .arg(size("max_daily", "Bytes accepted per rolling day. 0 = back to the default (20 GiB)"))
      .arg(text("notify", "New recipients list (comma-separated e-mails; an empty value clears it)", "EMAILS"))
      .arg(number("expires_days", ValueKind::U64, "New expiry, days from now. 0 = never"))
      .exclusive("message", "clear_message")
      .exclusive("require_email", "optional_email")
      .exclusive("password", "clear_password");
  portal.subcommand("enable", "Open a portal to senders again").arg(pos("token"));
  portal
      .subcommand("disable",
                  "Close a portal to senders: the link answers \"closed\" until you enable it; nothing is deleted. "
                  "Works on every plan")
      .arg(pos("token"));
  portal
      .subcommand("delete",
                  "Delete (revoke) a portal: its link stops working for good. Packages already received stay in your "
                  "cloud")
      .arg(pos("token"));
  portal.subcommand("duplicate", "A new portal with the same settings, named \"<name> (copy)\"; prints its link")
      .arg(pos("token"));
  // Takes a package id and not a portal token, unlike the verbs above it.
  portal
      .subcommand("delete-package",
                  "Forget one received package: its folder in your cloud and the record of it. The GUI and the web "
                  "UI offer the same on a package's ••• menu")
      .arg(pos("id", "Package id (the first column of `portal packages`)"))
      .flag("keep_files",
            "Keep the files — drop only the record (for a package whose folder you already moved or deleted "
            "yourself)");
  // `token` is optional so that its absence can mean every portal. `since` works only on that
  // wider listing, which is why the two exclude each other.
  portal
      .subcommand("packages",
                  "Packages senders delivered (or started), newest first: one portal's by token, or every portal's")
      .arg(optional_pos("token", "Portal token (default: all portals)"))
      .arg(number("since", ValueKind::I64,
                  "All portals: only packages created or completed after this Unix time — the answer ends with the "
                  "`now` to pass next time"))
      .exclusive("since", "token");
  return portal;
}

// Turns a size such as `10G` into bytes, or fails with a message that quotes the trimmed input.
// The text is split into a leading number and a unit, the unit picks a power of 1024, and the
// number is then multiplied by it, as a double if it has a dot and in exact integer arithmetic
// otherwise. For example, `1.5T` becomes 1649267441664 and `500M` becomes 524288000. Zero is a
// valid result.
Result<std::uint64_t> parse_size_arg(std::string_view input) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  // The early return covers empty and all-blank input, where there is no first character to count
  // from. The result is a view into the argument, so nothing is copied and it must not outlive the
  // input.
  auto trim = [&](std::string_view s) {
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return std::string_view{};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
  };
  const std::string_view text = trim(input);
  const auto syntax = [&] {
    return fail(ErrorKind::Invalid,
                fmt::format("'{}': give a number with K, M, G or T (binary units), e.g. 10G or 500M", text));
  };
  const auto too_large = [&] { return fail(ErrorKind::Invalid, fmt::format("'{}': too large", text)); };

  // Signs and exponents are not part of the number. `-5` stops at once and leaves `-5` as the
  // unit, and `1e3` leaves `e3`; both then fail as unknown units. The cast to unsigned char is
  // needed because `isdigit` is undefined for negative values, which non-ASCII bytes can be.
  std::size_t split = 0;
  while (split < text.size() && (std::isdigit(static_cast<unsigned char>(text[split])) || text[split] == '.')) ++split;
  const std::string_view number = text.substr(0, split);
  // Trimmed again so that `10 G` works like `10G`. It is a copy because the next steps lower its
  // case and shorten it.
  std::string unit(trim(text.substr(split)));
  // After lowering, the two loops strip `ib` and then `b`, so `GiB`, `GB` and `g` all end as `g`,
  // and a plain `B` ends as the empty unit. `10GB` therefore means the binary 10737418240, not ten
  // thousand million.
  for (auto& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (unit.ends_with("ib")) unit.resize(unit.size() - 2);
  while (unit.ends_with("b")) unit.pop_back();

  // Stays 1 when no unit is given, so a bare number counts bytes.
  std::uint64_t factor = 1;
  if (unit == "k") factor = 1ULL << 10;
  else if (unit == "m") factor = 1ULL << 20;
  else if (unit == "g") factor = 1ULL << 30;
  else if (unit == "t") factor = 1ULL << 40;
  else if (!unit.empty()) return syntax();
  // Catches input with an acceptable unit but no digits, such as `G`, as well as empty input,
  // which passes the unit test above.
  if (number.empty()) return syntax();

  if (number.find('.') != std::string_view::npos) {
    // `from_chars` does not depend on the locale, so the dot is the decimal separator everywhere.
    // Requiring `end` to reach the last character rejects `1.2.3`, where parsing stops at the
    // second dot.
    double value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value, std::chars_format::fixed);
    if (ec != std::errc{} || end != number.data() + number.size()) return syntax();
    const double bytes = value * static_cast<double>(factor);
    // The constant is 2^64, one more than the largest 64-bit value and exactly representable as a
    // double. The test has to come before the cast, because converting a double outside the
    // target's range is undefined; a huge number times the factor can even reach infinity.
    if (!std::isfinite(bytes) || bytes >= 18446744073709551616.0) return too_large();
    // Fractions of a byte go to the nearest whole one: `0.0005K` is 0.512 and gives 1, while `0.4`
    // gives 0.
    const double rounded = std::round(bytes);  // halves away from zero
    if (rounded >= 18446744073709551616.0) return too_large();
    return static_cast<std::uint64_t>(rounded);
  }
  // Whole numbers skip the double, which holds integers exactly only up to 2^53; larger byte
  // counts could otherwise come back changed.
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc{} || end != number.data() + number.size()) return syntax();
  std::uint64_t bytes = 0;
  // The builtin reports overflow through its return value and leaves a wrapped result in `bytes`,
  // so the function must return before using it. `16777215T` still fits, while `16777216T` is
  // exactly 2^64 and is refused.
  if (__builtin_mul_overflow(value, factor, &bytes)) return too_large();
  return bytes;
}

}  // namespace quarn::cli
