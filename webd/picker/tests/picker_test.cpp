// What the choosers hand over, read as items, and the two path checks over a temporary tree with
// links: chosen files known, chosen folders known and granted with everything below them, and no
// detour (a "..", a link) out of a grant. The one-dialog claim on its flags.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "tests/support/process.hpp"
#include "core/env.hpp"
#include "webd/picker/native_picker.hpp"
#include "webd/picker/picker.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;

// Starts the coroutine on the runtime and blocks the test thread until it ends, so arguments held
// by the caller stay alive meanwhile. get() rethrows what the coroutine threw, which the poisoning
// test relies on; a coroutine stuck for 60 seconds becomes an exception.
template <class T>
T run(Runtime& rt, boost::asio::awaitable<T> op) {
  auto done = boost::asio::co_spawn(rt.executor(), std::move(op), boost::asio::use_future);
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) throw std::runtime_error("check hung");
  return done.get();
}

void write(const std::string& path, std::size_t bytes) { std::ofstream(path) << std::string(bytes, 'x'); }

class Picker : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path()).string();
    fs::create_directories(root_ + "/pick/sub");
    fs::create_directories(root_ + "/outside");
    write(root_ + "/a.txt", 3);
    write(root_ + "/b.txt", 0);
    write(root_ + "/c.txt", 5);
    write(root_ + "/pick/inner.txt", 7);
    // This link lies inside the folder that gets granted but leads out of it; the next one lies
    // beside that folder and leads to a plain file.
    fs::create_directory_symlink(root_ + "/outside", root_ + "/pick/link-to-outside");
    fs::create_symlink(root_ + "/a.txt", root_ + "/link-to-a");
  }
  std::vector<PickedItem> items(const std::string& output) { return picked_items_from_output(output); }
  // On refusal the message goes to failed, when given; on success failed keeps its earlier value.
  bool known(std::vector<std::string> paths, std::string* failed = nullptr) {
    auto r = run(rt_, picked_path_known(state_, paths));
    if (!r && failed) *failed = r.error().message;
    return r.has_value();
  }
  // The result reads inversely: nullopt means granted, and a value is the refusal's message.
  std::optional<std::string> granted(const std::string& path) {
    auto r = run(rt_, path_is_granted(state_, path));
    if (r) return std::nullopt;
    return r.error().message;
  }
  // The items are kept in a local because recording takes only a span over them, which must stay
  // valid until run returns.
  void record(const std::string& output) {
    const auto picked = items(output);
    run(rt_, record_picked_items(state_, picked));
  }

  testing::TempDir dir_{"quarn-picker"};
  std::string root_;
  AppState state_ = make_app_state({});
  // Declared after the state, so it is destroyed before the sets and locks its coroutines use.
  Runtime rt_{1};
};

TEST_F(Picker, OutputLinesBecomeItems) {
  const auto r = root_;
  // The path with the byte FF is dropped because its replacement character names no existing file,
  // not because the line is malformed. The "vanished path" row also ends without a newline, so it
  // covers an unterminated last line.
  const struct {
    std::string what, output;
    std::vector<std::string> paths;
  } cases[] = {
      {"lines", r + "/a.txt\n" + r + "/b.txt\n" + r + "/c.txt\n", {r + "/a.txt", r + "/b.txt", r + "/c.txt"}},
      {"CR LF and blank lines", r + "/a.txt\r\n\r\n\n" + r + "/b.txt\r\n", {r + "/a.txt", r + "/b.txt"}},
      {"surrounding blanks", "  \t" + r + "/a.txt \xC2\xA0\n", {r + "/a.txt"}},
      {"vanished path", r + "/gone.txt\n" + r + "/c.txt", {r + "/c.txt"}},
      {"invalid UTF-8", r + "/a\xFF.txt\n" + r + "/a.txt", {r + "/a.txt"}},
      {"folder with a trailing slash", r + "/pick/\n", {r + "/pick/"}},
      {"nothing (a cancel)", "", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& item : items(c.output)) got.push_back(item.path);
    EXPECT_EQ(got, c.paths) << c.what;
  }
  const auto three = items(r + "/a.txt\n" + r + "/pick\n" + r + "/pick/\n" + r + "/link-to-a");
  ASSERT_EQ(three.size(), 4u);
  EXPECT_EQ(three[0].name, "a.txt");
  EXPECT_EQ(three[0].size, 3u);
  EXPECT_FALSE(three[0].is_dir);
  EXPECT_EQ(three[1].name, "pick");
  EXPECT_TRUE(three[1].is_dir);
  struct ::stat folder{};
  ASSERT_EQ(::stat((r + "/pick").c_str(), &folder), 0);
  EXPECT_EQ(three[1].size, static_cast<std::uint64_t>(folder.st_size));
  EXPECT_EQ(three[2].name, "");
  EXPECT_EQ(three[3].name, "link-to-a");
  EXPECT_EQ(three[3].size, 3u);  // the link followed
}

TEST_F(Picker, ChosenFilesAreKnownAndGrantNothing) {
  record(root_ + "/a.txt\n" + root_ + "/b.txt\n" + root_ + "/c.txt\n");
  EXPECT_TRUE(known({root_ + "/a.txt", root_ + "/b.txt", root_ + "/c.txt"}));
  EXPECT_TRUE(known({}));
  // Doubled slashes, "." and "..", and a link all resolve to chosen files, so each spelling
  // passes.
  EXPECT_TRUE(known({root_ + "//a.txt", root_ + "/./b.txt", root_ + "/pick/../c.txt", root_ + "/link-to-a"}));
  std::string failed;
  // Two of these paths fail, and the error names the earlier one, which fixes the order of
  // checking.
  EXPECT_FALSE(known({root_ + "/a.txt", root_ + "/pick/inner.txt", root_ + "/gone"}, &failed));
  EXPECT_EQ(failed, root_ + "/pick/inner.txt");
  EXPECT_FALSE(known({"a.txt"}, &failed));
  EXPECT_EQ(failed, "a.txt");
  // Choosing files grants no destination: neither the file itself nor the folder around it.
  EXPECT_EQ(granted(root_ + "/a.txt"), root_ + "/a.txt");
  EXPECT_EQ(granted(root_), root_);
}

TEST_F(Picker, AChosenFolderIsKnownAndGrantedWithEverythingBelowIt) {
  std::string failed;
  EXPECT_FALSE(known({root_ + "/pick"}, &failed)) << "nothing was chosen yet";
  record("");  // a cancel adds nothing
  EXPECT_EQ(granted(root_ + "/pick"), root_ + "/pick");
  record(root_ + "/pick\n");
  EXPECT_TRUE(known({root_ + "/pick/"}));
  // Being known is an exact match, unlike a grant: choosing a folder does not make the files in it
  // known.
  EXPECT_FALSE(known({root_ + "/pick/inner.txt"}, &failed));
  EXPECT_EQ(failed, root_ + "/pick/inner.txt");
  // In pick/sub/../sub/new only "new" is missing, so the ".." is resolved by the file system and
  // passes. In pick/new/../x the missing "new" leaves the ".." unresolved, and it is refused
  // although it would end inside the grant. The link rows resolve to outside, which was not
  // chosen.
  const struct {
    std::string path;
    bool granted;
  } cases[] = {
      {root_ + "/pick", true},
      {root_ + "//pick/./sub", true},
      {root_ + "/pick/inner.txt", true},
      {root_ + "/pick/new/deeper", true},
      {root_ + "/pick/sub/../sub/new", true},
      {root_ + "/outside/../pick/new", true},
      {root_ + "/pick/new/../../outside", false},
      {root_ + "/pick/new/../x", false},
      {root_ + "/pick/link-to-outside/x", false},
      {root_ + "/pick/link-to-outside", false},
      {root_ + "/pick/../outside", false},
      {root_, false},
      {"pick/new", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto refused = granted(c.path);
    EXPECT_EQ(!refused, c.granted) << c.path;
    if (refused) {
      EXPECT_EQ(*refused, c.path);
    }
  }
}

// A holder that leaves by an exception poisons its set: both checks then refuse with their own
// text, and recording skips that set but still fills the other.
boost::asio::awaitable<void> fail_while_holding(Locked<std::set<fs::path>>& set) {
  // Locals are destroyed in reverse order, so the throw marks the set poisoned while the lock is
  // still held. The half-made entry stays in the set.
  auto held = co_await set.lock.lock();
  PoisonOnThrow poison(set.poisoned);
  set.value.insert("/half-done");
  throw std::runtime_error("holder failed");
}

TEST_F(Picker, APoisonedSetIsNeverReadOrChangedAgain) {
  record(root_ + "/a.txt\n" + root_ + "/pick\n");
  EXPECT_FALSE(state_.picked_paths->poisoned) << "a holder that returns leaves the set usable";
  EXPECT_THROW(run(rt_, fail_while_holding(*state_.picked_paths)), std::runtime_error);
  ASSERT_TRUE(state_.picked_paths->poisoned);
  std::string failed;
  EXPECT_FALSE(known({root_ + "/a.txt"}, &failed));
  EXPECT_EQ(failed, "picker state unavailable");
  EXPECT_FALSE(known({}, &failed)) << "not even an empty list passes";
  EXPECT_EQ(granted(root_ + "/pick/new"), std::nullopt) << "the other set stands";

  // Copied after the poisoning, so it includes the half-made entry; equality below shows that
  // recording added nothing.
  const auto picked_before = state_.picked_paths->value;
  // The file would go to the poisoned set alone; the folder still reaches the granted one, as the
  // last check of this step shows.
  record(root_ + "/b.txt\n" + root_ + "/outside\n");
  EXPECT_EQ(state_.picked_paths->value, picked_before);
  EXPECT_EQ(granted(root_ + "/outside"), std::nullopt);

  EXPECT_THROW(run(rt_, fail_while_holding(*state_.granted_dirs)), std::runtime_error);
  EXPECT_EQ(granted(root_ + "/pick"), "picker state unavailable");
  // The absolute-path test comes before the lock and the poisoned flag, so the message is the path
  // and not the state error.
  EXPECT_EQ(granted("relative"), "relative") << "a relative path is refused as itself first";
}

TEST_F(Picker, TheProgramNamedForTestsIsRunByArgvAndReadAsAChooser) {
  // Each argument is printed with CR LF and a blank line after it, so both must be stripped to get
  // the paths. The first path is named after the kind asked for: "folder" exists and gives two
  // items, the other kind names nothing and leaves one.
  const std::string script = root_ + "/chooser";
  // Prints what it was asked for, then paths in the chooser's form.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\r\\n\\n' \"" + root_ + "/$1\" \"" + root_ + "/a.txt\"\n";
  fs::permissions(script, fs::perms::owner_all);
  fs::create_directory(root_ + "/folder");
  {
    // The enclosing block ends this override before the next one is set.
    EnvOverride env({{std::string(PICKER_ENV), script}});
    auto folders = run_native_picker(true);
    ASSERT_TRUE(folders) << folders.error().message;
    ASSERT_EQ(folders->size(), 2u);
    EXPECT_EQ((*folders)[0].path, root_ + "/folder");
    EXPECT_TRUE((*folders)[0].is_dir);
    EXPECT_EQ((*folders)[1].name, "a.txt");
    auto files = run_native_picker(false);
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 1u) << "no file named \"files\" exists";
  }
  EnvOverride missing({{std::string(PICKER_ENV), root_ + "/no-such-chooser"}});
  auto failed = run_native_picker(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "could not run " + root_ + "/no-such-chooser");
}

TEST(DialogClaim, OneDialogPerFlagUntilTheClaimEnds) {
  auto picker_busy = std::make_shared<std::atomic<bool>>(false);
  auto file_dialog_busy = std::make_shared<std::atomic<bool>>(false);
  {
    auto first = DialogClaim::take(picker_busy);
    ASSERT_TRUE(first);
    // A failed take creates no claim, so nothing is destroyed here that could clear the flag of
    // the first holder.
    EXPECT_FALSE(DialogClaim::take(picker_busy));
    // Another flag is another rule.
    auto storage = DialogClaim::take(file_dialog_busy);
    EXPECT_TRUE(storage);
    // A claim moved into the dialog's task stays held there.
    auto moved = std::move(*first);
    // Destroys the emptied claim. The flag must stay set, because the moved one now owns it until
    // the block ends.
    first.reset();
    EXPECT_FALSE(DialogClaim::take(picker_busy));
  }
  EXPECT_FALSE(picker_busy->load());
  // This claim is a temporary that dies within the statement, so the flag is free again on the
  // next line.
  EXPECT_TRUE(DialogClaim::take(picker_busy));
  EXPECT_FALSE(picker_busy->load());
}

}  // namespace
}  // namespace quarn::webd
