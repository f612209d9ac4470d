#pragma once
// The hosted side of Quarn as its users meet it: the hub program on PostgreSQL, with s3rver (or a
// folder) as its store, its cloud QUIC endpoint and sign-in required against a real OpenID
// provider, behind nghttpx as the TLS front. The front lives in a network namespace of its own,
// reached over a veth pair at an address that is not loopback, so the clients' trust rule for
// self-hosted hubs is the one in force (the address is listed in QUARN_SIGNAL_TRUSTED_HOSTS). The
// hub trusts X-Forwarded-For from the front's address alone.
//
// The hub, PostgreSQL, s3rver and the provider stay on this namespace's loopback: the programs'
// sign-in takes a plain-http issuer only on loopback, and the tests read the database and the
// store straight. Each user is a `CloudUser`: a configuration folder and a keyring of their own.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/secrets.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/nghttpx.hpp"
#include "tests/support/oidc_provider.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/process.hpp"
#include "tests/support/s3rver.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::e2e {

enum class CloudStore { S3, Folder, None };

struct WorldOptions {
  bool postgres = true;
  bool require_auth = true;  // QUARN_REQUIRE_AUTH against the provider
  CloudStore store = CloudStore::S3;
  bool quic = true;  // the hub's cloud QUIC endpoint
  // Added to the hub's environment, over the world's own values ("" removes one).
  std::map<std::string, std::string> hub_env;
  // Added to the hub's command line, on every start of it.
  std::vector<std::string> hub_args;
};

// What one run of the program gave.
struct Ran {
  int status = -1;
  std::string out, err;
};

class CloudUser {
 public:
  CloudUser(std::string login, std::map<std::string, std::string> env);
  // Other suites extend a user with programs of their own (a daemon, say).
  virtual ~CloudUser() = default;
  CloudUser(const CloudUser&) = delete;
  CloudUser& operator=(const CloudUser&) = delete;

  // The provider's login name ("carol+premium"); the account's subject is the same text.
  const std::string& login() const { return login_; }
  const std::string& home() const { return peer_.home(); }
  // The environment every run gets; tests may change it.
  std::map<std::string, std::string>& env() { return peer_.env(); }
  quarn::testing::KeyringSession& keyring() { return keyring_; }

  Proc start(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {},
             std::optional<std::string> stdin_text = std::nullopt) const;
  // Runs to the end (or `limit`).
  Ran run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {},
          std::optional<std::string> stdin_text = std::nullopt, std::chrono::milliseconds limit = 300s) const;

 private:
  std::string login_;
  quarn::testing::KeyringSession keyring_;
  Peer peer_;
};

class CloudWorld {
 public:
  explicit CloudWorld(WorldOptions options = {});
  ~CloudWorld();
  CloudWorld(const CloudWorld&) = delete;
  CloudWorld& operator=(const CloudWorld&) = delete;

  // Empty once everything runs; otherwise what is absent or failed (the test skips or fails on it).
  const std::string& error() const { return error_; }
  // Why this machine cannot run the world at all (no root, no nghttpx, …), empty when it can.
  static std::string unavailable_reason();

  // The front's address (in the namespace) and the URLs the programs use.
  const std::string& host() const { return ns_addr_; }
  std::string signal_url() const { return "wss://" + ns_addr_ + "/ws"; }
  // `quarn tag <args…>` at this world's hub, as a command line's arguments.
  std::vector<std::string> tag_args(std::vector<std::string> args) const {
    args.insert(args.begin(), {"tag", "--signal", signal_url()});
    return args;
  }
  std::string base_url() const { return "https://" + ns_addr_; }
  // The namespace's end of this side: the address the hub and its QUIC endpoint listen on.
  const std::string& near_host() const { return near_addr_; }
  const std::string& ns() const { return ns_; }
  // This side's end of the pair.
  const std::string& near_interface() const { return near_if_; }
  // The front's authority certificate, as a file for SSL_CERT_FILE and Chromium.
  const std::string& ca_file() const { return ca_file_; }
  const std::string& ca_pem() const { return ca_pem_; }
  // The base64 SHA-256 of the front's certificate key, for Chromium to accept that certificate
  // alone (--ignore-certificate-errors-spki-list); empty when it cannot be read.
  std::string front_spki() const;

  quarn::testing::PostgresCluster* postgres() { return pg_.get(); }
  // psql -At on the hub's database: rows a line, columns split by '|'.
  std::string sql(const std::string& statement) const;
  quarn::testing::S3rver* s3() { return s3_.get(); }
  // Every object key s3rver holds in the hub's bucket below `prefix`, sorted.
  std::vector<std::string> s3_keys(const std::string& prefix = {}) const;
  // The objects of `user` in s3rver by their key below the user's prefix, with the BLAKE3 of each.
  std::map<std::string, std::string> stored_objects(const CloudUser& user) const;
  // The hub's store folder (CloudStore::Folder), empty otherwise.
  std::string store_dir() const { return store_ ? store_->path() : std::string(); }
  quarn::testing::OidcProvider* idp() { return idp_.get(); }
  Hub& hub() { return *hub_; }
  // The hub killed as a crash ends it (SIGKILL), then started again on its port with the same
  // environment, database and store. Each gives empty on success, else what failed.
  std::string kill_hub();
  std::string start_hub_again();
  // The hub's own listener, behind the front: http://<near host>:<port>.
  std::string hub_url() const;
  const std::string& admin_token() const { return admin_token_; }
  // The front's access log so far.
  std::string access_log() const { return front_ ? front_->access_log() : std::string(); }
  quarn::testing::Nghttpx* front() { return front_.get(); }

  // Runs a command inside the front's namespace (nft, ss, …).
  quarn::testing::CommandResult in_ns(const std::vector<std::string>& argv) const;

  // curl against the front with the world's CA: `args` then the URL (a path is taken below base_url()).
  quarn::testing::CommandResult curl(const std::vector<std::string>& args, const std::string& url) const;

  // A user with a fresh configuration folder and keyring, set up to reach this world; not signed in.
  CloudUser& user(const std::string& login);
  // A user of a kind that extends CloudUser, made as `user` makes one and kept with the others.
  template <class User, class... Args>
  User& user_of(const std::string& login, Args&&... args) {
    auto made = std::make_unique<User>(login, client_env(), std::forward<Args>(args)...);
    User& u = *made;
    users_.push_back(std::move(made));
    return u;
  }
  // `quarn login --device`, approved at the provider as the code appears. Empty on success.
  std::string sign_in(CloudUser& user);
  // A user made and signed in; the test fails when sign-in does.
  CloudUser& signed_in(const std::string& login);

  // The environment a program needs to reach this world (trusted host, CA, provider).
  std::map<std::string, std::string> client_env() const;

 private:
  // The world's namespace and the veth pair to it, under the host network lock.
  std::string make_link();

  WorldOptions options_;
  std::string error_;
  quarn::testing::TempDir dir_{"quarn-world"};
  quarn::testing::NetNamespaces namespaces_;
  std::string ns_;
  std::string near_addr_, ns_addr_;
  std::string near_if_;
  std::unique_ptr<quarn::testing::PostgresCluster> pg_;
  std::unique_ptr<quarn::testing::S3rver> s3_;
  std::unique_ptr<quarn::testing::TempDir> store_;
  std::unique_ptr<quarn::testing::OidcProvider> idp_;
  std::unique_ptr<Hub> hub_;
  std::map<std::string, std::string> hub_env_;
  std::unique_ptr<quarn::testing::Nghttpx> front_;
  std::string ca_file_, ca_pem_;
  std::string admin_token_;
  std::vector<std::unique_ptr<CloudUser>> users_;
};

// The BLAKE3 of a file's bytes as hex, empty when it cannot be read.
std::string file_blake3(const std::string& path);

// The one account folder below a configuration root (a user's QUARN_CONFIG_ROOT), or empty.
std::filesystem::path account_folder(const std::string& config_root);
// While it lives, the files of the account `login` below `config_root` read and write in this
// process as its programs do: that root is the configuration root, the account is active and its
// sealed files open with the key material the hub keeps for it. One at a time.
class AccountFiles {
 public:
  AccountFiles(const CloudWorld& world, const std::string& login, const std::string& config_root);
  ~AccountFiles();
  AccountFiles(const AccountFiles&) = delete;
  AccountFiles& operator=(const AccountFiles&) = delete;
  // Empty when the account's key was had, else why not.
  const std::string& error() const { return error_; }

 private:
  std::unique_ptr<quarn::testing::ScopedEnv> root_;
  std::string error_;
};

// The sealed secrets of the account `login` below `config_root`, opened in this process as its
// programs open them: with the key material the hub keeps for the account and that root's salt.
Result<SecretsMap> sealed_secrets(const CloudWorld& world, const std::string& login, const std::string& config_root);

}  // namespace quarn::e2e
