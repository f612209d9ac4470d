// `quarn cloud brand show|set|clear-logo`: the name and logo on the owner's share and portal pages.
// The plan rule, the day's change limit and the picture's pixel size are the hub's to refuse.
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include <fmt/core.h>

#include "cli/cloud/cloud_verbs.hpp"
#include "cli/cloud/sharing_verbs.hpp"
#include "cli/shell/name_limit.hpp"
#include "cli/shell/output.hpp"
#include "cli/shell/relative_time.hpp"
#include "cloud/brand.hpp"
#include "core/display_text.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "signal/records/branding.hpp"

namespace quarn::cli::cloudcmd {

namespace {

namespace b = cli::brand;
using quarn::cloud::Branding;

// Handed to limit_text_chars in run_set before any request goes out, so a name it refuses ends the
// command with nothing sent, the logo included.
constexpr std::size_t NAME_LIMIT = 60;

// For errors found on this side, before the hub was asked: kind and message are kept and the wire
// kind is set to Unknown. Errors from a request go through failed() instead, which picks the wire
// kind from the hub's answer.
CommandResult refused(Error e) { return std::unexpected(Error(e.kind, WireErrorKind::Unknown, std::move(e.message))); }

json::Value brand_event(const Branding& s) {
  json::Object o = records::branding_json(s);
  o.set("event", "brand");
  return o;
}

// What is stored is listed even when the plan leaves it out; only the first line changes. Text
// that came from the hub is escaped before it reaches the terminal.
std::string branding_lines(const Branding& s) {
  std::string out = fmt::format("Branding: {}\n", s.allowed ? "included in your plan"
                                                            : "not included in your plan (Premium / Max) \u2014 what "
                                                              "is stored stays, but is not shown");
  // Trimmed first, so a name made only of white space reads "(none)" rather than a blank.
  const std::string_view name = trim_white_space(s.name);
  out += fmt::format("Name:     {}\n", name.empty() ? std::string("(none)") : escape_unsafe_chars(name));
  if (s.has_logo) {
    // Type and size are each optional: with neither, the line is just "Logo:     image"; with
    // both, the size follows the type after a comma.
    const std::string size = s.logo_bytes ? ", " + format_size(*s.logo_bytes) : std::string();
    out += fmt::format("Logo:     {}{}\n", s.logo_mime ? escape_unsafe_chars(*s.logo_mime) : std::string("image"), size);
  } else {
    out += "Logo:     (none)\n";
  }
  if (s.updated_at) out += fmt::format("Updated:  {}\n", format_relative_time(*s.updated_at));
  return out;
}

// The common ending of all brand verbs. It prints the state returned by the request that was just
// made, so a change needs no second fetch to be shown.
CommandResult shown(const Branding& brand, bool json, std::string_view headline) {
  Output(json).event(brand_event(brand));
  if (!json) write_stdout(std::string(headline) + branding_lines(brand));
  return CommandResult{};
}

asio::awaitable<CommandResult> run_show(const CloudClient& client, bool json) {
  // The awaitable gets a name before it is awaited, here and in the verbs below, because g++ 12
  // destroys the temporaries of an expression holding co_await twice.
  auto fetching = quarn::cloud::get_branding(client);
  auto brand = co_await std::move(fetching);
  if (!brand) co_return failed(brand.error());
  co_return shown(*brand, json, "");
}

// Name and logo are two separate requests, name first, and the pair is not atomic. The logo file
// is read and checked before either is sent, so an unusable file leaves the stored name untouched.
asio::awaitable<CommandResult> run_set(const CloudClient& client, const b::Set& verb, bool json) {
  if (!verb.name && !verb.logo) co_return refused(Error(ErrorKind::Invalid, "nothing to set \u2014 pass --name and/or --logo <file>"));
  std::optional<LogoFile> logo;
  if (verb.logo) {
    auto read = read_logo_file(*verb.logo);
    if (!read) co_return refused(std::move(read.error()));
    logo = std::move(*read);
  }
  // The newest state the hub returned. Empty means no change has gone through yet, which decides
  // how a failed upload is reported. It is set by the last line: at least one option was given and
  // each failed step returns early.
  std::optional<Branding> last;
  if (verb.name) {
    auto name = limit_text_chars("brand name", verb.name, NAME_LIMIT);
    if (!name) co_return refused(std::move(name.error()));
    // If limit_text_chars yields no name, an empty string is sent, so the request still goes out.
    auto sending = quarn::cloud::set_brand_name(client, name->value_or(std::string()));
    auto brand = co_await std::move(sending);
    if (!brand) co_return failed(brand.error());
    last = std::move(*brand);
  }
  if (logo) {
    auto sending = quarn::cloud::upload_brand_logo(client, std::move(logo->bytes), std::move(logo->mime));
    auto brand = co_await std::move(sending);
    if (!brand) {
      if (!last) co_return failed(brand.error());
      // The name went through; saying so keeps the owner from thinking nothing changed.
      Error e = cloud_failure(brand.error());
      // Only the message changes; the kind and the wire kind stay those of the failed upload, so
      // the command still ends as an error.
      e.message = "brand name saved; the logo was refused: " + e.message;
      co_return std::unexpected(std::move(e));
    }
    last = std::move(*brand);
  }
  co_return shown(*last, json, "Brand updated.\n");
}

asio::awaitable<CommandResult> run_clear_logo(const CloudClient& client, bool json) {
  auto sending = quarn::cloud::delete_brand_logo(client);
  auto brand = co_await std::move(sending);
  if (!brand) co_return failed(brand.error());
  co_return shown(*brand, json, "Logo removed (the name stays).\n");
}

// Show is the fallback, not a tested case: a new alternative of BrandCommand would run as `show`
// until it gets its own branch here.
asio::awaitable<CommandResult> run_brand(const CloudClient& client, const BrandCommand& command, bool json) {
  if (const auto* v = std::get_if<b::Set>(&command)) co_return co_await run_set(client, *v, json);
  if (std::holds_alternative<b::ClearLogo>(command)) co_return co_await run_clear_logo(client, json);
  co_return co_await run_show(client, json);
}

// By content only: a picture renamed to another extension is still what its bytes say.
std::optional<std::string> sniff_logo(std::string_view bytes) {
  if (bytes.size() >= 8 && bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (bytes.size() >= 3 && bytes.starts_with("\xff\xd8\xff")) return "image/jpeg";
  // RIFF is a container that other formats such as WAV share, so the form name counts too: bytes
  // 0-3 are "RIFF", 4-7 hold a length that is skipped, 8-11 must be "WEBP". The size test comes
  // first because substr throws when its start lies past the end.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

}  // namespace

// Checks run from cheap to costly: file type, then size, then the content. The type returned comes
// from the bytes, so it can differ from what the extension suggests.
Result<LogoFile> read_logo_file(const std::filesystem::path& path) {
  const std::string shown_path = path.string();
  std::error_code ec;
  // Not followed: a link could point anywhere the owner did not mean to publish.
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec) return fail(ErrorKind::Io, fmt::format("{}: {}", shown_path, ec.message()));
  // The status is that of the link itself, so a symbolic link is turned down here just like a
  // folder, even if it leads to a fine picture.
  if (!std::filesystem::is_regular_file(status)) return fail(ErrorKind::Invalid, shown_path + ": not a file");
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return fail(ErrorKind::Io, fmt::format("{}: {}", shown_path, ec.message()));
  // Compared before the file is opened, so an oversized one is not loaded into memory. A file of
  // exactly LOGO_MAX_BYTES passes.
  if (size > quarn::cloud::LOGO_MAX_BYTES)
    return fail(ErrorKind::Invalid,
                fmt::format("{}: the logo is {}; the limit is {} \u2014 scale it down (at most 1024\u00d71024 px, "
                            "PNG/JPEG/WebP) and try again",
                            shown_path, format_size(size),
                            format_size(quarn::cloud::LOGO_MAX_BYTES)));
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(ErrorKind::Io, fmt::format("{}: {}", shown_path, std::generic_category().message(errno)));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(ErrorKind::Io, fmt::format("{}: {}", shown_path, std::generic_category().message(errno)));
  // Would fail the content check as well; caught here so the message names the real cause.
  if (bytes.empty()) return fail(ErrorKind::Invalid, shown_path + ": empty file");
  auto mime = sniff_logo(bytes);
  if (!mime)
    return fail(ErrorKind::Invalid, shown_path + ": not a PNG, JPEG or WebP image (checked by content, not by name)");
  return LogoFile{std::move(bytes), std::move(*mime)};
}

void install_brand_verbs() {
  register_cloud_verb<cli::cloud::Brand>([](const CloudCommand& cmd, const CloudClient& c, bool json) {
    // The awaitable returned here refers to `cmd` and `c` without copying them, so both must live
    // until it finishes. run_cloud_command holds them in its own frame while it awaits the verb.
    return run_brand(c, std::get<cli::cloud::Brand>(cmd).command, json);
  });
}

}  // namespace quarn::cli::cloudcmd
