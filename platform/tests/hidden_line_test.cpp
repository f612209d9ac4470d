// The hidden line read on a pseudo-terminal: what the terminal shows while a secret is typed, the
// mode after Enter and after an interrupt, and pipes and closed input, which have no echo to hide.

#include "platform/hidden_line.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using quarn::platform::read_hidden_line;

// A pseudo-terminal pair whose slave starts in the usual cooked mode with echo on.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return master_ >= 0 && slave_ >= 0; }
  int slave() const { return slave_; }

  bool echo_on() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  // Waits until the reader has switched the echo off (it never comes back on by itself).
  bool wait_echo_off() const {
    for (int i = 0; i < 2000; ++i) {
      if (!echo_on()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  void type(const std::string& keys) const { (void)!::write(master_, keys.data(), keys.size()); }
  // Everything the terminal has shown so far.
  std::string shown() const {
    std::string out;
    const int flags = ::fcntl(master_, F_GETFL);
    ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    char buf[256];
    for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::fcntl(master_, F_SETFL, flags);
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

TEST(HiddenLine, TheTypedSecretNeverShowsAndTheModeComesBackAfterEnter) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  ASSERT_TRUE(pty.echo_on());
  quarn::platform::HiddenLine got;
  std::thread reader([&] { got = read_hidden_line(pty.slave()); });
  ASSERT_TRUE(pty.wait_echo_off());
  pty.type(" hunter2 \n");
  reader.join();
  ASSERT_TRUE(got.text.has_value());
  EXPECT_EQ(*got.text, " hunter2 ");
  EXPECT_TRUE(got.hid_echo);
  EXPECT_TRUE(pty.echo_on());
  EXPECT_EQ(pty.shown().find("hunter2"), std::string::npos);

  // With the echo back, what is typed next shows as usual.
  pty.type("visible\n");
  EXPECT_NE(pty.shown().find("visible"), std::string::npos);
}

TEST(HiddenLine, AnInterruptRestoresTheModeAndStillEndsTheProcess) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGINT, SIG_DFL);
    (void)read_hidden_line(pty.slave());
    ::_exit(0);
  }
  const bool hidden = pty.wait_echo_off();
  pty.type("half-typed");
  ::kill(child, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(hidden);
  EXPECT_TRUE(WIFSIGNALED(status));
  if (WIFSIGNALED(status)) EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_TRUE(pty.echo_on());
  EXPECT_EQ(pty.shown().find("half-typed"), std::string::npos);
}

TEST(HiddenLine, PipesAndClosedInputReadPlainly) {
  struct Case {
    std::string written;  // then the write end is closed
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"   \nrest\n", "   "},
      {"no line end", "no line end"},
      {"\n", ""},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    (void)!::write(p[1], c.written.data(), c.written.size());
    ::close(p[1]);
    const auto got = read_hidden_line(p[0]);
    EXPECT_EQ(got.text, c.text);
    EXPECT_FALSE(got.hid_echo);
    // Nothing past the line was taken.
    if (c.written.starts_with("   \n")) {
      char buf[8] = {};
      EXPECT_EQ(::read(p[0], buf, sizeof buf), 5);
    }
    ::close(p[0]);
  }
  EXPECT_FALSE(read_hidden_line(-1).text.has_value());
}

}  // namespace
