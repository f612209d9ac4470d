// Closing the window while a transfer task keeps reporting: the shell's close order (exit notice,
// runtime stopped and joined, repaint handle disarmed, then GLFW) leaves nothing that posts to a
// GLFW already gone. The shell runs in a child process of its own under a private X server, so the
// GL driver's process-wide state stays out of the test process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <GLFW/glfw3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gui/app/gui_app.hpp"
#include "gui/shell/shell.hpp"
#include "tests/support/gui/xvfb_display.hpp"

namespace quarn::gui {
namespace {

namespace asio = boost::asio;

std::atomic<int> glfw_errors{0};

// Child exit codes, one per broken expectation.
enum : int { CHILD_OK = 0, SHELL_FAILED = 10, NO_TASK_PROGRESS = 11, ORDER_WRONG = 12, STILL_ARMED = 13, POSTED_LATE = 14 };

asio::awaitable<void> transfer_reports(GuiApp* app, std::atomic<int>* reports) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    app->transfer.with([](SessionStatus& s) { s.state = SESSION_CONNECTED; });
    app->repaint.request();
    app->repaint.request_after(std::chrono::milliseconds(150));
    reports->fetch_add(1);
    timer.expires_after(std::chrono::milliseconds(1));
    auto wait = timer.async_wait(asio::use_awaitable);
    co_await std::move(wait);
  }
}

// What the application saw, kept outside it: the shell releases it before returning.
struct Seen {
  std::string order;  // 'e' exit notice, 's' runtime stopped while the handle was still armed
  int frames = 0;
  int reports_at_close = 0;
};

class TaskApp : public ShellApp {
 public:
  explicit TaskApp(Seen* seen) : seen_(seen), app_(std::make_unique<GuiApp>()) {
    asio::co_spawn(app_->runtime->executor(), transfer_reports(app_.get(), &reports_), asio::detached);
  }
  void update(Frame&) override {
    ++seen_->frames;
    // Closed as a window manager's close does, once the task has been reporting for a while.
    if (seen_->frames >= 10 && reports_.load() >= 20) glfwSetWindowShouldClose(glfwGetCurrentContext(), GLFW_TRUE);
  }
  std::array<float, 4> clear_colour() override { return gui::clear_colour(*app_); }
  void exit_notice() override {
    seen_->order += 'e';
    seen_->reports_at_close = reports_.load();
    gui::exit_notice(*app_);
  }
  void stop_runtime() override {
    seen_->order += app_->repaint.armed() ? 's' : '!';
    app_->runtime.reset();
  }
  const RepaintHandle& repaint() const override { return app_->repaint; }

 private:
  Seen* seen_;
  std::atomic<int> reports_{0};
  std::unique_ptr<GuiApp> app_;
};

int run_child() {
  Seen seen;
  std::optional<RepaintHandle> handle;
  // A thread outside the runtime asks for frames all along, through the close and after it.
  std::atomic<bool> done{false};
  std::optional<std::thread> outsider;
  auto ran = run_shell(ShellOptions{}, [&](float) -> std::unique_ptr<ShellApp> {
    auto app = std::make_unique<TaskApp>(&seen);
    handle = app->repaint();
    outsider.emplace([&done, h = *handle] {
      while (!done.load()) h.request();
    });
    return app;
  });
  // Any post now would reach a GLFW that is gone and report an error.
  glfwSetErrorCallback([](int, const char*) { glfw_errors.fetch_add(1); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < until) handle->request();
  done = true;
  if (outsider) outsider->join();
  if (!ran || !handle) return SHELL_FAILED;
  if (seen.reports_at_close < 20) return NO_TASK_PROGRESS;
  if (seen.order != "es") return ORDER_WRONG;
  if (handle->armed()) return STILL_ARMED;
  if (glfw_errors.load() != 0) return POSTED_LATE;
  return CHILD_OK;
}

TEST(ShellClose, ClosingWhileATransferTaskReportsEndsCleanly) {
  testing::XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  const pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [k, v] : x.env()) ::setenv(k.c_str(), v.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    // _exit: the driver's own leaks at exit are not this test's concern.
    ::_exit(run_child());
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  pid_t r = 0;
  while ((r = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (r == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the window did not close";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), CHILD_OK);
}

}  // namespace
}  // namespace quarn::gui
