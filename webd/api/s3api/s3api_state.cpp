#include "webd/api/s3api/s3api_state.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/text.hpp"

namespace quarn::webd {

namespace {

// Numbers the connection ids this process makes, from 0.
std::atomic<std::uint64_t> profile_id_counter{0};

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

std::string new_profile_id() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const std::uint64_t t = ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
  return fmt::format("s3-{:x}-{:x}", t, profile_id_counter.fetch_add(1));
}

}  // namespace

void StorageState::cancel_current_job() {
  generation.fetch_add(1);
  auto pending = pending_connect.with([](std::optional<PendingConnect>& p) { return std::exchange(p, std::nullopt); });
  if (pending && pending->abort_handle) pending->abort_handle->cancel();
  // Taken out under the lock and dropped after it: the client's last copy may close connections.
  auto dropped = connection.with([](std::optional<StorageConnection>& c) { return std::exchange(c, std::nullopt); });
  dropped.reset();
  connect_error.with([](std::optional<std::string>& e) { e.reset(); });
  auto sign_in = drive_signin.with([](DriveSignIn& d) {
    auto handle = std::move(d.abort_handle);
    d = DriveSignIn{};
    return handle;
  });
  if (sign_in) sign_in->cancel();
}

bool StorageState::cancel_pending_connect() {
  generation.fetch_add(1);
  auto pending = pending_connect.with([](std::optional<PendingConnect>& p) { return std::exchange(p, std::nullopt); });
  if (!pending) return false;
  if (pending->abort_handle) pending->abort_handle->cancel();
  return true;
}

bool StorageState::disconnect_if_connected(std::string_view id) {
  auto dropped = connection.with([id](std::optional<StorageConnection>& c) -> std::optional<StorageConnection> {
    if (!c || c->profile_id != id) return std::nullopt;
    return std::exchange(c, std::nullopt);
  });
  return dropped.has_value();
}

std::optional<s3::StorageClient> StorageState::current_client() const {
  return connection.view([](const std::optional<StorageConnection>& c) -> std::optional<s3::StorageClient> {
    if (!c) return std::nullopt;
    return c->client;
  });
}

std::vector<boost::asio::ip::address> parse_interface_addresses(std::span<const std::string> texts) {
  std::vector<boost::asio::ip::address> out;
  for (const std::string& text : texts) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(text, ec);
    if (!ec) out.push_back(address);
  }
  return out;
}

s3::Profile new_profile_from_form(const records::SaveReq& form) {
  s3::Profile p;
  p.id = trimmed(form.id);
  if (p.id.empty()) p.id = new_profile_id();
  p.name = trimmed(form.name);
  p.provider_id = trimmed(form.provider);
  p.endpoint = trimmed(form.endpoint);
  p.region = trimmed(form.region);
  p.bucket = trimmed(form.bucket);
  p.access_key = trimmed(form.access_key);
  std::string_view prefix = trim_white_space(form.prefix);
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  p.prefix = std::string(prefix);
  p.path_style = form.path_style;
  p.allow_http = form.allow_http;
  p.checksum = form.checksum;
  return p;
}

}  // namespace quarn::webd
