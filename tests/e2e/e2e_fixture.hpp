#pragma once
// Real processes for end-to-end transfers: the hub program and the command-line program, each
// optionally inside a network namespace, with their standard output and standard error kept apart
// in files the test reads while they run. Every peer gets its own configuration folder, so the two
// sides of a transfer share no settings, pins or ledger.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/process.hpp"

namespace quarn::e2e {

using namespace std::chrono_literals;

// A program started in its own process group; SIGKILL to the group on destruction.
// Standard input that stays open and never yields a byte: a prompt that waits for its answer for good.
inline const std::string SILENT_STDIN = std::string("\0silent", 7);

class Proc {
 public:
  Proc() = default;
  // argv[0] is a path; `ns` non-empty runs it through `ip netns exec`. The environment is PATH,
  // the sanitizer options and `env`; standard input is /dev/null unless `stdin_text` is given
  // (SILENT_STDIN: open, never written).
  Proc(std::vector<std::string> argv, std::map<std::string, std::string> env, const std::string& ns = {},
       std::optional<std::string> stdin_text = std::nullopt);
  Proc(Proc&& o) noexcept;
  Proc& operator=(Proc&& o) noexcept;
  ~Proc();

  bool running();
  // The exit status once the program ended by itself within `limit`; -1 when killed (by a signal,
  // or by this wait on time-out).
  int wait(std::chrono::milliseconds limit = 120s);
  void kill(int sig);
  // Writes `text` to the standard input of a program started with SILENT_STDIN; true when written.
  bool write_stdin(const std::string& text);
  pid_t pid() const { return pid_; }

  std::string out() const;
  std::string err() const;
  // Polls standard error (or output) until it holds `text` or the program ends; true when found.
  bool wait_for_err(const std::string& text, std::chrono::milliseconds limit = 60s);
  bool wait_for_out(const std::string& text, std::chrono::milliseconds limit = 60s);

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// The hub program listening on `addr` ("127.0.0.1:0" picks a port), inside `ns` when given.
class Hub {
 public:
  explicit Hub(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {},
               const std::string& ns = {}, const std::string& addr = "127.0.0.1:0");
  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  // ws://HOST:PORT/ws, with the listening address as the host.
  std::string url() const { return url_; }
  Proc& proc() { return proc_; }
  // The relay port of "-relay-tcp-addr" runs, 0 when none was printed.
  std::uint16_t relay_port() const;

 private:
  Proc proc_;
  std::uint16_t port_ = 0;
  std::string url_;
};

// One side of a transfer: a configuration folder of its own and the environment to run the
// command-line program with.
class Peer {
 public:
  explicit Peer(std::string ns = {});
  const std::string& home() const { return home_.path(); }
  const std::string& ns() const { return ns_; }
  std::map<std::string, std::string>& env() { return env_; }
  // quarn ARGS... with this peer's environment (and `extra`).
  Proc run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {},
           std::optional<std::string> stdin_text = std::nullopt) const;

 private:
  quarn::testing::TempDir home_{"quarn-e2e-peer"};
  std::string ns_;
  std::map<std::string, std::string> env_;
};

// The JSON lines of a `--json` run's standard output (other lines skipped).
std::vector<nlohmann::json> json_events(const std::string& out);
// The first event of `kind` ("connected", "done", …), or null.
nlohmann::json first_event(const std::vector<nlohmann::json>& events, const std::string& kind);
// The latest progress event of a `--json` run: its doneChunks and totalChunks, zeros before the first.
std::pair<std::uint64_t, std::uint64_t> latest_progress(const std::string& out);

// Writes `size` pseudo-random bytes (a fixed function of `seed`) to `path`, making its folders.
void write_random_file(const std::string& path, std::uint64_t size, std::uint64_t seed = 1);
// A folder of `files` random files of `size` bytes each, spread over 50 subfolders
// ("d07/f00057.bin"), file i written with seed `seed` + i.
void write_random_folder(const std::string& root, std::uint64_t files, std::uint64_t size, std::uint64_t seed = 100);
// Empty when the two trees hold the same folders (empty ones too) and byte-identical files;
// otherwise the first difference.
std::string compare_trees(const std::string& a, const std::string& b);
// The 8-digit security code of a "verification code (SAS): NNNNNNNN" line, empty when none.
std::string sas_code(const std::string& err);

// Bytes one sender process wrote into its connections' streams: the sum of its QUARN_DEBUG_MC
// "link 'L': X MiB sent" lines, one per subflow at the end of each session's file.
double mib_sent(const std::string& err);

// A fresh high-entropy room code from the program itself.
std::string fresh_code();

}  // namespace quarn::e2e
