// `quarn cloud speedtest`: the same human lines with or without --json, the header on standard
// error, the figures on standard output.
#include <algorithm>
#include <cstdint>
#include <string>

#include <fmt/core.h>

#include "cli/cloud/speedtest_verb.hpp"
#include "cli/shell/output.hpp"
#include "cli/shell/progress_line.hpp"
#include "cloud/store.hpp"
#include "core/display_text.hpp"

namespace quarn::cli::cloudcmd {

namespace {

// Measures the link to the hub or forgets the stored measurement, and turns the figures into text.
// install_speedtest_verb ties run_speedtest to the Speedtest verb. That coroutine prints its
// header lines, awaits the measurement, warns if the record was not stored, and hands the report
// to speedtest_report_lines, which calls speedtest_verdict once for each direction. The text
// builders only return strings; run_speedtest does the writing.
std::string rate(double bps) { return format_size(saturating_u64(bps)) + "/s"; }

}  // namespace

std::string speedtest_verdict(std::string_view direction, double single_bps, double parallel_bps) {
  // A single-stream rate of 0 gives ratio 0 instead of a division by zero, so it ends in the PIPE
  // line. With 10 MB/s single, 16 MB/s parallel gives 1.6 and the SINGLE stream line, while 15
  // MB/s gives 1.5 and the PIPE line.
  const double ratio = single_bps > 0 ? parallel_bps / single_bps : 0;
  if (ratio >= 1.6)
    return fmt::format("  {}: parallel is {:.1f}\u00d7 faster \u2192 limited by a SINGLE TCP stream; parallel multipart "
                       "helps (quarn does it automatically for uploads \u226516 MiB).\n",
                       direction, ratio);
  return fmt::format("  {}: parallel \u2248 single ({:.1f}\u00d7) \u2192 limited by the PIPE itself (your ISP link / the "
                     "server), not the stream.\n",
                     direction, ratio);
}

std::string speedtest_report_lines(const quarn::cloud::CloudSpeedtestReport& r, bool stored) {
  std::string out;
  if (r.protocol) out += fmt::format("Transport: {}\n", escape_unsafe_chars(*r.protocol));
  if (stored)
    out += "Stored as this server's steering record: the next uploads pick their lane (QUIC vs parallel HTTPS) and "
           "fan-out from it (`quarn cloud speedtest --forget` clears it).\n";
  out += "Upload:\n";
  out += fmt::format("  1 stream       {}\n", rate(r.single_up_bps));
  out += fmt::format("  {} parallel     {}  (aggregate)\n", r.parallel, rate(r.parallel_up_bps));
  out += "Download:\n";
  out += fmt::format("  1 stream       {}\n", rate(r.single_down_bps));
  out += fmt::format("  {} parallel     {}  (aggregate)\n", r.parallel, rate(r.parallel_down_bps));
  // The QUIC block appears only when that rate was measured, and neither verdict below takes it
  // into account.
  if (r.quic_up_bps) out += fmt::format("QUIC upload:\n  1 connection   {}  (UDP, QUIC)\n", rate(*r.quic_up_bps));
  out += "\nVerdict:\n";
  out += speedtest_verdict("upload", r.single_up_bps, r.parallel_up_bps);
  out += speedtest_verdict("download", r.single_down_bps, r.parallel_down_bps);
  return out;
}

asio::awaitable<CommandResult> run_speedtest(const CloudClient& client, const cli::cloud::Speedtest& verb) {
  if (verb.forget) {
    // Only a record that existed and could not be removed fails; no record is nothing to forget.
    if (auto forgot = quarn::cloud::forget_speedtest(client.base_url); !forgot)
      co_return std::unexpected(Error(forgot.error().kind, WireErrorKind::Unknown, escape_unsafe_chars(forgot.error().message)));
    write_stdout(fmt::format("Forgot the stored speedtest for {} \u2014 uploads use the --quic-driven lane and the "
                             "default fan-out until the next measurement.\n",
                             escape_unsafe_chars(client.base_url)));
    co_return CommandResult{};
  }
  // A count of 0 becomes 1 here, so the header and the measurement agree on at least one stream.
  const std::size_t shown = verb.parallel == 0 ? 1 : verb.parallel;
  write_stderr(fmt::format("Speedtest: {} MiB \u00d7 (1 stream, then {} parallel), each way\u2026\n", verb.mb, shown));
  write_stdout(fmt::format("HTTP mode: {}\n", quarn::cloud::http_mode_label(client.http_mode)));
  // Capping before the cast matters: 4294967296 would otherwise be cut to 0 streams.
  const auto streams = static_cast<std::uint32_t>(std::min<std::size_t>(shown, UINT32_MAX));
  auto measuring = quarn::cloud::run_cli_cloud_speedtest(client, verb.mb, streams);
  auto measured = co_await std::move(measuring);
  if (!measured) co_return failed(measured.error());
  // Failing to store is only a warning. The figures are still printed and the command succeeds,
  // but the steering record line is left out.
  if (!measured->stored)
    write_stderr(fmt::format("quarn: warning: the measurement was not stored ({})\n",
                             escape_unsafe_chars(measured->stored.error().message)));
  write_stdout(speedtest_report_lines(measured->report, measured->stored.has_value()));
  co_return CommandResult{};
}

void install_speedtest_verb() {
  // The unnamed flag is ignored because the lines are the same with or without --json. std::get
  // throws if the command holds another verb, so the registered type and this one must match.
  register_cloud_verb<cli::cloud::Speedtest>([](const CloudCommand& cmd, const CloudClient& c, bool) {
    return run_speedtest(c, std::get<cli::cloud::Speedtest>(cmd));
  });
}

}  // namespace quarn::cli::cloudcmd
