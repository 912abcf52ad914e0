// End-to-end tests of `krv _auth-storage`: the real binary, one request per
// process, no installation anywhere near.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <vector>

#include "e2e/process.h"

namespace krv::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The only output allowed for any refused request: exit 1, nothing on standard output, this line
// on standard error.
const std::string kFailed = "krv: auth storage request failed\n";
// A record name of 64 characters plus .json, the shape the other tests' names share.
const std::string kRecord = std::string(64, 'c') + ".json";

class AuthStorageE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/krv-storage-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    scratch_ = fs::canonical(tmpl).string();
    root_ = scratch_ + "/store";
    // A descriptor that cannot load, to show none is looked at.
    env_ = {{"PATH", "/usr/bin:/bin"}, {"KORVANE_INSTALLATION", scratch_ + "/missing.yaml"}};
  }
  void TearDown() override { fs::remove_all(scratch_); }

  // Extra arguments go after _auth-storage; the request text is passed unchanged, so tests can
  // send text that is not JSON at all.
  ProcessResult Call(const std::string& request, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{"_auth-storage"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(kKrv, argv, env_, scratch_, request);
  }
  // A root set by the caller is kept; otherwise root_ is filled in.
  json Request(json fields) {
    fields["version"] = 1;
    if (!fields.contains("root")) fields["root"] = root_;
    return fields;
  }
  // Besides exit 0, a success must print nothing on standard error; on failure an empty json is
  // returned so nothing parses missing output.
  json Ok(json fields) {
    ProcessResult r = Call(Request(std::move(fields)).dump());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.exit_code == 0 ? json::parse(r.out) : json();
  }

  std::string scratch_, root_;
  std::map<std::string, std::string> env_;
};

TEST_F(AuthStorageE2ETest, ServesRecordsWithoutAnInstallation) {
  EXPECT_EQ(Ok({{"operation", "ensure-layout"}}),
            (json{{"version", 1}, {"ok", true}, {"prepared", true}}));
  ProcessResult created = Call(Request({{"operation", "create"}, {"directory", "sessions"},
                                        {"filename", kRecord}, {"contentBase64", "PGE+Jg=="}})
                                   .dump());
  // Exact bytes: key order and the trailing newline are part of the response.
  EXPECT_EQ(created.out, "{\"version\":1,\"ok\":true,\"created\":true}\n");
  ProcessResult read =
      Call(Request({{"operation", "read"}, {"directory", "sessions"}, {"filename", kRecord}}).dump());
  EXPECT_EQ(read.exit_code, 0);
  EXPECT_EQ(read.out, "{\"version\":1,\"ok\":true,\"found\":true,\"contentBase64\":\"PGE+Jg==\"}\n");
  json listed = Ok({{"operation", "list"}, {"directory", "sessions"}});
  ASSERT_EQ(listed["entries"].size(), 1u);
  EXPECT_EQ(listed["entries"][0]["name"], kRecord);
  EXPECT_TRUE(listed["entries"][0]["modifiedUnixMs"].is_number_integer());
}

TEST_F(AuthStorageE2ETest, BadInputFailsWithOneLineAndChangesNothing) {
  Ok({{"operation", "ensure-layout"}});
  const std::string outside = scratch_ + "/outside";
  std::ofstream(outside) << "keep";
  ::chmod(outside.c_str(), 0600);
  // A link to a file outside the store, named like a record; the read and replace cases below go
  // through it and must leave the target holding keep.
  fs::create_symlink(outside, root_ + "/sessions/" + kRecord);
  auto req = [&](json fields) { return Request(std::move(fields)).dump(); };
  // 8193 / 3 * 4 + 8 is 10932 base64 characters, which decode to 8199 bytes, just over 8193.
  const std::string big(8193 / 3 * 4 + 8, 'A');
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {req({{"operation", "validate-root"}, {"unknown", true}}), {}},
      {req({{"operation", "validate-root"}, {"continuation", "yes"}}), {}},
      {req({{"operation", "create"}, {"directory", "oidc"}, {"filename", std::string(64, 'd') + ".json"},
            {"contentBase64", big}}),
       {}},
      {req({{"operation", "read"}, {"directory", "sessions"}, {"filename", "a/b.json"}}), {}},
      {req({{"operation", "read"}, {"directory", "sessions"}, {"filename", ".."}}), {}},
      {req({{"operation", "read"}, {"directory", "sessions"}, {"filename", std::string("a\0b", 3)}}), {}},
      {req({{"operation", "read"}, {"directory", "sessions"}, {"filename", kRecord}}), {}},  // link
      {req({{"operation", "replace"}, {"directory", "sessions"}, {"filename", kRecord},
            {"contentBase64", "eA=="}}),
       {}},
      {req({{"operation", "validate-root"}}), {"--json"}},
      {std::string(65537, ' '), {}},
  };
  for (const auto& [request, args] : cases) {
    ProcessResult r = Call(request, args);
    // Only the first 120 characters are shown, since two of the requests are many kilobytes long.
    EXPECT_EQ(r.exit_code, 1) << request.substr(0, 120);
    EXPECT_EQ(r.out, "") << request.substr(0, 120);
    EXPECT_EQ(r.err, kFailed) << request.substr(0, 120);
  }
  std::ifstream in(outside);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "keep");
  // The surviving link and the empty oidc directory show that neither the replace nor the
  // oversized create wrote anything.
  EXPECT_TRUE(fs::is_symlink(root_ + "/sessions/" + kRecord));
  EXPECT_TRUE(fs::is_empty(root_ + "/oidc"));
}

TEST_F(AuthStorageE2ETest, ConcurrentClaimConsumeHasOneWinner) {
  Ok({{"operation", "ensure-layout"}});
  for (int round = 0; round < 10; ++round) {
    // 63 'e' plus the round's digit gives each round its own 64-character name.
    const std::string record = std::string(63, 'e') + static_cast<char>('0' + round) + ".json";
    Ok({{"operation", "create"}, {"directory", "oidc"}, {"filename", record},
        {"contentBase64", "c3RhdGU="}});
    const std::string request =
        Request({{"operation", "claim-consume"}, {"directory", "oidc"}, {"filename", record}}).dump();
    std::vector<std::future<ProcessResult>> racers;
    for (int i = 0; i < 4; ++i) {
      // Four processes race on the same claim-consume; the lambda reads request by reference,
      // which holds because every future is waited on within this iteration.
      racers.push_back(std::async(std::launch::async, [&] { return Call(request); }));
    }
    int found = 0;
    for (auto& racer : racers) {
      ProcessResult r = racer.get();
      ASSERT_EQ(r.exit_code, 0) << r.err;
      json response = json::parse(r.out);
      // A loser gets just version and ok with no found key; exactly one racer may receive the
      // content.
      if (response.contains("found")) {
        ++found;
        EXPECT_EQ(response["contentBase64"], "c3RhdGU=");
      } else {
        EXPECT_EQ(response, (json{{"version", 1}, {"ok", true}}));
      }
    }
    EXPECT_EQ(found, 1) << "round " << round;
    // The winner removed the record, and after all rounds the directory is empty.
    EXPECT_FALSE(fs::exists(root_ + "/oidc/" + record));
  }
  EXPECT_TRUE(fs::is_empty(root_ + "/oidc"));
}

}  // namespace
}  // namespace krv::e2e
