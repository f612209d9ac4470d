/*
 * Turns environment settings into the shared CloudConfig and answers which limits and which
 * limiter key apply to a plan or uploader. load_cloud_config opens the backend first, then
 * requires the database pool, and only then fills in limits, public address and caps; a null
 * pointer means cloud storage is off. Settings are read through env_nonempty, so a blank or
 * malformed variable counts as unset. plan_limits later reads the override rows that
 * decode_cloud_limits produced and falls back to builtin_limits.
 */
#include "signal-server/cloud/cloud_config.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/env.hpp"
#include "core/http_stream.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "s3/endpoint.hpp"
#include "s3/local_store.hpp"
#include "s3/s3_store.hpp"

#ifndef QUARN_DEFAULT_CLOUD_PUBLIC_URL
#define QUARN_DEFAULT_CLOUD_PUBLIC_URL "https://hub.quarn.app/storage"
#endif

namespace quarn::hub {

namespace {

// The position is the index limits_from_value passes to the reader, so a change of order here must
// be made there too.
constexpr std::string_view LIMIT_FIELDS[] = {"storageBytes", "ingressBytes", "egressBytes"};

json::JsonResult<CloudLimits> limits_from_value(const json::Value& v) {
  auto record = json::RecordReader::open(v, "CloudLimits", LIMIT_FIELDS, 3);
  if (!record) return std::unexpected(std::move(record.error()));
  CloudLimits out;
  // These chained reads are not checked one by one; `out` counts only once finish below has
  // succeeded.
  record->uint(0, out.storage_bytes).uint(1, out.ingress_bytes).uint(2, out.egress_bytes);
  if (auto done = record->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

// Folds only A to Z and compares other bytes exactly. The sizes are compared first because
// std::equal would otherwise read past the end of a shorter `b`.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

template <class T>
std::optional<T> env_number(const EnvLookup& env, const std::string& name) {
  return parse_env_unsigned<T>(env_nonempty(env, name));
}

Result<std::shared_ptr<s3::ObjectStore>> open_s3_backend(s3::Profile profile, std::string secret) {
  // Only the verdict is used, not the URL: an endpoint that cannot be used turns the cloud off at
  // start-up instead of failing on the first request.
  if (auto checked = s3::s3_endpoint_url(profile); !checked) return std::unexpected(std::move(checked.error()));
  auto client = http::StreamClient::create();
  if (!client) return std::unexpected(std::move(client.error()));
  return std::shared_ptr<s3::ObjectStore>(s3::open_s3_store(std::move(profile), std::move(*client), std::move(secret)));
}

// None when the backend is off, with the reason already written.
std::shared_ptr<s3::ObjectStore> open_backend(const EnvLookup& env, const Console& console) {
  // A local directory wins over S3: once it is set, the S3 variables are not looked at, not even
  // when the directory cannot be opened.
  if (auto dir = env_nonempty(env, "QUARN_CLOUD_DIR")) {
    // With an error code, a failed creation is reported here instead of thrown. A directory that
    // already exists is no error.
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) {
      console.err("quarn-signal: cloud: create " + *dir + ": " + ec.message() + " (cloud disabled)");
      return nullptr;
    }
    auto store = s3::open_local_store(*dir);
    if (!store) {
      console.err("quarn-signal: cloud: local backend: " + store.error().message + " (cloud disabled)");
      return nullptr;
    }
    return std::move(*store);
  }
  auto endpoint = env_nonempty(env, "QUARN_CLOUD_S3_ENDPOINT");
  // Silent, because with neither backend set the cloud is simply not configured; the
  // half-configured case below does get a line.
  if (!endpoint) return nullptr;
  auto key = env_nonempty(env, "QUARN_CLOUD_S3_KEY");
  auto secret = env_nonempty(env, "QUARN_CLOUD_S3_SECRET");
  if (!key || !secret) {
    console.err("quarn-signal: cloud: QUARN_CLOUD_S3_ENDPOINT is set but QUARN_CLOUD_S3_KEY/SECRET are not (cloud "
                "disabled)");
    return nullptr;
  }
  s3::Profile profile;
  profile.endpoint = *endpoint;
  profile.bucket = env_nonempty(env, "QUARN_CLOUD_S3_BUCKET").value_or("quarn-cloud");
  profile.region = env_nonempty(env, "QUARN_CLOUD_S3_REGION").value_or("us-east-1");
  profile.access_key = std::move(*key);
  // Requests go to the endpoint as given, the bucket in the path; a scheme in capitals is not taken
  // as leave to send requests in the clear.
  profile.path_style = true;
  profile.allow_http = endpoint->starts_with("http://");
  auto store = open_s3_backend(std::move(profile), std::move(*secret));
  if (!store) {
    console.err("quarn-signal: cloud: s3 backend: " + store.error().message + " (cloud disabled)");
    return nullptr;
  }
  return std::move(*store);
}

}  // namespace

// The reference points into this caller and lasts no longer than it does.
const std::string& UploadCaller::owner_sub() const {
  if (const auto* account = std::get_if<Account>(&who)) return account->sub;
  return std::get<PortalPackage>(who).owner_sub;
}

std::optional<std::string> env_nonempty(const EnvLookup& env, const std::string& name) {
  auto value = env(name);
  // Validity is checked first, since trimming Unicode white space needs well-formed text.
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  const auto trimmed = trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  // Copied because the trimmed view points into `value`, which ends with this function.
  return std::string(trimmed);
}

// Each row lists storage, ingress and egress in that order. Free leaves the switch for the last
// return: its 1-byte storage refuses an upload of 2 bytes or more, while 10 GiB a month remain for
// downloads.
CloudLimits builtin_limits(Plan plan) {
  switch (plan) {
    case Plan::Basic: return {100 * GIB, 500 * GIB, 500 * GIB};
    case Plan::Premium: return {TIB, 2 * TIB, 2 * TIB};
    case Plan::Max: return {5 * TIB, 10 * TIB, 10 * TIB};
    case Plan::Free: break;
  }
  // One byte, not zero: zero would mean no limit at all.
  return {1, 1, 10 * GIB};
}

// An override replaces all three figures, so a 0 in it lifts that limit and does not bring back
// the built-in one.
CloudLimits plan_limits(const CloudConfig& config, Plan plan) {
  if (auto it = config.limits_override.find(quarn::auth::plan_name(plan)); it != config.limits_override.end())
    return it->second;
  return builtin_limits(plan);
}

// Rows are collected in a local map and returned only after finish passes, so a fault in the last
// row discards the good ones before it as well.
Result<CloudLimitsMap> decode_cloud_limits(std::string_view text) {
  json::Reader reader(text);
  auto fault = [](json::JsonError e) -> Result<CloudLimitsMap> { return fail(ErrorKind::Invalid, e.text()); };
  if (auto r = reader.begin_object(); !r) return fault(std::move(r.error()));
  CloudLimitsMap out;
  while (true) {
    auto name = reader.next_key();
    if (!name) return fault(std::move(name.error()));
    // The outer layer is the read itself, the inner one the key; an empty inner value marks the
    // end of the object.
    if (!*name) break;
    // Nested objects refuse a repeated key; only the top level takes the later of two.
    auto value = reader.read_value();
    if (!value) return fault(std::move(value.error()));
    auto limits = limits_from_value(*value);
    if (!limits) return fault(std::move(limits.error()));
    out.insert_or_assign(std::move(**name), *limits);
  }
  if (auto r = reader.finish(); !r) return fault(std::move(r.error()));
  return out;
}

// The prefix keeps a portal token that equals some account's subject from sharing its count. The
// package id is left out, so all packages of one portal count together.
std::string inflight_key(const UploadCaller& caller) {
  if (const auto* portal = std::get_if<UploadCaller::PortalPackage>(&caller.who))
    return "portal:" + portal->portal_token;
  return std::get<UploadCaller::Account>(caller.who).sub;
}

std::shared_ptr<CloudConfig> load_cloud_config(std::shared_ptr<ConnectionPool> db, const EnvLookup& env,
                                               const Console& console) {
  // The backend comes before the database check, so a hub without cloud settings returns quietly
  // here and is not told that QUARN_PG is missing.
  auto backend = open_backend(env, console);
  if (!backend) return nullptr;
  if (!db) {
    console.err("quarn-signal: cloud: backend configured but QUARN_PG is not — accounting is required, cloud storage "
                "DISABLED");
    return nullptr;
  }
  auto config = std::make_shared<CloudConfig>();
  if (auto limits = env_nonempty(env, "QUARN_CLOUD_LIMITS")) {
    // On a fault the override map stays empty and every plan keeps its built-in row.
    auto decoded = decode_cloud_limits(*limits);
    if (decoded)
      config->limits_override = std::move(*decoded);
    else
      console.err("quarn-signal: cloud: bad QUARN_CLOUD_LIMITS: " + decoded.error().message + " (ignored)");
  }
  // All trailing slashes go, so that appending "/s/" gives one slash: a path of "/storage//"
  // becomes "/storage".
  std::string url = env_nonempty(env, "QUARN_CLOUD_PUBLIC_URL").value_or(QUARN_DEFAULT_CLOUD_PUBLIC_URL);
  while (url.ends_with('/')) url.pop_back();
  config->public_url = std::move(url);
  console.err("quarn-signal: cloud storage ENABLED (share links at " + config->public_url + "/s/…)");

  const auto geometry = env_nonempty(env, "QUARN_CLOUD_PART_GEOMETRY");
  // Any other value, like an unset variable, leaves the fixed geometry off.
  config->fixed_part_geometry = geometry && equals_ascii_nocase(*geometry, "fixed");
#ifdef QUARN_TEST_HOOKS
  config->die_after_booking = env_nonempty(env, "QUARN_TEST_DIE_AFTER_BOOKING").has_value();
#endif
  const auto copy_max = env_number<std::uint64_t>(env, "QUARN_CLOUD_COPY_MAX_BYTES");
  // Here 0 means the default, unlike the caps on parts in flight below.
  config->copy_max_bytes = copy_max && *copy_max > 0 ? *copy_max : DEFAULT_COPY_MAX_BYTES;
  const auto ttl = env_number<std::int64_t>(env, "QUARN_CLOUD_PACKAGE_UPLOAD_TTL_SECS");
  config->package_upload_ttl_secs = ttl && *ttl > 0 ? *ttl : DEFAULT_PACKAGE_UPLOAD_TTL_SECS;
  // An explicit 0 is kept, and it switches this cap off; only a missing or unusable value gives
  // the default. The next two caps work the same way.
  config->inflight->per_user =
      env_number<std::uint32_t>(env, "QUARN_CLOUD_INFLIGHT_PARTS_USER").value_or(DEFAULT_INFLIGHT_PARTS_USER);
  config->inflight->per_portal =
      env_number<std::uint32_t>(env, "QUARN_CLOUD_INFLIGHT_PARTS_PORTAL").value_or(DEFAULT_INFLIGHT_PARTS_PORTAL);
  config->inflight->global =
      env_number<std::uint32_t>(env, "QUARN_CLOUD_INFLIGHT_PARTS_GLOBAL").value_or(DEFAULT_INFLIGHT_PARTS_GLOBAL);
  config->zip_slots->limit = zip_slot_limit(env_nonempty(env, "QUARN_CLOUD_MAX_CONCURRENT_ZIPS"));
  config->object_store = std::move(backend);
  config->db = std::move(db);
  return config;
}

}  // namespace quarn::hub
