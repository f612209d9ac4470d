// The window's profile unlock against the hub program itself (PostgreSQL behind its tag service,
// sign-in required): a profile is sealed and opened with the hub's key and the window's settings
// are read again once; a hub without the tag service gives NoKey, never a failure.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "core/sealed.hpp"
#include "gui/account/profile_unlock.hpp"
#include "gui/app/gui_app.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tag/tests/sealing_hub_fixture.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using Phase = ProfileKeyFetch::Phase;

class GuiUnlockAtHub : public tag::test::SealingHubTest {
 protected:
  ProfileKeyFetch unlock(const std::string& signal_url) {
    Shared<ProfileKeyFetch> cell(ProfileKeyFetch{.phase = Phase::Running});
    auto done = boost::asio::co_spawn(rt_.executor(),
                                      profile_unlock_job(signal_url, cell, RepaintHandle(), as(ALICE).token),
                                      boost::asio::use_future);
    EXPECT_EQ(done.wait_for(120s), std::future_status::ready);
    done.get();
    return cell.copy();
  }
};

TEST_F(GuiUnlockAtHub, TheHubsKeySealsAndOpensTheProfileAndTheSettingsReloadOnce) {
  quarn::test::write_bytes(account_dir() / "gui_settings.json", R"({"transport":"https"})");
  GuiApp app;
  reload_account_if_changed(app);
  ASSERT_EQ(app.account_id, ALICE);
  ASSERT_FALSE(app.profile_unlocked);

  const ProfileKeyFetch got = unlock(signal_url_);
  ASSERT_EQ(got.phase, Phase::Done) << got.error;
  EXPECT_TRUE(profile_sealed());
  ASSERT_TRUE(cached_profile_key());
  EXPECT_EQ(cached_profile_key()->generation, 1u);
  EXPECT_EQ(read_sealed_file(account_dir() / "gui_settings.json").value(), R"({"transport":"https"})");

  reload_account_if_changed(app);
  EXPECT_TRUE(app.profile_unlocked);
  EXPECT_EQ(app.profile_key_gen, 1u);
  EXPECT_EQ(app.settings.transport, "https");
  // Nothing changed since: the window's own value is not read over again.
  app.settings.transport = "quic";
  reload_account_if_changed(app);
  EXPECT_EQ(app.settings.transport, "quic");

  // A later start opens the sealed profile with a fetched key again.
  derive_profile_key(std::nullopt);
  EXPECT_EQ(unlock(signal_url_).phase, Phase::Done);
  EXPECT_TRUE(cached_profile_key());
}

TEST_F(GuiUnlockAtHub, AHubWithoutTheTagServiceGivesNoKey) {
  hub::testing::HubChild plain(std::vector<std::string>{"-addr", "127.0.0.1:0"}, std::map<std::string, std::string>{});
  const auto port = hub::testing::banner_port(plain.wait_for_err("quarn-signal listening on "));
  ASSERT_TRUE(port);
  const ProfileKeyFetch got = unlock(fmt::format("ws://127.0.0.1:{}/ws", *port));
  EXPECT_EQ(got.phase, Phase::NoKey) << got.error;
  EXPECT_FALSE(cached_profile_key());
  EXPECT_FALSE(profile_sealed());
}

}  // namespace
}  // namespace quarn::gui
