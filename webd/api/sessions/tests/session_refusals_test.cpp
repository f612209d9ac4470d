// The join and session routes' refusals through the real guard and table: exact status and text,
// and none of them starts or registers a session or tells the page anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/e2e/e2e_fixture.hpp"
#include "webd/api/sessions/tests/session_harness.hpp"
#include "webd/events/event_stream.hpp"

namespace quarn::webd {
namespace {

using namespace testing;

constexpr const char* CODE = "abcdefghijklmnopqrstuvwxyz0123";  // 30 characters

std::string join_body(const std::string& code, const std::string& dest) {
  return R"({"code":")" + code + R"(","dest":")" + dest + R"(","signalUrl":"ws://127.0.0.1:9/ws"})";
}

std::string host_body(const std::string& code, const std::string& path) {
  return R"({"code":")" + code + R"(","paths":[")" + path + R"("],"signalUrl":"ws://127.0.0.1:9/ws"})";
}

TEST(SessionRefusals, EachAnswersExactlyAndStartsNothing) {
  SessionDaemon d;
  const std::string granted = d.granted();
  const std::string ungranted = d.work() + "/elsewhere";
  std::filesystem::create_directories(ungranted);
  // A picked file, and one beside it that was not picked.
  const std::string picked = d.work() + "/picked.txt", unpicked = d.work() + "/unpicked.txt";
  for (const std::string& f : {picked, unpicked}) e2e::write_random_file(f, 1);
  // A picked folder one file past the catalog's cap.
  const std::string many = d.work() + "/many";
  std::filesystem::create_directories(many);
  for (int i = 0; i <= 4096; ++i) std::ofstream(many + "/f" + std::to_string(i)) << 'x';
  d.pick({picked, many});
  struct Case {
    const char* name;
    const char* target;
    std::string body;
    bool csrf;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"blank code", "/api/join", join_body("  ", granted), true, 400, "code and destination folder are required"},
      {"blank folder", "/api/join", join_body(CODE, " "), true, 400, "code and destination folder are required"},
      {"short code", "/api/join", join_body("abc", granted), true, 400,
       "code is too short for a public signaling server: have 3 chars, need at least 26"},
      {"long code", "/api/join", join_body(std::string(121, 'a'), granted), true, 400, "code is too long: max 120 chars"},
      {"tag room code", "/api/join", join_body(std::string("t#") + CODE, granted), true, 400,
       "code may only contain letters, digits, '-' and '_'"},
      {"ungranted folder", "/api/join", join_body(CODE, ungranted), true, 403,
       "refusing to save into a folder not chosen via the file picker: " + ungranted},
      {"climbing out of a granted folder", "/api/join", join_body(CODE, granted + "/new/../../x"), true, 403,
       "refusing to save into a folder not chosen via the file picker: " + granted + "/new/../../x"},
      {"join without CSRF", "/api/join", join_body(CODE, granted), false, 403, "missing or invalid CSRF token"},
      {"host of nothing", "/api/host", R"({"code":"","paths":[" "]})", true, 400, "no files or folders to host"},
      {"host of an unpicked file", "/api/host", host_body("", unpicked), true, 403,
       "refusing to host a path not chosen via the file picker: " + unpicked},
      {"host of a picked file's folder", "/api/host", host_body("", d.work()), true, 403,
       "refusing to host a path not chosen via the file picker: " + d.work()},
      {"host with a short code", "/api/host", host_body("abc", picked), true, 400,
       "code is too short for a public signaling server: have 3 chars, need at least 26"},
      {"host with a long code", "/api/host", host_body(std::string(121, 'a'), picked), true, 400,
       "code is too long: max 120 chars"},
      {"host with a tag room code", "/api/host", host_body(std::string("t#") + CODE, picked), true, 400,
       "code may only contain letters, digits, '-' and '_'"},
      {"host of a folder of 4,097 files", "/api/host", host_body(CODE, many), true, 400,
       "too many entries (4097) \xE2\x80\x94 the catalog max is 4096 files and empty folders in one transfer: "
       "pack the folder into one archive (zip or tar) and send that, or send it in parts of at most 4096 each"},
      {"host without CSRF", "/api/host", host_body(CODE, picked), false, 403, "missing or invalid CSRF token"},
      {"add to an unknown transfer", "/api/host/add", R"({"transferId":"nope","paths":[")" + picked + R"("]})", true,
       404, "no such transfer"},
      {"remove from an unknown transfer", "/api/host/remove", R"({"transferId":"nope","index":0})", true, 404,
       "no such transfer"},
      {"clear of an unknown transfer", "/api/host/clear", R"({"transferId":"nope"})", true, 404, "no such transfer"},
      {"files of an unknown transfer", "/api/host/files", R"({"transferId":"nope"})", true, 404, "no such transfer"},
      {"remove without CSRF", "/api/host/remove", R"({"transferId":"nope","index":0})", false, 403,
       "missing or invalid CSRF token"},
      {"download of an unknown transfer", "/api/download", R"({"transferId":"nope","indices":[0]})", true, 404,
       "no such transfer"},
      {"download without CSRF", "/api/download", R"({"transferId":"nope","indices":[0]})", false, 403,
       "missing or invalid CSRF token"},
      {"pause of an unknown transfer", "/api/pause", R"({"transferId":"nope"})", true, 404, "no such transfer"},
      {"pause without CSRF", "/api/pause", R"({"transferId":"nope"})", false, 403, "missing or invalid CSRF token"},
      {"speed test of an unknown transfer", "/api/speedtest", R"({"transferId":"nope"})", true, 404, "no such transfer"},
      {"host speed test of an unknown transfer", "/api/host/speedtest", R"({"transferId":"nope"})", true, 404,
       "no such transfer"},
      {"speed test cancel of an unknown transfer", "/api/speedtest/cancel", R"({"transferId":"nope"})", true, 404,
       "no such transfer"},
      {"speed test details of an unknown transfer", "/api/speedtest/info", R"({"transferId":"nope"})", true, 404,
       "no such transfer"},
      {"speed test without CSRF", "/api/speedtest", R"({"transferId":"nope"})", false, 403,
       "missing or invalid CSRF token"},
      {"disconnect of an unknown transfer", "/api/disconnect", R"({"transferId":"nope"})", true, 404,
       "no such transfer"},
      {"disconnect without CSRF", "/api/disconnect", R"({"transferId":"nope"})", false, 403,
       "missing or invalid CSRF token"},
  };
  auto events = d.state().sessions->events.subscribe();
  for (const Case& c : cases) {
    auto client = d.daemon().client();
    if (!c.csrf) client.csrf.reset();
    auto reply = client.post(c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    EXPECT_EQ(reply.body, c.text) << c.name;
    EXPECT_EQ(d.entries(), 0u) << c.name;
  }
  // Nothing reached the page: a record broadcast now is the first it gets.
  ASSERT_TRUE(broadcast_event(d.state(), ProgressEvent{.transfer_id = "probe", .state = "probe"}));
  auto first = run_on(d.rt(), events.next());
  ASSERT_TRUE(first);
  const auto* progress = std::get_if<ProgressEvent>(&*first);
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(progress->transfer_id, "probe");
}

}  // namespace
}  // namespace quarn::webd
