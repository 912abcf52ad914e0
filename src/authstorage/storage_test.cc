/*
 * Drives the auth storage command end to end through Run: each call feeds one JSON request on an
 * in-memory stream and checks the exit code, standard output and error output. Each test gets a
 * fresh temporary base directory, with the storage root at base/store, which does not exist until
 * a request makes it. The helpers fill in version and root, then sort outcomes into successes (Ok)
 * and refusals (Refused). The tests cover the record lifecycle, content bounds, requests that must
 * change nothing, planted links and loose modes, root documents, paged listing and claims. They
 * also cover leftover temporaries, and a race and a crash driven through the Options seams.
 */
#include "authstorage/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace krv::authstorage {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sixty-four lowercase letters plus ".json" form a record name the command accepts. The same
// length in uppercase is refused below.
const std::string kRec(64, 'a');
const std::string kRecord = kRec + ".json";

// response() parses out as JSON, so it is only meaningful after a call that returned 0.
struct Outcome {
  int code;
  std::string out, err;
  json response() const { return json::parse(out); }
};

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array. root_ names
    // a child that no request has created yet.
    char tmpl[] = "/tmp/krv-authstorage-XXXXXX";
    base_ = ::mkdtemp(tmpl);
    root_ = base_ + "/store";
  }
  // Removes everything under base_, including planted links, the outside file and extra roots that
  // tests create beside store.
  void TearDown() override { fs::remove_all(base_); }

  // Sends the text byte for byte. This is needed for malformed input that cannot be built as a
  // json value.
  Outcome Call(const std::string& text) {
    std::istringstream in(text);
    std::ostringstream out, err;
    int code = authstorage::Run(base::Context::Background(), {}, in, out, err);
    return {code, out.str(), err.str()};
  }
  // Defaults version to 1 and root to root_ only when the request lacks them, so a case can still
  // override either one.
  Outcome Call(json request) {
    request["version"] = request.value("version", 1);
    if (!request.contains("root")) request["root"] = root_;
    return Call(request.dump());
  }
  // A success must exit 0, write nothing to err and end out with a newline, since the response is
  // one line. On failure a null json is returned so later expectations fail instead of parse
  // throwing.
  json Ok(json request) {
    Outcome o = Call(std::move(request));
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out.back(), '\n');
    return o.code == 0 ? o.response() : json();
  }
  // A refusal is code 1, an empty out and exactly the fixed message on err. The what text labels
  // the case that failed.
  void Refused(const Outcome& o, const std::string& what) {
    EXPECT_EQ(o.code, 1) << what;
    EXPECT_EQ(o.out, "") << what;
    EXPECT_EQ(o.err, "krv: auth storage request failed\n") << what;
  }
  static std::string B64(const std::string& s) { return EncodeBase64(s); }

  std::string base_, root_;
};

// Walks one name through read-missing, create, duplicate create, read, replace, list and a double
// remove, checking the exact response keys at each step.
TEST_F(StorageTest, RecordLifecycle) {
  // The first record operation makes the root and both children.
  json r = Ok({{"operation", "read"}, {"directory", "sessions"}, {"filename", kRecord}});
  // A read of a missing record answers with only version and ok, with no found key.
  EXPECT_EQ(r, (json{{"version", 1}, {"ok", true}}));
  for (const char* d : {"", "/sessions", "/oidc"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((root_ + d).c_str(), &st), 0);
    // Masks to the permission bits: the root and both children must be exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  r = Ok({{"operation", "create"}, {"directory", "sessions"}, {"filename", kRecord},
          {"contentBase64", B64("<one & two>")}});
  EXPECT_EQ(r, (json{{"version", 1}, {"ok", true}, {"created", true}}));
  // A create over an existing name still succeeds but omits created and leaves the first content
  // in place, as the read below shows.
  r = Ok({{"operation", "create"}, {"directory", "sessions"}, {"filename", kRecord},
          {"contentBase64", B64("other")}});
  EXPECT_EQ(r, (json{{"version", 1}, {"ok", true}}));
  Outcome read = Call(json{{"operation", "read"}, {"directory", "sessions"}, {"filename", kRecord}});
  // Compares raw text rather than parsed JSON, which pins the key order and the compact form of
  // the response line.
  EXPECT_EQ(read.out, "{\"version\":1,\"ok\":true,\"found\":true,\"contentBase64\":\"" +
                          B64("<one & two>") + "\"}\n");
  r = Ok({{"operation", "replace"}, {"directory", "sessions"}, {"filename", kRecord},
          {"contentBase64", B64("two")}});
  EXPECT_EQ(r, (json{{"version", 1}, {"ok", true}, {"replaced", true}}));
  r = Ok({{"operation", "list"}, {"directory", "sessions"}});
  ASSERT_EQ(r["entries"].size(), 1u);
  EXPECT_EQ(r["entries"][0]["name"], kRecord);
  // A listing that was not asked for continuation carries no more key.
  EXPECT_FALSE(r.contains("more"));
  r = Ok({{"operation", "remove"}, {"directory", "sessions"}, {"filename", kRecord}});
  EXPECT_EQ(r, (json{{"version", 1}, {"ok", true}, {"removed", true}}));
  r = Ok({{"operation", "remove"}, {"directory", "sessions"}, {"filename", kRecord}});
  EXPECT_EQ(r, (json{{"version", 1}, {"ok", true}}));
  r = Ok({{"operation", "list"}, {"directory", "oidc"}});
  EXPECT_EQ(r, (json{{"version", 1}, {"ok", true}, {"entries", json::array()}}));
}

// Decoded size limits: sessions takes up to 16384 bytes and oidc up to 8192. One byte more is
// refused and leaves no file. name++ gives each case its own record name, so an earlier create
// cannot turn a later one into an already-exists answer.
TEST_F(StorageTest, ContentBounds) {
  struct Case {
    const char* directory;
    std::size_t size;
    bool ok;
  } cases[] = {{"sessions", 16384, true}, {"sessions", 16385, false},
               {"oidc", 8192, true},      {"oidc", 8193, false}};
  char name = 'a';
  for (const Case& c : cases) {
    const std::string file = std::string(64, name++) + ".json";
    Outcome o = Call(json{{"operation", "create"}, {"directory", c.directory}, {"filename", file},
                          {"contentBase64", B64(std::string(c.size, 'x'))}});
    EXPECT_EQ(o.code, c.ok ? 0 : 1) << c.directory << " " << c.size;
    EXPECT_EQ(fs::exists(root_ + "/" + c.directory + "/" + file), c.ok);
  }
}

// Each case below must be refused, and afterwards both children must still be empty, so a refusal
// never leaves a record or a temporary behind.
TEST_F(StorageTest, RefusedRequestsChangeNothing) {
  Ok({{"operation", "ensure-layout"}});
  const std::string slot64 = "slot-64.json";
  const std::string b64 = B64("x");
  const json base{{"version", 1}, {"root", root_}};
  // with() merges extra over base, so an extra version or root replaces the default one.
  auto with = [&](json extra) {
    json r = base;
    r.update(extra);
    return r.dump();
  };
  // The cases cover empty and partial input, unknown or wrongly typed fields, two documents or
  // trailing text, and fields an operation does not take. They also cover unclean or
  // control-character roots, names outside a directory's pattern or with path parts, bad
  // directories, bad Base64 (unpadded, inner space, empty, oversized), listing parameters out of
  // range, bad config names, a missing config file, an escaped NUL and input of 65537 bytes.
  const std::string cases[] = {
      "",
      "{}",
      with({{"operation", "validate-root"}, {"extra", 1}}),
      with({{"operation", "validate-root"}, {"version", 2}}),
      with({{"operation", "validate-root"}, {"version", "1"}}),
      with({{"operation", "validate-root"}, {"version", 1.5}}),
      with({{"operation", "validate-root"}, {"directory", nullptr}}),
      with({{"operation", "validate-root"}}) + with({{"operation", "validate-root"}}),
      with({{"operation", "validate-root"}}) + " x",
      with({{"operation", "validate-root"}, {"filename", "a.yaml"}}),
      with({{"operation", "unknown"}}),
      with({{"operation", "validate-root"}, {"root", "relative"}}),
      with({{"operation", "validate-root"}, {"root", base_ + "/./store"}}),
      with({{"operation", "validate-root"}, {"root", base_ + "/st\u0085ore"}}),
      with({{"operation", "create"}, {"directory", "sessions"}, {"filename", "slot-01.json"}, {"contentBase64", b64}}),
      with({{"operation", "create"}, {"directory", "oidc"}, {"filename", slot64}, {"contentBase64", b64}}),
      with({{"operation", "replace"}, {"directory", "oidc"}, {"filename", "slot-01.json"}, {"contentBase64", b64}}),
      with({{"operation", "create"}, {"directory", "sessions"}, {"filename", "../" + kRecord}, {"contentBase64", b64}}),
      with({{"operation", "create"}, {"directory", "sessions"}, {"filename", kRec + "/x.json"}, {"contentBase64", b64}}),
      with({{"operation", "create"}, {"directory", "sessions"}, {"filename", std::string(64, 'A') + ".json"}, {"contentBase64", b64}}),
      with({{"operation", "create"}, {"directory", "other"}, {"filename", kRecord}, {"contentBase64", b64}}),
      with({{"operation", "create"}, {"directory", "sessions"}, {"filename", kRecord}, {"contentBase64", "eA"}}),
      with({{"operation", "create"}, {"directory", "sessions"}, {"filename", kRecord}, {"contentBase64", "e A="}}),
      with({{"operation", "create"}, {"directory", "sessions"}, {"filename", kRecord}, {"contentBase64", ""}}),
      with({{"operation", "create"}, {"directory", "sessions"}, {"filename", kRecord}, {"contentBase64", std::string(30000, 'A')}}),
      with({{"operation", "read"}, {"directory", "sessions"}, {"filename", kRecord}, {"contentBase64", b64}}),
      with({{"operation", "remove"}, {"directory", "sessions"}, {"filename", kRec + ".claim"}}),
      with({{"operation", "claim-consume"}, {"directory", "sessions"}, {"filename", kRecord}}),
      with({{"operation", "list"}, {"directory", "sessions"}, {"maximumEntries", 513}}),
      with({{"operation", "list"}, {"directory", "sessions"}, {"maximumEntries", -1}}),
      with({{"operation", "list"}, {"directory", "sessions"}, {"continuation", true}}),
      with({{"operation", "list"}, {"directory", "oidc"}, {"continuation", true}, {"maximumEntries", 5}}),
      with({{"operation", "list"}, {"directory", "sessions"}, {"afterName", kRecord}}),
      with({{"operation", "read-auth-config"}, {"filename", ".hidden.yaml"}}),
      with({{"operation", "read-auth-config"}, {"filename", "auth.yml"}}),
      with({{"operation", "read-auth-config"}, {"filename", "auth.yaml"}}),  // missing file
      std::string("{\"version\":1,\"operation\":\"validate-root\",\"root\":\"") + base_ + "\\u0000\"}",
      std::string(65537, ' '),
  };
  // Only the first 200 characters label a failure, because some cases are tens of kilobytes long.
  for (const std::string& c : cases) Refused(Call(c), c.substr(0, 200));
  for (const char* d : {"sessions", "oidc"}) {
    EXPECT_TRUE(fs::is_empty(root_ + "/" + d)) << d;
  }
  // A request just under the bound, padded with white space, is read whole.
  std::string padded = with({{"operation", "validate-root"}});
  // Pads to exactly 65536 bytes. Together with the 65537-byte case above, this pins the input
  // bound between the two sizes.
  padded += std::string(65536 - padded.size(), ' ');
  EXPECT_EQ(Call(padded).code, 0);
}

// Links and modes planted from outside must make the command refuse, not follow or accept them.
TEST_F(StorageTest, LinksAndModesPlantedInTheRootAreRefused) {
  Ok({{"operation", "ensure-layout"}});
  const std::string outside = base_ + "/outside.json";
  // A file outside the root, the target that a followed link would leak or overwrite.
  std::ofstream(outside) << "secret";
  ::chmod(outside.c_str(), 0600);
  // The record name itself is now a symlink. A read, a listing and a create over it must all
  // refuse.
  fs::create_symlink(outside, root_ + "/sessions/" + kRecord);
  Refused(Call(json{{"operation", "read"}, {"directory", "sessions"}, {"filename", kRecord}}), "link");
  Refused(Call(json{{"operation", "list"}, {"directory", "sessions"}}), "link listed");
  Refused(Call(json{{"operation", "create"}, {"directory", "sessions"}, {"filename", kRecord},
                    {"contentBase64", B64("x")}}),
          "create over link");
  // The outside file still holds its six bytes, so the create did not write through the link.
  EXPECT_EQ(std::ifstream(outside).rdbuf() ? fs::file_size(outside) : 0u, 6u);
  fs::remove(root_ + "/sessions/" + kRecord);
  // A children directory that is a link, and a root with mode 0755.
  fs::remove(root_ + "/oidc");
  // Replaces the oidc child with a directory link to base_. Both root validation and record access
  // through it must fail.
  fs::create_directory_symlink(base_, root_ + "/oidc");
  Refused(Call(json{{"operation", "validate-root"}}), "child link");
  Refused(Call(json{{"operation", "read"}, {"directory", "oidc"}, {"filename", kRecord}}), "child link");
  fs::remove(root_ + "/oidc");
  ::chmod(root_.c_str(), 0755);
  Refused(Call(json{{"operation", "validate-root"}}), "root 0755");
  ::chmod(root_.c_str(), 0700);
  EXPECT_EQ(Ok({{"operation", "validate-root"}}), (json{{"version", 1}, {"ok", true}, {"validated", true}}));
  // Missing root in a writable parent validates; ensure-layout makes it.
  EXPECT_EQ(Ok({{"operation", "validate-root"}, {"root", base_ + "/new"}})["validated"], true);
  EXPECT_FALSE(fs::exists(base_ + "/new"));
  EXPECT_EQ(Ok({{"operation", "ensure-layout"}, {"root", base_ + "/new"}})["prepared"], true);
  EXPECT_TRUE(fs::is_directory(base_ + "/new/oidc"));
  Refused(Call(json{{"operation", "ensure-layout"}, {"root", base_ + "/no/such"}}), "no parent");
}

// auth.yaml at the root is returned as Base64 by both document operations while it is 0600, and
// refused once it becomes 0644.
TEST_F(StorageTest, RootDocuments) {
  Ok({{"operation", "ensure-layout"}});
  std::ofstream(root_ + "/auth.yaml") << "mode: local\n";
  ::chmod((root_ + "/auth.yaml").c_str(), 0600);
  for (const char* op : {"read-auth-config", "read-local-users"}) {
    json r = Ok({{"operation", op}, {"filename", "auth.yaml"}});
    EXPECT_EQ(r["contentBase64"], B64("mode: local\n"));
  }
  ::chmod((root_ + "/auth.yaml").c_str(), 0644);
  Refused(Call(json{{"operation", "read-auth-config"}, {"filename", "auth.yaml"}}), "0644");
}

// 300 records named by their index as 64 hex digits, so name order matches number order.
TEST_F(StorageTest, ContinuedListing) {
  Ok({{"operation", "ensure-layout"}});
  for (int i = 0; i < 300; ++i) {
    char name[80];
    std::snprintf(name, sizeof name, "%064x.json", i);
    const std::string path = root_ + "/sessions/" + name;
    std::ofstream(path) << "x";
    ::chmod(path.c_str(), 0600);
  }
  // A plain listing with no maximumEntries is refused over these 300 entries, and so is a
  // continued listing asking for zero entries.
  Refused(Call(json{{"operation", "list"}, {"directory", "sessions"}}), "two pages");
  Refused(Call(json{{"operation", "list"}, {"directory", "sessions"}, {"continuation", true},
                    {"maximumEntries", 0}}),
          "continued zero");
  json first = Ok({{"operation", "list"}, {"directory", "sessions"}, {"continuation", true},
                   {"maximumEntries", 256}});
  ASSERT_EQ(first["entries"].size(), 256u);
  EXPECT_EQ(first["more"], true);
  json second = Ok({{"operation", "list"}, {"directory", "sessions"}, {"continuation", true},
                    {"maximumEntries", 256}, {"afterName", first["entries"][255]["name"]}});
  EXPECT_EQ(second["entries"].size(), 44u);
  EXPECT_EQ(second["more"], false);
  // A plain listing with a maximum of 400 returns all 300 entries in one response.
  EXPECT_EQ(Ok({{"operation", "list"}, {"directory", "sessions"}, {"maximumEntries", 400}})["entries"].size(),
            300u);
}

// The oidc directory accepts both a hex record name and slot-63.json. claim-consume hands out a
// record once.
TEST_F(StorageTest, ClaimsInOIDC) {
  Ok({{"operation", "create"}, {"directory", "oidc"}, {"filename", kRecord}, {"contentBase64", B64("state")}});
  Ok({{"operation", "create"}, {"directory", "oidc"}, {"filename", "slot-63.json"}, {"contentBase64", B64("s")}});
  // The winning consume returns the content and the record file is gone. A second consume finds
  // nothing and gets the bare answer.
  json won = Ok({{"operation", "claim-consume"}, {"directory", "oidc"}, {"filename", kRecord}});
  EXPECT_EQ(won, (json{{"version", 1}, {"ok", true}, {"found", true}, {"contentBase64", B64("state")}}));
  EXPECT_FALSE(fs::exists(root_ + "/oidc/" + kRecord));
  json lost = Ok({{"operation", "claim-consume"}, {"directory", "oidc"}, {"filename", kRecord}});
  EXPECT_EQ(lost, (json{{"version", 1}, {"ok", true}}));
  // A claimed record (two links) is listed and can be read and removed through its claim.
  Ok({{"operation", "create"}, {"directory", "oidc"}, {"filename", kRecord}, {"contentBase64", B64("again")}});
  // Hard-links the record to <name>.claim, leaving a record with two links that stands for a claim
  // in progress.
  const std::string claim = root_ + "/oidc/" + kRec + ".claim";
  ASSERT_EQ(::link((root_ + "/oidc/" + kRecord).c_str(), claim.c_str()), 0);
  // The listing shows slot-63.json, the record and its claim, which makes three entries.
  EXPECT_EQ(Ok({{"operation", "list"}, {"directory", "oidc"}})["entries"].size(), 3u);
  EXPECT_EQ(Ok({{"operation", "read-claim"}, {"directory", "oidc"}, {"filename", kRecord}})["contentBase64"],
            B64("again"));
  // remove-claim reports removed, and read-claim afterwards finds nothing.
  EXPECT_EQ(Ok({{"operation", "remove-claim"}, {"directory", "oidc"}, {"filename", kRecord}})["removed"], true);
  EXPECT_EQ(Ok({{"operation", "read-claim"}, {"directory", "oidc"}, {"filename", kRecord}}),
            (json{{"version", 1}, {"ok", true}}));
  EXPECT_EQ(Ok({{"operation", "remove"}, {"directory", "oidc"}, {"filename", "slot-63.json"}})["removed"], true);
}

TEST_F(StorageTest, TemporariesOfKilledWritersAreSkippedThenRemoved) {
  Ok({{"operation", "create"}, {"directory", "sessions"}, {"filename", kRecord}, {"contentBase64", B64("a")}});
  const std::string record = root_ + "/sessions/" + kRecord;
  // What a replace or create killed before its rename leaves behind.
  const std::string half = root_ + "/sessions/.krv-auth-" + std::string(32, '0') + ".tmp";
  std::ofstream(half) << "half";
  ::chmod(half.c_str(), 0600);
  // Reads skip a fresh temporary: it is no record.
  json listed = Ok({{"operation", "list"}, {"directory", "sessions"}});
  ASSERT_EQ(listed["entries"].size(), 1u);
  EXPECT_EQ(listed["entries"][0]["name"], kRecord);
  EXPECT_EQ(Ok({{"operation", "read"}, {"directory", "sessions"}, {"filename", kRecord}})["found"], true);
  EXPECT_TRUE(fs::exists(half));
  // The next change, alone in the directory, removes it whatever its age.
  Ok({{"operation", "create"}, {"directory", "sessions"}, {"filename", std::string(64, 'b') + ".json"},
      {"contentBase64", B64("b")}});
  EXPECT_FALSE(fs::exists(half));
  EXPECT_EQ(fs::hard_link_count(record), 1u);
  EXPECT_EQ(Ok({{"operation", "read"}, {"directory", "sessions"}, {"filename", kRecord}})["contentBase64"],
            B64("a"));
  // A temporary that is not a private file still fails the listing.
  std::ofstream(half) << "foreign";
  ::chmod(half.c_str(), 0644);
  Refused(Call(json{{"operation", "list"}, {"directory", "sessions"}}), "temporary with mode 0644");
}

// A replace held between its check and its rename while another request
// removes or consumes the record: the other request waits for the replace,
// so what it removed stays removed and a record is consumed once.
TEST_F(StorageTest, ReplaceNeverBringsBackARecordTakenMeanwhile) {
  // Runs the race once for remove and once for claim-consume, each time on a freshly created oidc
  // record.
  for (const std::string op : {"remove", "claim-consume"}) {
    SCOPED_TRACE(op);
    fs::remove_all(root_);
    Ok({{"operation", "create"}, {"directory", "oidc"}, {"filename", kRecord}, {"contentBase64", B64("old")}});
    std::future<Outcome> other;
    Options slow;
    // The hook runs inside the replace, between its check and its rename. It starts the other
    // request on a new thread. other is captured by reference and is only read after Run returns.
    slow.before_rename = [&](std::string_view) {
      other = std::async(std::launch::async, [&] {
        return Call(json{{"operation", op}, {"directory", "oidc"}, {"filename", kRecord}});
      });
      // Without serialisation the other request completes in this window.
      (void)other.wait_for(std::chrono::milliseconds(300));
    };
    std::istringstream in(json{{"version", 1}, {"operation", "replace"}, {"root", root_}, {"directory", "oidc"},
                               {"filename", kRecord}, {"contentBase64", B64("new")}}
                              .dump());
    std::ostringstream out, err;
    EXPECT_EQ(authstorage::Run(base::Context::Background(), {}, in, out, err, slow), 0) << err.str();
    // valid() shows the hook really ran and started the other request.
    ASSERT_TRUE(other.valid());
    Outcome taken = other.get();
    ASSERT_EQ(taken.code, 0) << taken.err;
    if (op == "remove") {
      EXPECT_EQ(taken.response()["removed"], true);
    } else {
      // The consume returns "new", so it ran after the replace had published its content.
      EXPECT_EQ(taken.response()["contentBase64"], B64("new"));
    }
    // In both cases the record stays gone, and a further consume finds nothing.
    EXPECT_FALSE(fs::exists(root_ + "/oidc/" + kRecord));
    EXPECT_EQ(Ok({{"operation", "claim-consume"}, {"directory", "oidc"}, {"filename", kRecord}}),
              (json{{"version", 1}, {"ok", true}}));
  }
}

// Where rename without replacement is missing, create still publishes through
// a rename: a writer killed at that point leaves only its temporary, which
// reads skip and the next change removes.
TEST_F(StorageTest, CreateWithoutRenameNoReplace) {
  Options fallback;
  // Makes create fall back to a plain rename instead of rename without replacement.
  fallback.no_rename_noreplace = true;
  auto create = [&](const std::string& content, const Options& options) {
    std::istringstream in(json{{"version", 1}, {"operation", "create"}, {"root", root_}, {"directory", "sessions"},
                               {"filename", kRecord}, {"contentBase64", B64(content)}}
                              .dump());
    std::ostringstream out, err;
    int code = authstorage::Run(base::Context::Background(), {}, in, out, err, options);
    return Outcome{code, out.str(), err.str()};
  };
  Ok({{"operation", "ensure-layout"}});
  // The child's hook calls _exit at the rename point, leaving only the temporary behind. _exit
  // skips the child's test and stream teardown, and exit code 1 would mean the hook never ran.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Options killed = fallback;
    killed.before_rename = [](std::string_view) { ::_exit(0); };
    (void)create("first", killed);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit status 0 proves the child reached the rename point.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The leftover temporary is neither listed nor read as the record.
  EXPECT_EQ(Ok({{"operation", "list"}, {"directory", "sessions"}})["entries"].size(), 0u);
  EXPECT_EQ(Ok({{"operation", "read"}, {"directory", "sessions"}, {"filename", kRecord}}),
            (json{{"version", 1}, {"ok", true}}));
  // The next create succeeds and reports created. A third one on the same name gets the bare
  // answer and does not overwrite.
  Outcome made = create("second", fallback);
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_EQ(made.response()["created"], true);
  EXPECT_EQ(create("third", fallback).response(), (json{{"version", 1}, {"ok", true}}));
  // One link and one directory entry: the temporary was removed and no extra link is left behind.
  EXPECT_EQ(fs::hard_link_count(root_ + "/sessions/" + kRecord), 1u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_ + "/sessions")) ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(Ok({{"operation", "read"}, {"directory", "sessions"}, {"filename", kRecord}})["contentBase64"],
            B64("second"));
}

}  // namespace
}  // namespace krv::authstorage
