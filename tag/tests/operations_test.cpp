// Each operation's request as it goes on the wire, the refusals made before sending, and the
// records read from the replies the hub sends.

#include "core/tests/notice_capture.hpp"
#include "tag/operations.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/digest.hpp"

#include "tag/tests/tag_fixture.hpp"
#include "tests/support/http_stub.hpp"

namespace quarn::tag {
namespace {

using testing::HttpStub;
using testing::StubRequest;
using testing::StubResponse;

// Drops the value and keeps the error, so operations with different result types fit into one
// table of calls.
template <class T>
std::optional<TagError> error_of(const TagResult<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// A reply of the shape the hub gives at each route.
StubResponse hub_reply(const StubRequest& r) {
  // Routes are matched on the path without the query, so `/tag/suggest` with and without a base
  // gets the same reply.
  const std::string& p = r.path;
  if (p == "/tag/me" || p == "/tag/claim") return {200, R"({"claimed":true,"enabled":true,"hasKey":true,"tag":"alice"})"};
  if (p == "/tag/check") return {200, R"({"available":false,"suggestions":["alice1","alice_2"]})"};
  if (p == "/tag/suggest") return {200, R"({"suggestions":["bob07"]})"};
  if (p == "/tag/settings") return {200, R"({"enabled":false})"};
  if (p.starts_with("/tag/resolve/")) return {200, R"({"pubkey":"k","tag":"bob"})"};
  if (p == "/tag/contacts" && r.method == "GET") return {200, "[]"};
  // Must come before the next line, which matches the same path with no look at the method and
  // would otherwise answer the POST with a list. The two `/tag/messages` lines depend on their
  // order in the same way.
  if (p == "/tag/offers" && r.method == "POST") return {200, R"({"expiresAt":1700000600,"offerId":"of1"})"};
  if (p == "/tag/offers") return {200, R"({"incoming":[],"outgoing":[]})"};
  if (p.ends_with("/accept") && p.starts_with("/tag/offers/")) return {200, R"({"room":"t#r1","senderOnline":true})"};
  if (p == "/tag/messages" && r.method == "POST") return {200, R"({"id":"m1","ts":1700000000})"};
  if (p == "/tag/messages") return {200, R"({"messages":[]})"};
  // The key has to be valid, 64 digits for 32 bytes, or `fetch_profile_key` would report an error
  // although its request was right.
  if (p == "/tag/profile-key") return {200, R"({"gen":2,"key":")" + std::string(64, 'a') + R"("})"};
  // Serves the routes whose reply carries no record here, such as declining, cancelling or
  // completing an offer and changing a contact.
  return {200, "{}"};
}

class TagOperationsTest : public test::TagTest {
 protected:
  void SetUp() override { ASSERT_TRUE(stub_.ok()); }
  // Declared before `c_`, whose initializer asks this stub for its URL; members are built in the
  // order of declaration.
  HttpStub stub_{hub_reply};
  TagClient c_ = client_for(stub_.base_url() + "/tag");
};

TEST_F(TagOperationsTest, EveryRequestGoesOutAsWritten) {
  using Call = std::function<std::optional<TagError>()>;
  struct Row {
    const char* name;
    Call call;
    const char* method;
    // Path and query as sent, still percent-encoded. A slash inside a path segment becomes `%2F`,
    // so `a/b` stays one segment, while a query value keeps it: `a b/ü` goes out as
    // `a%20b/%C3%BC`. In a query `&` and `=` are encoded, so a value such as `Bob Smith&x=1`
    // cannot add a parameter.
    const char* target;
    // Compared byte for byte, so the order of members and the absence of blanks count as well.
    const char* body;  // none when null
  };
  // Wraps a factory and not a started operation: `make` runs when the row is called, so each
  // request is created and sent in its own turn. The factories capture by reference, so `files`
  // must stay alive until the loop is done.
  auto op = [this](auto make) -> Call { return [this, make] { return error_of(run(make())); }; };
  // The names check that a blank and UTF-8 text go into the JSON body as they are, without
  // percent-encoding. The total is passed separately by the caller.
  const std::vector<TagFile> files = {{"a b.txt", 5}, {"ü.bin", 0}};
  // Optional parameters appear just when given, and zero or negative values are sent as they
  // stand. The limit -4294967296 does not fit in 32 bits and would turn into 0 if narrowed on the
  // way. Removing a contact is a DELETE on its handle, except for `request`, `accept` and
  // `decline`: those spell routes under `/tag/contacts/`, so they go as a POST to the decline
  // route with the handle in the body. The match is on the whole word, so `requests` is deleted as
  // usual.
  const std::vector<Row> rows = {
      {"fetch_tag_profile", op([&] { return fetch_tag_profile(c_); }), "GET", "/tag/me", nullptr},
      {"claim_tag", op([&] { return claim_tag(c_, "alice", "PK=="); }), "POST", "/tag/claim",
       R"({"tag":"alice","pubkey":"PK=="})"},
      {"check_tag", op([&] { return check_tag(c_, "a b/ü"); }), "GET", "/tag/check?tag=a%20b/%C3%BC", nullptr},
      {"suggest_tags", op([&] { return suggest_tags(c_); }), "GET", "/tag/suggest", nullptr},
      {"suggest_tags base", op([&] { return suggest_tags(c_, "Bob Smith&x=1"); }), "GET",
       "/tag/suggest?base=Bob%20Smith%26x%3D1", nullptr},
      {"set_tag_enabled", op([&] { return set_tag_enabled(c_, false); }), "PUT", "/tag/settings", R"({"enabled":false})"},
      {"publish_tag_pubkey", op([&] { return publish_tag_pubkey(c_, "PK=="); }), "POST", "/tag/key",
       R"({"pubkey":"PK=="})"},
      {"resolve_tag", op([&] { return resolve_tag(c_, "b ob"); }), "GET", "/tag/resolve/b%20ob", nullptr},
      {"list_contacts", op([&] { return list_contacts(c_); }), "GET", "/tag/contacts", nullptr},
      {"request_contact", op([&] { return request_contact(c_, "bob"); }), "POST", "/tag/contacts/request",
       R"({"tag":"bob"})"},
      {"accept_contact", op([&] { return accept_contact(c_, "bob"); }), "POST", "/tag/contacts/accept",
       R"({"tag":"bob"})"},
      {"decline_contact", op([&] { return decline_contact(c_, "bob"); }), "POST", "/tag/contacts/decline",
       R"({"tag":"bob"})"},
      {"remove_contact", op([&] { return remove_contact(c_, "bob"); }), "DELETE", "/tag/contacts/bob", nullptr},
      {"create_tag_offer", op([&] { return create_tag_offer(c_, "bob", files, 5); }), "POST", "/tag/offers",
       R"({"to":"bob","files":[{"n":"a b.txt","s":5},{"n":"ü.bin","s":0}],"totalBytes":5})"},
      {"list_tag_offers", op([&] { return list_tag_offers(c_); }), "GET", "/tag/offers", nullptr},
      {"accept_tag_offer", op([&] { return accept_tag_offer(c_, "of 1", true); }), "POST", "/tag/offers/of%201/accept",
       R"({"alsoTrust":true})"},
      {"decline_tag_offer", op([&] { return decline_tag_offer(c_, "of1"); }), "POST", "/tag/offers/of1/decline", nullptr},
      {"cancel_tag_offer", op([&] { return cancel_tag_offer(c_, "of1"); }), "POST", "/tag/offers/of1/cancel", nullptr},
      {"complete_offer", op([&] { return complete_offer(c_, "of1"); }), "POST", "/tag/offers/of1/complete", nullptr},
      {"send_message", op([&] { return send_message(c_, "bob", "hi \"there\"\n"); }), "POST", "/tag/messages",
       R"({"to":"bob","body":"hi \"there\"\n"})"},
      {"list_messages", op([&] { return list_messages(c_, "bob"); }), "GET", "/tag/messages?peer=bob", nullptr},
      {"list_messages before", op([&] { return list_messages(c_, "bob", 1700000000); }), "GET",
       "/tag/messages?peer=bob&before=1700000000", nullptr},
      {"list_messages limit", op([&] { return list_messages(c_, "bob", std::nullopt, 50); }), "GET",
       "/tag/messages?peer=bob&limit=50", nullptr},
      {"list_messages both", op([&] { return list_messages(c_, "b ob", -5, 0); }), "GET",
       "/tag/messages?peer=b%20ob&before=-5&limit=0", nullptr},
      {"list_messages wide", op([&] { return list_messages(c_, "bob", std::nullopt, -4294967296); }), "GET",
       "/tag/messages?peer=bob&limit=-4294967296", nullptr},
      {"delete_message", op([&] { return delete_message(c_, "m1"); }), "POST", "/tag/messages/m1/delete", nullptr},
      {"delete_message slash", op([&] { return delete_message(c_, "a/b-_~.c"); }), "POST",
       "/tag/messages/a%2Fb-_~.c/delete", nullptr},
      {"decline_tag_offer climbing", op([&] { return decline_tag_offer(c_, "../x"); }), "POST",
       "/tag/offers/..%2Fx/decline", nullptr},
      {"remove_contact slash", op([&] { return remove_contact(c_, "a/b"); }), "DELETE", "/tag/contacts/a%2Fb", nullptr},
      {"remove_contact request", op([&] { return remove_contact(c_, "request"); }), "POST", "/tag/contacts/decline",
       R"({"tag":"request"})"},
      {"remove_contact accept", op([&] { return remove_contact(c_, "accept"); }), "POST", "/tag/contacts/decline",
       R"({"tag":"accept"})"},
      {"remove_contact decline", op([&] { return remove_contact(c_, "decline"); }), "POST", "/tag/contacts/decline",
       R"({"tag":"decline"})"},
      {"remove_contact requests", op([&] { return remove_contact(c_, "requests"); }), "DELETE",
       "/tag/contacts/requests", nullptr},
      {"fetch_profile_key", op([&] { return fetch_profile_key(c_); }), "GET", "/tag/profile-key", nullptr},
  };
  for (const auto& row : rows) {
    // The stub keeps the requests of all rows, so the count before the call shows what this row
    // added.
    const auto sent = stub_.requests().size();
    const auto error = row.call();
    EXPECT_FALSE(error) << row.name << ": " << error->display();
    const auto requests = stub_.requests();
    // Exactly one request per operation, so a repeated or extra one fails too. It also guarantees
    // that `back()` below has an element, and that it belongs to this row.
    ASSERT_EQ(requests.size(), sent + 1) << row.name;
    const auto& r = requests.back();
    EXPECT_EQ(r.method, row.method) << row.name;
    EXPECT_EQ(r.target, row.target) << row.name;
    EXPECT_EQ(r.body, row.body ? row.body : "") << row.name;
    // The header goes with the body: a POST without one, such as `decline_tag_offer`, must not
    // announce JSON.
    EXPECT_EQ(r.headers.contains("content-type"), row.body != nullptr) << row.name;
    if (row.body) {
      EXPECT_EQ(r.headers.at("content-type"), "application/json") << row.name;
    }
    EXPECT_EQ(r.headers.at("authorization"), std::string("Bearer ") + test::TEST_TOKEN) << row.name;
  }
}

TEST_F(TagOperationsTest, SegmentsThatWouldNameTheRouteItselfAreRefusedBeforeSending) {
  using Call = std::function<std::optional<TagError>()>;
  auto op = [this](auto make) -> Call { return [this, make] { return error_of(run(make())); }; };
  // An empty segment or a dot segment would change which route is named: `/tag/offers/../complete`
  // resolves to `/tag/complete`. The value `../x` is not among them, because its slash is encoded
  // and it stays a single segment.
  for (const std::string id : {"", ".", ".."}) {
    const std::vector<Call> calls = {
        op([&] { return accept_tag_offer(c_, id, false); }), op([&] { return decline_tag_offer(c_, id); }),
        op([&] { return cancel_tag_offer(c_, id); }),       op([&] { return complete_offer(c_, id); }),
        op([&] { return delete_message(c_, id); }),         op([&] { return resolve_tag(c_, id); }),
        op([&] { return remove_contact(c_, id); }),
    };
    for (const auto& call : calls) {
      const auto error = call();
      ASSERT_TRUE(error) << '"' << id << '"';
      EXPECT_EQ(error->variant, TagError::Variant::BadRequest);
      EXPECT_EQ(error->display(), fmt::format("\"{}\" cannot be a route segment", id));
    }
  }
  // The counter shows that the refusal comes even before a token is asked for.
  EXPECT_TRUE(stub_.requests().empty());
  EXPECT_EQ(*fetches_, 0);
}

TEST_F(TagOperationsTest, RepliesDecodeIntoTheirRecords) {
  // The return type is spelled out because braced returns give a lambda nothing to deduce it from.
  HttpStub stub([](const StubRequest& r) -> StubResponse {
    // The three contacts cover a full record, a null key, and a record with just a tag plus a
    // member the client does not know, which is ignored.
    if (r.path == "/tag/contacts")
      return {200, R"([{"online":true,"pubkey":"KA==","since":1700000000,"state":"trusted","tag":"bob"},)"
                   R"({"online":false,"pubkey":null,"since":0,"state":"pendingIn","tag":"carol"},)"
                   R"({"tag":"dave","extra":[1]}])"};
    // The second incoming offer gives its file as an array, `["b.bin",9]`, which is read by
    // position as name and size.
    if (r.path == "/tag/offers" && r.method == "GET")
      return {200, R"({"incoming":[{"createdAt":1700000000,"expiresAt":1700003600,"files":[{"n":"a.txt","s":3}],)"
                   R"("from":"bob","fromKey":"KB==","id":"in1","isContact":true,"totalBytes":3},)"
                   R"({"id":"in2","from":"carol","fromKey":null,"files":[["b.bin",9]]}],)"
                   R"("outgoing":[{"id":"out1","room":null,"state":"created","to":"bob","totalBytes":7},)"
                   R"({"id":"out2","room":"t#9","state":"accepted","to":"dave"}]})"};
    // The last message is an array, read by position as id, sequence number, direction and body;
    // its time is left out.
    if (r.path == "/tag/messages")
      return {200, R"({"messages":[{"body":"hi","dir":"out","id":"m2","seq":2,"ts":1700000002},)"
                   R"({"body":"yo","dir":"in","id":"m1","seq":1,"ts":1700000001},)"
                   R"(["m0",0,"OUT","old"]]})"};
    if (r.path == "/tag/me") return {200, R"({"claimed":false,"tag":null})"};
    if (r.path.starts_with("/tag/resolve/")) return {200, R"({"tag":"bob","pubkey":null})"};
    if (r.path == "/tag/check") return {200, R"({"available":true})"};
    if (r.path == "/tag/suggest") return {200, "{}"};
    if (r.path == "/tag/offers/o/accept") return {200, R"({"room":"t#2"})"};
    return {200, R"({"offerId":"o","expiresAt":0})"};
  });
  auto c = client_for(stub.base_url() + "/tag");

  auto contacts = run(list_contacts(c));
  ASSERT_TRUE(contacts) << contacts.error().display();
  // A null key and a missing one both come out as no value. Other missing members take defaults:
  // an empty state, time 0 and not online.
  EXPECT_EQ(*contacts, (std::vector<Wire>{{"bob", "KA==", "trusted", 1700000000, true},
                                          {"carol", std::nullopt, "pendingIn", 0, false},
                                          {"dave", std::nullopt, "", 0, false}}));

  auto offers = run(list_tag_offers(c));
  ASSERT_TRUE(offers) << offers.error().display();
  // The total is taken from the reply and not added up: `in2` has a file of 9 bytes but no
  // `totalBytes`, so it reads 0.
  EXPECT_EQ(offers->incoming, (std::vector<IncomingOffer>{
                                  {"in1", "bob", "KB==", {{"a.txt", 3}}, 3, true, 1700000000, 1700003600},
                                  {"in2", "carol", std::nullopt, {{"b.bin", 9}}, 0, false, 0, 0}}));
  EXPECT_EQ(offers->outgoing, (std::vector<OutgoingOffer>{{"out1", "bob", 7, "created", std::nullopt, 0},
                                                          {"out2", "dave", 0, "accepted", "t#9", 0}}));

  auto messages = run(list_messages(c, "bob"));
  ASSERT_TRUE(messages) << messages.error().display();
  // The order of the reply is kept. The direction is matched exactly, so `OUT` is not `out` and
  // `m0` counts as incoming.
  EXPECT_EQ(*messages, (std::vector<ChatMessage>{{"m2", 2, true, "hi", 1700000002},
                                                 {"m1", 1, false, "yo", 1700000001},
                                                 {"m0", 0, false, "old", 0}}));

  // Here the tag is null, which decodes to no value; an empty string would be a value of its own.
  EXPECT_EQ(run(fetch_tag_profile(c)).value(), (TagProfile{false, std::nullopt, false, false}));
  EXPECT_EQ(run(resolve_tag(c, "bob")).value(), (TagResolution{"bob", std::nullopt}));
  EXPECT_EQ(run(check_tag(c, "bob")).value(), (TagAvailability{true, {}}));
  // The reply is `{}`, so a missing list of suggestions reads as an empty one and not as an error.
  EXPECT_EQ(run(suggest_tags(c)).value(), std::vector<std::string>{});
  EXPECT_EQ(run(create_tag_offer(c, "bob", {}, 0)).value(), (Created{"o", 0}));
  EXPECT_EQ(run(accept_tag_offer(c, "o", false)).value(), (AcceptResult{"t#2", false}));
}

TEST(TagRecords, OneBadElementFailsTheWholeList) {
  struct Case {
    const char* text;
    // Hides the decoders' different result types, so one table can hold them all.
    std::function<bool(const json::Value&)> decodes;
  };
  const auto offers = [](const json::Value& v) { return decode_offers(v).has_value(); };
  const auto messages = [](const json::Value& v) { return decode_messages(v).has_value(); };
  const auto contacts = [](const json::Value& v) { return decode_contacts(v).has_value(); };
  // Defaults cover members that are left out, not ones with a wrong value. A text as `expiresAt`,
  // a null `dir`, a fraction as `since` or an object in place of a list fails, and so does an
  // element without a required member, such as an offer without `from`, a file without `s` or a
  // message without `body`. Good elements before the bad one are not returned.
  const Case cases[] = {
      {R"({"incoming":[{"id":"a","from":"b"},{"id":"c"}]})", offers},
      {R"({"incoming":[{"id":"a","from":"b","files":[{"n":"x"}]}]})", offers},
      {R"({"outgoing":[{"id":"a","to":"b","expiresAt":"soon"}]})", offers},
      {R"({"outgoing":{"id":"a","to":"b"}})", offers},
      {R"({"messages":[{"id":"a","body":"b"},{"id":"c","dir":null,"body":"d"}]})", messages},
      {R"({"messages":[{"id":"a"}]})", messages},
      {R"({"messages":[["a"]]})", messages},
      {R"([{"tag":"a"},{"tag":"b","tag":"c"}])", contacts},
      {R"([{"tag":"a","since":1.5}])", contacts},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    // Just a repeated member may stop the parse, so a slip in the JSON of another case fails here
    // and does not pass as a refused record.
    if (!v) {  // a repeated member already fails the parse, as the client's reader does
      EXPECT_EQ(v.error().code, json::ErrorCode::DuplicateField) << c.text;
      continue;
    }
    EXPECT_FALSE(c.decodes(*v)) << c.text;
  }
}

TEST_F(TagOperationsTest, TheProfileKeyIsThirtyTwoBytesOfHex) {
  struct Case {
    // Pasted unescaped into the JSON reply, so `\\n` in a C++ literal is the JSON escape `\n` and
    // reaches the client as a real line break.
    std::string key;
    std::string error;  // empty: decodes
  };
  const std::string lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::string upper = lower;
  // The cast is needed because `std::toupper` is undefined for negative values, which a plain
  // `char` can hold.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Both letter cases decode, and white space around the digits is trimmed. Otherwise the length
  // is counted in bytes: 62 digits give 31, 66 give 33. The digits are checked before that length,
  // so 63 of them are reported as an odd number and not as a wrong size.
  const std::vector<Case> cases = {
      {lower, ""},
      {upper, ""},
      {lower + "\\n", ""},
      {" \\t" + lower + "  ", ""},
      {lower.substr(0, 62), "bad profile key length (31)"},
      {lower + "00", "bad profile key length (33)"},
      {"g" + lower.substr(1), "bad profile key encoding: invalid digit at offset 0"},
      {lower.substr(1), "bad profile key encoding: odd number of digits (63)"},
  };
  for (const auto& c : cases) {
    HttpStub stub([&](const StubRequest&) { return StubResponse{200, R"({"gen":4,"key":")" + c.key + R"("})"}; });
    auto key = run(fetch_profile_key(client_for(stub.base_url() + "/tag")));
    if (c.error.empty()) {
      ASSERT_TRUE(key) << c.key << ": " << key.error().display();
      EXPECT_EQ(key->generation, 4u);
      // Compared with `lower` for all good rows, as `hex_encode` writes small letters: the
      // upper-case and padded keys must give the same bytes.
      EXPECT_EQ(hex_encode(key->key.bytes), lower);
    } else {
      ASSERT_FALSE(key) << c.key;
      EXPECT_EQ(key.error().variant, TagError::Variant::Other);
      EXPECT_EQ(key.error().display(), c.error);
      // The digits never reach the text.
      EXPECT_EQ(key.error().display().find("aabbcc"), std::string::npos);
    }
  }
  // This key is too short as well, but the missing member is what gets reported: the record is
  // decoded before its key is looked at.
  HttpStub missing([](const StubRequest&) { return StubResponse{200, R"({"key":"00"})"}; });
  auto key = run(fetch_profile_key(client_for(missing.base_url() + "/tag")));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().display(), "bad response: missing field `gen`");
}

TEST_F(TagOperationsTest, ABackgroundCompletionThatFailsSaysSoInANotice) {
  HttpStub refusing([](const StubRequest&) { return StubResponse{404, R"({"error":"not found"})"}; });
  // The other party's report came first.
  HttpStub closed([](const StubRequest&) { return StubResponse{409, R"({"error":"offer not available"})"}; });
  struct Case {
    std::string base;
    std::string err;
  };
  // Success is silent, a 404 leaves a notice with the hub's text, and a 409 is silent too, since
  // the offer is then already closed.
  const Case cases[] = {
      {stub_.base_url() + "/tag", ""},
      {refusing.base_url() + "/tag", "[tag] offer_complete failed: not found\n"},
      {closed.base_url() + "/tag", ""},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so a notice left by one row cannot be counted in the next. Standard
    // error is captured beside it because the text must go through the notice channel and not be
    // printed directly.
    quarn::test::NoticeCapture notices;
    ::testing::internal::CaptureStderr();
    run(report_offer_complete(client_for(c.base), "of1"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.base;
    EXPECT_EQ(notices.take(), c.err) << c.base;
  }
  // Two rows expect silence, which would also hold if nothing had been sent. These lines show that
  // the report went out to each of the three hubs.
  EXPECT_EQ(refusing.requests().at(0).target, "/tag/offers/of1/complete");
  EXPECT_EQ(closed.requests().at(0).target, "/tag/offers/of1/complete");
  EXPECT_EQ(stub_.requests().at(0).target, "/tag/offers/of1/complete");
}

}  // namespace
}  // namespace quarn::tag
