/*
 * Makes the bucket that a saved connection names. The handler loads the saved record by id, trims
 * the bucket name and branches on the provider's kind: a local mount gets a directory, S3 gets a
 * create request under page_bucket_rules, and other kinds are refused.
 */
#include "webd/api/s3api/s3api_bucket.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/settings/presets.hpp"
#include "core/text.hpp"
#include "webd/api/s3api/s3api_frame.hpp"

namespace quarn::webd {

namespace {

namespace asio = boost::asio;

// Missing parents are made too, and a directory that already exists counts as success. The
// error_code overload turns file system errors into a result rather than an exception.
Result<void> make_folder(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(ErrorKind::Io, "create folder: " + ec.message());
  return {};
}

asio::awaitable<httpd::StringResponse> create_bucket_reply(WebRequest& req) {
  auto reading = read_storage_body<records::IdReq>(req);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  auto loading = load_saved_connection(body->id);
  auto saved = co_await std::move(loading);
  if (!saved) co_return storage_error_reply(saved.error().message);
  s3::Profile& profile = saved->profile;
  // The trimmed name is written back into the profile, so the empty check, the local path and the
  // S3 request all see the same one: " media " becomes "media".
  profile.bucket = std::string(trim_white_space(profile.bucket));
  if (profile.bucket.empty()) co_return storage_error_reply("bucket name is empty");

  const ProviderPreset* preset = s3_provider_preset(profile.provider_id);
  // A provider id without a preset counts as S3, so it goes on to the create request instead of
  // the refusal.
  const ProviderKind kind = preset ? preset->kind : ProviderKind::S3;
  if (kind == ProviderKind::LocalMount) {
    // The path is captured by copy, so the work does not depend on this frame's profile.
    auto work = [path = profile.bucket] { return make_folder(path); };
    auto making = storage_blocking(std::move(work));
    auto made = co_await std::move(making);
    if (!made) co_return storage_error_reply(made.error().message);
    co_return storage_ok();
  }
  if (kind != ProviderKind::S3)
    co_return storage_error_reply(fmt::format(
        "creating a {} container/bucket isn't supported here — create it in the provider's console, then connect",
        provider_kind_name(kind)));

  // profile refers into saved, so saved has to stay in this frame until the request has ended;
  // only its secret is moved out.
  auto creating = s3::s3_create_bucket(profile, std::move(saved->secret), {}, page_bucket_rules());
  auto made = co_await std::move(creating);
  if (!made) co_return storage_error_reply(made.error().message);
  co_return storage_ok();
}

}  // namespace

s3::CreateBucketRules page_bucket_rules() {
  s3::CreateBucketRules rules;
  rules.body_only_without_endpoint = true;
  rules.conflict = s3::BucketConflict::AnyIsMade;
  rules.whole_body_in_refusal = true;
  rules.send_failure_prefix = "create-bucket request failed: ";
  return rules;
}

asio::awaitable<void> post_s3_create_bucket(WebRequest& req) {
  auto replying = respond_storage(req, create_bucket_reply(req));
  co_await std::move(replying);
}

}  // namespace quarn::webd
