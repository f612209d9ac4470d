#include "signal-server/base/hub_log.hpp"

#include "core/notices.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <sstream>
#include <string>
#include <vector>

namespace quarn::hub {
namespace {

TEST(HubLog, FilterValidity) {
  for (std::string_view ok : {"info", "debug", " warn ", "quarn_signal=trace", "info,quarn_signal=debug", "off",
                              "error,x=critical"})
    EXPECT_TRUE(valid_log_filter(ok)) << ok;
  for (std::string_view bad : {"", "verbose", "info,", "=debug", "x=loud", "INFO!", "info,,debug"})
    EXPECT_FALSE(valid_log_filter(bad)) << bad;
}

TEST(HubLog, LineShape) {
  const auto line = format_log_line("2026-01-02T03:04:05.000006Z", "INFO", "quarn_signal", "join \"throttled\"",
                                    {{"event", std::string_view("join_throttled")},
                                     {"count", std::uint64_t{3}},
                                     {"proxy", true}});
  EXPECT_EQ(line,
            R"({"timestamp":"2026-01-02T03:04:05.000006Z","level":"INFO","fields":{"message":"join \"throttled\"",)"
            R"("event":"join_throttled","count":3,"proxy":true},"target":"quarn_signal"})");
  EXPECT_TRUE(nlohmann::json::accept(line));
}

// What the installed logger writes: an event's line is the one format_log_line gives for its time
// (bytes that are not UTF-8 replaced), a plain spdlog message gets the same shape, and levels
// below the filter write nothing; a library's notice is a warning, its line end dropped.
TEST(HubLog, InstalledLoggerWritesEventsAndPlainMessagesAsLines) {
  install_json_logger([](const std::string& name) -> std::optional<std::string> {
    if (name == "SPDLOG_LEVEL") return "info";
    return std::nullopt;
  });
  ::testing::internal::CaptureStderr();
  log_event(LogLevel::Info, "join",
            {{"event", std::string_view("join")}, {"code_id", std::string_view("ab\xff")}, {"n", std::int64_t{-2}},
             {"rate", 0.5}});
  log_event(LogLevel::Debug, "hidden");
  spdlog::warn("plain {}", 1);
  write_notice("[quic] a notice\n");
  const std::string out = ::testing::internal::GetCapturedStderr();
  set_notice_writer({});
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << out;

  const auto event = nlohmann::json::parse(lines[0]);
  const std::string ts = event.at("timestamp");
  EXPECT_EQ(lines[0], format_log_line(ts, "INFO", "quarn_signal", "join",
                                      {{"event", std::string_view("join")},
                                       {"code_id", std::string_view("ab\xff")},
                                       {"n", std::int64_t{-2}},
                                       {"rate", 0.5}}));
  EXPECT_EQ(event["fields"]["code_id"], "ab\xef\xbf\xbd");

  const auto plain = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(plain["level"], "WARN");
  EXPECT_EQ(plain["fields"]["message"], "plain 1");
  EXPECT_EQ(plain["target"], "quarn_signal");

  const auto notice = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(notice["level"], "WARN");
  EXPECT_EQ(notice["fields"]["message"], "[quic] a notice");
}

}  // namespace
}  // namespace quarn::hub
