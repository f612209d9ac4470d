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
  // What the terminal shows up to and with `marker` (its echo comes a moment after the typing).
  std::string shown_until(const std::string& marker) const {
    std::string out;
    for (int i = 0; i < 2000 && out.find(marker) == std::string::npos; ++i) {
      out += shown();
      if (out.find(marker) == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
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

  // With the echo back, what is typed next shows as usual; the terminal echoes in order, so
  // anything shown of the secret would come before it.
  pty.type("visible\n");
  const std::string shown = pty.shown_until("visible");
  EXPECT_NE(shown.find("visible"), std::string::npos);
  EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
}

// The child's own SIGINT handler: notes whether the terminal showed typing again when it ran.
int g_child_tty = -1;
volatile sig_atomic_t g_echo_seen = -1;
extern "C" void note_echo(int) {
  termios t{};
  ::tcgetattr(g_child_tty, &t);
  g_echo_seen = (t.c_lflag & ECHO) != 0;
}

TEST(HiddenLine, AnInterruptFindsTheModeRestoredWhetherItEndsTheProcessOrNot) {
  for (const bool own_handler : {false, true}) {
    SCOPED_TRACE(own_handler ? "a handler of the process's own" : "the default action");
    Pty pty;
    ASSERT_TRUE(pty.ok());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      g_child_tty = pty.slave();
      ::signal(SIGINT, own_handler ? note_echo : SIG_DFL);
      const auto got = read_hidden_line(pty.slave());
      // Ended by the signal: no line, and the handler saw the echo back on.
      ::_exit(!got.text && g_echo_seen == 1 ? 7 : 1);
    }
    const bool hidden = pty.wait_echo_off();
    pty.type("half-typed");
    ::kill(child, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(hidden);
    if (own_handler) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    }
    EXPECT_TRUE(pty.echo_on());
    pty.type("after\n");
    const std::string shown = pty.shown_until("after");
    EXPECT_NE(shown.find("after"), std::string::npos);
    EXPECT_EQ(shown.find("half-typed"), std::string::npos) << shown;
  }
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
