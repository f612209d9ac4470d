/*
 * Runs the commands that manage storage integrations, from listing providers to creating a bucket.
 * Each works through the profile store or the storage client and either writes its outcome to
 * standard output or returns an Error. Adding builds a profile, gets the secret in the way the
 * provider's kind asks for, and only then stores both. The commands that name an integration look
 * it up first and stop if that fails. Typed and stored names are escaped before they are printed.
 */
#include "cli/storage/integration_verbs.hpp"

#include <fmt/core.h>

#include "cli/shell/output.hpp"
#include "cli/storage/integrations.hpp"
#include "core/display_text.hpp"
#include "core/settings/presets.hpp"
#include "core/text.hpp"
#include "s3/endpoint.hpp"
#include "s3/multipart.hpp"
#include "s3/profile_store.hpp"

namespace quarn::cli::storage {

namespace asio = boost::asio;
namespace store = ::quarn::s3;

namespace {

// `text` and spaces up to `width` code points; a longer text stays whole.
std::string padded(std::string_view text, std::size_t width) {
  std::size_t chars = 0;
  // Widths are counted in code points, since bytes would misalign accented names: "Café" has 4
  // characters in 5 bytes and gets two spaces at width 6. A byte that does not decode counts as
  // one character.
  for (std::size_t i = 0; i < text.size(); ++chars)
    if (next_code_point(text, i) < 0) ++i;
  std::string out(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// Blanks and outer slashes both go, in turn, until neither is left at an end: " / team/docs / "
// opens at "team/docs".
std::string trimmed_prefix(std::string_view prefix) {
  std::string_view p = prefix;
  // Starting `before` one above the size forces a first pass, and the loop ends when a pass
  // removes nothing. "/ /a/" becomes " /a" in the first pass and "a" in the second; the third
  // changes nothing.
  for (std::size_t before = p.size() + 1; p.size() != before;) {
    before = p.size();
    p = trim_white_space(p);
    while (p.starts_with('/')) p.remove_prefix(1);
    while (p.ends_with('/')) p.remove_suffix(1);
  }
  return std::string(p);
}

// A storage service's or Google's words reach the terminal escaped, their kind kept.
Error outside_text(Error error) {
  error.message = escape_unsafe_chars(error.message);
  return error;
}

CommandResult failed(Error error) { return std::unexpected(std::move(error)); }

// The secret of the new integration, or the sign-in's failure. Fills in what the kind decides.
asio::awaitable<Result<std::string>> secret_for(const ProviderPreset& preset, store::Profile& profile,
                                                const s3::Add& verb, const StorageServices& services) {
  switch (preset.kind) {
    case ProviderKind::GoogleDrive: {
      // The secret of a Drive integration is the refresh token from the browser sign-in, so
      // neither --secret nor the secret input is used for it.
      auto signed_in = co_await sign_in_to_drive(services);
      if (!signed_in) co_return std::unexpected(std::move(signed_in.error()));
      // Overwrites whatever --bucket and --access-key gave. The profile is changed in place, so it
      // may be saved only after this coroutine has finished.
      profile.bucket = "Google Drive";
      profile.access_key = std::move(signed_in->email);
      co_return std::move(signed_in->refresh_token);
    }
    case ProviderKind::LocalMount:
      if (profile.bucket.empty()) co_return fail(ErrorKind::Invalid, "--bucket is required for this provider");
      // A local mount has nothing to ask for. The result still counts as a success, so run_add
      // goes on to save the profile.
      co_return std::string();
    default:
      // The bucket is checked before anything is asked.
      if (profile.bucket.empty()) co_return fail(ErrorKind::Invalid, "--bucket is required for this provider");
      co_return read_s3_secret(verb.secret, services.secret_input);
  }
}

}  // namespace

CommandResult run_providers() {
  std::string out = fmt::format("{} {} BACKEND\n", padded("ID", 22), padded("NAME", 28));
  for (const ProviderPreset& p : provider_presets()) {
    // A listed provider that this build cannot offer is left out, while an unlisted one keeps its
    // row and is marked as planned.
    if (p.listed && !store::provider_available(p.id)) continue;
    // The widths must match the heading's, 22 and 28. A longer text is not cut; it pushes the rest
    // of its row to the right.
    out += fmt::format("{} {} {}{}\n", padded(p.id, 22), padded(p.name, 28), provider_kind_name(p.kind),
                       p.listed ? "" : "  (planned)");
  }
  write_stdout(out);
  return {};
}

asio::awaitable<CommandResult> run_add(s3::Add verb, StorageServices services) {
  const ProviderPreset* preset = s3_provider_preset(verb.provider);
  if (!preset)
    co_return failed(Error(ErrorKind::Invalid, fmt::format("unknown provider '{}' (see `quarn s3 providers`)",
                                                           escape_unsafe_chars(verb.provider))));
  // Refused before a secret is read or a browser opened, so the user is not asked for something
  // that could not be used.
  if (!store::provider_available(preset->id))
    co_return failed(Error(ErrorKind::NotFound,
                           fmt::format("'{}' is not available in this build — it needs credentials that were not "
                                       "compiled in (see docs/GDRIVE.md)",
                                       preset->name)));
  store::Profile profile = store::new_profile(trim_white_space(verb.name), trim_white_space(verb.provider));
  profile.endpoint = trimmed(verb.endpoint);
  profile.region = trimmed(verb.region);
  profile.bucket = trimmed(verb.bucket);
  profile.access_key = trimmed(verb.access_key);
  profile.prefix = trimmed_prefix(verb.prefix);
  profile.path_style = verb.path_style;
  profile.allow_http = verb.allow_http;
  profile.checksum = verb.checksum;

  // The profile, verb and services go by reference across a suspension. They stay valid because
  // they live in this coroutine's frame, which waits here.
  auto secret = co_await secret_for(*preset, profile, verb, services);
  if (!secret) co_return failed(std::move(secret.error()));
  // Nothing is stored until the secret is at hand, so a failed sign-in or a missing bucket leaves
  // no half-made integration behind.
  auto id = store::add_s3_profile(profile, *secret);
  if (!id) co_return failed(std::move(id.error()));
  write_stdout(fmt::format("Saved integration '{}' ({}).\n", escape_unsafe_chars(verb.name), *id));
  co_return CommandResult{};
}

CommandResult run_ls() {
  auto profiles = store::load_s3_profiles();
  if (!profiles) return failed(std::move(profiles.error()));
  if (profiles->empty()) {
    write_stdout("(no integrations — add one with `quarn s3 add`)\n");
    return {};
  }
  std::string out =
      fmt::format("{} {} {} BUCKET\n", padded("NAME", 20), padded("PROVIDER", 24), padded("ENDPOINT", 28));
  for (const store::Profile& p : *profiles) {
    const ProviderPreset* preset = s3_provider_preset(p.provider_id);
    // A stored provider id that matches no preset still gets a row, labelled "S3", so the
    // integration can be seen and removed; run_create_bucket refuses such a profile instead.
    const std::string provider = preset ? std::string(preset->name) : std::string("S3");
    // An empty endpoint is shown as the region, with region_or_default deciding what stands there
    // when the region is empty too.
    const std::string endpoint = !p.endpoint.empty() ? escape_unsafe_chars(p.endpoint)
                                                     : fmt::format("(region {})", store::region_or_default(p.region));
    out += fmt::format("{} {} {} {}\n", padded(escape_unsafe_chars(p.name), 20), padded(provider, 24),
                       padded(endpoint, 28), escape_unsafe_chars(p.bucket));
  }
  write_stdout(out);
  return {};
}

CommandResult run_rm(const s3::Rm& verb) {
  auto profile = find_integration(verb.name);
  if (!profile) return failed(std::move(profile.error()));
  // Deletes by the id of the profile that was found, not by the typed text, and the message below
  // likewise shows the stored name.
  if (auto removed = store::delete_s3_profile(profile->id); !removed) return failed(std::move(removed.error()));
  write_stdout(fmt::format("Removed '{}'.\n", escape_unsafe_chars(profile->name)));
  return {};
}

asio::awaitable<CommandResult> run_test(s3::Test verb) {
  auto opened = co_await open_integration(verb.name);
  if (!opened) co_return failed(std::move(opened.error()));
  auto checked = co_await store::storage_check(opened->storage);
  if (!checked) {
    // The service's words are escaped before the hint is added, so the hint's own line break does
    // not go through the escaping. The typed name inside the hint is escaped separately.
    Error e = outside_text(std::move(checked.error()));
    // Only an S3 bucket can be made by create-bucket; a Cloud Storage bucket reads alike but cannot.
    if (opened->storage.kind == ProviderKind::S3 && store::is_no_such_bucket(e.message))
      e.message += fmt::format("\nHint: the bucket doesn't exist yet — create it with `quarn s3 create-bucket {}`",
                               escape_unsafe_chars(verb.name));
    co_return failed(std::move(e));
  }
  write_stdout(fmt::format("OK — '{}' is reachable.\n", escape_unsafe_chars(verb.name)));
  co_return CommandResult{};
}

asio::awaitable<CommandResult> run_create_bucket(s3::CreateBucket verb) {
  auto profile = find_integration(verb.name);
  if (!profile) co_return failed(std::move(profile.error()));
  // The request is S3's: sent for another kind it would go to AWS's default endpoint with the
  // folder, container or Drive address standing in for a bucket, and the secret read for nothing.
  const ProviderPreset* preset = s3_provider_preset(profile->provider_id);
  if (!preset)
    co_return failed(Error(ErrorKind::Invalid,
                           fmt::format("unknown provider '{}'", escape_unsafe_chars(profile->provider_id))));
  if (preset->kind != ProviderKind::S3)
    co_return failed(Error(ErrorKind::Invalid,
                           fmt::format("create-bucket works only for S3-compatible integrations ('{}' is {})",
                                       escape_unsafe_chars(verb.name), provider_kind_name(preset->kind))));
  // Comes after both checks on the kind, so a refused command never touches the stored secret.
  auto secret = store::read_s3_secret_key(profile->id);
  if (!secret) co_return failed(outside_text(std::move(secret.error())));
  // The secret is moved into the request, so it must not be used below this line.
  auto made = co_await store::s3_create_bucket(*profile, std::move(*secret));
  if (!made) co_return failed(outside_text(std::move(made.error())));
  // A bucket reported as AlreadyOwned is a success with its own wording, so running the command
  // again in that case does not fail.
  if (*made == store::BucketMade::AlreadyOwned)
    write_stdout(fmt::format("Bucket '{}' exists already.\n", escape_unsafe_chars(profile->bucket)));
  else
    write_stdout(fmt::format("Created bucket '{}'.\n", escape_unsafe_chars(profile->bucket)));
  co_return CommandResult{};
}

}  // namespace quarn::cli::storage
