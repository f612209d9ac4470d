#include "signal-server/hub_log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace quarn::hub
