// POST /api/pick through the guard and the table: a scripted chooser in the test's process shows
// what is answered and recorded, the one-dialog rule while a dialog is open (also after its page
// went away) and a failing chooser; the real program runs the chooser QUARN_WEBD_PICKER names.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/build_paths.hpp"
#include "tests/support/daemon/daemon_proc.hpp"
#include "tests/support/daemon/in_process.hpp"
#include "tests/support/gui/xvfb_display.hpp"
#include "webd/http/router.hpp"
#include "webd/http/web_request.hpp"
#include "webd/picker/pick_route.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DaemonClient;
using testing::InProcessDaemon;

// The chooser the in-process rows run: it notes each opening and, while `hold` is set, stays open
// until the test lets it go. It lives as long as the process, since a dialog may outlast a test.
struct ScriptedChooser {
  std::mutex m;
  std::condition_variable cv;
  std::vector<bool> opened;  // the folder flag of each opening
  int closed = 0;
  bool hold = false;
  bool throws = false;
  // An empty list is what a cancelled dialog gives, so this default stands for a cancel.
  Result<std::vector<PickedItem>> gives = std::vector<PickedItem>{};

  // Also clears throws, so a test that wants an exception must set that after calling reset.
  // Clearing opened makes the counts in wait_opened start from zero for each scripted dialog.
  void reset(Result<std::vector<PickedItem>> result, bool hold_open = false) {
    std::lock_guard lk(m);
    opened.clear();
    closed = 0;
    hold = hold_open;
    throws = false;
    gives = std::move(result);
  }
  // The opening is noted and announced before the wait, which lets a test know the dialog is up
  // while it is still held. The exception is thrown only after closed is counted, and it takes
  // precedence over gives.
  Result<std::vector<PickedItem>> run(bool folder) {
    std::unique_lock lk(m);
    opened.push_back(folder);
    cv.notify_all();
    // The wait gives up the mutex, so wait_opened and let_go can run meanwhile. After 120 seconds
    // the chooser returns even if nobody let it go, so a failed test cannot block it forever.
    cv.wait_for(lk, 120s, [&] { return !hold; });
    ++closed;
    cv.notify_all();
    if (throws) throw std::runtime_error("the chooser broke");
    return gives;
  }
  // False after 60 seconds without the n-th opening, so a pick that never reaches the chooser
  // fails the test instead of hanging it.
  bool wait_opened(std::size_t n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, 60s, [&] { return opened.size() >= n; });
  }
  void let_go() {
    std::lock_guard lk(m);
    hold = false;
    cv.notify_all();
  }
};
// Allocated once and never deleted, so no destructor at process exit can take the mutex away from
// a chooser that is still running.
ScriptedChooser& chooser() {
  static auto* c = new ScriptedChooser;
  return *c;
}

// Not a coroutine itself: it passes on the awaitable of answer_pick. The lambda captures nothing
// and finds the chooser when it runs, so it holds no reference into a test that may have ended.
boost::asio::awaitable<void> scripted_pick(WebRequest& req) {
  return answer_pick(req, [](bool folder) { return chooser().run(folder); });
}

InProcessDaemon::Options pick_rows() {
  // Static, so the row outlives this call and the lambda below can use it without a capture. The
  // second table handed to the router is empty.
  static const WebRoute rows[] = {{Method::Post, "/api/pick", BodyRule::Bytes, CSRF_REFUSAL, scripted_pick}};
  InProcessDaemon::Options o;
  o.make_router = [](const AppState& state) {
    return std::make_shared<const WebRouter>(state, rows, std::span<const WebRoute>());
  };
  return o;
}

std::set<fs::path> paths_in(Locked<std::set<fs::path>>& set) {
  auto guard = set.lock.try_lock();
  return set.value;
}

// Waits until the daemon's dialog flag is free again; the claim ends just after the chooser.
bool dialog_freed(const AppState& state) {
  // A page that hung up leaves no reply to wait for, so the flag is polled every 5 ms, for at most
  // 60 seconds.
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (!state.dialog_open->load()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Sends a request on a connection of its own and closes it at once, as a tab that was closed.
bool send_and_hang_up(const DaemonClient& c, const std::string& body) {
  // A raw socket is used because the client's post waits for the reply, while this request must be
  // abandoned as soon as it is sent.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(c.port());
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
  // The request must be complete and carry the same host, origin, token and CSRF values as a real
  // page, or it would be refused before a dialog opens. Content-Length counts the body alone,
  // after the blank line.
  const std::string request = "POST /api/pick HTTP/1.1\r\nHost: " + *c.host + "\r\nOrigin: " + *c.origin +
                              "\r\nx-quarn-token: " + *c.token + "\r\nx-quarn-csrf: " + *c.csrf +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  // MSG_NOSIGNAL turns a connection closed by the peer into a failed send instead of a SIGPIPE
  // that would end the test process. A partial send counts as failure too.
  const bool sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  ::close(fd);
  return sent;
}

class PickRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sets hold canonical paths, so the root must be canonical as well for the comparisons to
    // match when the temporary folder is reached through a link.
    root_ = fs::canonical(dir_.path()).string();
    fs::create_directories(root_ + "/folder/sub");
    std::ofstream(root_ + "/a.txt") << "abc";
    // The chooser is shared by the tests in this process, so what an earlier one scripted has to
    // be cleared here.
    chooser().reset(std::vector<PickedItem>{});
    ASSERT_TRUE(daemon_.serving());
  }
  testing::TempDir dir_{"quarn-pick"};
  std::string root_;
  // Declared last and therefore destroyed first, while the temporary folder still exists.
  InProcessDaemon daemon_{pick_rows()};
};

TEST_F(PickRoute, AnswersTheChosenItemsAndRecordsThem) {
  struct stat sb {};
  ASSERT_EQ(::stat((root_ + "/folder").c_str(), &sb), 0);
  // The size of a folder entry differs between file systems, so the expected value is read here
  // rather than written down.
  const std::string folder_size = std::to_string(sb.st_size);
  // Only the exact word "folders" opens the folder chooser; a missing kind and the capitalised
  // "Folders" both open the one for files.
  const struct {
    std::string body;
    bool folder;
  } kinds[] = {{R"({"kind":"folders"})", true}, {R"({"kind":"files"})", false}, {"{}", false},
               {R"({"kind":"Folders"})", false}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.body);
    // Building the script's items with the real parser fills in the name, size and folder flag
    // from disk, for example size 3 for "abc".
    chooser().reset(picked_items_from_output(root_ + "/a.txt\n" + root_ + "/folder\n"));
    const auto reply = daemon_.client().post("/api/pick", k.body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body, R"({"items":[{"path":")" + root_ + R"(/a.txt","name":"a.txt","size":3,"isDir":false},)" +
                              R"({"path":")" + root_ + R"(/folder","name":"folder","size":)" + folder_size +
                              R"(,"isDir":true}]})");
    // Comparing the whole vector checks both the flag and that this round opened exactly one
    // dialog.
    EXPECT_EQ(chooser().opened, std::vector<bool>{k.folder});
  }
  // Four rounds chose the same two paths, and each set holds a path once. The file appears among
  // the chosen paths only, the folder in both sets.
  EXPECT_EQ(paths_in(*daemon_.state().picked_paths), (std::set<fs::path>{root_ + "/a.txt", root_ + "/folder"}));
  EXPECT_EQ(paths_in(*daemon_.state().granted_dirs), (std::set<fs::path>{root_ + "/folder"}));
  EXPECT_FALSE(daemon_.state().dialog_open->load());
}

TEST_F(PickRoute, ACancelAnswersNoItemsAndAMissingCsrfOpensNothing) {
  // The empty list set in SetUp plays the cancelled dialog, which is a success with no items
  // rather than an error.
  const auto cancelled = daemon_.client().post("/api/pick", R"({"kind":"folders"})");
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.body, R"({"items":[]})");
  EXPECT_TRUE(paths_in(*daemon_.state().picked_paths).empty());
  EXPECT_TRUE(paths_in(*daemon_.state().granted_dirs).empty());

  // A copy of the client, so removing its CSRF value leaves the daemon's own client intact. The
  // count of one below is the cancelled pick; the refused request never reached the chooser.
  auto no_csrf = daemon_.client();
  no_csrf.csrf.reset();
  const auto refused = no_csrf.post("/api/pick", "{}");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "missing or invalid CSRF token");
  EXPECT_EQ(chooser().opened.size(), 1u);
}

TEST_F(PickRoute, OneDialogAtATimeUntilItCloses) {
  chooser().reset(picked_items_from_output(root_ + "/a.txt\n"), /*hold_open=*/true);
  // The post blocks until the dialog closes, so it needs a thread of its own. Waiting for the
  // opening before the second request makes sure the first one holds the claim.
  auto first = std::async(std::launch::async, [c = daemon_.client()] { return c.post("/api/pick", "{}"); });
  ASSERT_TRUE(chooser().wait_opened(1));
  const auto second = daemon_.client().post("/api/pick", R"({"kind":"folders"})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "a file dialog is already open — finish or cancel it first");
  EXPECT_EQ(second.header("content-type"), "text/plain; charset=utf-8");
  chooser().let_go();
  const auto answered = first.get();
  EXPECT_EQ(answered.status, 200) << answered.body;
  // Still one opening: the refused request was answered without running the chooser.
  EXPECT_EQ(chooser().opened.size(), 1u);

  // The page that opened the dialog goes away: the dialog stays the one open until it closes.
  chooser().reset(picked_items_from_output(root_ + "/a.txt\n"), /*hold_open=*/true);
  ASSERT_TRUE(send_and_hang_up(daemon_.client(), "{}"));
  ASSERT_TRUE(chooser().wait_opened(1));
  EXPECT_EQ(daemon_.client().post("/api/pick", "{}").status, 409);
  chooser().let_go();
  ASSERT_TRUE(dialog_freed(daemon_.state()));
  // What the closed page chose is recorded all the same: the dialog finished.
  EXPECT_EQ(paths_in(*daemon_.state().picked_paths), (std::set<fs::path>{root_ + "/a.txt"}));
  // With hold cleared the chooser returns at once, so the 200 shows that the abandoned dialog no
  // longer blocks a new one.
  chooser().reset(std::vector<PickedItem>{});
  EXPECT_EQ(daemon_.client().post("/api/pick", "{}").status, 200);
}

TEST_F(PickRoute, AFailingChooserIs500AndRecordsNothing) {
  const struct {
    bool throws;
    std::string text;
  } failures[] = {{false, "file picker: zenity not found in /usr/bin"}, {true, "file picker: the chooser broke"}};
  for (const auto& f : failures) {
    SCOPED_TRACE(f.text);
    chooser().reset(fail(ErrorKind::NotFound, "zenity not found in /usr/bin"));
    // Set after reset, which would clear it.
    chooser().throws = f.throws;
    const auto reply = daemon_.client().post("/api/pick", "{}");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, f.text);
    // The claim must end on failure as well, or the next round would get 409 instead of 500.
    EXPECT_FALSE(daemon_.state().dialog_open->load());
  }
  EXPECT_TRUE(paths_in(*daemon_.state().picked_paths).empty());
}

TEST(PickProgram, TheDaemonRunsTheChooserItIsGiven) {
  auto home = std::make_shared<testing::DaemonHome>(quarn::testing::program_path("quarnd"));
  if (!home->ok()) GTEST_SKIP() << home->error();
  const std::string root = fs::canonical(home->root()).string();
  fs::create_directories(root + "/chosen");
  // The script doubles as the chosen file, since it is a path sure to exist. The shell's printf
  // repeats its format for each argument, so the file kind yields two lines.
  const std::string script = root + "/chooser";
  // Prints the folder for the folder kind, else a file and a path that is gone.
  std::ofstream(script) << "#!/bin/sh\nif [ \"$1\" = folder ]; then echo '" + root +
                               "/chosen'; else printf '%s\\n' '" + root + "/chooser' '" + root + "/gone'; fi\n";
  fs::permissions(script, fs::perms::owner_all);

  // The second program does not exist, which exercises the failure to start one. Each round starts
  // its own daemon, as the variable is part of the environment it is started with.
  for (const auto& [picker, ok] : {std::pair{script, true}, std::pair{root + "/no-such-chooser", false}}) {
    SCOPED_TRACE(picker);
    testing::DaemonProc d(home, {.args = {"--no-open"}, .env = {{"QUARN_WEBD_PICKER", picker}}});
    ASSERT_TRUE(d.ok()) << d.error();
    DaemonClient c("127.0.0.1", d.port(), d.token());
    ASSERT_TRUE(c.fetch_csrf());
    const auto folders = c.post("/api/pick", R"({"kind":"folders"})");
    if (!ok) {
      EXPECT_EQ(folders.status, 500);
      EXPECT_EQ(folders.body, "file picker: could not run " + picker);
      continue;
    }
    ASSERT_EQ(folders.status, 200) << folders.body;
    EXPECT_NE(folders.body.find(R"("path":")" + root + R"(/chosen","name":"chosen")"), std::string::npos)
        << folders.body;
    const auto files = c.post("/api/pick", R"({"kind":"files"})");
    ASSERT_EQ(files.status, 200) << files.body;
    EXPECT_NE(files.body.find(R"("name":"chooser")"), std::string::npos) << files.body;
    // The script did print this path, but nothing exists there, so it was dropped while reading
    // the output.
    EXPECT_EQ(files.body.find("gone"), std::string::npos) << files.body;
  }
}

TEST(PickProgram, TheDesktopChooserCancelledGivesNoItems) {
  if (!fs::exists("/usr/bin/zenity") || !testing::have_program("xdotool"))
    GTEST_SKIP() << "needs /usr/bin/zenity and xdotool";
  testing::XvfbDisplay x;
  if (!x.ok()) GTEST_SKIP() << x.error();
  auto home = std::make_shared<testing::DaemonHome>(quarn::testing::program_path("quarnd"));
  if (!home->ok()) GTEST_SKIP() << home->error();
  auto env = x.env();
  env["QUARN_WEBD_PICKER"] = "";  // the desktop's own chooser
  testing::DaemonProc d(home, {.args = {"--no-open"}, .env = env});
  ASSERT_TRUE(d.ok()) << d.error();
  DaemonClient c("127.0.0.1", d.port(), d.token());
  ASSERT_TRUE(c.fetch_csrf());

  // Runs apart from the test thread, which has to find and close the dialog before this request
  // can be answered.
  auto pick = std::async(std::launch::async, [c] { return c.post("/api/pick", R"({"kind":"files"})"); });
  // With --sync the search waits for a matching window to appear, and the 90 second limit bounds
  // that wait.
  const auto found = x.run({"xdotool", "search", "--sync", "--name", "quarn - choose file"}, 90s);
  ASSERT_EQ(found.exit_code, 0) << found.output;
  // The search prints one window id per line; the first is enough.
  const std::string window = found.output.substr(0, found.output.find('\n'));
  // Another pick while it is open is refused, and the open dialog stays.
  EXPECT_EQ(c.post("/api/pick", "{}").status, 409);
  // The key press below names no window and goes to whichever has the focus, so the dialog must
  // have it first.
  ASSERT_EQ(x.run({"xdotool", "windowfocus", "--sync", window}).exit_code, 0);
  ASSERT_EQ(x.run({"xdotool", "key", "--clearmodifiers", "Escape"}).exit_code, 0);
  const auto cancelled = pick.get();
  EXPECT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(cancelled.body, R"({"items":[]})");
}

}  // namespace
}  // namespace quarn::webd
