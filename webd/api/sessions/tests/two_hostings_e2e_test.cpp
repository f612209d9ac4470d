// Two hostings of one daemon at once, against the hub program, s3rver and `quarn recv` peers: one
// with a web seed and one without, with different compression and cipher settings, both at the
// paranoid level. Each receiver gets its own files from its own seed and cipher, the page is asked
// each code once, on the card of that hosting, and answering one question never answers the other.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/s3rver.hpp"
#include "webd/api/sessions/tests/seed_mirror.hpp"
#include "webd/api/sessions/tests/session_harness.hpp"

namespace quarn::webd {
namespace {

using namespace testing;
using quarn::testing::S3rver;

std::string json_quoted(const std::string& s) { return json::to_string(json::Value(s)); }


// One hosting's settings, its file and the receiver that takes it.
struct Hosting {
  std::string seed_connection;  // blank: no web seed
  std::string codec;
  std::string cipher;  // the daemon's setting and the receiver's --cipher
  std::string file;    // its name under src/
  std::string code;
  std::string id;
  std::optional<e2e::Proc> receiver;
  std::optional<ProgressEvent> question;
};

class TwoHostingsE2e : public quarn::test::KeyringStateTest {
 protected:
  void SetUp() override {
    KeyringStateTest::SetUp();
    set_active_account("alice");
    d_ = std::make_unique<SessionDaemon>();
  }
  void TearDown() override {
    d_.reset();
    KeyringStateTest::TearDown();
  }

  // Hosts `h.file` under the settings of `h`; the hosting holds them from its start on.
  void host(Hosting& h, const e2e::Hub& hub, PageView& page) {
    auto client = d_->daemon().client();
    const std::string settings = R"({"web_seed_s3":)" + json_quoted(h.seed_connection) + R"(,"compress_codec":)" +
                                 json_quoted(h.codec) + R"(,"cipher":)" + json_quoted(h.cipher) +
                                 R"(,"security_profile":"paranoid"})";
    ASSERT_EQ(client.post("/api/settings", settings).status, 200);
    const std::string path = d_->work() + "/src/" + h.file;
    d_->pick({path});
    h.code = e2e::fresh_code();
    auto hosted = client.post("/api/host", R"({"code":")" + h.code + R"(","paths":[)" + json_quoted(path) +
                                               R"(],"signalUrl":")" + hub.url() + R"("})");
    ASSERT_EQ(hosted.status, 200) << hosted.body;
    h.id = member(hosted.body, "transferId");
    ASSERT_TRUE(page.wait_state(d_->rt(), h.id, "hosting")) << ::testing::PrintToString(page.seen());
  }

  // The receiver of `h`, restricted to the hosting's cipher. A paranoid host makes it compare the
  // code too, whatever --yes says: it answers yes on its standard input.
  void receive(Hosting& h, e2e::Peer& peer, const e2e::Hub& hub) {
    h.receiver.emplace(peer.run({"--yes", "recv", "--signal", hub.url(), "--code", h.code, "--cipher", h.cipher,
                                 "--out", d_->work() + "/out-" + h.file},
                                {{"QUARN_WEBSEED_ALLOW_LOCAL", "1"}}, "y\n"));
  }

  // The next security-code question the page is asked.
  std::optional<ProgressEvent> next_question(PageView& page) {
    return page.wait_any(d_->rt(), [](const ProgressEvent& e) { return e.state == "sasConfirm"; });
  }

  void answer(const ProgressEvent& question) {
    const std::string body = R"({"confirmId":")" + question.confirm_id + R"(","accept":true})";
    EXPECT_EQ(d_->daemon().client().post("/api/confirm-sas", body).status, 200);
  }

  std::unique_ptr<SessionDaemon> d_;
};

TEST_F(TwoHostingsE2e, EachCodeKeepsItsOwnSeedCipherAndSecurityCode) {
  S3rver s3;
  ASSERT_TRUE(s3.ok()) << s3.error();
  e2e::Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  ASSERT_EQ(d_->daemon().client().post("/api/s3/save", testing::seed_mirror_form("mirror", s3)).status, 200);
  Hosting seeded{"mirror", "zstd", "aes128", "seeded.bin"};
  Hosting plain{"", "lz4", "chacha20", "plain.bin"};
  e2e::write_random_file(d_->work() + "/src/" + seeded.file, 5'000'000, 1);
  e2e::write_random_file(d_->work() + "/src/" + plain.file, 3'000'000, 2);

  PageView page(d_->state());
  // The second hosting starts while the first one waits: its blank seed setting and its own
  // compression and cipher must not reach the first one's offer or links.
  host(seeded, hub, page);
  host(plain, hub, page);

  e2e::Peer seeded_peer, plain_peer;
  receive(seeded, seeded_peer, hub);
  seeded.question = next_question(page);
  ASSERT_TRUE(seeded.question) << ::testing::PrintToString(page.seen());
  receive(plain, plain_peer, hub);
  plain.question = next_question(page);
  ASSERT_TRUE(plain.question) << ::testing::PrintToString(page.seen());
  EXPECT_NE(seeded.question->confirm_id, plain.question->confirm_id);

  // The second question answered first: only its receiver goes on, the first still waits.
  answer(*plain.question);
  ASSERT_EQ(plain.receiver->wait(240s), 0) << plain.receiver->err();
  EXPECT_TRUE(seeded.receiver->running()) << seeded.receiver->err();
  answer(*seeded.question);
  ASSERT_EQ(seeded.receiver->wait(240s), 0) << seeded.receiver->err();

  for (Hosting* h : {&seeded, &plain}) {
    SCOPED_TRACE(h->file);
    const std::string out = d_->work() + "/out-" + h->file;
    EXPECT_EQ(quarn::testing::read_file_text(out + "/" + h->file),
              quarn::testing::read_file_text(d_->work() + "/src/" + h->file));
    // Each question showed the code its own receiver was shown.
    EXPECT_EQ(h->question->sas, e2e::sas_code(h->receiver->err())) << h->receiver->err();
    EXPECT_EQ(h->question->role, "sending");
  }
  EXPECT_NE((seeded.receiver->out() + seeded.receiver->err()).find("[receiver] web-seed: pulled 2/2 chunk(s) of seeded.bin"),
            std::string::npos)
      << seeded.receiver->out() + seeded.receiver->err();
  EXPECT_EQ((plain.receiver->out() + plain.receiver->err()).find("web-seed"), std::string::npos)
      << plain.receiver->out() + plain.receiver->err();

  // No third question was asked meanwhile; both hostings end.
  EXPECT_FALSE(page.wait_any(d_->rt(), [](const ProgressEvent& e) { return e.state == "sasConfirm"; }, 2s));
  for (Hosting* h : {&seeded, &plain})
    EXPECT_EQ(d_->daemon().client().post("/api/disconnect", R"({"transferId":")" + h->id + R"("})").status, 200);
}

}  // namespace
}  // namespace quarn::webd
