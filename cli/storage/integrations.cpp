#include "cli/storage/integrations.hpp"

#include <fmt/core.h>

#include "cli/shell/output.hpp"
#include "core/display_text.hpp"
#include "core/env.hpp"
#include "core/text.hpp"
#include "platform/hidden_line.hpp"
#include "s3/profile_store.hpp"

namespace quarn::cli {

namespace asio = boost::asio;

namespace {

// The opening's texts may quote a service or a file system; they reach the terminal escaped.
Error shown_safely(Error error) {
  error.message = escape_unsafe_chars(error.message);
  return error;
}

}  // namespace

Result<quarn::s3::Profile> find_integration(std::string_view name_or_id) {
  auto profiles = quarn::s3::load_s3_profiles();
  if (!profiles) return std::unexpected(std::move(profiles.error()));
  for (quarn::s3::Profile& p : *profiles)
    if (p.name == name_or_id || p.id == name_or_id) return std::move(p);
  return fail(ErrorKind::NotFound, fmt::format("no integration named '{}' (see `quarn s3 ls`)", name_or_id));
}

asio::awaitable<Result<OpenedIntegration>> open_integration(std::string name_or_id) {
  auto profile = find_integration(name_or_id);
  if (!profile) co_return std::unexpected(std::move(profile.error()));
  auto secret = quarn::s3::read_s3_secret_key(profile->id);
  if (!secret)
    co_return std::unexpected(shown_safely(secret.error().context("could not read the saved secret")));
  auto storage = co_await quarn::s3::open_storage_client(*profile, std::move(*secret));
  if (!storage) co_return std::unexpected(shown_safely(std::move(storage.error())));
  co_return OpenedIntegration{std::move(*profile), std::move(*storage)};
}

std::string read_s3_secret(std::string_view option, int input) {
  if (!option.empty()) return std::string(option);
  if (auto value = env_utf8("QUARN_S3_SECRET"); value && !value->empty()) return std::move(*value);
  write_stderr("Secret access key: ");
  const platform::HiddenLine answer = platform::read_hidden_line(input);
  // The Enter that ended a hidden answer was not shown; the next line starts on a line of its own.
  if (answer.hid_echo) write_stderr("\n");
  end_stderr_prompt();
  if (!answer.text) return {};
  return std::string(trim_white_space(*answer.text));
}

}  // namespace quarn::cli
