// The receive session of the daemon and the desktop program, driven in this process as their front
// ends drive it, against `quarn send` through the real hub: two files selected together and two
// selected one after the other arrive whole, and the session then ends by itself with success, as
// does the sender.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/jobs/session_receive.hpp"
#include "core/runtime.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "transport/tls_identity.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// What the session told its front end, for the test thread to wait on.
class FrontEnd {
 public:
  void add(const SessionEvent& e) {
    std::lock_guard lock(mutex_);
    if (const auto* c = std::get_if<CatalogArrived>(&e)) catalogs_.push_back(c->files.size());
    if (const auto* f = std::get_if<FileReady>(&e)) ready_.push_back(f->name);
    changed_.notify_all();
  }
  bool wait_catalog(std::chrono::seconds limit = 180s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return !catalogs_.empty(); });
  }
  bool wait_ready(std::size_t n, std::chrono::seconds limit = 180s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ready_.size() >= n; });
  }
  std::vector<std::string> ready() {
    std::lock_guard lock(mutex_);
    return ready_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::size_t> catalogs_;
  std::vector<std::string> ready_;
};

TEST(ReceiveSessionAgainstTheCommandLine, TwoFilesSelectedTogetherOrOneAfterTheOtherBothArrive) {
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  for (const bool together : {true, false}) {
    SCOPED_TRACE(together ? "together" : "one after the other");
    quarn::testing::TempDir work("quarn-e2e-session");
    const std::string src = work.path() + "/src", out = work.path() + "/out";
    fs::create_directories(out);
    write_random_file(src + "/a.bin", 3'000'000, 1);
    write_random_file(src + "/b.bin", 1'500'000, 2);
    const std::string code = fresh_code();
    Peer sender;
    auto send = sender.run({"--yes", "send", "--signal", hub.url(), "--code", code, src + "/a.bin", src + "/b.bin"});

    Runtime rt{4};
    auto identity = make_self_signed_cert();
    ASSERT_TRUE(identity) << identity.error().message;
    FrontEnd front;
    SessionReceiveRequest request;
    request.options.signal_timeout = std::chrono::milliseconds(std::chrono::seconds(180));
    request.identity = *identity;
    request.signal_url = hub.url();
    request.room_code = code;
    request.destination = out;
    request.meter = std::make_shared<ProgressMeter>();
    request.listener = [&front](const SessionEvent& e) { front.add(e); };
    SessionCommands commands = request.commands;
    auto done = asio::co_spawn(rt.executor(), receive_with_reconnect(std::move(request)), asio::use_future);

    ASSERT_TRUE(front.wait_catalog()) << send.err();
    if (together) {
      ASSERT_TRUE(commands.selections->offer({1, 0}));
    } else {
      ASSERT_TRUE(commands.selections->offer({0}));
      ASSERT_TRUE(front.wait_ready(1)) << send.err();
      ASSERT_TRUE(commands.selections->offer({1}));
    }
    ASSERT_TRUE(front.wait_ready(2)) << send.err();
    EXPECT_EQ(front.ready(), (std::vector<std::string>{"a.bin", "b.bin"}));
    // Every offered file was asked for: both sides end without the front end closing its queue.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(180)), std::future_status::ready) << send.err();
    auto ended = done.get();
    EXPECT_TRUE(ended) << ended.error().message;
    EXPECT_EQ(send.wait(std::chrono::seconds(120)), 0) << send.err();
    EXPECT_EQ(compare_trees(src, out), "");
  }
}

}  // namespace
}  // namespace quarn::e2e
