/*
 * Turns the parse results of the s3, tag and cloud command families into typed records. Each
 * exported function ending in _command_from_matches pairs subcommand words with converters in a
 * compile-time table and hands that table to convert_subcommand. A converter reads its arguments
 * by id through a Reader and yields one alternative of the family's variant, or an error, as a
 * ConvResult. Deeper groups, such as contacts under tag or portal under cloud, come back through
 * the exported functions by way of Reader::nested. Ids and table words are plain strings, so the
 * compiler does not notice when they drift from the declared grammar.
 */
#include <array>

#include "cli/grammar/family_records.hpp"

namespace quarn::cli {
namespace {

// Converter for a command without arguments: the Matches are left unread, so it cannot fail. V
// picks the variant alternative by its type, which is why even an empty record needs a type of its
// own.
template <class R, class V>
ConvResult<R> empty(Matches&) {
  // V{} becomes the active alternative of R, and the R is then wrapped as a successful ConvResult.
  return R{V{}};
}

// A nested command that may be left out: absent or unknown leaves it empty.
template <class R, std::size_t N>
ConvResult<std::optional<R>> optional_nested(Matches& m, ConvResult<R> (*convert)(Matches&),
                                             const std::array<std::string_view, N>& names) {
  // A null pointer means that no subcommand was typed. That is a success holding an empty
  // optional, not an error, so a bare group such as "contacts" reaches its handler.
  const auto* sub = m.subcommand();
  if (sub == nullptr) return std::optional<R>{};
  bool known = false;
  // The names must repeat the words in the table that convert uses. A word that is in the table
  // but not in this list never reaches convert and reads as if no subcommand had been given.
  for (auto n : names) known = known || n == sub->name;
  if (!known) return std::optional<R>{};
  // convert gets the Matches of the group itself, not the subcommand found above, because the
  // exported converters take the level that holds the subcommand and do their own lookup.
  auto r = convert(m);
  // ConvResult<R> and ConvResult<std::optional<R>> are different types, so the error has to be
  // moved across by hand, and on success the record is wrapped again below.
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<R>{std::move(*r)};
}

// ---- s3 ----
ConvResult<S3Command> s3_add(Matches& m) {
  // The pattern of most converters here: the lambda builds the concrete record, and the template
  // argument names the variant it ends up in. Designated initialisers must follow the declaration
  // order of the record's fields, so moving a field in the record means moving it here too. The
  // reads run in that same order.
  return read_record<S3Command>(m, [](Reader& r) {
    return s3::Add{.name = r.text("name"),
                   .provider = r.text("provider"),
                   .bucket = r.text("bucket"),
                   .endpoint = r.text("endpoint"),
                   .region = r.text("region"),
                   .access_key = r.text("access_key"),
                   .secret = r.text("secret"),
                   .path_style = r.flag("path_style"),
                   .allow_http = r.flag("allow_http"),
                   .checksum = r.flag("checksum"),
                   .prefix = r.text("prefix")};
  });
}
// Shared by the commands whose record holds nothing but a storage name. V decides which
// alternative comes out, so a record that gains a second field needs a converter of its own or
// that field silently keeps its default.
template <class V>
ConvResult<S3Command> s3_named(Matches& m) {
  return read_record<S3Command>(m, [](Reader& r) { return V{.name = r.text("name")}; });
}
ConvResult<S3Command> s3_autotune(Matches& m) {
  // mb is set from the parse result, so the default of 32 in the record plays no part on this
  // path; a default for the command line has to come from the argument's declaration.
  return read_record<S3Command>(m, [](Reader& r) { return s3::Autotune{.name = r.text("name"), .mb = r.u64("mb")}; });
}
ConvResult<S3Command> s3_speedtest(Matches& m) {
  return read_record<S3Command>(m, [](Reader& r) {
    // The accessor has to suit the field: mb is a 64-bit count read with u64, parallel is a
    // std::size_t read with usize.
    return s3::Speedtest{.name = r.text("name"), .mb = r.u64("mb"), .parallel = r.usize("parallel")};
  });
}
ConvResult<S3Command> s3_delete(Matches& m) {
  return read_record<S3Command>(m, [](Reader& r) { return s3::Delete{.name = r.text("name"), .key = r.text("key")}; });
}
ConvResult<S3Command> s3_mv(Matches& m) {
  return read_record<S3Command>(m, [](Reader& r) {
    return s3::Mv{.name = r.text("name"), .from = r.text("from"), .to = r.text("to")};
  });
}
ConvResult<S3Command> s3_mkdir(Matches& m) {
  return read_record<S3Command>(m, [](Reader& r) { return s3::Mkdir{.name = r.text("name"), .path = r.text("path")}; });
}
ConvResult<S3Command> s3_list(Matches& m) {
  return read_record<S3Command>(m, [](Reader& r) { return s3::List{.name = r.text("name"), .prefix = r.text("prefix")}; });
}
ConvResult<S3Command> s3_up(Matches& m) {
  // local is read as text and stays a string, unlike in cloud_up, where the same id is read as a
  // filesystem path. interface yields a list of addresses, since the record holds a vector.
  return read_record<S3Command>(m, [](Reader& r) {
    return s3::Up{.name = r.text("name"),
                  .local = r.text("local"),
                  .dest = r.text("dest"),
                  .parallel = r.usize("parallel"),
                  .interface = r.ips("interface")};
  });
}
ConvResult<S3Command> s3_down(Matches& m) {
  // key, out and name are copied as text; whether out names a file or a directory is not decided
  // here.
  return read_record<S3Command>(m, [](Reader& r) {
    return s3::Down{.name = r.text("name"),
                    .key = r.text("key"),
                    .out = r.text("out"),
                    .parallel = r.usize("parallel"),
                    .interface = r.ips("interface")};
  });
}

// ---- tag ----
template <class R, class V>
ConvResult<R> tagged(Matches& m) {
  // Takes the variant as a parameter as well as the record, because the same one-field shape
  // serves two families: the contacts commands and pins forget.
  return read_record<R>(m, [](Reader& r) { return V{.tag = r.text("tag")}; });
}
// The counterpart of tagged for records addressed by an id, used for declining and for cancelling
// an offer.
template <class R, class V>
ConvResult<R> by_id(Matches& m) {
  return read_record<R>(m, [](Reader& r) { return V{.id = r.text("id")}; });
}
ConvResult<OffersCommand> offers_accept(Matches& m) {
  // out is optional, so an omitted output stays distinct from one given as an empty string. The
  // connection options are converted by their own function, which keeps this command, send and
  // listen on one set of ids.
  return read_record<OffersCommand>(m, [](Reader& r) {
    return offers::Accept{.id = r.text("id"), .out = r.opt_text("out"),
                          .conn = r.nested<TagConnArgs>(tag_conn_args_from_matches)};
  });
}

ConvResult<TagCommand> tag_suggest(Matches& m) {
  // An absent base stays nullopt, so the handler can tell "nothing given" from an empty text.
  return read_record<TagCommand>(m, [](Reader& r) { return tag::Suggest{.base = r.opt_text("base")}; });
}
// The tag family's counterpart of s3_named, used by check and claim.
template <class V>
ConvResult<TagCommand> tag_named(Matches& m) {
  return read_record<TagCommand>(m, [](Reader& r) { return V{.name = r.text("name")}; });
}
ConvResult<TagCommand> tag_contacts(Matches& m) {
  // Has to list the same four words as the table in contacts_command_from_matches. Static storage
  // also lets the captureless lambdas below use the array by name.
  static constexpr std::array<std::string_view, 4> names{"add", "accept", "decline", "rm"};
  // A bare group gives a Contacts record with an empty command, while a known word such as "add"
  // gives one that holds a contacts::Add. An error from the inner converter is passed on by
  // optional_nested.
  return read_record<TagCommand>(m, [](Reader& r) {
    return tag::Contacts{.command = r.nested<std::optional<ContactsCommand>>(
                             [](Matches& mm) { return optional_nested(mm, contacts_command_from_matches, names); })};
  });
}
ConvResult<TagCommand> tag_offers(Matches& m) {
  // Has to list the same three words as the table in offers_command_from_matches, or a missing one
  // would read as a bare "offers".
  static constexpr std::array<std::string_view, 3> names{"accept", "decline", "cancel"};
  return read_record<TagCommand>(m, [](Reader& r) {
    return tag::Offers{.command = r.nested<std::optional<OffersCommand>>(
                           [](Matches& mm) { return optional_nested(mm, offers_command_from_matches, names); })};
  });
}
ConvResult<TagCommand> tag_send(Matches& m) {
  // file is read as a list, so one send can carry several files; the entries stay texts and are
  // not turned into paths here.
  return read_record<TagCommand>(m, [](Reader& r) {
    return tag::Send{.to = r.text("to"), .file = r.texts("file"),
                     .conn = r.nested<TagConnArgs>(tag_conn_args_from_matches)};
  });
}
ConvResult<TagCommand> tag_msg(Matches& m) {
  // The words of the message stay separate list entries; joining them is left to whoever uses the
  // record.
  return read_record<TagCommand>(m, [](Reader& r) { return tag::Msg{.to = r.text("to"), .text = r.texts("text")}; });
}
ConvResult<TagCommand> tag_log(Matches& m) {
  // limit is a signed number and is passed on without a range check, so zero and negative values
  // can reach the handler.
  return read_record<TagCommand>(m, [](Reader& r) { return tag::Log{.peer = r.text("peer"), .limit = r.i64("limit")}; });
}
ConvResult<TagCommand> tag_pins(Matches& m) {
  // The one word of the table in pins_command_from_matches; a new pins subcommand has to be added
  // in both places.
  static constexpr std::array<std::string_view, 1> names{"forget"};
  return read_record<TagCommand>(m, [](Reader& r) {
    return tag::Pins{.command = r.nested<std::optional<PinsCommand>>(
                         [](Matches& mm) { return optional_nested(mm, pins_command_from_matches, names); })};
  });
}
ConvResult<TagCommand> tag_listen(Matches& m) {
  // The automatic acceptance switch is a field of the listen record itself and not part of the
  // connection options, so send and offers accept do not carry it.
  return read_record<TagCommand>(m, [](Reader& r) {
    return tag::Listen{.out = r.text("out"),
                       .auto_accept_contacts = r.flag("auto_accept_contacts"),
                       .conn = r.nested<TagConnArgs>(tag_conn_args_from_matches)};
  });
}

// ---- cloud ----
ConvResult<CloudCommand> cloud_ls(Matches& m) {
  return read_record<CloudCommand>(m, [](Reader& r) { return cloud::Ls{.path = r.text("path")}; });
}
ConvResult<CloudCommand> cloud_up(Matches& m) {
  // local names something on this machine and becomes a filesystem path, while dest stays a string
  // because the record keeps remote locations as text.
  return read_record<CloudCommand>(m, [](Reader& r) {
    return cloud::Up{.local = r.path("local"), .dest = r.text("dest"), .force = r.flag("force")};
  });
}
ConvResult<CloudCommand> cloud_down(Matches& m) {
  // to stays empty when it was not given, which leaves the choice of a local target to the
  // handler. dir and zip are copied independently of each other.
  return read_record<CloudCommand>(m, [](Reader& r) {
    return cloud::Down{.path = r.text("path"), .to = r.opt_path("to"), .dir = r.flag("dir"), .zip = r.flag("zip")};
  });
}
ConvResult<CloudCommand> cloud_rm(Matches& m) {
  return read_record<CloudCommand>(m, [](Reader& r) { return cloud::Rm{.path = r.text("path"), .dir = r.flag("dir")}; });
}
ConvResult<CloudCommand> cloud_mkdir(Matches& m) {
  return read_record<CloudCommand>(m, [](Reader& r) { return cloud::Mkdir{.path = r.text("path")}; });
}
// Serves mv and cp, whose records have the same four fields. A field added to one of them but not
// to the other means that this template can no longer set it for both.
template <class V>
ConvResult<CloudCommand> cloud_move(Matches& m) {
  return read_record<CloudCommand>(m, [](Reader& r) {
    return V{.from = r.text("from"), .to = r.text("to"), .dir = r.flag("dir"), .overwrite = r.flag("overwrite")};
  });
}
ConvResult<CloudCommand> cloud_share(Matches& m) {
  // The optional numbers keep "not given" apart from zero: without the option the field is
  // nullopt, while a typed 0 arrives as a present value of 0.
  return read_record<CloudCommand>(m, [](Reader& r) {
    return cloud::Share{.path = r.text("path"),
                        .dir = r.flag("dir"),
                        .password = r.opt_text("password"),
                        .expires_hours = r.opt_u64("expires_hours"),
                        .max_downloads = r.opt_u64("max_downloads"),
                        .name = r.opt_text("name"),
                        .message = r.opt_text("message")};
  });
}
ConvResult<CloudCommand> cloud_edit_share(Matches& m) {
  // Each clearable field travels as a pair. An empty optional with a false clear flag means no
  // change was asked for, a present value is the new one, and a true flag asks for removal. The
  // lifetime is in seconds here but in hours in cloud_share, and neither number is converted, so
  // the two fields cannot be exchanged.
  return read_record<CloudCommand>(m, [](Reader& r) {
    return cloud::EditShare{.token = r.text("token"),
                            .expires_secs = r.opt_u64("expires_secs"),
                            .max_downloads = r.opt_u64("max_downloads"),
                            .password = r.opt_text("password"),
                            .clear_password = r.flag("clear_password"),
                            .name = r.opt_text("name"),
                            .clear_name = r.flag("clear_name"),
                            .message = r.opt_text("message"),
                            .clear_message = r.flag("clear_message")};
  });
}
ConvResult<CloudCommand> cloud_unshare(Matches& m) {
  return read_record<CloudCommand>(m, [](Reader& r) { return cloud::Unshare{.token = r.text("token")}; });
}
ConvResult<CloudCommand> cloud_portal(Matches& m) {
  // Uses the family converter directly instead of optional_nested, because the Portal record holds
  // a plain PortalCommand and has no way to say that no subcommand was given.
  return read_record<CloudCommand>(
      m, [](Reader& r) { return cloud::Portal{.command = r.nested<PortalCommand>(portal_command_from_matches)}; });
}
ConvResult<CloudCommand> cloud_brand(Matches& m) {
  // As with portal, the nested command is not optional, so a failure of the brand converter has no
  // empty record to fall back on.
  return read_record<CloudCommand>(
      m, [](Reader& r) { return cloud::Brand{.command = r.nested<BrandCommand>(brand_command_from_matches)}; });
}
ConvResult<CloudCommand> cloud_speedtest(Matches& m) {
  return read_record<CloudCommand>(m, [](Reader& r) {
    return cloud::Speedtest{.mb = r.u64("mb"), .parallel = r.usize("parallel"), .forget = r.flag("forget")};
  });
}

ConvResult<BrandCommand> brand_set(Matches& m) {
  // Both fields are optional, so a call with neither still gives a Set record, one that carries no
  // change.
  return read_record<BrandCommand>(m, [](Reader& r) {
    return brand::Set{.name = r.opt_text("name"), .logo = r.opt_path("logo")};
  });
}

// ---- cloud portal ----
ConvResult<PortalCommand> portal_create(Matches& m) {
  // The size limits and the lifetime stay optional and unscaled: the number the Reader returns is
  // the number stored.
  return read_record<PortalCommand>(m, [](Reader& r) {
    return portal::Create{.name = r.text("name"),
                          .dest = r.opt_text("dest"),
                          .message = r.opt_text("message"),
                          .optional_email = r.flag("optional_email"),
                          .password = r.opt_text("password"),
                          .max_package = r.opt_u64("max_package"),
                          .max_daily = r.opt_u64("max_daily"),
                          .notify = r.opt_text("notify"),
                          .expires_days = r.opt_u64("expires_days")};
  });
}
ConvResult<PortalCommand> portal_list(Matches& m) {
  return read_record<PortalCommand>(m, [](Reader& r) { return portal::List{.all = r.flag("all")}; });
}
ConvResult<PortalCommand> portal_edit(Matches& m) {
  // Two switches stand for one setting, because an edit has three cases: require an address, make
  // it optional, or leave the setting alone when both are false. portal_create needs just one
  // switch, as a new portal has no earlier setting to keep.
  return read_record<PortalCommand>(m, [](Reader& r) {
    return portal::Edit{.token = r.text("token"),
                        .name = r.opt_text("name"),
                        .dest = r.opt_text("dest"),
                        .message = r.opt_text("message"),
                        .clear_message = r.flag("clear_message"),
                        .require_email = r.flag("require_email"),
                        .optional_email = r.flag("optional_email"),
                        .password = r.opt_text("password"),
                        .clear_password = r.flag("clear_password"),
                        .max_package = r.opt_u64("max_package"),
                        .max_daily = r.opt_u64("max_daily"),
                        .notify = r.opt_text("notify"),
                        .expires_days = r.opt_u64("expires_days")};
  });
}
// Serves the four portal commands that need nothing but the token: enable, disable, delete and
// duplicate.
template <class V>
ConvResult<PortalCommand> portal_token(Matches& m) {
  return read_record<PortalCommand>(m, [](Reader& r) { return V{.token = r.text("token")}; });
}
ConvResult<PortalCommand> portal_delete_package(Matches& m) {
  // Addressed by the id of a package, not by the token of a portal as most of its neighbours are.
  return read_record<PortalCommand>(m, [](Reader& r) {
    return portal::DeletePackage{.id = r.text("id"), .keep_files = r.flag("keep_files")};
  });
}
ConvResult<PortalCommand> portal_packages(Matches& m) {
  // Both filters may be absent, and an absent one is not the same as an empty token or a time of
  // 0.
  return read_record<PortalCommand>(m, [](Reader& r) {
    return portal::Packages{.token = r.opt_text("token"), .since = r.opt_i64("since")};
  });
}

}  // namespace

ConvResult<TagConnArgs> tag_conn_args_from_matches(Matches& m) {
  // Drives the Reader directly because the result is a plain struct and not an alternative of a
  // command variant. The braced list is evaluated from left to right before finish is entered, so
  // by then all the reads have been made.
  Reader r(m);
  return r.finish(TagConnArgs{.relay = r.flag("relay"),
                              .no_relay_fallback = r.flag("no_relay_fallback"),
                              .force_turn = r.flag("force_turn"),
                              .transport = r.choice<TransportMode>("transport"),
                              .multiconnect = r.flag("multiconnect"),
                              .interface = r.ips("interface"),
                              .bandwidth = r.f64("bandwidth"),
                              .compress = r.choice<CompressCodec>("compress"),
                              .compress_level = r.choice<CompressLevel>("compress_level"),
                              .cipher = r.choice<Cipher>("cipher"),
                              .wait = r.opt_u64("wait"),
                              .verbose = r.flag("verbose")});
}

ConvResult<S3Command> s3_command_from_matches(Matches& m) {
  // The array size has to match the rows. One row too many fails to compile, but one too few
  // leaves a value-initialised row at the end. Two pairs of words are easy to mix up: "ls" takes
  // no arguments while "list" takes a name and a prefix, and "rm" takes just a name while "delete"
  // also takes a key.
  static constexpr std::array<SubcommandRow<S3Command>, 14> table{{
      {"providers", empty<S3Command, s3::Providers>},
      {"add", s3_add},
      {"ls", empty<S3Command, s3::Ls>},
      {"rm", s3_named<s3::Rm>},
      {"test", s3_named<s3::Test>},
      {"create-bucket", s3_named<s3::CreateBucket>},
      {"autotune", s3_autotune},
      {"speedtest", s3_speedtest},
      {"delete", s3_delete},
      {"mv", s3_mv},
      {"mkdir", s3_mkdir},
      {"list", s3_list},
      {"up", s3_up},
      {"down", s3_down},
  }};
  return convert_subcommand(m, table);
}

ConvResult<TagCommand> tag_command_from_matches(Matches& m) {
  // The contacts, offers and pins rows lead to converters that accept a missing subcommand; their
  // inner tables live in the functions below.
  static constexpr std::array<SubcommandRow<TagCommand>, 13> table{{
      {"me", empty<TagCommand, tag::Me>},
      {"suggest", tag_suggest},
      {"check", tag_named<tag::Check>},
      {"claim", tag_named<tag::Claim>},
      {"enable", empty<TagCommand, tag::Enable>},
      {"disable", empty<TagCommand, tag::Disable>},
      {"contacts", tag_contacts},
      {"offers", tag_offers},
      {"send", tag_send},
      {"msg", tag_msg},
      {"log", tag_log},
      {"pins", tag_pins},
      {"listen", tag_listen},
  }};
  return convert_subcommand(m, table);
}

ConvResult<ContactsCommand> contacts_command_from_matches(Matches& m) {
  // The four words are repeated in tag_contacts, which filters on them before this function is
  // called.
  static constexpr std::array<SubcommandRow<ContactsCommand>, 4> table{{
      {"add", tagged<ContactsCommand, contacts::Add>},
      {"accept", tagged<ContactsCommand, contacts::Accept>},
      {"decline", tagged<ContactsCommand, contacts::Decline>},
      {"rm", tagged<ContactsCommand, contacts::Rm>},
  }};
  return convert_subcommand(m, table);
}

ConvResult<OffersCommand> offers_command_from_matches(Matches& m) {
  // "accept" has its own converter because it also takes an output and connection options; the
  // other two need just the id.
  static constexpr std::array<SubcommandRow<OffersCommand>, 3> table{{
      {"accept", offers_accept},
      {"decline", by_id<OffersCommand, offers::Decline>},
      {"cancel", by_id<OffersCommand, offers::Cancel>},
  }};
  return convert_subcommand(m, table);
}

ConvResult<PinsCommand> pins_command_from_matches(Matches& m) {
  // The three opening braces belong to std::array, to the built-in array inside it and to the
  // single row.
  static constexpr std::array<SubcommandRow<PinsCommand>, 1> table{{{"forget", tagged<PinsCommand, pins::Forget>}}};
  return convert_subcommand(m, table);
}

ConvResult<CloudCommand> cloud_command_from_matches(Matches& m) {
  // "share" creates and takes arguments, whereas "shares" takes none. "mv" and "cp" run the same
  // template and differ just in the record type.
  static constexpr std::array<SubcommandRow<CloudCommand>, 15> table{{
      {"status", empty<CloudCommand, cloud::Status>},
      {"ls", cloud_ls},
      {"up", cloud_up},
      {"down", cloud_down},
      {"rm", cloud_rm},
      {"mkdir", cloud_mkdir},
      {"mv", cloud_move<cloud::Mv>},
      {"cp", cloud_move<cloud::Cp>},
      {"share", cloud_share},
      {"shares", empty<CloudCommand, cloud::Shares>},
      {"edit-share", cloud_edit_share},
      {"unshare", cloud_unshare},
      {"portal", cloud_portal},
      {"brand", cloud_brand},
      {"speedtest", cloud_speedtest},
  }};
  return convert_subcommand(m, table);
}

ConvResult<BrandCommand> brand_command_from_matches(Matches& m) {
  // "clear-logo" is a command of its own because an absent logo in "set" cannot also mean removal.
  static constexpr std::array<SubcommandRow<BrandCommand>, 3> table{{
      {"show", empty<BrandCommand, brand::Show>},
      {"set", brand_set},
      {"clear-logo", empty<BrandCommand, brand::ClearLogo>},
  }};
  return convert_subcommand(m, table);
}

ConvResult<PortalCommand> portal_command_from_matches(Matches& m) {
  // "delete" takes the token of a portal and "delete-package" the id of a package, so the two rows
  // must not share a converter.
  static constexpr std::array<SubcommandRow<PortalCommand>, 9> table{{
      {"create", portal_create},
      {"list", portal_list},
      {"edit", portal_edit},
      {"enable", portal_token<portal::Enable>},
      {"disable", portal_token<portal::Disable>},
      {"delete", portal_token<portal::Delete>},
      {"duplicate", portal_token<portal::Duplicate>},
      {"delete-package", portal_delete_package},
      {"packages", portal_packages},
  }};
  return convert_subcommand(m, table);
}

}  // namespace quarn::cli
