/*
 * Plain value records for three command families, joined per family in a std::variant whose active
 * alternative tells which command was given. The converters declared at the end fill them from
 * Matches. Groups nest by value, so an inner family has to be complete before the record that
 * holds it: contacts, offers and pins come before tag, portal and brand before cloud. Field order
 * matters too, since the converters use designated initialisers. The member defaults serve code
 * that builds a record directly; the converters set the fields themselves.
 */
#pragma once
// What a parse of the `s3`, `tag` and `cloud` families becomes. Every record owns its values; texts
// are kept exactly as typed and nothing is checked here: the command handlers give them meaning.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/grammar/matches.hpp"
#include "cli/grammar/value_sets.hpp"

namespace quarn::cli {

// Connection options of a transfer addressed to a person: ConnArgs without --code, --lan, --signal.
struct TagConnArgs {
  bool relay = false;
  bool no_relay_fallback = false;
  bool force_turn = false;
  TransportMode transport = TransportMode::Auto;
  bool multiconnect = false;
  // Empty when no address was named.
  std::vector<IpAddress> interface;
  double bandwidth = 0.0;
  CompressCodec compress = CompressCodec::Off;
  CompressLevel compress_level = CompressLevel::Default;
  Cipher cipher = Cipher::Auto;
  // nullopt when the option was not given, which differs from a wait of 0.
  std::optional<std::uint64_t> wait;
  bool verbose = false;
};

namespace s3 {
// Empty, yet a type of its own, because the variant tells commands apart by type. As the first
// alternative it is also what a default-constructed S3Command holds.
struct Providers {};
// prefix stands after the switches, and an initialiser has to name it last for that reason.
struct Add {
  std::string name, provider, bucket, endpoint, region, access_key, secret;
  bool path_style = false, allow_http = false, checksum = false;
  std::string prefix;
};
struct Ls {};
struct Rm { std::string name; };
struct Test { std::string name; };
struct CreateBucket { std::string name; };
// The default applies when a record is built without naming mb; a parsed command overwrites it.
struct Autotune { std::string name; std::uint64_t mb = 32; };
struct Speedtest { std::string name; std::uint64_t mb = 16; std::size_t parallel = 8; };
struct Delete { std::string name, key; };
struct Mv { std::string name, from, to; };
struct Mkdir { std::string name, path; };
struct List { std::string name, prefix; };
// local is a plain string here, while cloud::Up keeps its local side as a filesystem path.
struct Up {
  std::string name, local, dest;
  std::size_t parallel = 8;
  std::vector<IpAddress> interface;
};
struct Down {
  std::string name, key, out;
  std::size_t parallel = 8;
  std::vector<IpAddress> interface;
};
}  // namespace s3

using S3Command = std::variant<s3::Providers, s3::Add, s3::Ls, s3::Rm, s3::Test, s3::CreateBucket, s3::Autotune,
                               s3::Speedtest, s3::Delete, s3::Mv, s3::Mkdir, s3::List, s3::Up, s3::Down>;

namespace contacts {
struct Add { std::string tag; };
struct Accept { std::string tag; };
struct Decline { std::string tag; };
struct Rm { std::string tag; };
}  // namespace contacts
using ContactsCommand = std::variant<contacts::Add, contacts::Accept, contacts::Decline, contacts::Rm>;

namespace offers {
// Holds a full TagConnArgs, as Send and Listen do, so a new connection option reaches all three
// through that one struct.
struct Accept {
  std::string id;
  std::optional<std::string> out;
  TagConnArgs conn;
};
struct Decline { std::string id; };
struct Cancel { std::string id; };
}  // namespace offers
using OffersCommand = std::variant<offers::Accept, offers::Decline, offers::Cancel>;

namespace pins {
// The family has one command but is still a variant, so it goes through the same table lookup and
// visiting code as the others.
struct Forget { std::string tag; };
}  // namespace pins
using PinsCommand = std::variant<pins::Forget>;

namespace tag {
struct Me {};
struct Suggest { std::optional<std::string> base; };
struct Check { std::string name; };
struct Claim { std::string name; };
struct Enable {};
struct Disable {};
// Empty when "contacts" stood alone or was followed by a word its converter does not list; Offers
// and Pins below work the same way.
struct Contacts { std::optional<ContactsCommand> command; };
struct Offers { std::optional<OffersCommand> command; };
struct Send {
  std::string to;
  // One entry per file, in a list because a send may name several.
  std::vector<std::string> file;
  TagConnArgs conn;
};
struct Msg {
  std::string to;
  // The words as separate entries, not yet joined into one message.
  std::vector<std::string> text;
};
// Signed, so the type does not rule out a negative limit.
struct Log { std::string peer; std::int64_t limit = 50; };
struct Pins { std::optional<PinsCommand> command; };
struct Listen {
  std::string out;
  bool auto_accept_contacts = false;
  TagConnArgs conn;
};
}  // namespace tag

using TagCommand = std::variant<tag::Me, tag::Suggest, tag::Check, tag::Claim, tag::Enable, tag::Disable,
                                tag::Contacts, tag::Offers, tag::Send, tag::Msg, tag::Log, tag::Pins, tag::Listen>;

namespace portal {
// An empty optional means that the option was left out, so a limit of 0 remains a value that was
// asked for.
struct Create {
  std::string name;
  std::optional<std::string> dest, message;
  bool optional_email = false;
  std::optional<std::string> password;
  std::optional<std::uint64_t> max_package, max_daily;  // bytes
  std::optional<std::string> notify;
  std::optional<std::uint64_t> expires_days;
};
struct List { bool all = false; };
// An edit has to express "leave as it is", hence the optionals. Removing a message or password
// needs the separate clear flags, because nullopt already means no change. With both email
// switches false the setting is untouched.
struct Edit {
  std::string token;
  std::optional<std::string> name, dest, message;
  bool clear_message = false, require_email = false, optional_email = false;
  std::optional<std::string> password;
  bool clear_password = false;
  std::optional<std::uint64_t> max_package, max_daily;  // bytes
  std::optional<std::string> notify;
  std::optional<std::uint64_t> expires_days;
};
struct Enable { std::string token; };
struct Disable { std::string token; };
struct Delete { std::string token; };
struct Duplicate { std::string token; };
struct DeletePackage { std::string id; bool keep_files = false; };
// Two independent filters, either of which may be absent.
struct Packages {
  std::optional<std::string> token;
  std::optional<std::int64_t> since;  // Unix seconds
};
}  // namespace portal

using PortalCommand = std::variant<portal::Create, portal::List, portal::Edit, portal::Enable, portal::Disable,
                                   portal::Delete, portal::Duplicate, portal::DeletePackage, portal::Packages>;

namespace brand {
struct Show {};
// Either field may be empty, and an empty logo does not mean removal: ClearLogo is the command for
// that.
struct Set {
  std::optional<std::string> name;
  std::optional<std::filesystem::path> logo;
};
struct ClearLogo {};
}  // namespace brand
using BrandCommand = std::variant<brand::Show, brand::Set, brand::ClearLogo>;

namespace cloud {
struct Status {};
struct Ls { std::string path; };
struct Up {
  std::filesystem::path local;
  std::string dest;
  bool force = false;
};
struct Down {
  std::string path;
  // nullopt when no target was given, as opposed to a path.
  std::optional<std::filesystem::path> to;
  bool dir = false, zip = false;
};
struct Rm { std::string path; bool dir = false; };
struct Mkdir { std::string path; };
// Mv and Cp must keep the same fields in the same order, because one converter template fills
// both.
struct Mv { std::string from, to; bool dir = false, overwrite = false; };
struct Cp { std::string from, to; bool dir = false, overwrite = false; };
// The lifetime is counted in hours here and in seconds in EditShare.
struct Share {
  std::string path;
  bool dir = false;
  std::optional<std::string> password;
  std::optional<std::uint64_t> expires_hours, max_downloads;
  std::optional<std::string> name, message;
};
struct Shares {};
// For password, name and message, a value and its clear flag are two separate members. Nothing in
// the type keeps both from being set at once, so code that applies an edit has to settle which one
// counts.
struct EditShare {
  std::string token;
  std::optional<std::uint64_t> expires_secs, max_downloads;
  std::optional<std::string> password;
  bool clear_password = false;
  std::optional<std::string> name;
  bool clear_name = false;
  std::optional<std::string> message;
  bool clear_message = false;
};
struct Unshare { std::string token; };
// Holds the inner command directly and not in an optional, unlike tag::Contacts, so a Portal
// record comes with a concrete portal command.
struct Portal { PortalCommand command; };
struct Brand { BrandCommand command; };
// Its default of 4 parallel transfers differs from the 8 in s3::Speedtest.
struct Speedtest { std::uint64_t mb = 16; std::size_t parallel = 4; bool forget = false; };
}  // namespace cloud

using CloudCommand = std::variant<cloud::Status, cloud::Ls, cloud::Up, cloud::Down, cloud::Rm, cloud::Mkdir, cloud::Mv,
                                  cloud::Cp, cloud::Share, cloud::Shares, cloud::EditShare, cloud::Unshare,
                                  cloud::Portal, cloud::Brand, cloud::Speedtest>;

// Conversions of the family parse results (each takes the results of the command that holds the
// family's subcommands and consumes that subcommand).
ConvResult<TagConnArgs> tag_conn_args_from_matches(Matches& m);
// Each function expects the level that holds the family's subcommand. On failure the ConvResult
// carries the error and no partly filled record.
ConvResult<S3Command> s3_command_from_matches(Matches& m);
ConvResult<TagCommand> tag_command_from_matches(Matches& m);
ConvResult<ContactsCommand> contacts_command_from_matches(Matches& m);
ConvResult<OffersCommand> offers_command_from_matches(Matches& m);
ConvResult<PinsCommand> pins_command_from_matches(Matches& m);
ConvResult<CloudCommand> cloud_command_from_matches(Matches& m);
ConvResult<BrandCommand> brand_command_from_matches(Matches& m);
ConvResult<PortalCommand> portal_command_from_matches(Matches& m);

}  // namespace quarn::cli
