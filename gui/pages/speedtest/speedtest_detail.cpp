/*
 * Builds a run's transport label and, around it, the summary line drawn under a result; the
 * history table, its search text and the HTML export use the label alone.
 */
#include "gui/pages/speedtest/speedtest_detail.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "gui/format/format.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/status_row.hpp"

namespace quarn::gui {

std::string speedtest_transport_label(const SpeedtestReport& report) {
  const char* name = report.https ? "HTTPS" : "QUIC";
  if (!report.multiconnect) return fmt::format("{} \u00d7{}", name, report.streams);
  // At least 1, because the next line divides by it.
  const std::size_t links = std::max<std::size_t>(report.links.size(), 1);
  // Whole division: 8 streams over 3 links give 2, and 2 streams over 3 links give 0, which is
  // raised to 1.
  const std::size_t per = std::max<std::size_t>(report.streams / links, 1);
  return fmt::format("{} \u00b7 {}\u00d7{}", name, links, per);
}

std::string speedtest_detail_text(const SpeedtestReport& report) {
  std::string line = fmt::format("{} \u00b7 {} \u00b7 {} s \u00b7 {}", report.server_name,
                                 speedtest_transport_label(report), report.secs,
                                 short_local_time(static_cast<std::int64_t>(report.when_ms)));
  if (report.my_ip) line += " \u00b7 IP " + *report.my_ip;
  return line;
}

void speedtest_detail_line(ItemTable& items, const SpeedtestReport& report) {
  sized_text(items, speedtest_detail_text(report), 10.5f, weak_text_colour());
}

}  // namespace quarn::gui
