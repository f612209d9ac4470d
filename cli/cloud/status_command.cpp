// `quarn cloud status`: the plan, the storage quota, this month's traffic, and how this client
// reaches the hub (the protocol of the status answer, the lane, the stored speed test).
#include <cstdint>
#include <string>

#include <fmt/core.h>

#include "cli/cloud/cloud_verbs.hpp"
#include "cli/shell/output.hpp"
#include "cli/shell/rate_texts.hpp"
#include "cloud/request.hpp"
#include "cloud/store.hpp"
#include "core/display_text.hpp"
#include "core/json.hpp"

namespace quarn::cli::cloudcmd {

namespace {

struct CloudLimits {
  std::uint64_t storage_bytes = 0, ingress_bytes = 0, egress_bytes = 0;
};
struct Usage {
  std::uint64_t objects = 0, bytes = 0;
};
struct Traffic {
  std::string month;
  std::uint64_t ingress = 0, egress = 0;
};
struct CloudStatus {
  std::string plan;
  CloudLimits limits;
  Usage usage;
  Traffic traffic;
};

json::JsonResult<CloudLimits> decode_limits(const json::Value& v) {
  static constexpr std::string_view fields[] = {"storageBytes", "ingressBytes", "egressBytes"};
  auto r = json::RecordReader::open(v, "CloudLimits", fields, 3);
  if (!r) return std::unexpected(std::move(r.error()));
  CloudLimits out;
  r->uint(0, out.storage_bytes).uint(1, out.ingress_bytes).uint(2, out.egress_bytes);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

json::JsonResult<Usage> decode_usage(const json::Value& v) {
  static constexpr std::string_view fields[] = {"objects", "bytes"};
  auto r = json::RecordReader::open(v, "Usage", fields, 2);
  if (!r) return std::unexpected(std::move(r.error()));
  Usage out;
  r->uint(0, out.objects).uint(1, out.bytes);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

json::JsonResult<Traffic> decode_traffic(const json::Value& v) {
  static constexpr std::string_view fields[] = {"month", "ingress", "egress"};
  auto r = json::RecordReader::open(v, "Traffic", fields, 3);
  if (!r) return std::unexpected(std::move(r.error()));
  Traffic out;
  r->text(0, out.month).uint(1, out.ingress).uint(2, out.egress);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

json::JsonResult<CloudStatus> decode_status(const json::Value& v) {
  static constexpr std::string_view fields[] = {"plan", "limits", "usage", "traffic"};
  auto r = json::RecordReader::open(v, "CloudStatus", fields, 4);
  if (!r) return std::unexpected(std::move(r.error()));
  CloudStatus out;
  r->text(0, out.plan).custom(1, out.limits, decode_limits).custom(2, out.usage, decode_usage).custom(3, out.traffic, decode_traffic);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

json::Value status_event(const CloudStatus& s, const std::optional<std::string>& transport, const char* mode) {
  json::Object storage;
  storage.set("limit", s.limits.storage_bytes);
  storage.set("objects", s.usage.objects);
  storage.set("used", s.usage.bytes);
  json::Object traffic;
  traffic.set("egress", s.traffic.egress);
  traffic.set("egressLimit", s.limits.egress_bytes);
  traffic.set("ingress", s.traffic.ingress);
  traffic.set("ingressLimit", s.limits.ingress_bytes);
  traffic.set("month", s.traffic.month);
  json::Object o;
  o.set("event", "status");
  o.set("httpMode", mode);
  o.set("plan", s.plan);
  o.set("storage", std::move(storage));
  o.set("traffic", std::move(traffic));
  o.set("transport", transport ? json::Value(*transport) : json::Value(nullptr));
  return o;
}

}  // namespace

const char* http_mode_label(quarn::cloud::CloudHttpMode mode) {
  switch (mode) {
    case quarn::cloud::CloudHttpMode::Auto: return "auto";
    case quarn::cloud::CloudHttpMode::H2Adaptive: return "h2-adaptive";
    case quarn::cloud::CloudHttpMode::Http1: break;
  }
  return "http1";
}

std::string format_limit(std::uint64_t bytes) { return bytes == 0 ? "unlimited" : quarn::cloud::format_size(bytes); }

asio::awaitable<CommandResult> run_status(const CloudClient& client, bool json) {
  http::StreamRequest request;
  request.url = client.base_url + "/status";
  auto sending = quarn::cloud::cloud_request(client, std::move(request));
  auto reply = co_await std::move(sending);
  if (!reply) co_return failed(reply.error());
  auto status = decode_status(*reply);
  if (!status)
    co_return failed(CloudError::message(ErrorKind::Invalid, "bad response: " + status.error().text()));
  // Read after the answer, so it names the protocol of this very answer.
  const auto transport = quarn::cloud::last_protocol(client);
  const char* mode = http_mode_label(client.http_mode);
  emit_json_event(status_event(*status, transport, mode));
  if (json) co_return CommandResult{};

  const CloudStatus& s = *status;
  std::string out = fmt::format("Plan:    {}\n", escape_unsafe_chars(s.plan));
  out += fmt::format("Storage: {} / {}  ({} object(s))\n", quarn::cloud::format_size(s.usage.bytes),
                     format_limit(s.limits.storage_bytes), s.usage.objects);
  out += fmt::format("Traffic {}: up {} / {} \u00b7 down {} / {}\n", escape_unsafe_chars(s.traffic.month),
                     quarn::cloud::format_size(s.traffic.ingress), format_limit(s.limits.ingress_bytes),
                     quarn::cloud::format_size(s.traffic.egress), format_limit(s.limits.egress_bytes));
  if (transport) out += fmt::format("Transport: {} (not QUIC)\n", *transport);
  out += fmt::format("HTTP mode: {}\n", mode);
  if (const auto record = quarn::cloud::lookup_speed_tune(client.base_url))
    out += fmt::format("Speedtest: {}\n", speedtest_record_summary(*record));
  else
    out += "Speedtest: none stored (run `quarn cloud speedtest`)\n";
  write_stdout(out);
  co_return CommandResult{};
}

}  // namespace quarn::cli::cloudcmd
