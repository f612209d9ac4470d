// Two people, two programs: alice and bob sign in at a real OpenID provider, each in a
// configuration folder and keyring of their own, and talk through the hub program with its tag
// service on PostgreSQL. alice sends a folder to @bob, who accepts it at the prompt; bob's
// listener then takes a second offer with nobody at the keyboard; once bob publishes another key,
// alice's next send stops with the alarm before any offer exists.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/digest.hpp"
#include "core/identity.hpp"
#include "core/random.hpp"
#include "core/runtime.hpp"
#include "tag/client.hpp"
#include "tag/operations.hpp"
#include "tag/seed.hpp"
#include "core/integrity.hpp"
#include "core/json.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/oidc_provider.hpp"
#include "tests/support/postgres_suite.hpp"
#include "tests/support/process.hpp"

namespace quarn::cli::testing {
namespace {

namespace fs = std::filesystem;
using quarn::testing::read_file_text;
using quarn::testing::TempDir;

// One run of the quarn program: its input fed from a pipe (then closed), its two outputs kept apart.
class Quarn {
 public:
  Quarn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        const std::string& input, const std::string& dir, const std::string& name)
      : out_path_(dir + "/" + name + ".out"), err_path_(dir + "/" + name + ".err") {
    int in[2];
    if (pipe(in) != 0) return;
    std::vector<std::string> argv = {quarn::testing::program_path("quarn")};
    argv.insert(argv.end(), args.begin(), args.end());
    const quarn::testing::ExecPlan plan(argv, {"PATH=/usr/bin:/bin", "COLUMNS=80"}, env);
    const char* out_path = out_path_.c_str();
    const char* err_path = err_path_.c_str();
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(in[0], 0);
      close(in[0]);
      close(in[1]);
      dup2(open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
      dup2(open(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
      execve(plan.argv[0], plan.argv.data(), plan.envp.data());
      _exit(127);
    }
    close(in[0]);
    if (!input.empty()) (void)!write(in[1], input.data(), input.size());
    close(in[1]);
  }
  ~Quarn() { stop(); }
  Quarn(const Quarn&) = delete;
  Quarn& operator=(const Quarn&) = delete;

  // The exit status once the program ends (-1: killed, or still running after `limit`).
  int wait(std::chrono::seconds limit = std::chrono::seconds(240)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return status_;
  }
  // Polls the standard error until it holds `text`; false when the program ended or time ran out.
  bool err_holds(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (err().find(text) != std::string::npos) return true;
      if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
      if (pid_ < 0) return err().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) != pid_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string out() const { return read_file_text(out_path_); }
  std::string err() const { return read_file_text(err_path_); }

 private:
  std::string out_path_, err_path_;
  pid_t pid_ = -1;
  int status_ = -1;
};

std::string file_digest(const fs::path& file) {
  const std::string bytes = read_file_text(file.string());
  return digest_hex(blake3_hash({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
}

std::string member(const std::string& json_text, std::string_view name) {
  auto v = json::parse(json_text);
  if (!v || !v->as_object()) return {};
  const auto* m = v->as_object()->find(name);
  return m && m->as_string() ? *m->as_string() : std::string();
}

// Relative path → BLAKE3 of every regular file below `root`.
std::map<std::string, std::string> tree_digest(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    out[fs::relative(e.path(), root).string()] = file_digest(e.path());
  }
  return out;
}

// One person: a configuration folder, a keyring, and the programs they run.
struct Person {
  std::string name;
  TempDir root{"quarn-person"};
  std::unique_ptr<quarn::testing::KeyringSession> keyring = std::make_unique<quarn::testing::KeyringSession>();
  std::map<std::string, std::string> env;
  int runs = 0;

  std::unique_ptr<Quarn> start(std::vector<std::string> args, const std::string& input = {}) {
    return std::make_unique<Quarn>(args, env, input, root.path(), fmt::format("run{}", ++runs));
  }
  // Runs to the end; the status, the standard output and the standard error.
  struct Ran {
    int status;
    std::string out, err;
  };
  Ran run(std::vector<std::string> args, const std::string& input = {}) {
    auto q = start(std::move(args), input);
    const int status = q->wait();
    return {status, q->out(), q->err()};
  }
};

class PersonToPerson : public quarn::testing::PostgresSuite {
 protected:
  void SetUp() override {
    PostgresSuite::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(op_.ok()) << op_.error();
    create_database("tagpeople");
    hub_.emplace(std::vector<std::string>{"-addr", "127.0.0.1:0"},
                 hub::testing::signed_in_hub_env(url(), op_.issuer()));
    const std::string err = hub_->wait_for_err("quarn-signal: auth");
    const auto port = hub::testing::banner_port(err);
    ASSERT_TRUE(port) << err;
    signal_url_ = fmt::format("ws://127.0.0.1:{}/ws", *port);
    for (Person* p : {&alice_, &bob_}) {
      ASSERT_TRUE(p->keyring->ok()) << p->keyring->error();
      p->env = op_.person_env(p->root.path(), p->keyring->bus_address(), *port);
      sign_in(*p);
      if (HasFatalFailure()) return;
    }
  }

  // `quarn login --device`, approved at the provider as the code appears.
  void sign_in(Person& p) {
    auto login = p.start({"login", "--device"});
    constexpr std::string_view LABEL = "and enter the code:  ";
    ASSERT_TRUE(login->err_holds(std::string(LABEL))) << login->err();
    ASSERT_TRUE(login->err_holds("\n", std::chrono::seconds(5)));
    const std::string err = login->err();
    const auto at = err.find(LABEL) + LABEL.size();
    const std::string code = err.substr(at, err.find('\n', at) - at);
    op_.forget_browser_session();
    ASSERT_EQ(op_.approve_device(code, p.name), "");
    ASSERT_EQ(login->wait(), 0) << login->out() << login->err();
  }

  // An access token for `login` straight from the provider's device grant (empty, and `why`, on failure).
  std::string device_access_token(const std::string& login, std::string& why) {
    using quarn::testing::run_command;
    const auto start = run_command({"curl", "-s", "-d", "client_id=" + op_.client_id(), "-d",
                                    "scope=openid offline_access api", op_.issuer() + "/device/auth"});
    const auto device_code = member(start.output, "device_code");
    const auto user_code = member(start.output, "user_code");
    if (device_code.empty() || user_code.empty()) {
      why = "device/auth: " + start.output;
      return {};
    }
    op_.forget_browser_session();
    if (auto e = op_.approve_device(user_code, login); !e.empty()) {
      why = e;
      return {};
    }
    const auto token = run_command({"curl", "-s", "-d", "grant_type=urn:ietf:params:oauth:grant-type:device_code", "-d",
                                    "device_code=" + device_code, "-d", "client_id=" + op_.client_id(),
                                    op_.issuer() + "/token"});
    why = "token: " + token.output;
    return member(token.output, "access_token");
  }

  std::vector<std::string> tag(std::vector<std::string> args) const {
    args.insert(args.begin(), {"tag", "--signal", signal_url_});
    return args;
  }

  // The id of bob's first pending incoming offer, once the hub lists one.
  std::string incoming_offer_id() {
    for (int i = 0; i < 400; ++i) {
      auto listed = bob_.run({"--json", "tag", "--signal", signal_url_, "offers"});
      auto v = json::parse(listed.out.substr(0, listed.out.find('\n')));
      if (v && v->as_object()) {
        const auto* dir = v->as_object()->find("dir");
        if (dir && dir->as_string() && *dir->as_string() == "in") return *v->as_object()->find("id")->as_string();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
  }

  quarn::testing::OidcProvider op_;
  std::optional<hub::testing::HubChild> hub_;
  std::string signal_url_;
  Person alice_{"alice"}, bob_{"bob"};
};

TEST_F(PersonToPerson, AFolderByHandleThenUnattendedThenTheAlarm) {
  for (Person* p : {&alice_, &bob_}) {
    auto claimed = p->run(tag({"claim", p->name}));
    ASSERT_EQ(claimed.status, 0) << claimed.out << claimed.err;
  }
  ASSERT_EQ(alice_.run(tag({"contacts", "add", "bob"})).status, 0);
  ASSERT_EQ(bob_.run(tag({"contacts", "accept", "alice"})).status, 0);

  const fs::path album = fs::path(alice_.root.path()) / "album";
  fs::create_directories(album / "sub");
  std::ofstream(album / "a.txt") << "first file\n";
  std::ofstream(album / "sub" / "b.bin") << std::string(70000, 'b');

  // Both answer the security code with "y" on a pipe.
  auto send = alice_.start(tag({"send", "bob", album.string()}), "y\n");
  const std::string id = incoming_offer_id();
  ASSERT_FALSE(id.empty()) << send->err();
  const fs::path inbox = fs::path(bob_.root.path()) / "inbox";
  auto accepted = bob_.run(tag({"offers", "accept", id, "--out", inbox.string()}), "y\n");
  EXPECT_EQ(accepted.status, 0) << accepted.out << accepted.err;
  ASSERT_EQ(send->wait(), 0) << send->out() << send->err();
  EXPECT_EQ(send->out(), "sent to @bob (70.0 KB)\n");
  EXPECT_EQ(tree_digest(inbox / "album"), tree_digest(album));
  auto outgoing = alice_.run({"--json", "tag", "--signal", signal_url_, "offers"});
  EXPECT_EQ(outgoing.out.find(id), std::string::npos) << outgoing.out;  // done: no longer pending
  for (Person* p : {&alice_, &bob_}) {
    auto pins = p->run({"--json", "tag", "pins"});
    EXPECT_NE(pins.out.find(R"("verified":true)"), std::string::npos) << p->name << ": " << pins.out;
  }

  // bob's listener, with nobody at its input, takes alice's next offer.
  const fs::path unattended = fs::path(bob_.root.path()) / "unattended";
  auto listener = bob_.start(tag({"listen", "--auto-accept-contacts", "--out", unattended.string()}));
  ASSERT_TRUE(listener->err_holds("inbox connected\n")) << listener->err();
  const fs::path note = fs::path(alice_.root.path()) / "note.txt";
  std::ofstream(note) << "second\n";
  auto second = alice_.run(tag({"send", "bob", note.string()}));
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(tree_digest(unattended), (std::map<std::string, std::string>{{"note.txt", file_digest(note)}}));
  listener->stop();

  // bob moves to another key: alice's send stops at the resolve, and no offer is made.
  const std::string before = alice_.run({"--json", "tag", "--signal", signal_url_, "offers"}).out;
  std::string why;
  const std::string token = device_access_token("bob", why);
  ASSERT_FALSE(token.empty()) << why;
  Ed25519Seed fresh{};
  random_bytes(fresh);
  Runtime rt(2);
  auto client = quarn::tag::tag_client(signal_url_);
  client.token = [token]() -> boost::asio::awaitable<Result<std::string>> { co_return token; };
  auto published = boost::asio::co_spawn(rt.executor(),
                                         quarn::tag::publish_tag_pubkey(client, quarn::tag::tag_public_key_text(fresh)),
                                         boost::asio::use_future)
                       .get();
  ASSERT_TRUE(published) << published.error().display();
  auto alarm = alice_.run(tag({"send", "bob", note.string()}));
  EXPECT_EQ(alarm.status, 1) << alarm.out << alarm.err;
  EXPECT_NE(alarm.err.find("quarntag identity alarm"), std::string::npos) << alarm.err;
  EXPECT_NE(alarm.err.find("@bob's identity key CHANGED"), std::string::npos) << alarm.err;
  EXPECT_EQ(alice_.run({"--json", "tag", "--signal", signal_url_, "offers"}).out, before);
}

}  // namespace
}  // namespace quarn::cli::testing
