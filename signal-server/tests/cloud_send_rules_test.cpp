// The rules of send files: the Free plan's cap per file, the limits of a path and the JSON that
// tells clients about them, and whether a send still takes files (on a real PostgreSQL).
#include "signal-server/cloud/detail/cloud_send_rules.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include "core/runtime.hpp"
#include "signal-server/cloud/cloud_db.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/tests/hub_test_util.hpp"
#include "signal-server/base/unix_time.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "tests/support/postgres_suite.hpp"

namespace quarn::hub {
namespace {

// Checks which files a send takes, first by plan, path and size alone, then by the state of the
// send's row in a real database. The reply_of overloads turn success into nullopt and a refusal
// into its status and body, so one table column can state either outcome. For the database part,
// SetUp creates the tables, send() writes a row in the wanted state and open() runs the check
// against it.
const std::string ID = "0123456789abcdef0123456789abcdef";
const std::string SEND_FILE = ".send/" + ID + "/a.txt";

struct Reply {
  unsigned status;
  std::string body;
  friend bool operator==(const Reply&, const Reply&) = default;
};
std::optional<Reply> reply_of(const std::optional<StringResponse>& res) {
  if (!res) return std::nullopt;
  return Reply{res->result_int(), res->body()};
}
// Renders the error the way a client would get it, then hands it to the overload above.
std::optional<Reply> reply_of(const Result<void>& checked) {
  if (checked) return std::nullopt;
  return reply_of(std::optional(error_reply(checked.error())));
}

TEST(SendFileSize, OnlyAFreeUsersSendFilesAboveTheCapAreRefused) {
  // The raw string needs the delimiter x because the text itself contains )" after "500 MB", which
  // would end a plain one.
  const Reply too_large{413, R"x({"error":"this file is larger than your plan allows per file (500 MB)"})x"};
  struct Case {
    Plan plan;
    std::string path;
    std::uint64_t size;
    std::optional<Reply> want;
  };
  // The cap is 500 * 1024 * 1024 = 524288000 bytes and is inclusive: that size passes and one byte
  // more gives 413. The last four rows each miss the form of a send file in one way: capitals in
  // the id, 33 digits, 31 digits, and no file name after the slash.
  const std::vector<Case> cases = {
      {Plan::Free, SEND_FILE, 524'288'000, std::nullopt},
      {Plan::Free, SEND_FILE, 524'288'001, too_large},
      {Plan::Free, ".send/" + ID + "/sub/b.bin", 524'288'001, too_large},
      {Plan::Basic, SEND_FILE, std::uint64_t(-1), std::nullopt},
      {Plan::Free, "docs/a.txt", 524'288'001, std::nullopt},
      // Not send files, so not this check's to refuse.
      {Plan::Free, ".send/0123456789ABCDEF0123456789abcdef/a.txt", 524'288'001, std::nullopt},
      {Plan::Free, ".send/" + ID + "0/a.txt", 524'288'001, std::nullopt},
      {Plan::Free, ".send/" + ID.substr(1) + "/a.txt", 524'288'001, std::nullopt},
      {Plan::Free, ".send/" + ID + "/", 524'288'001, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reply_of(check_send_file_size(c.plan, c.path, c.size)), c.want) << c.path << " " << c.size;
}

TEST(SendLimits, FreeSendsHaveTheirOwnAllowance) {
  CloudConfig config;
  // A Free user's sends get 2 GiB of storage and 10 GiB of traffic each way, apart from the plan's
  // limits, which still hold for other paths. On Basic a send path changes nothing.
  EXPECT_EQ(path_limits(config, Plan::Free, SEND_FILE), (CloudLimits{2 * GIB, 10 * GIB, 10 * GIB}));
  EXPECT_EQ(path_limits(config, Plan::Free, "docs/a.txt"), builtin_limits(Plan::Free));
  EXPECT_EQ(path_limits(config, Plan::Basic, SEND_FILE), builtin_limits(Plan::Basic));
  // An override under the key "free-send" replaces all three figures, and both functions must see
  // it.
  config.limits_override = {{"free-send", {1, 2, 3}}};
  EXPECT_EQ(free_send_limits(config.limits_override), (CloudLimits{1, 2, 3}));
  EXPECT_EQ(path_limits(config, Plan::Free, SEND_FILE), (CloudLimits{1, 2, 3}));
}

TEST(SendLimits, JsonForFreeAndPaidPlans) {
  CloudConfig config;
  // 86400 is one day, so on Free the default and the longest lifetime are the same. Premium gets
  // 604800 (7 days) by default, up to 2592000 (30 days), and its maxFileBytes is 0 where Free
  // shows the cap.
  EXPECT_EQ(json::to_string(send_limits_json(config, Plan::Free)),
            R"({"defaultTtlSecs":86400,"limits":{"egressBytes":10737418240,"ingressBytes":10737418240,)"
            R"("storageBytes":2147483648},"maxFileBytes":524288000,"maxTtlSecs":86400})");
  EXPECT_EQ(json::to_string(send_limits_json(config, Plan::Premium)),
            R"({"defaultTtlSecs":604800,"limits":{"egressBytes":2199023255552,"ingressBytes":2199023255552,)"
            R"("storageBytes":1099511627776},"maxFileBytes":0,"maxTtlSecs":2592000})");
}

class SendOpen : public quarn::testing::PostgresSuite {
 protected:
  void SetUp() override {
    PostgresSuite::SetUp();
    // A skip in the base SetUp only returns from that function, so without this line the code
    // below would go on without a server.
    if (IsSkipped()) return;
    create_database("sends");
    config.db = std::make_shared<ConnectionPool>(url(), 2);
    // The database is new and empty; this call sets up the tables that send() inserts into.
    ASSERT_TRUE(testing::run(rt_, cloud_db(config)));
  }
  // Writes the row directly, so that states such as finished and expired at once can be set up.
  // Both times come from one clock reading, so an expires_in of 0 means expires_at equals now. The
  // nontransaction commits each statement by itself, which makes the row visible to the pool's
  // connections.
  void send(const std::string& id, const std::string& owner, std::int64_t expires_in, bool completed,
            bool purged = false) {
    const auto now = static_cast<std::int64_t>(unix_now());
    pqxx::connection c(url());
    pqxx::nontransaction tx(c);
    tx.exec_params("INSERT INTO cloud_sends (id, owner_sub, created_at, expires_at, completed_at, purged_at) "
                   "VALUES ($1,$2,$3,$4,$5,$6)",
                   id, owner, now, now + expires_in, completed ? std::optional<std::int64_t>(now) : std::nullopt,
                   purged ? std::optional<std::int64_t>(now) : std::nullopt);
  }
  std::optional<Reply> open(const std::string& owner, const std::string& path) {
    auto open = testing::run(rt_, check_send_open(config, owner, path));
    return reply_of(open ? std::nullopt : std::optional(cloud_error_reply(open.error())));
  }

  CloudConfig config;
  // Declared after config, so it is destroyed first, while the connection pool in config still
  // exists.
  Runtime rt_{2};
};

TEST_F(SendOpen, OnlyTheOwnersUnfinishedUnexpiredSendTakesFiles) {
  auto err = [](unsigned status, const std::string& text) { return Reply{status, R"({"error":")" + text + "\"}"}; };
  struct Case {
    const char* name;
    std::int64_t expires_in;
    bool completed, purged;
    std::string caller;
    std::optional<Reply> want;
  };
  // The order of the checks shows in the rows: expiry is tested before completion, so a send that
  // is both answers 410 and not 409. A send whose end equals the current second already counts as
  // expired. A stranger's send and a purged one both answer 404, so a caller can't tell that
  // either exists.
  const std::vector<Case> cases = {
      {"open", 3600, false, false, "owner", std::nullopt},
      {"expires this second", 0, false, false, "owner", err(410, "this send has expired")},
      {"finished and expired", -10, true, false, "owner", err(410, "this send has expired")},
      {"finished", 3600, true, false, "owner",
       err(409, "this send is already finished \u2014 start a new one to add files")},
      {"another owner's", 3600, false, false, "intruder", err(404, "no such send")},
      {"purged", 3600, false, true, "owner", err(404, "no such send")},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string id = ID;
    // Gives each row its own id by changing the first digit; row 3 gets "3123456789abcdef...". The
    // table may grow to 16 rows before the digits run out.
    id[0] = "0123456789abcdef"[i];
    send(id, "owner", c.expires_in, c.completed, c.purged);
    EXPECT_EQ(open(c.caller, ".send/" + id + "/a.txt"), c.want);
  }
  // A path that names the send but no file in it is a bad request, whatever the state of the send.
  EXPECT_EQ(open("owner", ".send/" + ID), err(400, "invalid send path"));
}

}  // namespace
}  // namespace quarn::hub
