// `quarn cloud status`: the plan, the storage quota, this month's traffic, and how this client
// reaches the hub (the protocol of the status answer, the lane, the stored speed test).
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "cli/cloud/cloud_verbs.hpp"
#include "cli/shell/output.hpp"
#include "cli/shell/rate_texts.hpp"
#include "cloud/files.hpp"
#include "cloud/store.hpp"
#include "core/display_text.hpp"
#include "core/json.hpp"

namespace quarn::cli::cloudcmd {

namespace {

using quarn::cloud::CloudStatus;

// Asks the hub for the account's status and shows it as one event or as lines of text. run_status
// awaits the answer, then reads the protocol that carried it, and status_event builds the JSON
// object from both. The text form goes on to add the stored speed test and prints zero limits
// through format_limit.
json::Value status_event(const CloudStatus& s, const std::optional<std::string>& transport, std::string_view mode) {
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
  // The key is present even when no protocol is known; its value is then null, whereas the text
  // form drops its Transport line.
  o.set("transport", transport ? json::Value(*transport) : json::Value(nullptr));
  return o;
}

}  // namespace

// A limit of 0 stands for no limit, so it must not reach format_size, which would show it as a
// size of zero.
std::string format_limit(std::uint64_t bytes) { return bytes == 0 ? "unlimited" : format_size(bytes); }

asio::awaitable<CommandResult> run_status(const CloudClient& client, bool json) {
  auto asking = quarn::cloud::cloud_status(client);
  auto status = co_await std::move(asking);
  if (!status) co_return failed(status.error());
  // Read after the answer, so it names the protocol of this very answer.
  const auto transport = quarn::cloud::last_protocol(client);
  const std::string_view mode = quarn::cloud::http_mode_label(client.http_mode);
  Output(json).event(status_event(*status, transport, mode));
  // With --json the command ends here, so the stored speed test is neither looked up nor part of
  // the output.
  if (json) co_return CommandResult{};

  const CloudStatus& s = *status;
  std::string out = fmt::format("Plan:    {}\n", escape_unsafe_chars(s.plan));
  out += fmt::format("Storage: {} / {}  ({} object(s))\n", format_size(s.usage.bytes),
                     format_limit(s.limits.storage_bytes), s.usage.objects);
  // Ingress is what the hub receives, so it is shown as up; egress is shown as down.
  out += fmt::format("Traffic {}: up {} / {} \u00b7 down {} / {}\n", escape_unsafe_chars(s.traffic.month),
                     format_size(s.traffic.ingress), format_limit(s.limits.ingress_bytes),
                     format_size(s.traffic.egress), format_limit(s.limits.egress_bytes));
  if (transport) out += fmt::format("Transport: {} (not QUIC)\n", *transport);
  out += fmt::format("HTTP mode: {}\n", mode);
  // The lookup uses the same base_url that `speedtest --forget` passes, so changing how the base
  // is built also changes which record is found.
  if (const auto record = quarn::cloud::lookup_speed_tune(client.base_url))
    out += fmt::format("Speedtest: {}\n", speedtest_record_summary(*record));
  else
    out += "Speedtest: none stored (run `quarn cloud speedtest`)\n";
  write_stdout(out);
  co_return CommandResult{};
}

}  // namespace quarn::cli::cloudcmd
