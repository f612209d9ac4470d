#include "tests/e2e/cloud/world.hpp"

#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "core/integrity.hpp"
#include "core/random.hpp"
#include "core/sealed.hpp"
#include "core/userdirs.hpp"
#include "tests/support/host_network.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::e2e {

namespace fs = std::filesystem;
using quarn::testing::CommandResult;
using quarn::testing::run_command;

namespace {

constexpr const char* BUCKET = "quarn-cloud";
constexpr const char* AUDIENCE = "urn:quarn:api";
constexpr const char* S3RVER_OBJECT = "._S3rver_object";

// A /30 of 10.97.0.0/16 for this process, moved on while one is in use here already (another test
// run beside this one).
std::pair<std::string, std::string> pick_subnet() {
  for (unsigned tries = 0, idx = static_cast<unsigned>(getpid()) % 16384; tries < 16384; ++tries, idx = (idx + 1) % 16384) {
    const unsigned a = idx / 64, b = (idx % 64) * 4;
    const std::string net = fmt::format("10.97.{}.{}/30", a, b);
    if (!run_command({"ip", "-o", "addr", "show", "to", net}).output.empty()) continue;
    return {fmt::format("10.97.{}.{}", a, b + 1), fmt::format("10.97.{}.{}", a, b + 2)};
  }
  return {};
}

// Runs a set-up command; its output when it failed, else empty.
std::string must(const std::vector<std::string>& argv) {
  const auto r = run_command(argv);
  if (r.exit_code == 0) return {};
  std::string line;
  for (const auto& a : argv) line += a + " ";
  return line + "failed: " + r.output;
}

}  // namespace

std::string file_blake3(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return {};
  const std::string bytes = quarn::testing::read_file_text(path);
  return digest_hex(blake3_hash({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
}

CloudUser::CloudUser(std::string login, std::map<std::string, std::string> env) : login_(std::move(login)) {
  for (auto& [k, v] : env) peer_.env()[k] = std::move(v);
  peer_.env()["DBUS_SESSION_BUS_ADDRESS"] = keyring_.bus_address();
}

Proc CloudUser::start(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra,
                      std::optional<std::string> stdin_text) const {
  return peer_.run(args, extra, std::move(stdin_text));
}

Ran CloudUser::run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra,
                   std::optional<std::string> stdin_text, std::chrono::milliseconds limit) const {
  Proc p = start(args, extra, std::move(stdin_text));
  Ran r;
  r.status = p.wait(limit);
  r.out = p.out();
  r.err = p.err();
  return r;
}

std::string CloudWorld::unavailable_reason() {
  if (auto why = quarn::testing::NetNamespaces::unavailable_reason(); !why.empty()) return why;
  for (const char* program : {"nghttpx", "node", "curl", "psql"})
    if (!quarn::testing::have_program(program)) return std::string(program) + " is not installed: run scripts/setup";
  return {};
}

// Held from the pick of the subnet until its addresses are in place, and no longer: two worlds
// starting at once in two processes would otherwise both find the same /30 free, and one's client
// would then meet the other's front. Every browser here waits while it is held.
std::string CloudWorld::make_link() {
  const quarn::testing::HostNetworkLock change(quarn::testing::HostNetworkLock::Mode::Change);
  std::tie(near_addr_, ns_addr_) = pick_subnet();
  if (ns_addr_.empty()) return "no free /30 in 10.97.0.0/16 for the world's veth pair";
  ns_ = namespaces_.add("cw");
  // Both ends are named after the namespace so parallel worlds never share an interface name.
  near_if_ = "n" + ns_.substr(0, 13);
  const std::string& near_if = near_if_;
  const std::string far_if = "f" + ns_.substr(0, 13);
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", near_if, "type", "veth", "peer", "name", far_if, "netns", ns_},
           // No IPv6 on this side: its link-local address would arrive seconds after the link
           // comes up, outside the lock, and abort the requests of every browser running here.
           {"sysctl", "-qw", fmt::format("net.ipv6.conf.{}.disable_ipv6=1", near_if)},
           {"ip", "addr", "add", near_addr_ + "/30", "dev", near_if},
           {"ip", "link", "set", near_if, "up"},
           {"ip", "-n", ns_, "addr", "add", ns_addr_ + "/30", "dev", far_if},
           {"ip", "-n", ns_, "link", "set", far_if, "up"}}) {
    if (std::string failed = must(step); !failed.empty()) return failed;
  }
  return {};
}

CloudWorld::CloudWorld(WorldOptions options) : options_(std::move(options)) {
  if (error_ = unavailable_reason(); !error_.empty()) return;
  if (error_ = make_link(); !error_.empty()) return;

  std::map<std::string, std::string> env;
  if (options_.postgres) {
    pg_ = std::make_unique<quarn::testing::PostgresCluster>();
    if (!pg_->ok()) {
      error_ = "PostgreSQL: " + pg_->error();
      return;
    }
    env["QUARN_PG"] = pg_->url();
  }
  if (options_.store == CloudStore::S3) {
    s3_ = std::make_unique<quarn::testing::S3rver>(BUCKET);
    if (!s3_->ok()) {
      error_ = "s3rver: " + s3_->error();
      return;
    }
    env["QUARN_CLOUD_S3_ENDPOINT"] = s3_->endpoint();
    env["QUARN_CLOUD_S3_KEY"] = quarn::testing::S3rver::access_key;
    env["QUARN_CLOUD_S3_SECRET"] = quarn::testing::S3rver::secret_key;
    env["QUARN_CLOUD_S3_BUCKET"] = BUCKET;
  } else if (options_.store == CloudStore::Folder) {
    store_ = std::make_unique<quarn::testing::TempDir>("quarn-world-store");
    env["QUARN_CLOUD_DIR"] = store_->path();
  }
  if (options_.require_auth) {
    idp_ = std::make_unique<quarn::testing::OidcProvider>();
    if (!idp_->ok()) {
      error_ = "oidc-provider: " + idp_->error();
      return;
    }
    env["QUARN_REQUIRE_AUTH"] = "on";
    env["QUARN_OIDC_ISSUER"] = idp_->issuer();
    env["QUARN_OIDC_JWKS"] = idp_->issuer() + "/jwks";
    env["QUARN_OIDC_AUDIENCE"] = AUDIENCE;
  }
  if (options_.quic) env["QUARN_CLOUD_QUIC_ADDR"] = near_addr_ + ":0";
  std::uint8_t secret[16];
  random_bytes(secret);
  admin_token_ = hex_encode(secret);
  env["QUARN_ADMIN_TOKEN"] = admin_token_;
  env["QUARN_TRUSTED_PROXIES"] = ns_addr_;
  // Links name the hub's public routes, which live below /storage on the front.
  env["QUARN_CLOUD_PUBLIC_URL"] = base_url() + "/storage";
  for (const auto& [k, v] : options_.hub_env) {
    if (v.empty()) env.erase(k);
    else env[k] = v;
  }
  hub_env_ = env;
  hub_ = std::make_unique<Hub>(options_.hub_args, env, std::string(), near_addr_ + ":0");
  if (!hub_->ok()) {
    error_ = "the hub did not start: " + hub_->proc().err();
    return;
  }

  quarn::testing::NghttpxOptions front;
  front.frontend_host = ns_addr_;
  front.frontend_port = 443;
  front.backend_host = near_addr_;
  front.netns = ns_;
  front.access_log = true;
  front.forwarded_for = true;
  front_ = std::make_unique<quarn::testing::Nghttpx>(hub_->port(), std::vector<std::string>{ns_addr_}, front);
  if (!front_->ok()) {
    error_ = "nghttpx: " + front_->error();
    return;
  }
  ca_pem_ = front_->ca_pem();
  ca_file_ = dir_.path() + "/ca.pem";
  std::ofstream(ca_file_) << ca_pem_;
}

CloudWorld::~CloudWorld() {
  // The users' programs and keyrings go before the servers they talk to.
  users_.clear();
  front_.reset();
  hub_.reset();
  // The pair goes with this side's end, while no browser here is running.
  if (!near_if_.empty()) {
    const quarn::testing::HostNetworkLock change(quarn::testing::HostNetworkLock::Mode::Change);
    run_command({"ip", "link", "del", near_if_});
  }
}

std::string CloudWorld::kill_hub() {
  if (!hub_ || !hub_->proc().running()) return "the hub is not running";
  hub_->proc().kill(SIGKILL);
  if (hub_->proc().wait() != -1) return "the hub did not die of its SIGKILL";
  return {};
}

std::string CloudWorld::start_hub_again() {
  if (!hub_) return "there was no hub";
  const std::uint16_t port = hub_->port();
  hub_.reset();
  hub_ = std::make_unique<Hub>(options_.hub_args, hub_env_, std::string(), fmt::format("{}:{}", near_addr_, port));
  if (!hub_->ok() || hub_->port() != port) return "the hub did not start again: " + hub_->proc().err();
  return {};
}

std::string CloudWorld::sql(const std::string& statement) const {
  if (!pg_) return {};
  const auto r = run_command({"psql", "-At", "-X", "-q", pg_->url(), "-c", statement});
  std::string out = r.output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::vector<std::string> CloudWorld::s3_keys(const std::string& prefix) const {
  std::vector<std::string> keys;
  if (!s3_) return keys;
  const fs::path root = fs::path(s3_->data_dir()) / BUCKET;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root, ec).string();
    if (!rel.ends_with(S3RVER_OBJECT)) continue;
    const std::string key = rel.substr(0, rel.size() - std::string_view(S3RVER_OBJECT).size());
    if (key.starts_with(prefix)) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::map<std::string, std::string> CloudWorld::stored_objects(const CloudUser& user) const {
  std::string prefix = "users/x";
  for (const unsigned char c : user.login()) prefix += fmt::format("{:02x}", c);
  prefix += "/";
  std::map<std::string, std::string> out;
  for (const std::string& key : s3_keys(prefix))
    out[key.substr(prefix.size())] = file_blake3((fs::path(s3_->data_dir()) / BUCKET / (key + S3RVER_OBJECT)).string());
  return out;
}

std::string CloudWorld::front_spki() const {
  const std::string pipeline = fmt::format(
      "openssl s_client -connect {}:443 </dev/null 2>/dev/null | openssl x509 -pubkey -noout | "
      "openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | openssl enc -base64 -A",
      ns_addr_);
  auto r = run_command({"sh", "-c", pipeline});
  while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == '\r')) r.output.pop_back();
  return r.exit_code == 0 && r.output.size() == 44 ? r.output : std::string();
}

std::string CloudWorld::hub_url() const {
  return hub_ ? fmt::format("http://{}:{}", near_addr_, hub_->port()) : std::string();
}

CommandResult CloudWorld::in_ns(const std::vector<std::string>& argv) const { return namespaces_.exec(ns_, argv); }

CommandResult CloudWorld::curl(const std::vector<std::string>& args, const std::string& url) const {
  std::vector<std::string> argv{"curl", "-sS", "--cacert", ca_file_};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url.starts_with("/") ? base_url() + url : url);
  return run_command(argv, {}, std::chrono::seconds(120));
}

std::map<std::string, std::string> CloudWorld::client_env() const {
  std::map<std::string, std::string> env{{"SSL_CERT_FILE", ca_file_},
                                         {"QUARN_SIGNAL_TRUSTED_HOSTS", ns_addr_},
                                         {"QUARN_TAG_URL", base_url() + "/tag"}};
  if (idp_) {
    env["QUARN_OIDC_ISSUER"] = idp_->issuer();
    env["QUARN_OIDC_CLIENT_ID"] = idp_->client_id();
  }
  return env;
}

CloudUser& CloudWorld::user(const std::string& login) {
  users_.push_back(std::make_unique<CloudUser>(login, client_env()));
  return *users_.back();
}

std::string CloudWorld::sign_in(CloudUser& user) {
  if (!idp_) return "this world has no identity provider";
  Proc login = user.start({"login", "--device"});
  constexpr std::string_view LABEL = "and enter the code:  ";
  if (!login.wait_for_err(std::string(LABEL), 120s)) return "no device code: " + login.err();
  std::string err;
  for (int i = 0; i < 250; ++i) {
    err = login.err();
    if (err.find('\n', err.find(LABEL)) != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  const auto at = err.find(LABEL) + LABEL.size();
  const std::string code = err.substr(at, err.find('\n', at) - at);
  idp_->forget_browser_session();
  if (auto why = idp_->approve_device(code, user.login()); !why.empty()) return why;
  if (const int status = login.wait(120s); status != 0)
    return fmt::format("login --device ended with {}: {}{}", status, login.out(), login.err());
  return {};
}

CloudUser& CloudWorld::signed_in(const std::string& login) {
  CloudUser& u = user(login);
  const std::string why = sign_in(u);
  EXPECT_EQ(why, "") << "sign-in of " << login;
  return u;
}

fs::path account_folder(const std::string& config_root) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(config_root + "/users", ec))
    if (e.is_directory()) return e.path();
  return {};
}

AccountFiles::AccountFiles(const CloudWorld& world, const std::string& login, const std::string& config_root) {
  const std::string row = world.sql("select encode(key, 'hex'), gen from profile_keys where user_sub = '" + login + "'");
  const auto bar = row.find('|');
  if (bar != 64) {
    error_ = "no profile key at the hub: " + row;
    return;
  }
  ProfileKeyMaterial material;
  for (std::size_t i = 0; i < 32; ++i)
    material.material.bytes[i] = static_cast<std::uint8_t>(std::stoi(row.substr(2 * i, 2), nullptr, 16));
  material.generation = static_cast<std::uint32_t>(std::stoul(row.substr(bar + 1)));
  material.account = login;
  root_ = std::make_unique<quarn::testing::ScopedEnv>("QUARN_CONFIG_ROOT", config_root);
  set_active_account(login);
  derive_profile_key(std::move(material));
}

AccountFiles::~AccountFiles() {
  if (root_) set_active_account(std::nullopt);
}

Result<SecretsMap> sealed_secrets(const CloudWorld& world, const std::string& login, const std::string& config_root) {
  const AccountFiles account(world, login, config_root);
  if (!account.error().empty()) return fail(ErrorKind::Other, account.error());
  return load_secrets_map();
}

}  // namespace quarn::e2e
