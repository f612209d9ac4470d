#include "signal/tag_event.hpp"

#include <gtest/gtest.h>

using namespace quarn;

namespace {

std::optional<TagEvent> read(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return tag_event_from_value(v ? std::optional<json::Value>(*v) : std::nullopt);
}

}  // namespace

TEST(TagEventRecord, OnlyKindIsRequired) {
  auto declined = read(R"({"kind":"offerDeclined","id":"o1","from":"u1"})");
  ASSERT_TRUE(declined);
  EXPECT_EQ(*declined, (TagEvent{.kind = "offerDeclined", .id = "o1", .from = "u1"}));
  auto array = read(R"(["offer"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, TagEvent{.kind = "offer"});
  EXPECT_EQ(read(R"({"kind":"somethingNew"})")->kind, "somethingNew");
  EXPECT_FALSE(read(R"({"id":"o1"})"));
  EXPECT_FALSE(tag_event_from_value(std::nullopt));
}

TEST(TagEventRecord, FilesInBothFormsAndAnyBadElementFailsTheEvent) {
  auto two = read(R"({"kind":"offer","files":[["a.txt",12],{"n":"b","s":3,"x":true}]})");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->files, (std::vector<TagFile>{{"a.txt", 12}, {"b", 3}}));
  for (const char* t : {R"({"kind":"offer","files":[{"n":"a.txt"}]})", R"({"kind":"offer","files":{"n":"a","s":1}})",
                        R"({"kind":"offer","files":null})", R"({"kind":"offer","files":[["a"]]})",
                        R"({"kind":"offer","files":[["a",1,2]]})", R"({"kind":"offer","files":[{"n":"a","s":-1}]})",
                        R"({"kind":"offer","files":[{"n":"a","s":1.5}]})", R"({"kind":"offer","files":[{"n":5,"s":1}]})",
                        R"({"kind":"offer","files":[{"n":"ok","s":1},7]})"})
    EXPECT_FALSE(read(t)) << t;
}

TEST(TagEventRecord, FieldTypes) {
  auto past = read(R"({"kind":"offer","expiresAt":-5,"ts":-9223372036854775808,"totalBytes":18446744073709551615})");
  ASSERT_TRUE(past);
  EXPECT_EQ(past->expires_at, -5);
  EXPECT_EQ(past->ts, INT64_MIN);
  for (const char* t : {R"({"kind":"message","replay":"yes"})", R"({"kind":"offer","expiresAt":9223372036854775808})",
                        R"({"kind":"offer","totalBytes":-1})", R"({"kind":"offer","ts":1.0})", R"({"kind":null})",
                        R"({"kind":"offer","body":null})"})
    EXPECT_FALSE(read(t)) << t;
}

TEST(TagFileList, RejectsNonArrays) {
  auto null_files = tag_file_from_value(json::Value());
  ASSERT_FALSE(null_files);
  EXPECT_EQ(null_files.error().code, json::ErrorCode::InvalidType);
  auto missing = tag_file_from_value(*json::parse(R"([{"s":1}])"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, json::ErrorCode::MissingField);
  EXPECT_TRUE(tag_file_from_value(*json::parse("[]"))->empty());
}

TEST(TagEventRecord, HubFormLeavesOutEmptyMembers) {
  TagEvent offer{.kind = "offer", .id = "o", .from = "u", .files = {{"a.txt", 12}}, .total_bytes = 12, .key = "k",
                 .expires_at = 1700000000};
  const std::string text = json::to_string(to_value(offer));
  EXPECT_EQ(text, R"({"expiresAt":1700000000,"files":[{"n":"a.txt","s":12}],"from":"u","id":"o","key":"k",)"
                  R"("kind":"offer","totalBytes":12})");
  EXPECT_EQ(read(text), offer);
  EXPECT_EQ(json::to_string(to_value(TagEvent{.kind = "message", .body = "hi", .ts = -1, .replay = true})),
            R"({"body":"hi","kind":"message","replay":true,"ts":-1})");
}
