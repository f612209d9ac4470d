// The page's handle rules give the daemon's answer: one table of typed handles, run through the
// core's normalize_tag and through the page's own module under node.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/tag.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/process.hpp"

namespace quarn::webd {
namespace {

TEST(PageTagName, ThePageNamesEveryTypedHandleAsTheCoreDoes) {
  if (!quarn::testing::have_program("node")) GTEST_SKIP() << "node is not installed: run scripts/setup";
  const std::string table = (quarn::testing::source_path() / "webd/page/tests/tag_names.json").string();
  const std::string module = (quarn::testing::source_path() / "webd/ui/modules/tag_name.js").string();
  const std::string script =
      "const fs = await import('node:fs');"
      "const { normalizeTag } = await import('file://' + process.argv[2]);"
      "const typed = JSON.parse(fs.readFileSync(process.argv[1], 'utf8'));"
      "console.log(JSON.stringify(typed.map((t) => normalizeTag(t))));";
  const auto ran = quarn::testing::run_command({"node", "--input-type=module", "-e", script, table, module});
  ASSERT_EQ(ran.exit_code, 0) << ran.output;
  auto typed = json::parse(quarn::testing::read_file_text(table));
  auto page = json::parse(ran.output);
  ASSERT_TRUE(typed && typed->as_array() && page && page->as_array()) << ran.output;
  ASSERT_EQ(typed->as_array()->size(), page->as_array()->size());
  int refused = 0;
  for (std::size_t i = 0; i < typed->as_array()->size(); ++i) {
    const std::string& input = *(*typed->as_array())[i].as_string();
    const json::Object* answer = (*page->as_array())[i].as_object();
    ASSERT_NE(answer, nullptr) << input;
    const json::Value* tag = answer->find("tag");
    const json::Value* error = answer->find("error");
    const auto core = normalize_tag(input);
    SCOPED_TRACE(input);
    if (core) {
      ASSERT_TRUE(tag && tag->as_string());
      EXPECT_EQ(*tag->as_string(), *core);
    } else {
      ++refused;
      ASSERT_TRUE(error && error->as_string());
      EXPECT_EQ(*error->as_string(), core.error().message);
    }
  }
  // The table covers each of the five refusals and some handles that pass.
  EXPECT_GT(refused, 5);
  EXPECT_LT(refused, static_cast<int>(typed->as_array()->size()));
}

}  // namespace
}  // namespace quarn::webd
