// One contract for every object-store backend, run against each: put, get and ranges, head,
// listings, copy, rename, overwrite, delete, multipart writers and what a failed write leaves.
// Then the local folder's own guarantees: keys that would leave the root, and symbolic links.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "s3/azure_store.hpp"
#include "s3/client.hpp"
#include "s3/gcs_store.hpp"
#include "s3/local_store.hpp"
#include "s3/object_store.hpp"
#include "s3/s3_store.hpp"
#include "tests/support/azurite.hpp"
#include "tests/support/fake_gcs.hpp"
#include "tests/support/process.hpp"
#include "tests/support/s3rver.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/store_reads.hpp"

namespace quarn::s3 {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A backend under test: the store, and what its storage holds besides objects (temporaries,
// unfinished uploads) so a test can say nothing was left behind.
struct Backend {
  // Owned by the fixture through backend_. It stays null when skip is set, so nothing may use it
  // before SetUp has looked at skip.
  std::unique_ptr<ObjectStore> store;
  // Called after the writes under test, and it may block while it waits for clean-up to arrive. An
  // empty result means storage holds nothing but objects.
  std::function<std::vector<std::string>()> leftovers;
  // When true, StreamedPutNeedsItsLength still expects the put to fail but no longer checks that
  // the key is absent afterwards.
  bool keeps_cut_bodies = false;
  // When false, AbortedOrDroppedWriterLeavesNothing leaves out its leftovers() check and relies on
  // head and the listings.
  bool aborts_uploads = true;
  // The reason this backend cannot run here. Empty means ready; any text makes SetUp skip the test
  // instead of failing it.
  std::string skip;
};

using BackendFactory = std::function<Backend()>;

// The parameter is a backend name. Each test gets a new fixture, and with it its own storage, so
// tests may assume an empty store and reuse keys freely.
class StoreContract : public ::testing::TestWithParam<std::string> {
 protected:
  // skip is tested before the store, because a backend that could not start returns with a null
  // store. The assertion then catches a name that matches no branch of make_backend: that yields a
  // default Backend, with neither a store nor a reason.
  void SetUp() override {
    backend_ = make_backend(GetParam());
    if (!backend_.skip.empty()) GTEST_SKIP() << backend_.skip;
    ASSERT_TRUE(backend_.store);
  }

  // Starts what the named backend needs and opens a store on it. Directories, servers and clients
  // go into fixture members rather than locals, because the store and the leftovers callbacks go
  // on using them after this returns. A step that fails puts its message in skip and returns
  // early.
  Backend make_backend(const std::string& name) {
    Backend b;
    if (name == "local") {
      dir_ = std::make_unique<testing::TempDir>("quarn-local-store");
      auto s = open_local_store(dir_->path());
      if (!s) {
        b.skip = s.error().message;
        return b;
      }
      b.store = std::move(*s);
      const std::string root = dir_->path();
      // The path is captured by value, since the callback outlives this function's locals.
      b.leftovers = [root] {
        std::vector<std::string> found;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
          // Only the last path component is compared, so a temporary is found at whatever depth it
          // was written.
          if (e.path().filename().string().starts_with(LOCAL_TEMP_PREFIX)) found.push_back(e.path().string());
        }
        return found;
      };
    }
    if (name == "s3rver") {
      server_ = std::make_unique<testing::S3rver>();
      if (!server_->ok()) {
        b.skip = server_->error();
        return b;
      }
      // Filled in before open_s3_store, which takes the endpoint, addressing style, bucket and
      // access key from here. The secret key is passed separately.
      profile_.endpoint = server_->endpoint();
      profile_.path_style = true;
      profile_.allow_http = true;
      profile_.bucket = server_->bucket();
      profile_.access_key = testing::S3rver::access_key;
      auto client = http::StreamClient::create();
      if (!client) {
        b.skip = client.error().message;
        return b;
      }
      client_ = *client;
      b.store = open_s3_store(profile_, *client_, testing::S3rver::secret_key);
      // The server's start-up check leaves an object of its own.
      if (!run(b.store->remove("probe.txt"))) b.skip = "cannot clear the bucket";
      // The server keeps each unfinished upload as a folder of its own; an abort removes it. A
      // dropped writer aborts from a detached task, so give that a moment to arrive.
      const std::string uploads = server_->data_dir() + "/" + server_->bucket() + "/._S3rver_uploads";
      // Polls up to 200 times, 50 ms apart, so about ten seconds at worst, and stops as soon as
      // the folder is empty. What is still there after the last round is returned, so a failing
      // comparison names the uploads.
      b.leftovers = [uploads] {
        std::vector<std::string> open;
        for (int round = 0; round < 200; ++round) {
          open.clear();
          // With an error code the iterator becomes the end iterator instead of throwing, so an
          // uploads folder that does not exist counts as no open uploads.
          std::error_code ec;
          for (const auto& e : fs::directory_iterator(uploads, ec)) open.push_back(e.path().filename().string());
          if (open.empty()) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return open;
      };
      // It keeps what arrived of a body cut short, where a service discards it, and it refuses
      // AbortMultipartUpload (405), so the aborts are shown against the recording server instead.
      b.keeps_cut_bodies = true;
      b.aborts_uploads = false;
    }
    if (name == "azurite_tls" || name == "azurite_emulator") {
      const bool tls = name == "azurite_tls";
      azurite_ = std::make_unique<testing::Azurite>(tls);
      if (!azurite_->ok()) {
        b.skip = azurite_->error();
        return b;
      }
      // Starts out with the values for the TLS case. The emulator branch below replaces the whole
      // config, and as a Result it can carry that call's error to the one check after both
      // branches.
      Result<AzureConfig> config = AzureConfig{testing::Azurite::account, testing::Azurite::account_key,
                                               azurite_->account_endpoint(), azurite_->container(), false};
      http::StreamClientOptions options;
      if (tls) {
        // The test server's certificate authority has to be in the options before the client is
        // created from them further down.
        options.extra_root_pems.push_back(azurite_->ca_pem());
      } else {
        // The override lasts only to the end of this block, so the emulator config has to be built
        // inside it.
        testing::ScopedEnv moved("QUARN_AZURE_EMULATOR_URL", azurite_->origin().c_str());
        config = azure_emulator_config(azurite_->container());
      }
      if (!config) {
        b.skip = config.error().message;
        return b;
      }
      auto client = http::StreamClient::create(std::move(options));
      // A client that could not be created passes its error on as the store's error, so the single
      // check below covers both steps.
      auto s = client ? open_azure_store(*config, *client) : std::unexpected(client.error());
      if (!s) {
        b.skip = s.error().message;
        return b;
      }
      b.store = std::move(*s);
      // Blocks never committed are not blobs and the service gives no call to drop them early, so
      // what a writer leaves is shown by the listings alone.
      b.leftovers = [] { return std::vector<std::string>{}; };
      // The callback above is empty whatever happens, so checking it after an abort would show
      // nothing.
      b.aborts_uploads = false;
    }
    if (name == "fake_gcs") {
      gcs_ = std::make_unique<testing::FakeGcs>();
      if (!gcs_->ok()) {
        b.skip = gcs_->error();
        return b;
      }
      // Set before google_endpoints() is called below, and kept in a member so that it holds for
      // the whole test rather than just this block.
      google_base_.emplace("QUARN_GOOGLE_API_BASE", gcs_->base_url().c_str());
      auto client = http::StreamClient::create();
      auto s = client ? open_gcs_store({gcs_->bucket(), gcs_->key_json(), google_endpoints()}, *client)
                      : std::unexpected(client.error());
      if (!s) {
        b.skip = s.error().message;
        return b;
      }
      b.store = std::move(*s);
      // A dropped writer cancels its session from a detached task; give that a moment to arrive.
      testing::FakeGcs* gcs = gcs_.get();
      // The raw pointer stays valid because gcs_ belongs to the fixture, as does the Backend
      // holding this callback. After the wait, each session still open becomes one entry, so two
      // stuck sessions give a list of two.
      b.leftovers = [gcs] {
        for (int round = 0; round < 200 && gcs->open_sessions() > 0; ++round)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return std::vector<std::string>(gcs->open_sessions(), "an open upload session");
      };
    }
    return b;
  }

  // Runs the coroutine on the runtime's threads and blocks the test thread until it ends. An
  // exception thrown inside is rethrown by get(). Calling this from a runtime thread would hold up
  // a thread the coroutine may need.
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(rt_.executor(), std::move(task), asio::use_future).get();
  }

  ObjectStore& store() { return *backend_.store; }

  // A failed ASSERT leaves only this helper. The calling test is marked failed but carries on with
  // its next line.
  void put(const std::string& key, const std::string& bytes) {
    auto r = run(store().put(key, bytes));
    ASSERT_TRUE(r) << key << ": " << r.error().message;
  }

  Result<std::string> get(const std::string& key, std::optional<GetRange> range = std::nullopt) {
    return run(testing::read_object(store(), key, range));
  }

  // Collects the keys page by page so tests can compare where the pages break, not just the keys.
  // There are two ways out: an error, which is also recorded as a failure, and a page without a
  // value, which marks the end. A page that came back empty would show up as an extra empty list.
  std::vector<std::vector<std::string>> pages(const std::string& prefix, std::size_t size) {
    std::vector<std::vector<std::string>> out;
    auto all = store().list_all(prefix, size);
    for (;;) {
      auto page = run(all->next());
      EXPECT_TRUE(page) << (page ? "" : page.error().message);
      if (!page || !*page) return out;
      auto& keys = out.emplace_back();
      for (const auto& o : **page) keys.push_back(o.key);
    }
  }

  // Repeatable bytes that are not plain text: index 0 gives 0, and index 1 gives 7919 >> 5 = 247.
  // Zero bytes and values above 127 both occur, so a backend that treated a body as text would be
  // noticed.
  static std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919) >> 5);
    return s;
  }

  Runtime rt_{2};  // first in, last out: the clients' sockets live on it
  std::unique_ptr<testing::TempDir> dir_;
  std::unique_ptr<testing::S3rver> server_;
  std::unique_ptr<testing::Azurite> azurite_;
  std::unique_ptr<testing::FakeGcs> gcs_;
  std::optional<testing::ScopedEnv> google_base_;
  Profile profile_;
  std::optional<http::StreamClient> client_;
  // Declared last and so destroyed first: the store goes while its client, its server and the
  // runtime still exist.
  Backend backend_;
};

TEST_P(StoreContract, PutGetHeadAndRanges) {
  const std::string body = pattern(300 * 1024 + 5);
  put("a/b.bin", body);
  auto head = run(store().head("a/b.bin"));
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->size, body.size());
  EXPECT_FALSE(head->etag.empty());
  // An error does not compare equal to a string, so this checks both that the read succeeded and
  // that the bytes match.
  EXPECT_EQ(get("a/b.bin"), body);

  const std::uint64_t n = body.size();
  struct Case {
    GetRange range;
    std::optional<std::string> bytes;  // none: refused with kind Invalid
  };
  // Both ends of a range are inclusive, so {0, 0} is one byte and {1000, 204800} is 203801 bytes.
  // An end past the object is cut to its size: {n - 10, n + 100} gives the last 10 bytes. A start
  // at or past the size is refused, with or without an end.
  const Case cases[] = {
      {{0, 0}, body.substr(0, 1)},
      {{n - 1, n - 1}, body.substr(n - 1)},
      {{1000, 200 * 1024}, body.substr(1000, 200 * 1024 - 1000 + 1)},
      {{n - 10, n + 100}, body.substr(n - 10)},
      {{17, std::nullopt}, body.substr(17)},
      {{n, std::nullopt}, std::nullopt},
      {{n + 5, n + 9}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}-{}", c.range.first, c.range.last ? std::to_string(*c.range.last) : ""));
    auto got = get("a/b.bin", c.range);
    if (c.bytes) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.bytes);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, ErrorKind::Invalid);
    }
  }

  // An empty object is still an object: it reads back as an empty string, not as NotFound. It is
  // read without a range because it has no valid first byte.
  put("empty", "");
  EXPECT_EQ(get("empty"), "");
}

TEST_P(StoreContract, MissingObjectsAreNotFound) {
  put("there/x", "x");
  // A success maps to Other, so an operation that wrongly succeeds fails the comparison, and
  // error() is not called on a result that holds a value.
  const auto kind = [](const auto& r) { return r ? ErrorKind::Other : r.error().kind; };
  EXPECT_EQ(kind(run(store().head("there/y"))), ErrorKind::NotFound);
  EXPECT_EQ(kind(run(store().head("nowhere/x"))), ErrorKind::NotFound);
  // "there" is only the first part of a key. A local folder has a real directory by that name,
  // which must not pass for an object.
  EXPECT_EQ(kind(run(store().head("there"))), ErrorKind::NotFound);
  EXPECT_EQ(kind(get("there/y")), ErrorKind::NotFound);
  EXPECT_EQ(kind(run(store().copy("there/y", "z"))), ErrorKind::NotFound);
  EXPECT_EQ(kind(run(store().rename("there/y", "z"))), ErrorKind::NotFound);
  // Removing what does not exist succeeds, whether or not anything else shares its folder.
  EXPECT_TRUE(run(store().remove("there/y")));
  EXPECT_TRUE(run(store().remove("nowhere/y")));
}

TEST_P(StoreContract, ListsOneLevelAndEverythingAcrossPages) {
  // Each object's content is its own key, so its size is the key's length; the check on "top.txt"
  // further down relies on that.
  for (const char* key : {"top.txt", "dir/x.txt", "dir/sub/y.txt", "dir/sub/z.txt", "dis.txt", "dz/q"}) put(key, key);

  struct Case {
    std::string prefix;
    std::vector<std::string> folders, objects;
  };
  // A prefix is plain text and need not end at a slash: "di" matches both "dir/" and "dis.txt" but
  // not "dz/q". Deeper keys fold into one folder entry with its trailing slash, so the two keys
  // under dir/sub/ appear once. A prefix that matches nothing is an empty success, not an error.
  const Case cases[] = {
      {"", {"dir/", "dz/"}, {"dis.txt", "top.txt"}},
      {"dir/", {"dir/sub/"}, {"dir/x.txt"}},
      {"di", {"dir/"}, {"dis.txt"}},
      {"dir/sub/", {}, {"dir/sub/y.txt", "dir/sub/z.txt"}},
      {"nothing/", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto got = run(store().list(c.prefix));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->folders, c.folders);
    std::vector<std::string> keys;
    for (const auto& o : got->objects) keys.push_back(o.key);
    EXPECT_EQ(keys, c.objects);
  }
  auto top = run(store().list(""));
  ASSERT_TRUE(top);
  ASSERT_EQ(top->objects.size(), 2u);
  EXPECT_EQ(top->objects[1].size, std::string("top.txt").size());

  using Pages = std::vector<std::vector<std::string>>;
  // Order is by the whole key across folders: "dir/sub/z.txt" comes before "dir/x.txt" because s
  // sorts before x. Six keys in pages of two make exactly three pages, with no empty fourth.
  EXPECT_EQ(pages("", 2), (Pages{{"dir/sub/y.txt", "dir/sub/z.txt"}, {"dir/x.txt", "dis.txt"}, {"dz/q", "top.txt"}}));
  EXPECT_EQ(pages("dir/", 1000), (Pages{{"dir/sub/y.txt", "dir/sub/z.txt", "dir/x.txt"}}));
  // Five keys with a page size of five: a page that is exactly full must not be followed by an
  // empty one.
  EXPECT_EQ(pages("d", 5), (Pages{{"dir/sub/y.txt", "dir/sub/z.txt", "dir/x.txt", "dis.txt", "dz/q"}}));
  EXPECT_EQ(pages("none/", 5), Pages{});
}

TEST_P(StoreContract, CopyRenameOverwriteAndDelete) {
  put("src/a", "alpha");
  put("dst/b", "bravo");
  ASSERT_TRUE(run(store().copy("src/a", "dst/b")));
  EXPECT_EQ(get("dst/b"), "alpha");
  EXPECT_EQ(get("src/a"), "alpha");

  ASSERT_TRUE(run(store().copy("src/a", "fresh/c")));
  EXPECT_EQ(get("fresh/c"), "alpha");

  // New content, so that the rename's result can be told from the "alpha" the earlier copy left in
  // dst/b.
  put("src/a", "again");
  ASSERT_TRUE(run(store().rename("src/a", "dst/b")));
  EXPECT_EQ(get("dst/b"), "again");
  EXPECT_EQ(run(store().head("src/a")).error().kind, ErrorKind::NotFound);
  auto top = run(store().list(""));
  ASSERT_TRUE(top);
  // src/ has lost its only object and must go from the listing, even where a backend keeps real
  // directories.
  EXPECT_EQ(top->folders, (std::vector<std::string>{"dst/", "fresh/"}));

  ASSERT_TRUE(run(store().remove("dst/b")));
  EXPECT_EQ(run(store().head("dst/b")).error().kind, ErrorKind::NotFound);
  EXPECT_TRUE(run(store().remove("dst/b")));
  top = run(store().list(""));
  ASSERT_TRUE(top);
  EXPECT_EQ(top->folders, (std::vector<std::string>{"fresh/"}));
}

TEST_P(StoreContract, StreamedPutNeedsItsLength) {
  const std::string body = pattern(700 * 1024);
  // Hands out 64 KiB at a time: 700 KiB makes ten full pieces and one of 60 KiB. After that at
  // equals the body's size, where substr gives an empty string rather than throwing, so further
  // calls simply return nothing.
  auto source = [body, at = std::size_t(0)]() mutable -> asio::awaitable<Result<std::string>> {
    std::string piece = body.substr(at, 64 * 1024);
    at += piece.size();
    co_return piece;
  };
  ASSERT_TRUE(run(store().put_stream("s/ok.bin", source, body.size())));
  EXPECT_EQ(get("s/ok.bin"), body);

  // One byte too few and one too many: the source yields more than was declared, then less. Both
  // must fail.
  for (const std::uint64_t wrong : {std::uint64_t(body.size() - 1), std::uint64_t(body.size() + 1)}) {
    // A new source for each round, because the position is part of its state and has to start at
    // 0.
    auto again = [body, at = std::size_t(0)]() mutable -> asio::awaitable<Result<std::string>> {
      std::string piece = body.substr(at, 64 * 1024);
      at += piece.size();
      co_return piece;
    };
    EXPECT_FALSE(run(store().put_stream("s/bad.bin", again, wrong)));
    if (!backend_.keeps_cut_bodies) {
      EXPECT_EQ(run(store().head("s/bad.bin")).error().kind, ErrorKind::NotFound);
    }
  }
  EXPECT_EQ(backend_.leftovers(), std::vector<std::string>{});
}

TEST_P(StoreContract, MultipartWriterMakesTheObjectOnlyWhenFinished) {
  const std::string body = pattern(12 << 20);
  auto writer = run(store().start_multipart("big/twelve.bin", 2));
  ASSERT_TRUE(writer) << writer.error().message;
  // Twelve writes of 1 MiB. The head after each shows that the object does not become visible
  // early, however many parts have gone out by then.
  for (std::size_t at = 0; at < body.size(); at += 1 << 20) {
    ASSERT_TRUE(run((*writer)->write(body.substr(at, 1 << 20))));
    EXPECT_EQ(run(store().head("big/twelve.bin")).error().kind, ErrorKind::NotFound);
  }
  ASSERT_TRUE(run((*writer)->wait_in_flight(0)));
  auto done = run((*writer)->finish());
  ASSERT_TRUE(done) << done.error().message;
  auto got = get("big/twelve.bin");
  ASSERT_TRUE(got) << got.error().message;
  // Compared as a boolean so that a mismatch does not print two 12 MiB strings.
  EXPECT_TRUE(*got == body);
  EXPECT_EQ(backend_.leftovers(), std::vector<std::string>{});
}

TEST_P(StoreContract, AbortedOrDroppedWriterLeavesNothing) {
  const std::string chunk = pattern(6 << 20);
  // Both rounds use the same key, so the second also shows that an abort does not stand in the way
  // of a new upload there.
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "aborted");
    {
      auto writer = run(store().start_multipart("half/gone.bin", 2));
      ASSERT_TRUE(writer) << writer.error().message;
      auto wrote = run((*writer)->write(chunk));
      ASSERT_TRUE(wrote) << wrote.error().message;
      // In the dropped round neither abort nor finish is called. The writer is destroyed at the
      // closing brace of this block, before the checks below, and clean-up is left to that.
      if (!drop) {
        ASSERT_TRUE(run((*writer)->abort()));
      }
    }
    EXPECT_EQ(run(store().head("half/gone.bin")).error().kind, ErrorKind::NotFound);
    // Asks for the whole store to be empty, not just this key, so whatever a server creates for
    // itself must have been removed during set-up.
    EXPECT_EQ(pages("", 100), std::vector<std::vector<std::string>>{});
    if (backend_.aborts_uploads) {
      EXPECT_EQ(backend_.leftovers(), std::vector<std::string>{});
    }
  }
}

// Each value must match a name in make_backend. It also becomes the test's name suffix, where
// GoogleTest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, StoreContract,
                         ::testing::Values("local", "s3rver", "azurite_tls", "azurite_emulator", "fake_gcs"),
                         [](const auto& info) { return info.param; });

// --- the local folder's root --------------------------------------------------------------------

class LocalRoot : public ::testing::Test {
 protected:
  // root and outside are siblings in one temporary directory, so "../outside/secret.txt" would
  // reach a real file if a key were joined to the root unchecked. The unnamed stream closes at the
  // end of its statement, so the file is complete before the store opens.
  void SetUp() override {
    root_ = dir_.path() + "/root";
    outside_ = dir_.path() + "/outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
    std::ofstream(outside_ + "/secret.txt") << "secret";
    auto s = open_local_store(root_);
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(rt_.executor(), std::move(task), asio::use_future).get();
  }

  // Walks the parent of the root, so a file that landed in outside or beside the root shows up
  // too. Sorted because directory order is unspecified. It compares paths, not contents.
  std::vector<std::string> tree() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir dir_{"quarn-local-root"};
  std::string root_, outside_;
  std::unique_ptr<ObjectStore> store_;
  Runtime rt_{1};
};

TEST_F(LocalRoot, RefusesKeysThatWouldLeaveOrBendThePathAndTouchesNothing) {
  // Gives copy and rename a valid source, so that their refusal below can come only from the bad
  // key.
  ASSERT_TRUE(run(store_->put("inside/keep.txt", "keep")));
  const auto before = tree();
  // The explicit length of 3 keeps the zero byte in the key; without it the string would end at
  // "a". The last entry is a key shaped like the store's own temporaries, which the leftovers
  // check finds by that prefix.
  const std::string bad[] = {"../x",  "a/../../x", "a//b", "a/./b", std::string("a\0b", 3), "", "/abs", "dir/",
                             ".",     "..",        "../outside/secret.txt", std::string(LOCAL_TEMP_PREFIX) + "x"};
  for (const auto& key : bad) {
    SCOPED_TRACE(key);
    const std::string text = "bad object key: " + key;
    // ASSERT needs a function returning void, which this lambda is. A failure leaves only the
    // lambda, so the remaining operations are still tried for the same key.
    const auto refused = [&](const auto& r) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::Invalid);
      EXPECT_EQ(r.error().message, text);
    };
    refused(run(store_->put(key, "x")));
    refused(run(store_->head(key)));
    refused(run(store_->get(key, std::nullopt)));
    refused(run(store_->remove(key)));
    refused(run(store_->copy("inside/keep.txt", key)));
    refused(run(store_->copy(key, "inside/other.txt")));
    refused(run(store_->rename("inside/keep.txt", key)));
    refused(run(store_->start_multipart(key, 1)));
  }
  // No refused call may have created a folder, a temporary or a file, nor moved the kept one.
  EXPECT_EQ(tree(), before);
}

TEST_F(LocalRoot, SymbolicLinksInsideTheRootAreNotFollowed) {
  // Two kinds of link: a folder on the way to a key, and the key's own last component. Each is
  // tried below, since a check on the final name alone would miss the first.
  fs::create_directory_symlink(outside_, root_ + "/out");
  fs::create_symlink(outside_ + "/secret.txt", root_ + "/link.txt");
  const auto kind = [](const auto& r) { return r ? ErrorKind::Other : r.error().kind; };

  EXPECT_EQ(kind(run(store_->head("out/secret.txt"))), ErrorKind::NotFound);
  EXPECT_EQ(kind(run(store_->head("link.txt"))), ErrorKind::NotFound);
  EXPECT_EQ(kind(run(store_->get("out/secret.txt", std::nullopt))), ErrorKind::NotFound);
  EXPECT_EQ(kind(run(store_->get("link.txt", std::nullopt))), ErrorKind::NotFound);
  EXPECT_EQ(kind(run(store_->copy("link.txt", "copied"))), ErrorKind::NotFound);
  EXPECT_EQ(kind(run(store_->rename("out/secret.txt", "moved"))), ErrorKind::NotFound);
  // Only failure is required here, not a particular kind: the target lies beyond the linked
  // folder.
  EXPECT_FALSE(run(store_->put("out/new.txt", "x")));
  EXPECT_FALSE(run(store_->copy("link.txt", "out/c.txt")));
  // Reports success, as for a key that does not exist. That the file outside survived is checked
  // at the end of the test.
  EXPECT_TRUE(run(store_->remove("out/secret.txt")));
  EXPECT_TRUE(run(store_->remove("link.txt")));

  // The root holds nothing but the two links at this point, so they must be listed neither as a
  // folder nor as an object.
  auto top = run(store_->list(""));
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->folders.empty());
  EXPECT_TRUE(top->objects.empty());
  auto in_link = run(store_->list("out/"));
  ASSERT_TRUE(in_link);
  EXPECT_TRUE(in_link->objects.empty());
  auto all = store_->list_all("", 10);
  auto page = run(all->next());
  ASSERT_TRUE(page);
  // The call succeeds but carries no page: the walk ends at once instead of descending into the
  // linked folder.
  EXPECT_FALSE(page->has_value());

  // Writing over the link replaces the link, never the file it points at.
  ASSERT_TRUE(run(store_->put("link.txt", "mine")));
  // is_symlink looks at the entry itself, so this shows that a regular file has taken the link's
  // place.
  EXPECT_FALSE(fs::is_symlink(root_ + "/link.txt"));
  EXPECT_EQ(testing::read_file_text(outside_ + "/secret.txt"), "secret");
  EXPECT_EQ((std::vector<std::string>{outside_ + "/secret.txt"}),
            (std::vector<std::string>{fs::directory_iterator(outside_)->path().string()}));
}

}  // namespace
}  // namespace quarn::s3
