// The cloud speed test's reply built from an outcome: the ratios, figures that are not finite, the
// QUIC figure and whether the record was stored.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "webd/cloud/cloud_speedtest.hpp"

namespace quarn::webd {
namespace {

// Each case applies its change to a fresh outcome built from the same base record and compares the
// whole reply body as text, so key order and number format count too. The ratios are parallel over
// single: 250 / 100 = 2.5 up and 300 / 200 = 1.5 down.
TEST(CloudSpeedtestReply, RatiosAndFigures) {
  const cloud::SpeedtestRecord base{.mb = 5, .parallel = 4, .single_up_bps = 100, .parallel_up_bps = 250,
                                    .single_down_bps = 200, .parallel_down_bps = 300, .protocol = "HTTP/2",
                                    .quic_up_bps = 400};
  struct Case {
    std::string name;
    std::function<void(cloud::SpeedtestOutcome&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"measured", [](cloud::SpeedtestOutcome&) {},
       R"({"downRatio":1.5,"httpMode":"auto","mb":5,"ok":true,"parallel":4,"parallelDown":300.0,"parallelUp":250.0,)"
       R"("protocol":"HTTP/2","quicUp":400.0,"singleDown":200.0,"singleUp":100.0,"stored":true,"upRatio":2.5})"},
      {"single up 0, no QUIC, no protocol, not stored",
       [](cloud::SpeedtestOutcome& o) {
         // A divisor of zero gives the ratio 0.0, not null, while the two optional fields cleared
         // below are shown as null.
         o.record.single_up_bps = 0;
         o.record.quic_up_bps.reset();
         o.record.protocol.reset();
         // A failed store changes only the stored flag: ok stays true and the error's text is not
         // in the reply.
         o.stored = fail(ErrorKind::Io, "write: read-only");
       },
       R"({"downRatio":1.5,"httpMode":"auto","mb":5,"ok":true,"parallel":4,"parallelDown":300.0,"parallelUp":250.0,)"
       R"("protocol":null,"quicUp":null,"singleDown":200.0,"singleUp":0.0,"stored":false,"upRatio":0.0})"},
      {"not finite",
       [](cloud::SpeedtestOutcome& o) {
         // An infinite speed makes the ratio infinite as well, so both parallelDown and downRatio
         // turn to null; JSON has no such numbers.
         o.record.parallel_down_bps = INFINITY;
         o.record.quic_up_bps = NAN;
       },
       R"({"downRatio":null,"httpMode":"auto","mb":5,"ok":true,"parallel":4,"parallelDown":null,"parallelUp":250.0,)"
       R"("protocol":"HTTP/2","quicUp":null,"singleDown":200.0,"singleUp":100.0,"stored":true,"upRatio":2.5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud::SpeedtestOutcome outcome{base, {}};
    c.change(outcome);
    EXPECT_EQ(cloud_speedtest_reply(outcome, "auto").body(), c.want);
  }
}

}  // namespace
}  // namespace quarn::webd
