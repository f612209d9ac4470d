// The exact text of the records core writes: files other versions read back byte for byte.
#include <gtest/gtest.h>

#include "core/auth/sign_in_records.hpp"
#include "core/salt.hpp"
#include "core/sealed.hpp"
#include "core/secrets.hpp"
#include "core/tests/local_state_fixture.hpp"

using namespace quarn;
using quarn::test::read_bytes;

namespace {

// Quotes, a backslash, a slash, control characters with and without short escapes, DEL and
// non-ASCII: every escaping rule in one string.
constexpr std::string_view AWKWARD = "q\"b\\s/\x01\x1f\x7f\n\t\r\b\f \xC3\xA9\xE2\x80\xA6";
constexpr std::string_view AWKWARD_JSON = R"("q\"b\\s/\u0001\u001f)" "\x7f" R"(\n\t\r\b\f )" "\xC3\xA9\xE2\x80\xA6\"";

TEST(RecordText, SaltAndSecrets) {
  EXPECT_EQ(salt_to_json({std::string(AWKWARD), 18446744073709551615ull}),
            "{\"salt\":" + std::string(AWKWARD_JSON) + ",\"since\":18446744073709551615}");
  EXPECT_EQ(secrets_to_json({}), "{}");
  EXPECT_EQ(secrets_to_json({{"b", std::string(AWKWARD)}, {"a\"", ""}}),
            "{\n  \"a\\\"\": \"\",\n  \"b\": " + std::string(AWKWARD_JSON) + "\n}");
}

TEST(RecordText, StoredSignIn) {
  auth::Stored s{std::string(AWKWARD), "sub", "user", std::nullopt, "https://p/x.png", std::nullopt, "https://id/", "cli"};
  EXPECT_EQ(auth::encode_stored(s),
            "{\"refresh_token\":" + std::string(AWKWARD_JSON) +
                R"(,"subject":"sub","username":"user","email":null,"picture":"https://p/x.png","plan":null,)"
                R"("issuer":"https://id/","client_id":"cli"})");
  s = {"t", "", "", "a@b", std::nullopt, "", "", ""};
  EXPECT_EQ(auth::encode_stored(s),
            R"({"refresh_token":"t","subject":"","username":"","email":"a@b","picture":null,"plan":"",)"
            R"("issuer":"","client_id":""})");
}

class SealedRecordText : public quarn::test::LocalStateTest {};

TEST_F(SealedRecordText, MarkerAndProfileMeta) {
  sign_in();
  // Bytes that are not UTF-8: a cut-off sequence and a lone byte each become one U+FFFD.
  const std::string url = std::string(AWKWARD) + "\xE2\x82x\xFF\xED\xA0\x80";
  const std::string url_json = std::string(AWKWARD_JSON).substr(0, AWKWARD_JSON.size() - 1) +
                               "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"";
  ASSERT_TRUE(write_seal_marker(4294967295u, url));
  EXPECT_EQ(read_bytes(account_dir() / ".sealed"), "{\"gen\":4294967295,\"signal\":" + url_json + ",\"v\":1}");
  save_profile_meta(url);
  EXPECT_EQ(read_bytes(account_dir() / "profile.meta.json"), "{\"signal\":" + url_json + ",\"v\":1}");
}

}  // namespace
