// Erasing one user on the hosted hub: bob and alice each hold files, a share, a portal with a
// delivered package, a brand and a send, and both have @names, contacts, messages and offers, also
// with carol. The operator's erasure of bob takes his stored objects, his rows in every cloud and
// tag table and his open subscription; alice's objects and rows, and her figures in the admin
// reports, stay as they were.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/kept_profile_key.hpp"
#include "core/random.hpp"
#include "core/sealed.hpp"
#include "tests/e2e/cloud/provider_token.hpp"
#include "tests/e2e/cloud/world.hpp"

namespace quarn::e2e {
namespace {

using nlohmann::json;

// Where a table keeps a user: a condition on `$1`, the subject.
struct Table {
  const char* name;
  const char* holds;
};
const std::vector<Table> CLOUD_TABLES = {
    {"cloud_usage", "user_sub = $1"},
    {"cloud_traffic", "user_sub = $1"},
    {"cloud_shares", "owner_sub = $1"},
    {"cloud_package_files", "package_id in (select id from cloud_packages where owner_sub = $1)"},
    {"cloud_packages", "owner_sub = $1"},
    {"cloud_portals", "owner_sub = $1"},
    {"cloud_branding", "user_sub = $1"},
    {"cloud_sends", "owner_sub = $1"},
};
const std::vector<Table> TAG_TABLES = {
    {"tag_users", "user_sub = $1"},
    {"tag_contacts", "owner_sub = $1 or peer_sub = $1"},
    {"tag_offers", "sender_sub = $1 or recipient_sub = $1"},
    {"tag_messages", "sender_sub = $1 or recipient_sub = $1"},
    {"profile_keys", "user_sub = $1"},
};

std::string holds(const Table& t, const std::string& sub) {
  std::string cond = t.holds;
  for (std::size_t at; (at = cond.find("$1")) != std::string::npos;) cond.replace(at, 2, "'" + sub + "'");
  return "(" + cond + ")";
}

// Rows of the table that are `sub`'s and, when `but` is given, not also `but`'s.
std::uint64_t rows_of(const CloudWorld& world, const Table& t, const std::string& sub, const std::string& but = {}) {
  std::string where = holds(t, sub);
  if (!but.empty()) where += " and not " + holds(t, but);
  const std::string n = world.sql(fmt::format("select count(*) from {} where {}", t.name, where));
  return n.empty() ? ~0ull : std::stoull(n);
}

std::string key_prefix(const std::string& sub) {
  return "users/x" + hex_encode({reinterpret_cast<const std::uint8_t*>(sub.data()), sub.size()}) + "/";
}

std::vector<std::string> cloud(const CloudWorld& world, std::vector<std::string> args) {
  args.insert(args.begin(), {"cloud", "--signal", world.signal_url()});
  return args;
}

// The first value of member `name` anywhere in `v`, depth first.
std::string find_member(const json& v, const std::string& name) {
  if (v.is_object()) {
    if (auto it = v.find(name); it != v.end() && it->is_string()) return it->get<std::string>();
    for (const auto& [k, m] : v.items())
      if (auto found = find_member(m, name); !found.empty()) return found;
  } else if (v.is_array()) {
    for (const auto& m : v)
      if (auto found = find_member(m, name); !found.empty()) return found;
  }
  return {};
}

class ErasureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = CloudWorld::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    std::uint8_t secret[16];
    random_bytes(secret);
    forget_token_ = hex_encode(secret);
    world_ = std::make_unique<CloudWorld>(WorldOptions{.hub_env = {{"QUARN_FORGET_TOKEN", forget_token_}}});
    ASSERT_EQ(world_->error(), "");
  }

  // curl through the front with `token` as bearer (none when empty): the reply's body, and its
  // status in `status`.
  std::string as(const std::string& token, const std::vector<std::string>& args, const std::string& path,
                 std::string* status = nullptr) {
    std::vector<std::string> argv{"-w", "\n%{http_code}"};
    if (!token.empty()) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + token});
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out = world_->curl(argv, path).output;
    const auto nl = out.rfind('\n');
    if (status) *status = nl == std::string::npos ? out : out.substr(nl + 1);
    return nl == std::string::npos ? std::string() : out.substr(0, nl);
  }
  json as_json(const std::string& token, const std::vector<std::string>& args, const std::string& path) {
    std::string status;
    const std::string body = as(token, args, path, &status);
    EXPECT_EQ(status, "200") << path << ": " << body;
    return json::parse(body, nullptr, false);
  }

  // Files, a download, a share, a portal with one delivered package, a brand and a filled send.
  void fill_cloud(CloudUser& u, const std::string& name) {
    const std::string local = u.home() + "/up/" + name + ".bin";
    write_random_file(local, 1500, name.size());
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"up", local},
             {"down", name + ".bin", "--to", u.home() + "/down"},
             {"share", name + ".bin", "--max-downloads", "3"},
             {"portal", "create", "Inbox of " + name},
             {"brand", "set", "--name", name + " Ltd"}}) {
      const Ran r = unlocked_run(u, cloud(*world_, args));
      ASSERT_EQ(r.status, 0) << args[0] << ": " << r.out << r.err;
    }
    std::string why;
    const std::string token = provider_access_token(*world_, u.login(), why);
    ASSERT_FALSE(token.empty()) << why;

    const std::string portal = find_member(as_json(token, {}, "/storage/portals"), "token");
    ASSERT_FALSE(portal.empty());
    const json package = as_json(
        {}, {"-H", "Content-Type: application/json", "--data",
             R"({"files":[{"path":"p.txt","size":5}],"senderName":"Ann","email":"ann@example.org"})"},
        "/storage/p/" + portal + "/package");
    const std::string id = find_member(package, "packageId"), grant = find_member(package, "grant");
    ASSERT_FALSE(id.empty() || grant.empty()) << package.dump();
    as_json({}, {"-X", "PUT", "--data-binary", "hello"},
            fmt::format("/storage/p/{}/file?pkg={}&grant={}&path=p.txt", portal, id, grant));
    as_json({}, {"-H", "Content-Type: application/json", "--data", json{{"grant", grant}}.dump()},
            fmt::format("/storage/p/{}/package/{}/complete", portal, id));

    const std::string send = find_member(
        as_json(token, {"-H", "Content-Type: application/json", "--data", "{}"}, "/storage/send"), "id");
    ASSERT_FALSE(send.empty());
    as_json(token, {"-X", "PUT", "--data-binary", "sent bytes"}, "/storage/file?path=.send/" + send + "/s.txt");
    as_json(token, {"-X", "POST"}, "/storage/send/" + send + "/complete");
  }

  // An offer from `from` to `to`, declined by `to`: a row that stays.
  void declined_offer(CloudUser& from, const std::string& to_tag, CloudUser& to) {
    const std::string file = from.home() + "/offer.txt";
    write_random_file(file, 100, 7);
    // The offer is watched in the hub's table, since every run of the program spends one of the
    // account's few profile-key fetches a minute; a send that found the allowance spent runs again.
    Proc send;
    std::string id;
    for (int attempt = 0; id.empty() && attempt < 60; ++attempt) {
      send = from.start(world_->tag_args({"send", to_tag, file}), {}, "y\n");
      for (int i = 0; i < 1200 && id.empty() && send.running(); ++i) {
        id = world_->sql("select id from tag_offers where state = 'created' and recipient_sub = '" + to.login() + "'");
        if (id.empty()) std::this_thread::sleep_for(100ms);
      }
      if (!id.empty() || send.err().find("profile stays locked (rate limited") == std::string::npos) break;
      std::this_thread::sleep_for(2s);
    }
    ASSERT_FALSE(id.empty()) << send.err();
    const Ran declined = unlocked_run(to, world_->tag_args({"offers", "decline", id}));
    ASSERT_EQ(declined.status, 0) << declined.out << declined.err;
    send.wait(120s);
  }

  // Runs until the hub's allowance of profile-key fetches lets the program unlock the profile: the
  // runs of one user close together spend it, and it refills within a minute.
  Ran unlocked_run(const CloudUser& u, const std::vector<std::string>& args) {
    Ran r = u.run(args);
    for (int i = 0; i < 60 && r.status != 0 && r.err.find("profile stays locked (rate limited") != std::string::npos;
         ++i) {
      std::this_thread::sleep_for(2s);
      r = u.run(args);
    }
    return r;
  }

  // A listener of `u`'s inbox, started again while the allowance keeps the profile locked; the
  // caller checks that it connected.
  Proc listening(const CloudUser& u, const std::string& out) {
    for (int i = 0;; ++i) {
      Proc p = u.start(world_->tag_args({"listen", "--out", out}), {}, SILENT_STDIN);
      if (p.wait_for_err("inbox connected\n", 120s) || i == 60 ||
          p.err().find("profile stays locked (rate limited") == std::string::npos)
        return p;
      std::this_thread::sleep_for(2s);
    }
  }

  std::string forget_token_;
  std::unique_ptr<CloudWorld> world_;
};

TEST_F(ErasureTest, ForgettingBobTakesHisObjectsRowsAndSubscriptionAndKeepsAlicesWithHerFigures) {
  CloudUser& alice = world_->signed_in("alice+premium");
  CloudUser& bob = world_->signed_in("bob+premium");
  CloudUser& carol = world_->signed_in("carol");
  ASSERT_FALSE(HasFailure());
  const std::string A = alice.login(), B = bob.login();
  fill_cloud(alice, "alice");
  if (HasFatalFailure()) return;
  fill_cloud(bob, "bob");
  if (HasFatalFailure()) return;

  for (auto [u, name] : {std::pair{&alice, "alice"}, std::pair{&bob, "bob"}, std::pair{&carol, "carol"}}) {
    const Ran claimed = unlocked_run(*u, world_->tag_args({"claim", name}));
    ASSERT_EQ(claimed.status, 0) << claimed.out << claimed.err;
  }
  for (auto [u, peer] : {std::pair{&bob, "alice"}, std::pair{&carol, "alice"}}) {
    ASSERT_EQ(unlocked_run(*u, world_->tag_args({"contacts", "add", peer})).status, 0);
    ASSERT_EQ(unlocked_run(alice, world_->tag_args({"contacts", "accept", u == &bob ? "bob" : "carol"})).status, 0);
  }
  for (auto [u, to, text] : {std::tuple{&alice, "bob", "to bob"}, std::tuple{&bob, "alice", "to alice"},
                             std::tuple{&alice, "carol", "to carol"}, std::tuple{&carol, "alice", "from carol"}}) {
    const Ran sent = unlocked_run(*u, world_->tag_args({"msg", to, text}));
    ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
  }
  declined_offer(alice, "bob", bob);
  declined_offer(alice, "carol", carol);
  if (HasFatalFailure()) return;

  // bob's listener holds his tag-event subscription.
  Proc listener = listening(bob, bob.home() + "/inbox");
  ASSERT_TRUE(listener.wait_for_err("inbox connected\n", 120s)) << listener.err();

  // Every table holds something of each; what is alice's alone must outlive bob.
  std::uint64_t bob_cloud_rows = 0;
  std::map<std::string, std::uint64_t> alice_keeps;
  for (const auto* tables : {&CLOUD_TABLES, &TAG_TABLES})
    for (const Table& t : *tables) {
      EXPECT_GT(rows_of(*world_, t, B), 0u) << t.name;
      alice_keeps[t.name] = rows_of(*world_, t, A, B);
      EXPECT_GT(alice_keeps[t.name], 0u) << t.name;
      if (tables == &CLOUD_TABLES) bob_cloud_rows += rows_of(*world_, t, B);
    }
  const auto alice_objects = world_->s3_keys(key_prefix(A));
  const auto bob_objects = world_->s3_keys(key_prefix(B));
  EXPECT_GE(alice_objects.size(), 4u) << ::testing::PrintToString(alice_objects);
  EXPECT_EQ(bob_objects.size(), alice_objects.size()) << ::testing::PrintToString(bob_objects);
  const std::string alice_usage = world_->sql("select bytes, objects from cloud_usage where user_sub = '" + A + "'");
  const std::string alice_traffic =
      world_->sql("select ingress, egress from cloud_traffic where user_sub = '" + A + "'");

  // The admin token does not open erasure; the erasure token, through the front, does.
  const std::vector<std::string> forget_bob = {"-H", "Content-Type: application/json", "--data",
                                               json{{"user_sub", B}}.dump()};
  std::string status;
  EXPECT_EQ(as(world_->admin_token(), forget_bob, "/admin/forget", &status), "admin: unauthorized");
  EXPECT_EQ(status, "401");
  EXPECT_EQ(world_->s3_keys(key_prefix(B)), bob_objects);
  const json forgot = as_json(forget_token_, forget_bob, "/admin/forget");
  ASSERT_TRUE(forgot.is_object()) << forgot.dump();
  EXPECT_EQ(forgot.value("cloud_objects", ~0ull), bob_objects.size()) << forgot.dump();
  EXPECT_EQ(forgot.value("cloud_rows", ~0ull), bob_cloud_rows) << forgot.dump();
  EXPECT_EQ(forgot.value("hard", true), false) << forgot.dump();

  EXPECT_EQ(world_->s3_keys(key_prefix(B)), std::vector<std::string>{});
  EXPECT_EQ(world_->s3_keys(key_prefix(A)), alice_objects);
  for (const auto* tables : {&CLOUD_TABLES, &TAG_TABLES})
    for (const Table& t : *tables) {
      EXPECT_EQ(rows_of(*world_, t, B), 0u) << t.name;
      EXPECT_EQ(rows_of(*world_, t, A), alice_keeps[t.name]) << t.name;
    }
  EXPECT_EQ(world_->sql("select bytes, objects from cloud_usage where user_sub = '" + A + "'"), alice_usage);
  EXPECT_EQ(world_->sql("select count(*) from sessions where user_sub = '" + B + "'"), "0");

  // His profile key went too. The copy his programs keep opens the profile he had until the hub is
  // asked again (once the copy is an hour old); from then on that profile stays locked until he
  // starts it over.
  const auto kept = bob.keyring().secret_tool({"clear", "service", "quarn.auth", "entry", kept_profile_key_entry(B)});
  ASSERT_EQ(kept.exit_code, 0) << kept.output;
  const Ran locked = unlocked_run(bob, world_->tag_args({"claim", "bob"}));
  EXPECT_EQ(locked.status, 1) << locked.out << locked.err;
  EXPECT_NE(locked.err.find(std::string(PROFILE_LOCKED_TEXT)), std::string::npos) << locked.err;
  const Ran reset = bob.run({"profile-reset", "--confirm"});
  ASSERT_EQ(reset.status, 0) << reset.out << reset.err;
  ASSERT_EQ(world_->sign_in(bob), "");

  // bob's open listener no longer hears anything meant for him: alice's request to his name, now
  // claimed again, reaches a listener he opens afterwards and not the one from before.
  const Ran reclaimed = unlocked_run(bob, world_->tag_args({"claim", "bob"}));
  ASSERT_EQ(reclaimed.status, 0) << reclaimed.out << reclaimed.err;
  Proc after = listening(bob, bob.home() + "/inbox");
  ASSERT_TRUE(after.wait_for_err("inbox connected\n", 120s)) << after.err();
  const Ran asked = unlocked_run(alice, world_->tag_args({"contacts", "add", "bob"}));
  ASSERT_EQ(asked.status, 0) << asked.out << asked.err;
  const std::string request = "@alice wants to be a contact";
  EXPECT_TRUE(after.wait_for_out(request, 120s)) << after.out() << after.err();
  EXPECT_EQ(listener.out().find(request), std::string::npos) << listener.out() << listener.err();

  // The admin reports carry alice's cloud figures as the rows hold them, and nothing of bob's.
  const json usage = as_json(world_->admin_token(), {}, "/admin/usage?sub=alice%2Bpremium");
  ASSERT_TRUE(usage.is_object() && usage["cloud"].is_object()) << usage.dump();
  EXPECT_EQ(usage.value("found", false), true);
  EXPECT_EQ(usage["cloud"]["bytes"].dump() + "|" + usage["cloud"]["objects"].dump(), alice_usage) << usage.dump();
  // Her one download of her 1500-byte file is the month's egress.
  EXPECT_EQ(usage["cloud"]["ingress"].dump() + "|" + usage["cloud"]["egress"].dump(), alice_traffic) << usage.dump();
  EXPECT_EQ(usage["cloud"].value("egress", std::uint64_t{0}), 1500u) << usage.dump();
  EXPECT_GT(usage["cloud"].value("storage_cap", std::uint64_t{0}), 0u) << usage.dump();
  const json users = as_json(world_->admin_token(), {}, "/admin/users");
  ASSERT_TRUE(users.is_object() && users["users"].is_array()) << users.dump();
  EXPECT_EQ(users.value("cloud_enabled", false), true);
  std::vector<std::string> listed;
  for (const auto& u : users["users"]) {
    const std::string sub = u.value("sub", "");
    listed.push_back(sub);
    if (sub == A) {
      EXPECT_EQ(u["cloud"]["bytes"].dump() + "|" + u["cloud"]["objects"].dump(), alice_usage) << u.dump();
      EXPECT_EQ(u["cloud"]["ingress"].dump() + "|" + u["cloud"]["egress"].dump(), alice_traffic) << u.dump();
      // The share made from the command line and the one the send became.
      EXPECT_EQ(u["cloud"].value("shares", 0), 2) << u.dump();
    }
  }
  EXPECT_NE(std::find(listed.begin(), listed.end(), A), listed.end()) << users.dump();
  EXPECT_EQ(std::find(listed.begin(), listed.end(), B), listed.end()) << users.dump();
}

}  // namespace
}  // namespace quarn::e2e
