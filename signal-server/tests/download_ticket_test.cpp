// Download tickets on the hub in-process, against PostgreSQL, tokens of the key-set server and the
// folder store, with the ticket table's clock in the test's hand: a file or folder opened to a
// plain download for five minutes, the limits of live tickets, and the answers of found tickets
// kept out of caches.
#include "signal-server/cloud/download_ticket.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "signal-server/tests/share_public_fixture.hpp"
#include "tests/support/process.hpp"

namespace quarn::hub::testing {
namespace {

constexpr std::string_view EXPIRED = "this download link has expired — start the download again";

class DownloadTickets : public SharePublicFixture {
 protected:
  void start_tickets(CloudHubOptions options = {}) {
    options.routes = ServedRows{download_ticket_routes()};
    options.prepare = [this](HubState& s) {
      if (s.cloud_store) s.cloud_store->tickets->monotonic = [this] { return ticket_clock; };
    };
    start(std::move(options));
  }
  Answer create(const std::string& body, const std::string& sub) {
    return send("POST", "/storage/dl-ticket", bearer(sub), body);
  }
  // The ticket of a 200 reply, checked against the reply's form.
  std::string ticket_of(const Answer& a) {
    EXPECT_EQ(a.status, 200) << a.body;
    const std::string prefix = R"({"expiresIn":300,"url":")" + cloud().public_url + "/dl/";
    EXPECT_TRUE(a.body.starts_with(prefix)) << a.body;
    if (!a.body.starts_with(prefix) || a.body.size() < prefix.size() + 2) return "";
    const std::string ticket = a.body.substr(prefix.size(), a.body.size() - prefix.size() - 2);
    EXPECT_EQ(ticket.size(), 48u) << ticket;
    EXPECT_EQ(ticket.find_first_not_of("0123456789abcdef"), std::string::npos) << ticket;
    return ticket;
  }
  void advance(std::chrono::milliseconds d) { ticket_clock += d; }

  std::chrono::steady_clock::time_point ticket_clock = std::chrono::steady_clock::now();
};

TEST_F(DownloadTickets, ATicketOpensOneFileOrFolderForFiveMinutes) {
  start_tickets();
  if (IsSkipped()) return;
  put("docs/report.pdf", "report");
  put("docs/sub/a.txt", "alpha");
  put("gone.txt", "soon deleted");

  const std::string file = ticket_of(create(R"({"path":"/docs/report.pdf"})", ALICE));
  const std::string folder = ticket_of(create(R"({"path":"docs","dir":true})", ALICE));
  const std::string nowhere = ticket_of(create(R"({"path":"nowhere","dir":true})", ALICE));
  const std::string gone = ticket_of(create(R"({"path":"gone.txt","dir":false})", ALICE));
  const auto missing = create(R"({"path":"docs/missing.pdf"})", ALICE);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, error_json("no such file"));
  ASSERT_TRUE(on_hub(cloud().object_store->remove(cloud_object_key(ALICE, "gone.txt"))));

  // No bearer token: the ticket is the permission, as often as it is opened.
  const auto issued = ticket_clock;
  for (const auto age : {std::chrono::milliseconds(0), std::chrono::milliseconds(299'900)}) {
    ticket_clock = issued + age;
    const auto a = get("/storage/dl/" + file);
    EXPECT_EQ(a.status, 200) << age.count();
    EXPECT_EQ(a.body, "report");
    EXPECT_TRUE(has_header(a, "filename=\"report.pdf\""));
    EXPECT_TRUE(has_header(a, "cache-control: no-store"));
    EXPECT_TRUE(has_header(a, "referrer-policy: no-referrer"));
  }
  const auto zip = get("/storage/dl/" + folder);
  EXPECT_EQ(zip.status, 200);
  EXPECT_TRUE(has_header(zip, "filename=\"docs.zip\""));
  EXPECT_TRUE(has_header(zip, "cache-control: no-store"));
  const Dechunked archive = dechunk(zip.body);
  EXPECT_TRUE(archive.complete);
  const std::string path = write_temp("docs.zip", archive.data);
  EXPECT_EQ(quarn::testing::run_command({"unzip", "-t", "-q", path}).exit_code, 0);

  struct Case {
    std::string ticket;
    int status;
    std::string body;
    bool no_store;
  };
  const std::vector<Case> cases = {
      {nowhere, 404, error_json("no such folder (or it is empty)"), true},
      {gone, 404, error_json("no such file"), true},
      {std::string(48, 'a'), 410, error_json(EXPIRED), false},
  };
  for (const auto& c : cases) {
    const auto a = get("/storage/dl/" + c.ticket);
    EXPECT_EQ(a.status, c.status) << c.ticket;
    EXPECT_EQ(a.body, c.body) << c.ticket;
    EXPECT_EQ(has_header(a, "cache-control: no-store"), c.no_store) << c.ticket;
  }

  // A look at a folder's link lists, books and slots nothing.
  const std::int64_t booked = egress();
  const auto head = get("/storage/dl/" + folder, {}, {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(egress(), booked);
  EXPECT_EQ(cloud().zip_slots->in_use.load(), 0u);

  // At 300 seconds the ticket counts as gone.
  ticket_clock = issued + TICKET_LIFETIME;
  const auto late = get("/storage/dl/" + file);
  EXPECT_EQ(late.status, 410);
  EXPECT_EQ(late.body, error_json(EXPIRED));

  // The plan the owner's token named at creation words the refusal: the owner's own figures.
  const std::string free_ticket = ticket_of(send("POST", "/storage/dl-ticket", bearer(ALICE, "free"),
                                                 R"({"path":"docs/report.pdf"})"));
  set_egress(std::int64_t(10) << 30);
  const auto refused = get("/storage/dl/" + free_ticket);
  EXPECT_EQ(refused.status, 429);
  EXPECT_NE(refused.body, error_json("the recipient cannot accept more files right now"));
  EXPECT_TRUE(has_header(refused, "cache-control: no-store"));
}

TEST_F(DownloadTickets, LiveTicketsAreBoundedPerOwnerAndInAll) {
  start_tickets({.faulty_store = true});
  if (IsSkipped()) return;
  put("f.txt", "f");
  for (std::size_t i = 0; i < TICKETS_PER_OWNER; ++i) ASSERT_EQ(create(R"({"path":"f.txt"})", ALICE).status, 200) << i;
  const auto full = create(R"({"path":"f.txt"})", ALICE);
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body, error_json("too many downloads started at once — wait a few minutes"));
  EXPECT_EQ(create(R"({"path":"f.txt"})", "bob-2c").status, 404);  // bob's own storage has no f.txt
  EXPECT_EQ(create(R"({"path":"x","dir":true})", "bob-2c").status, 200);
  // The oldest expire together; the next creation prunes them.
  advance(TICKET_LIFETIME);
  EXPECT_EQ(create(R"({"path":"f.txt"})", ALICE).status, 200);
  EXPECT_EQ(cloud().tickets->entries.size(), 1u);

  // A store that cannot answer the look-up does not hold a ticket back.
  faults->fail_nth(quarn::testing::FaultyObjectStore::Op::Head, 1);
  EXPECT_EQ(create(R"({"path":"unknown.txt"})", ALICE).status, 200);

  for (std::size_t i = cloud().tickets->entries.size(); i < TICKET_TABLE_CAPACITY; ++i) {
    ASSERT_TRUE(add_download_ticket(*cloud().tickets, std::to_string(i),
                                    DownloadTicket{ticket_clock, "owner" + std::to_string(i), "p", false, {}}));
  }
  const auto busy = create(R"({"path":"x","dir":true})", "carol-9");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, error_json("server busy, try again"));
}

}  // namespace
}  // namespace quarn::hub::testing
