// An offer from one person to another, daemon to daemon: alice and bob each run the real program in
// a home and keyring of their own, signed in at a real OpenID provider, with the hub program and
// its tag service on PostgreSQL between them. alice offers a picked folder to @bob; bob's page
// learns of it without its room and accepts it into a picked folder; alice's inbox starts the one
// send, and a second acceptance of the same offer starts nothing; both pages confirm the code of
// their person-to-person room; the files arrive, the offer is recorded done once bob's page ends
// the receive, and bob's next list shows alice verified.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/digest.hpp"
#include "core/integrity.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tag/client.hpp"
#include "tag/operations.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/daemon/client.hpp"
#include "tests/support/daemon/daemon_proc.hpp"
#include "tests/support/oidc_provider.hpp"
#include "tests/support/postgres_suite.hpp"
#include "tests/support/process.hpp"
#include "webd/events/tests/page_socket.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::DaemonClient;
using quarn::testing::DaemonHome;
using quarn::testing::DaemonProc;
using quarn::testing::read_file_text;
using testing::PageSocket;

std::optional<json::Object> object_of(const std::string& text) {
  auto v = json::parse(text);
  if (!v || !v->as_object()) return std::nullopt;
  return *v->as_object();
}

std::string text_of(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v && v->as_string() ? *v->as_string() : std::string();
}

std::optional<bool> flag_of(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (!v || !v->as_bool()) return std::nullopt;
  return *v->as_bool();
}

// Relative path → BLAKE3 of every regular file below `root`.
std::map<std::string, std::string> tree_digest(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string bytes = read_file_text(it->path().string());
    out[fs::relative(it->path(), root).string()] =
        digest_hex(blake3_hash({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
  }
  return out;
}

// The records of one page socket, from its first message on.
std::vector<json::Object> records_of(const PageSocket& page) {
  std::vector<json::Object> out;
  for (const std::string& m : page.messages())
    if (auto o = object_of(m)) out.push_back(std::move(*o));
  return out;
}

// The first record `pred` takes, waiting for it; none past the bound.
template <class Pred>
std::optional<json::Object> record_on(PageSocket& page, Pred pred, std::chrono::seconds bound = 120s) {
  std::optional<json::Object> found;
  page.wait_for(
      [&](const std::string& m) {
        auto o = object_of(m);
        if (!o || !pred(*o)) return false;
        found = std::move(*o);
        return true;
      },
      bound);
  return found;
}

bool is_tag_event(const json::Object& o, std::string_view event) {
  return text_of(o, "kind") == "Tag" && text_of(o, "event") == event;
}

// One person's daemon: its home and keyring, a chooser that gives the folder the test last named,
// the API client with its CSRF token, and the page's event socket.
struct Person {
  std::string name;
  std::shared_ptr<DaemonHome> home = std::make_shared<DaemonHome>(quarn::testing::program_path("quarnd"));
  std::string root;
  std::unique_ptr<DaemonProc> daemon;
  std::unique_ptr<DaemonClient> client;
  std::unique_ptr<PageSocket> page;

  // The chooser's next answer is `path`; the pick grants it.
  int pick(const std::string& path) const {
    std::ofstream(root + "/chosen") << path << "\n";
    return client->post("/api/pick", R"({"kind":"folders"})").status;
  }
};

class TagOfferEndToEnd : public quarn::testing::PostgresSuite {
 protected:
  void SetUp() override {
    PostgresSuite::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(op_.ok()) << op_.error();
    create_database("tagoffers");
    hub_.emplace(std::vector<std::string>{"-addr", "127.0.0.1:0"},
                 hub::testing::signed_in_hub_env(url(), op_.issuer()));
    const std::string err = hub_->wait_for_err("quarn-signal: auth");
    const auto port = hub::testing::banner_port(err);
    ASSERT_TRUE(port) << err;
    signal_url_ = fmt::format("ws://127.0.0.1:{}/ws", *port);
    for (Person* p : {&alice_, &bob_}) {
      start(*p, *port);
      if (HasFatalFailure()) return;
    }
  }

  // The program in the person's home, signed in through the device flow its page shows, with its
  // handle claimed and its inbox up.
  void start(Person& p, std::uint16_t hub_port) {
    ASSERT_TRUE(p.home->ok()) << p.home->error();
    p.root = fs::canonical(p.home->root()).string();
    const std::string chooser = p.root + "/chooser";
    std::ofstream(chooser) << "#!/bin/sh\ncat '" + p.root + "/chosen'\n";
    fs::permissions(chooser, fs::perms::owner_all);
    p.daemon = std::make_unique<DaemonProc>(
        p.home, quarn::testing::DaemonOptions{.args = {"--no-open", "--signal", signal_url_},
                                              .env = {{"QUARN_WEBD_PICKER", chooser},
                                                      {"QUARN_OIDC_ISSUER", op_.issuer()},
                                                      {"QUARN_OIDC_CLIENT_ID", op_.client_id()},
                                                      {"QUARN_TAG_URL", fmt::format("http://127.0.0.1:{}/tag", hub_port)},
                                                      {"QUARN_STUN_URL", "stun:127.0.0.1:9"}}});
    ASSERT_TRUE(p.daemon->ok()) << p.daemon->error();
    p.client = std::make_unique<DaemonClient>("127.0.0.1", p.daemon->port(), p.daemon->token());
    ASSERT_TRUE(p.client->fetch_csrf());
    p.page = std::make_unique<PageSocket>(p.daemon->port(), testing::PageSocketOptions{.token = p.daemon->token()});
    ASSERT_TRUE(p.page->open()) << p.page->status();

    auto login = std::async(std::launch::async, [&p] { return p.client->post("/api/auth/login", R"({"device":true})"); });
    auto notice = record_on(*p.page, [](const json::Object& o) {
      return text_of(o, "transferId") == "signin" && text_of(o, "state") == "notices";
    });
    ASSERT_TRUE(notice) << ::testing::PrintToString(p.page->messages());
    const std::string text = json::to_string(*notice->find("notices"));
    constexpr std::string_view MARK = "enter the code:  ";
    const auto at = text.find(MARK);
    ASSERT_NE(at, std::string::npos) << text;
    const std::string code = text.substr(at + MARK.size(), text.find("\\n", at) - at - MARK.size());
    op_.forget_browser_session();
    ASSERT_EQ(op_.approve_device(code, p.name), "");
    const auto signed_in = login.get();
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;
    const auto claimed = p.client->post("/api/tag/claim", R"({"tag":")" + p.name + R"("})");
    ASSERT_EQ(claimed.status, 200) << claimed.body;
    ASSERT_TRUE(record_on(*p.page, [](const json::Object& o) { return is_tag_event(o, "inbox") && flag_of(o, "up") == true; }))
        << ::testing::PrintToString(p.page->messages()) << p.daemon->log();
  }

  // An access token for `login` straight from the provider's device grant (empty, and `why`, on failure).
  std::string device_access_token(const std::string& login, std::string& why) {
    using quarn::testing::run_command;
    const auto started = run_command({"curl", "-s", "-d", "client_id=" + op_.client_id(), "-d",
                                      "scope=openid offline_access api", op_.issuer() + "/device/auth"});
    const auto begun = object_of(started.output);
    const std::string device_code = begun ? text_of(*begun, "device_code") : std::string();
    const std::string user_code = begun ? text_of(*begun, "user_code") : std::string();
    if (device_code.empty() || user_code.empty()) {
      why = "device/auth: " + started.output;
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
    const auto got = object_of(token.output);
    return got ? text_of(*got, "access_token") : std::string();
  }

  // The person's offer lists as the daemon answers them.
  json::Object offers(const Person& p) const {
    const auto listed = p.client->get("/api/tag/offers");
    EXPECT_EQ(listed.status, 200) << listed.body;
    return object_of(listed.body).value_or(json::Object{});
  }
  static std::optional<json::Object> entry(const json::Object& lists, std::string_view side, const std::string& id) {
    const json::Value* list = lists.find(side);
    if (!list || !list->as_array()) return std::nullopt;
    for (const json::Value& v : *list->as_array())
      if (v.as_object() && text_of(*v.as_object(), "id") == id) return *v.as_object();
    return std::nullopt;
  }

  // alice offers the picked `folder` to @bob (typed "@Bob"); bob's page hears of it without its
  // room. The offer's id.
  std::string offer_to_bob(const std::string& folder) {
    EXPECT_EQ(alice_.pick(folder), 200);
    const auto created = alice_.client->post("/api/tag/offers", R"({"to":"@Bob","paths":[")" + folder + R"("]})");
    EXPECT_EQ(created.status, 200) << created.body;
    const std::string id = text_of(object_of(created.body).value_or(json::Object{}), "id");
    EXPECT_FALSE(id.empty()) << created.body;
    auto offered = record_on(*bob_.page, [&](const json::Object& o) { return is_tag_event(o, "offer") && text_of(o, "id") == id; });
    EXPECT_TRUE(offered) << ::testing::PrintToString(bob_.page->messages());
    if (offered) {
      EXPECT_EQ(text_of(*offered, "from"), "alice");
      EXPECT_EQ(offered->find("room"), nullptr);
    }
    return id;
  }

  // bob accepts offer `id` into the picked `inbox`; alice's inbox starts the send and names it in
  // its event. Both transfer ids, empty on failure.
  struct Accepted {
    std::string receive, send;
  };
  Accepted accept_into(const std::string& id, const std::string& inbox) {
    fs::create_directories(inbox);
    EXPECT_EQ(bob_.pick(inbox), 200);
    const auto accepted = bob_.client->post("/api/tag/offers/" + id + "/accept", R"({"outDir":")" + inbox + R"("})");
    EXPECT_EQ(accepted.status, 200) << accepted.body;
    const auto reply = object_of(accepted.body).value_or(json::Object{});
    Accepted out;
    out.receive = text_of(reply, "transferId");
    EXPECT_FALSE(out.receive.empty()) << accepted.body;
    EXPECT_EQ(text_of(reply, "from"), "alice");
    EXPECT_EQ(flag_of(reply, "senderOnline"), true);
    EXPECT_EQ(accepted.body.find("t#"), std::string::npos);
    auto started = record_on(*alice_.page, [&](const json::Object& o) {
      return is_tag_event(o, "offerAccepted") && text_of(o, "id") == id;
    });
    EXPECT_TRUE(started) << ::testing::PrintToString(alice_.page->messages()) << alice_.daemon->log();
    if (!started) return out;
    out.send = text_of(*started, "transferId");
    EXPECT_FALSE(out.send.empty()) << json::to_string(json::Value(*started));
    EXPECT_EQ(started->find("room"), nullptr);
    return out;
  }

  // Both pages are asked the code, each naming the other person (only a person-to-person room
  // knows its peer's handle), and both confirm it.
  void confirm_codes() {
    std::map<std::string, json::Object> asked;
    for (Person* p : {&alice_, &bob_}) {
      auto question = record_on(*p->page, [](const json::Object& o) {
        return text_of(o, "kind") == "Progress" && text_of(o, "state") == "sasConfirm";
      });
      ASSERT_TRUE(question) << p->name << ": " << ::testing::PrintToString(p->page->messages()) << p->daemon->log();
      asked[p->name] = *question;
    }
    EXPECT_EQ(text_of(asked["alice"], "peerTag"), "bob");
    EXPECT_EQ(text_of(asked["bob"], "peerTag"), "alice");
    EXPECT_EQ(text_of(asked["alice"], "sas"), text_of(asked["bob"], "sas"));
    EXPECT_EQ(text_of(asked["alice"], "sas").size(), 8u);
    for (Person* p : {&alice_, &bob_}) {
      const auto answered = p->client->post(
          "/api/confirm-sas", R"({"confirmId":")" + text_of(asked[p->name], "confirmId") + R"(","accept":true})");
      EXPECT_EQ(answered.status, 200) << answered.body;
    }
  }

  // bob's page takes every file of the catalog of its receive.
  void take_every_file(const std::string& receive) {
    auto catalog = record_on(*bob_.page, [&](const json::Object& o) {
      return text_of(o, "transferId") == receive && text_of(o, "state") == "catalog";
    });
    ASSERT_TRUE(catalog) << ::testing::PrintToString(bob_.page->messages()) << bob_.daemon->log();
    std::string indices;
    if (const json::Value* files = catalog->find("files"); files && files->as_array())
      for (const json::Value& f : *files->as_array())
        if (const json::Value* i = f.as_object() ? f.as_object()->find("index") : nullptr)
          indices += (indices.empty() ? "" : ",") + json::to_string(*i);
    ASSERT_EQ(bob_.client->post("/api/download", R"({"transferId":")" + receive + R"(","indices":[)" + indices + "]}").status,
              200);
  }

  // SQL on the hub's database; psql's output, trimmed.
  std::string sql(const std::string& statement) {
    const auto r = quarn::testing::run_command({"psql", url(), "-v", "ON_ERROR_STOP=1", "-Atc", statement});
    EXPECT_EQ(r.exit_code, 0) << statement << ": " << r.output;
    std::string out = r.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  quarn::testing::OidcProvider op_;
  std::optional<hub::testing::HubChild> hub_;
  std::string signal_url_;
  Person alice_{"alice"}, bob_{"bob"};
};

TEST_F(TagOfferEndToEnd, APickedFolderOfferedAcceptedSentOnceAndVerified) {
  const std::string album = alice_.root + "/album";
  e2e::write_random_file(album + "/a.bin", 800'000, 1);
  e2e::write_random_file(album + "/sub/b.bin", 70'001, 2);
  const std::string id = offer_to_bob(album);
  ASSERT_FALSE(id.empty());
  const auto before = entry(offers(bob_), "incoming", id);
  ASSERT_TRUE(before);
  EXPECT_EQ(flag_of(*before, "verified"), false);

  const std::string inbox = bob_.root + "/inbox";
  const Accepted started = accept_into(id, inbox);
  ASSERT_FALSE(started.receive.empty() || started.send.empty());
  const std::string& receive = started.receive;
  const std::string& send = started.send;
  const auto pending = entry(offers(alice_), "outgoing", id);
  ASSERT_TRUE(pending);
  EXPECT_EQ(text_of(*pending, "state"), "accepted");
  EXPECT_EQ(flag_of(*pending, "staged"), false);

  // bob's side accepts once more at the hub, which tells alice again: nothing more starts.
  std::string why;
  const std::string token = device_access_token("bob", why);
  ASSERT_FALSE(token.empty()) << why;
  {
    Runtime rt(2);
    auto hub_client = quarn::tag::tag_client(signal_url_);
    hub_client.token = [token]() -> boost::asio::awaitable<Result<std::string>> { co_return token; };
    auto again = boost::asio::co_spawn(rt.executor(), quarn::tag::accept_tag_offer(hub_client, id, false),
                                       boost::asio::use_future)
                     .get();
    ASSERT_TRUE(again) << again.error().display();
  }
  auto repeated = record_on(*alice_.page, [&](const json::Object& o) {
    return is_tag_event(o, "offerAccepted") && text_of(o, "id") == id && text_of(o, "transferId").empty();
  });
  ASSERT_TRUE(repeated) << ::testing::PrintToString(alice_.page->messages());

  ASSERT_NO_FATAL_FAILURE(confirm_codes());
  ASSERT_NO_FATAL_FAILURE(take_every_file(receive));
  const auto wanted = tree_digest(album);
  ASSERT_EQ(wanted.size(), 2u);
  const auto arrival_bound = std::chrono::steady_clock::now() + 120s;
  while (tree_digest(inbox + "/album") != wanted && std::chrono::steady_clock::now() < arrival_bound)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(tree_digest(inbox + "/album"), wanted) << ::testing::PrintToString(bob_.page->messages());

  // Still accepted while bob's page holds the receive open; once it ends it, the delivery is
  // reported and the hub's list no longer holds the offer.
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(entry(offers(alice_), "outgoing", id));
  EXPECT_EQ(bob_.client->post("/api/disconnect", R"({"transferId":")" + receive + R"("})").status, 200);
  const auto done_bound = std::chrono::steady_clock::now() + 30s;
  while (entry(offers(alice_), "outgoing", id) && std::chrono::steady_clock::now() < done_bound)
    std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(entry(offers(alice_), "outgoing", id)) << alice_.daemon->log();
  // Recorded once. Both sides report; the later of the two finds the offer done already, which is
  // no failure to write.
  std::this_thread::sleep_for(2500ms);
  for (Person* p : {&alice_, &bob_})
    EXPECT_EQ(p->daemon->log().find("[tag] offer_complete"), std::string::npos) << p->name << ": " << p->daemon->log();

  // One send on alice's side, no other transfer.
  std::set<std::string> transfers;
  for (const json::Object& o : records_of(*alice_.page))
    if (text_of(o, "kind") == "Progress" && text_of(o, "state") != "sasConfirm" && text_of(o, "transferId") != "signin")
      transfers.insert(text_of(o, "transferId"));
  EXPECT_EQ(transfers, std::set<std::string>{send});
  int starts = 0;
  for (const json::Object& o : records_of(*alice_.page))
    if (is_tag_event(o, "offerAccepted") && !text_of(o, "transferId").empty()) ++starts;
  EXPECT_EQ(starts, 1);

  // With the code confirmed, bob's list shows alice's next offer verified.
  const std::string note = alice_.root + "/note";
  e2e::write_random_file(note + "/n.txt", 10, 3);
  ASSERT_EQ(alice_.pick(note), 200);
  const auto second = alice_.client->post("/api/tag/offers", R"({"to":"bob","paths":[")" + note + R"("]})");
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string next = text_of(object_of(second.body).value_or(json::Object{}), "id");
  const auto listed = entry(offers(bob_), "incoming", next);
  ASSERT_TRUE(listed);
  EXPECT_EQ(flag_of(*listed, "verified"), true);

  for (Person* p : {&alice_, &bob_}) EXPECT_EQ(p->daemon->log().find("t#"), std::string::npos) << p->daemon->log();
}


// A folder holding one empty file: the offer of 0 bytes is made, accepted and sent like any other,
// and the empty file arrives. The receive has nothing to count, so it reports nothing complete:
// with the send's own report kept from closing the offer, the hub still holds it accepted once
// the receive has ended.
TEST_F(TagOfferEndToEnd, AnEmptyFileArrivesAndItsReceiveReportsNothingComplete) {
  const std::string empty = alice_.root + "/empty";
  fs::create_directories(empty);
  std::ofstream(empty + "/blank.txt").close();
  const std::string id = offer_to_bob(empty);
  ASSERT_FALSE(id.empty());
  const auto listed = entry(offers(bob_), "incoming", id);
  ASSERT_TRUE(listed);
  ASSERT_TRUE(listed->find("totalBytes"));
  EXPECT_EQ(json::to_string(*listed->find("totalBytes")), "0");

  const std::string inbox = bob_.root + "/inbox";
  const Accepted started = accept_into(id, inbox);
  ASSERT_FALSE(started.receive.empty() || started.send.empty());
  ASSERT_NO_FATAL_FAILURE(confirm_codes());
  ASSERT_NO_FATAL_FAILURE(take_every_file(started.receive));
  const fs::path arrived = fs::path(inbox) / "empty" / "blank.txt";
  const auto arrival_bound = std::chrono::steady_clock::now() + 120s;
  std::error_code ec;
  while (!fs::exists(arrived, ec) && std::chrono::steady_clock::now() < arrival_bound) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::is_regular_file(arrived)) << ::testing::PrintToString(bob_.page->messages());
  EXPECT_EQ(fs::file_size(arrived), 0u);

  // From here only bob can close the offer: alice's report no longer names one of its parties.
  sql("UPDATE tag_offers SET sender_sub = 'someone-else' WHERE id = '" + id + "'");
  // alice's page ends the send; bob's receive ends with it, or bob's page ends it.
  EXPECT_EQ(alice_.client->post("/api/disconnect", R"({"transferId":")" + started.send + R"("})").status, 200);
  const auto ended = record_on(*bob_.page, [&](const json::Object& o) {
    return text_of(o, "transferId") == started.receive && (text_of(o, "state") == "disconnected" || text_of(o, "state") == "error");
  }, 20s);
  if (!ended) {
    EXPECT_EQ(bob_.client->post("/api/disconnect", R"({"transferId":")" + started.receive + R"("})").status, 200);
  }
  // A report would reach the hub at once as the receive ends; the send's watcher looks every 2 s.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(sql("SELECT state FROM tag_offers WHERE id = '" + id + "'"), "accepted");
  for (Person* p : {&alice_, &bob_})
    EXPECT_EQ(p->daemon->log().find("[tag] offer_complete"), std::string::npos) << p->name << ": " << p->daemon->log();
}

// bob's page ends the receive with Disconnect once every file is in, which aborts its session:
// the files were delivered, so bob's side reports the offer complete all the same. alice's report
// is kept from closing it, so only bob's can.
TEST_F(TagOfferEndToEnd, AReceiveItsPageEndsAfterTheFilesCameReportsTheOfferComplete) {
  const std::string album = alice_.root + "/album";
  e2e::write_random_file(album + "/a.bin", 300'000, 5);
  const std::string id = offer_to_bob(album);
  ASSERT_FALSE(id.empty());
  const std::string inbox = bob_.root + "/inbox";
  const Accepted started = accept_into(id, inbox);
  ASSERT_FALSE(started.receive.empty() || started.send.empty());
  sql("UPDATE tag_offers SET sender_sub = 'someone-else' WHERE id = '" + id + "'");
  ASSERT_NO_FATAL_FAILURE(confirm_codes());
  ASSERT_NO_FATAL_FAILURE(take_every_file(started.receive));
  const auto wanted = tree_digest(album);
  const auto arrival_bound = std::chrono::steady_clock::now() + 120s;
  while (tree_digest(inbox + "/album") != wanted && std::chrono::steady_clock::now() < arrival_bound)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(tree_digest(inbox + "/album"), wanted) << ::testing::PrintToString(bob_.page->messages());

  EXPECT_EQ(bob_.client->post("/api/disconnect", R"({"transferId":")" + started.receive + R"("})").status, 200);
  const auto done_bound = std::chrono::steady_clock::now() + 30s;
  std::string state = sql("SELECT state FROM tag_offers WHERE id = '" + id + "'");
  while (state != "done" && std::chrono::steady_clock::now() < done_bound) {
    std::this_thread::sleep_for(100ms);
    state = sql("SELECT state FROM tag_offers WHERE id = '" + id + "'");
  }
  EXPECT_EQ(state, "done") << bob_.daemon->log();
  EXPECT_EQ(bob_.daemon->log().find("[tag] offer_complete"), std::string::npos) << bob_.daemon->log();
}

}  // namespace
}  // namespace quarn::webd
