#pragma once
// Runs the real quarn_signal program for tests: a clean environment (PATH plus what the test
// gives), standard output and standard error kept apart.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/build_paths.hpp"
#include "tests/support/process.hpp"

namespace quarn::hub::testing {

using quarn::testing::read_file_text;
using quarn::testing::TempDir;

struct HubRun {
  int status = -1;  // -1: killed or not started
  std::string out;
  std::string err;
};

class HubChild {
 public:
  HubChild(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {})
      : dir_("quarn-hub") {
    out_path_ = dir_.path() + "/out";
    err_path_ = dir_.path() + "/err";
    std::vector<std::string> argv = {quarn::testing::program_path("quarn_signal")};
    argv.insert(argv.end(), args.begin(), args.end());
    const quarn::testing::ExecPlan plan(argv, {"PATH=/usr/bin:/bin"}, env);
    const char* out_path = out_path_.c_str();
    const char* err_path = err_path_.c_str();
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      const int in = open("/dev/null", O_RDONLY);
      const int out = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      execve(plan.argv[0], plan.argv.data(), plan.envp.data());
      _exit(127);
    }
  }
  ~HubChild() { stop(); }
  HubChild(const HubChild&) = delete;
  HubChild& operator=(const HubChild&) = delete;

  // Waits for the program to end on its own (a one-shot mode or a failure).
  HubRun wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    HubRun r;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int st = 0;
      const pid_t w = waitpid(pid_, &st, WNOHANG);
      if (w == pid_) {
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        pid_ = -1;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        stop();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    r.out = read_file_text(out_path_);
    r.err = read_file_text(err_path_);
    return r;
  }

  // Waits until standard error holds `text` (or the program ended); returns standard error.
  std::string wait_for_err(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string err;
    while (std::chrono::steady_clock::now() < deadline) {
      err = read_file_text(err_path_);
      if (err.find(text) != std::string::npos || !running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return read_file_text(err_path_);
  }

  pid_t pid() const { return pid_; }

  bool running() {
    if (pid_ <= 0) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }

 private:
  TempDir dir_;
  std::string out_path_, err_path_;
  pid_t pid_ = -1;
};

inline HubRun run_hub(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  HubChild child(args, env);
  return child.wait();
}

// A TCP connection to the loopback address of either family; -1 when nothing accepts.
inline int connect_loopback(std::uint16_t port, bool ipv6 = false) {
  const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One HTTP/1.1 request with "Connection: close"; the whole raw answer, empty when nothing connects.
inline std::string http_request(std::uint16_t port, const std::string& request, bool ipv6 = false) {
  const int fd = connect_loopback(port, ipv6);
  if (fd < 0) return {};
  std::string answer;
  [[maybe_unused]] auto n = write(fd, request.data(), request.size());
  char buf[4096];
  ssize_t got;
  while ((got = read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(got));
  close(fd);
  return answer;
}

inline std::string http_get(std::uint16_t port, const std::string& path, bool ipv6 = false) {
  return http_request(port, "GET " + path + " HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n\r\n", ipv6);
}

// The port of "quarn-signal listening on [::]:PORT (...".
inline std::optional<std::uint16_t> banner_port(const std::string& err) {
  const std::string mark = "quarn-signal listening on ";
  const auto at = err.find(mark);
  if (at == std::string::npos) return std::nullopt;
  const auto space = err.find(' ', at + mark.size());
  const auto addr = err.substr(at + mark.size(), space - at - mark.size());
  return static_cast<std::uint16_t>(std::stoul(addr.substr(addr.rfind(':') + 1)));
}

// The environment of a hub on the database at `pg_url` that lets in only accounts signed in with
// the identity provider at `issuer` (its keys at /jwks, the audience the clients ask for).
inline std::map<std::string, std::string> signed_in_hub_env(const std::string& pg_url, const std::string& issuer) {
  return {{"QUARN_PG", pg_url},
          {"QUARN_REQUIRE_AUTH", "on"},
          {"QUARN_OIDC_ISSUER", issuer},
          {"QUARN_OIDC_JWKS", issuer + "/jwks"},
          {"QUARN_OIDC_AUDIENCE", "urn:quarn:api"}};
}

}  // namespace quarn::hub::testing
