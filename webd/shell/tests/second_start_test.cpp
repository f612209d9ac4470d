// A second start by a signed-in user: its start-up fetches the profile key from the hub before it
// finds the first daemon on the port, then ends with status 0 and nothing after its last line (the
// hub client kept by its state goes before the runtime whose connection it holds).
#include <gtest/gtest.h>

#include <string>

#include "webd/page/tests/page_hub_fixture.hpp"

namespace quarn::webd {
namespace {

class SignedInSecondStart : public pagehub::HubPeopleTest {
 protected:
  SignedInSecondStart() { claim_in_setup_ = false; }
};

TEST_F(SignedInSecondStart, EndsCleanlyAfterItsKeyFetch) {
  const auto again = home_->run({"--addr", daemon_->addr(), "--no-open", "--signal", signal_url_}, tag_env());
  EXPECT_EQ(again.exit_code, 0) << again.output;
  EXPECT_EQ(again.output, "quarnd: already running at " + daemon_->base_url() + "\n");
  EXPECT_TRUE(daemon_->running());
}

}  // namespace
}  // namespace quarn::webd
