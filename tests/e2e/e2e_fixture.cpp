/*
 * Starts the quarn programs as child processes, collects what they print in files, and gives tests
 * helpers to make input, read events and compare results. Hub and Peer build a command line and an
 * environment and hand them to Proc, which forks, runs the program in its own process group and
 * later reaps it. Tests learn about progress by polling: the wait functions reread the output
 * files while checking that the program still runs. A process id of -1 means there is nothing left
 * to signal or reap, and moves, exits and SIGKILL all lead to that state.
 */
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/build_paths.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/core.h>

namespace quarn::e2e {

namespace fs = std::filesystem;
using quarn::testing::read_file_text;

namespace {

// mkdtemp replaces the X's in the buffer itself, so the string returned is the real folder name. A
// failure gives an empty string.
std::string make_dir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

}  // namespace

Proc::Proc(std::vector<std::string> argv, std::map<std::string, std::string> env, const std::string& ns,
           std::optional<std::string> stdin_text)
    : dir_(make_dir("quarn-e2e-proc")) {
  const bool silent = stdin_text == SILENT_STDIN;
  if (silent) {
    ::mkfifo((dir_ + "/in").c_str(), 0600);
  } else if (stdin_text) {
    // The stream is a temporary, closed at the end of this statement, so the whole text is in the
    // file before the child opens it.
    std::ofstream(dir_ + "/in", std::ios::binary) << *stdin_text;
  }
  // The namespace wrapper becomes argv[0]. execve searches no PATH, which is why it is named by
  // its full path.
  if (!ns.empty()) argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", ns});
  // The environment starts from this one entry and not from the test's own, so a setting in the
  // developer's shell reaches the program only if it is added below.
  std::vector<std::string> envs = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  // The programs run with the test run's sanitizer settings: a program that ends by itself is checked
  // for leaks at its exit (a killed one is not checked at all).
  if (const char* a = std::getenv("ASAN_OPTIONS"); a && !env.contains("ASAN_OPTIONS")) envs.push_back(std::string("ASAN_OPTIONS=") + a);
  if (const char* u = std::getenv("UBSAN_OPTIONS")) envs.push_back(std::string("UBSAN_OPTIONS=") + u);
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  const std::string in_path = stdin_text ? dir_ + "/in" : "/dev/null";
  const std::string out_path = dir_ + "/out", err_path = dir_ + "/err";
  // Everything the child needs is made before the fork: the test's process has other threads, and
  // one of them may hold the allocator's lock at that moment, so a child that allocates can wait
  // for good without ever running the program.
  std::vector<char*> envp, av;
  // These pointers refer to the strings inside envs and argv. Neither vector may grow or change
  // between here and the execve.
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    // The program holds the pipe's only writer itself, so its reads wait and never see the end.
    const int in = open(in_path.c_str(), silent ? O_RDWR : O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(av[0], av.data(), envp.data());
    // _exit skips the exit handlers and stream buffers copied from the test process. A program
    // that could not be started thus shows up as exit status 127.
    _exit(127);
  }
  // Both sides set the group because either may run first after the fork. The parent can then
  // signal -pid_ right after construction, even if the child has not run yet.
  if (pid_ > 0) setpgid(pid_, pid_);
}

// A moved-from string has no guaranteed content, so the folder name is cleared explicitly.
// Otherwise the source's destructor could remove the folder that now belongs to this object.
Proc::Proc(Proc&& o) noexcept : dir_(std::move(o.dir_)), pid_(o.pid_), status_(o.status_) { o.pid_ = -1; o.dir_.clear(); }

Proc& Proc::operator=(Proc&& o) noexcept {
  if (this != &o) {
    // The old program is killed and its folder removed before the new one is taken over.
    // Rebuilding in place relies on the move constructor being noexcept.
    this->~Proc();
    new (this) Proc(std::move(o));
  }
  return *this;
}

Proc::~Proc() {
  // The program is reaped before its folder is deleted, so it no longer writes there. Deletion
  // errors go to ec, because a destructor must not throw.
  kill(SIGKILL);
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

// Asking also reaps: the call that finds the program ended stores its status and clears pid_, so
// later calls return false at once.
bool Proc::running() {
  if (pid_ <= 0) return false;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    // A program that catches SIGINT and exits with 130 gives 130; one that the signal itself ends
    // gives -1.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    // Whatever the program left running in its group goes with it.
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
    return false;
  }
  return true;
}

// May be called again after the end and then returns the stored status. On time-out the whole
// group is killed, so no program outlives a failed wait.
int Proc::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(SIGKILL);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return status_;
}

bool Proc::write_stdin(const std::string& text) {
  // With O_NONBLOCK, opening a pipe that has no reader fails at once instead of blocking. The
  // result is therefore false while the child has not yet opened its input, and again after it
  // ended.
  const int fd = ::open((dir_ + "/in").c_str(), O_WRONLY | O_NONBLOCK);
  if (fd < 0) return false;
  const bool wrote = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return wrote;
}

// Only SIGKILL waits for the end and forgets the process. After any other signal pid_ stays, so
// wait() can still collect the status the program chooses.
void Proc::kill(int sig) {
  if (pid_ <= 0) return;
  ::kill(-pid_, sig);
  if (sig == SIGKILL) {
    int st = 0;
    waitpid(pid_, &st, 0);
    status_ = -1;
    pid_ = -1;
  }
}

std::string Proc::out() const { return read_file_text(dir_ + "/out"); }
std::string Proc::err() const { return read_file_text(dir_ + "/err"); }

namespace {

template <typename Read>
bool wait_for(Proc& p, const std::string& text, std::chrono::milliseconds limit, Read read) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (read().find(text) != std::string::npos) return true;
    // The text is read once more after the program ended, since it may have been written between
    // the first read and the exit.
    if (!p.running() || std::chrono::steady_clock::now() > deadline) return read().find(text) != std::string::npos;
    std::this_thread::sleep_for(20ms);
  }
}

std::uint16_t port_after(const std::string& text, const std::string& mark) {
  const auto at = text.find(mark);
  if (at == std::string::npos) return 0;
  const auto start = at + mark.size();
  const auto end = text.find_first_of(" \n", start);
  const auto addr = text.substr(start, end - start);
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::strtoul(addr.c_str() + colon + 1, nullptr, 10));
}

}  // namespace

bool Proc::wait_for_err(const std::string& text, std::chrono::milliseconds limit) {
  return wait_for(*this, text, limit, [this] { return err(); });
}

bool Proc::wait_for_out(const std::string& text, std::chrono::milliseconds limit) {
  return wait_for(*this, text, limit, [this] { return out(); });
}

// On any failure to start, port_ stays 0 and ok() is false; the constructor itself reports
// nothing.
Hub::Hub(std::vector<std::string> args, std::map<std::string, std::string> env, const std::string& ns,
         const std::string& addr) {
  std::vector<std::string> argv = {quarn::testing::program_path("quarn_signal"), "-addr", addr};
  argv.insert(argv.end(), args.begin(), args.end());
  proc_ = Proc(std::move(argv), std::move(env), ns);
  // The limits line comes after the banner and the relay's line.
  if (!proc_.wait_for_err("quarn-signal: limits", 30s)) return;
  const std::string err = proc_.err();
  port_ = port_after(err, "quarn-signal listening on ");
  const std::string mark = "(WebSocket endpoint ";
  const auto at = err.find(mark);
  if (at != std::string::npos) url_ = err.substr(at + mark.size(), err.find(')', at) - at - mark.size());
}

std::uint16_t Hub::relay_port() const {
  return port_after(proc_.err(), "quarn-signal: TCP rendezvous relay listening on ");
}

Peer::Peer(std::string ns) : ns_(std::move(ns)) {
  env_["HOME"] = home();
  env_["XDG_CONFIG_HOME"] = home() + "/.config";
  env_["XDG_DATA_HOME"] = home() + "/.local/share";
  env_["XDG_DOWNLOAD_DIR"] = home() + "/Downloads";
  env_["QUARN_CONFIG_ROOT"] = home() + "/config";
  // No test reaches a public STUN server; a peer that needs one is given its own.
  env_["QUARN_STUN_URL"] = "stun:127.0.0.1:9";
}

Proc Peer::run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra,
               std::optional<std::string> stdin_text) const {
  std::vector<std::string> argv = {quarn::testing::program_path("quarn")};
  argv.insert(argv.end(), args.begin(), args.end());
  auto env = env_;
  // An entry in extra replaces the peer's own value of that name, for this run only, because env
  // is a copy.
  for (const auto& [k, v] : extra) env[k] = v;
  return Proc(std::move(argv), std::move(env), ns_, std::move(stdin_text));
}

std::pair<std::uint64_t, std::uint64_t> latest_progress(const std::string& out) {
  std::pair<std::uint64_t, std::uint64_t> p{0, 0};
  for (const auto& e : json_events(out))
    if (e.value("event", std::string()) == "progress")
      p = {e.value("doneChunks", std::uint64_t{0}), e.value("totalChunks", std::uint64_t{0})};
  return p;
}

std::vector<nlohmann::json> json_events(const std::string& out) {
  std::vector<nlohmann::json> events;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // The brace check also ensures that each kept event is a JSON object, which the value()
    // lookups elsewhere need: they throw on other types.
    if (line.empty() || line.front() != '{') continue;
    // Parsing without exceptions lets a half-written last line of a running program be skipped;
    // the next poll sees it whole.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) events.push_back(std::move(j));
  }
  return events;
}

nlohmann::json first_event(const std::vector<nlohmann::json>& events, const std::string& kind) {
  for (const auto& e : events)
    if (e.is_object() && e.value("event", std::string()) == kind) return e;
  return nullptr;
}

void write_random_file(const std::string& path, std::uint64_t size, std::uint64_t seed) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> block(1 << 17);
  // The block is 1 MiB, so 3,000,000 bytes are written as two full blocks and 902,848 bytes of a
  // third. A size of 0 leaves an empty file.
  while (size > 0) {
    for (auto& w : block) w = rng();
    const auto n = std::min<std::uint64_t>(size, block.size() * sizeof(std::uint64_t));
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    size -= n;
  }
}

// Neighbouring files get different seeds, so compare_trees notices when the contents of two files
// were swapped.
void write_random_folder(const std::string& root, std::uint64_t files, std::uint64_t size, std::uint64_t seed) {
  for (std::uint64_t i = 0; i < files; ++i)
    write_random_file(fmt::format("{}/d{:02}/f{:05}.bin", root, i % 50, i), size, seed + i);
}

namespace {

// The prefix keeps a folder and a file of the same name apart, so one in place of the other counts
// as a difference.
std::set<std::string> tree_entries(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out.insert((e.is_directory() ? "d " : "f ") + fs::relative(e.path(), root).generic_string());
  return out;
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  // The last read comes up short and ends the loop, but its bytes are still compared through
  // gcount. A file of exactly 1 MiB takes a second read of 0 bytes.
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0)
      return false;
  }
  return true;
}

}  // namespace

std::string compare_trees(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (!fs::is_directory(a, ec) || !fs::is_directory(b, ec)) return fmt::format("{} or {} is not a folder", a, b);
  const auto ea = tree_entries(a), eb = tree_entries(b);
  for (const auto& e : ea)
    if (!eb.contains(e)) return fmt::format("missing in {}: {}", b, e);
  for (const auto& e : eb)
    if (!ea.contains(e)) return fmt::format("extra in {}: {}", b, e);
  // Both listings agree by now, so every file opened here exists in both trees.
  for (const auto& e : ea) {
    if (e.starts_with("d ")) continue;
    const auto rel = e.substr(2);
    if (!same_bytes(fs::path(a) / rel, fs::path(b) / rel)) return fmt::format("contents differ: {}", rel);
  }
  return {};
}

std::string sas_code(const std::string& err) {
  const std::string mark = "verification code (SAS): ";
  const auto at = err.find(mark);
  if (at == std::string::npos) return {};
  return err.substr(at + mark.size(), 8);
}

// The sum is in MiB: lines ending in "': 12.5 MiB sent" and "': 3.5 MiB sent" give 16. Searching
// for the tail from the right keeps a link name that contains the same characters from cutting the
// number short.
double mib_sent(const std::string& err) {
  const std::string mark = "[mc-debug] link '", tail = "': ";
  double sum = 0;
  for (auto at = err.find(mark); at != std::string::npos; at = err.find(mark, at + 1)) {
    const auto end = err.find('\n', at);
    const std::string line = err.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const auto value = line.rfind(tail);
    if (value != std::string::npos && line.ends_with(" MiB sent"))
      sum += std::strtod(line.c_str() + value + tail.size(), nullptr);
  }
  return sum;
}

std::string fresh_code() {
  // Declared before the process, so it is destroyed after it and the program's home folder lasts
  // as long as the program.
  quarn::testing::TempDir home("quarn-e2e-code");
  Proc p({quarn::testing::program_path("quarn"), "code"}, {{"HOME", home.path()}, {"QUARN_CONFIG_ROOT", home.path() + "/config"}});
  if (p.wait(30s) != 0) return {};
  std::string out = p.out();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace quarn::e2e
