// Tests of the workspace documents helper: workspace preparation and
// validation, the database bootstrap document and the bounded probes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/unique_fd.h"
#include "documents/workspace_docs.h"

namespace krv::documents {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets a fresh temporary root that is passed to the helper as its working directory, so
// relative arguments such as "ws/sales" resolve under it. ws_ is the workspaces root and
// bootstrap_ is the bootstrap document path. Both sit under root_ and are removed with it.
class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the buffer must be writable. canonical
    // then resolves any symbolic link in the path, so expected paths like ws_ + "/sales" compare
    // equal to what the helper reports.
    char tmpl[] = "/tmp/krv-wsdocs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = fs::canonical(tmpl).string();
    ws_ = root_ + "/ws";
    fs::create_directory(ws_);
    bootstrap_ = root_ + "/database-bootstrap.yaml";
  }
  void TearDown() override { fs::remove_all(root_); }

  struct Outcome {
    int code;
    std::string out;
    std::string err;
  };

  // Runs the helper in-process, with root_ as the working directory. Unless a test passes its own
  // dialer, every dial fails with "refused", so no test reaches the network by accident.
  Outcome Helper(const std::vector<std::string>& args, const Dialer& dial = nullptr) {
    std::ostringstream out, err;
    const Dialer refuse = [](const std::string&, int, std::chrono::milliseconds) {
      return base::Status(base::Fail("refused"));
    };
    const int code = WorkspaceDocumentsMain(args, out, err, root_, dial ? dial : refuse);
    return {code, out.str(), err.str()};
  }

  // Checks the exit code and that stdout is JSON. Parsing without exceptions returns a discarded
  // value instead of throwing, so malformed output fails the test and prints the output.
  json HelperJSON(const std::vector<std::string>& args, int want_code,
                  const Dialer& dial = nullptr) {
    Outcome o = Helper(args, dial);
    EXPECT_EQ(o.code, want_code) << o.out << o.err;
    json doc = json::parse(o.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << o.out;
    return doc;
  }

  // Truncates and then sets mode 0600. The helper refuses a bootstrap document that others may
  // read, as the end of BootstrapFaultsAreReported shows.
  void WriteBootstrap(const std::string& text) {
    std::ofstream(bootstrap_, std::ios::trunc) << text;
    ::chmod(bootstrap_.c_str(), 0600);
  }

  // One item of the databases list, indented to sit under "databases:". For example,
  // Entry("sales", "db", 5432, "/s/pw") yields an item with workspaceId sales, host db, port 5432
  // and secretFiles.password /s/pw. Text appended with four-space indentation joins the same item.
  std::string Entry(const std::string& id, const std::string& host, int port,
                    const std::string& password) {
    return "  - workspaceId: " + id +
           "\n    engine: postgres\n    databaseName: dwh\n    schema: public\n"
           "    binding:\n      transport: postgres_direct\n      host: " +
           host + "\n      port: " + std::to_string(port) +
           "\n      username: reader\n    secretFiles:\n      password: " + password + "\n";
  }

  std::string root_, ws_, bootstrap_;
};

// Issue codes in the order the report lists them, so tests also check that no extra issue was
// raised.
std::vector<std::string> Codes(const json& doc) {
  std::vector<std::string> codes;
  for (const auto& issue : doc["issues"]) codes.push_back(issue["code"]);
  return codes;
}

TEST_F(HelperTest, PreparedWorkspacesValidate) {
  // The relative directory resolves against root_, as the next line checks. The quoted name checks
  // that quotes survive the round trip through workspace.yaml.
  json made = HelperJSON({"prepare", "--directory", "ws/sales", "--id", "sales", "--name",
                          "Sales \"EU\"", "--language", "it", "--json"},
                         0);
  EXPECT_EQ(made["workspaces"][0]["directory"], ws_ + "/sales");
  HelperJSON({"prepare", "--directory", ws_ + "/hr", "--id", "hr", "--name", "HR", "--json"}, 0);
  // The listing gives hr before sales although sales was prepared first.
  json listed = HelperJSON({"validate", "--directory", ws_, "--json"}, 0);
  EXPECT_EQ(listed["scope"], "local-documents");
  ASSERT_EQ(listed["workspaces"].size(), 2u);
  EXPECT_EQ(listed["workspaces"][0]["id"], "hr");
  EXPECT_EQ(listed["workspaces"][1]["name"], "Sales \"EU\"");
  EXPECT_EQ(listed["workspaces"][1]["language"], "it");
  // One workspace directory validates on its own.
  EXPECT_EQ(HelperJSON({"validate", "--directory", ws_ + "/hr", "--json"}, 0)["workspaces"].size(),
            1u);

  // Preparing over an existing workspace, or under another name, is refused.
  EXPECT_EQ(Codes(HelperJSON({"prepare", "--directory", ws_ + "/hr", "--id", "hr", "--name", "x",
                              "--json"},
                             1)),
            std::vector<std::string>{"preparation_refused"});
  // The directory name must equal the ID, so hr cannot be prepared in "other".
  EXPECT_EQ(Codes(HelperJSON({"prepare", "--directory", ws_ + "/other", "--id", "hr", "--name",
                              "x", "--json"},
                             1)),
            std::vector<std::string>{"id_mismatch"});
  // Upper case is outside the allowed ID characters.
  EXPECT_EQ(Codes(HelperJSON({"prepare", "--directory", ws_ + "/Bad", "--id", "Bad", "--name",
                              "x", "--json"},
                             1)),
            std::vector<std::string>{"invalid_id"});
  // A refused preparation leaves no directory behind.
  EXPECT_FALSE(fs::exists(ws_ + "/other"));
}

TEST_F(HelperTest, FaultyWorkspaceDocumentsAreReported) {
  // Each text carries exactly one fault. An unknown key gives schema_invalid, and the CHANGE_ME
  // placeholder is refused as a name.
  const std::pair<std::string, std::string> cases[] = {
      {"schemaVersion: 1\nid: a\nname: A\nlanguage: en\nextra: 1\n", "schema_invalid"},
      {"schemaVersion: 2\nid: a\nname: A\nlanguage: en\n", "unsupported_schema"},
      {"schemaVersion: 1\nid: b\nname: A\nlanguage: en\n", "id_mismatch"},
      {"schemaVersion: 1\nid: a\nname: CHANGE_ME\nlanguage: en\n", "invalid_name"},
      {"schemaVersion: 1\nid: a\nname: A\nlanguage: fr\n", "invalid_language"},
      {"schemaVersion: 1\nid: a\nname: [\n", "yaml_invalid"},
  };
  fs::create_directory(ws_ + "/a");
  // The same file is rewritten for every case, so only one fault is present at a time.
  for (const auto& [text, code] : cases) {
    std::ofstream(ws_ + "/a/workspace.yaml", std::ios::trunc) << text;
    EXPECT_EQ(Codes(HelperJSON({"validate", "--directory", ws_, "--json"}, 1)),
              std::vector<std::string>{code})
        << text;
  }
  // Links are refused, never followed; an empty root has no workspace.
  fs::remove_all(ws_ + "/a");
  fs::create_directory(root_ + "/outside");
  // The link points at a real directory outside the root; it is reported as link_refused.
  fs::create_directory_symlink(root_ + "/outside", ws_ + "/linked");
  EXPECT_EQ(Codes(HelperJSON({"validate", "--directory", ws_, "--json"}, 1)),
            std::vector<std::string>{"link_refused"});
  fs::remove(ws_ + "/linked");
  EXPECT_EQ(Codes(HelperJSON({"validate", "--directory", ws_, "--json"}, 1)),
            std::vector<std::string>{"no_workspaces"});
  // A workspaces root reached through a link is refused as a whole, as directory_unavailable.
  fs::create_directory_symlink(ws_, root_ + "/wslink");
  EXPECT_EQ(Codes(HelperJSON({"validate", "--directory", root_ + "/wslink", "--json"}, 1)),
            std::vector<std::string>{"directory_unavailable"});
}

TEST_F(HelperTest, UsageErrors) {
  // Each argument list is malformed: a missing or unknown command, a missing value, a flag the
  // command does not take, or a repeated flag. All give exit code 2 and the usage line on stderr.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {},
           {"unknown"},
           {"validate"},
           {"validate", "--directory"},
           {"validate", "--directory", "a", "--id", "x"},
           {"prepare", "--directory", "a", "--id", "x"},
           {"bootstrap", "--directory", "a"},
           {"probe", "--directory", "a", "--bootstrap", "b", "--bootstrap", "c"},
       }) {
    Outcome o = Helper(args);
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.err.find("krv-workspace-documents: Use prepare"), std::string::npos);
  }
  // With --json, the usage fault also comes out as a "usage" issue on stdout.
  EXPECT_EQ(Codes(HelperJSON({"validate", "--json"}, 2)), std::vector<std::string>{"usage"});
}

// Secret references are listed with their field paths, secretFiles first and then
// evidenceSecretFiles. A workspace without a binding is only a warning, so the run stays clean.
TEST_F(HelperTest, BootstrapListsSecretReferencesOfAValidDocument) {
  HelperJSON({"prepare", "--directory", ws_ + "/sales", "--id", "sales", "--name", "S", "--json"}, 0);
  HelperJSON({"prepare", "--directory", ws_ + "/hr", "--id", "hr", "--name", "H", "--json"}, 0);
  // The evidenceSecretFiles lines are indented as keys of the same entry that Entry produced.
  WriteBootstrap("schemaVersion: 1\ndatabases:\n" + Entry("sales", "db.example.test", 5432, "/s/pw") +
                 "    evidenceSecretFiles:\n      token: /s/evidence\n");
  json doc = HelperJSON({"bootstrap", "--directory", ws_, "--bootstrap", bootstrap_, "--json"}, 0);
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["secret_files"],
            json::parse(R"([{"field":"databases[0].secretFiles.password","path":"/s/pw"},
                            {"field":"databases[0].evidenceSecretFiles.token","path":"/s/evidence"}])"));
  EXPECT_EQ(doc["warnings"], json::parse(R"(["workspace hr has no database binding"])"));
}

TEST_F(HelperTest, BootstrapFaultsAreReported) {
  HelperJSON({"prepare", "--directory", ws_ + "/sales", "--id", "sales", "--name", "S", "--json"}, 0);
  const std::string good = Entry("sales", "db", 5432, "/s/pw");
  struct Case {
    std::string text;
    std::vector<std::string> codes;
  };
  // Each text against the one prepared workspace, sales. good appears twice for the duplicate
  // case. Port 70000 exceeds the TCP range. A relative path or one with ".." is not a valid secret
  // reference. An inline password key is unknown to the strict schema. A second YAML document is
  // invalid.
  const Case cases[] = {
      {"schemaVersion: 1\ndatabases:\n" + Entry("nope", "db", 5432, "/s/pw"), {"unknown_workspace"}},
      {"schemaVersion: 1\ndatabases:\n" + good + good, {"duplicate_workspace"}},
      {"schemaVersion: 1\ndatabases:\n" + Entry("sales", "db", 70000, "/s/pw"), {"invalid_port"}},
      {"schemaVersion: 1\ndatabases:\n" + Entry("sales", "CHANGE_ME", 5432, "/s/pw"), {"invalid_host"}},
      {"schemaVersion: 1\ndatabases:\n" + Entry("sales", "db", 5432, "relative/pw"),
       {"secret_reference_invalid"}},
      {"schemaVersion: 1\ndatabases:\n" + Entry("sales", "db", 5432, "/s/../pw"),
       {"secret_reference_invalid"}},
      {"schemaVersion: 1\ndatabases: []\n", {"databases_missing"}},
      {"schemaVersion: 2\ndatabases:\n" + good, {"unsupported_schema"}},
      {"schemaVersion: 1\ndatabases:\n" + good + "    password: inline\n", {"schema_invalid"}},
      {"schemaVersion: 1\n---\n", {"yaml_invalid"}},
  };
  for (const Case& c : cases) {
    WriteBootstrap(c.text);
    json doc = HelperJSON({"bootstrap", "--directory", ws_, "--bootstrap", bootstrap_, "--json"}, 1);
    EXPECT_EQ(Codes(doc), c.codes) << c.text;
    // A failed document reports no secret references at all.
    EXPECT_EQ(doc["secret_files"], json::array());
  }
  // A bootstrap document that others may read is refused.
  WriteBootstrap("schemaVersion: 1\ndatabases:\n" + good);
  ::chmod(bootstrap_.c_str(), 0644);
  // Mode 0644 lets others read the file, so it is refused as file_unavailable.
  EXPECT_EQ(Codes(HelperJSON({"bootstrap", "--directory", ws_, "--bootstrap", bootstrap_, "--json"}, 1)),
            std::vector<std::string>{"file_unavailable"});
}

// A listener on a loopback port; the port is closed again when stopped.
class Listener {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free loopback port, which getsockname then
  // reads back. The listener never accepts, so connections only queue up to the backlog of 4.
  Listener() {
    fd_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_.Get(), 4);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  int port() const { return port_; }
  // Closes the socket, so its port then refuses connections.
  void Stop() { fd_ = base::UniqueFd(); }

 private:
  base::UniqueFd fd_;
  int port_ = 0;
};

// One binding reaches a live listener and the other reaches a closed port, through the real
// DialTCP. The second binding also uses a host name rather than an address. The whole report is
// compared, including check order and wording.
TEST_F(HelperTest, ProbesDialEachBindingOnLoopback) {
  HelperJSON({"prepare", "--directory", ws_ + "/sales", "--id", "sales", "--name", "S", "--json"}, 0);
  HelperJSON({"prepare", "--directory", ws_ + "/hr", "--id", "hr", "--name", "H", "--json"}, 0);
  Listener open;
  Listener closed;
  const int closed_port = closed.port();
  closed.Stop();
  WriteBootstrap("schemaVersion: 1\ndatabases:\n" + Entry("sales", "127.0.0.1", open.port(), "/s/a") +
                 Entry("hr", "localhost", closed_port, "/s/b"));
  json report = HelperJSON({"probe", "--directory", ws_, "--bootstrap", bootstrap_, "--json"}, 1,
                           DialTCP);
  EXPECT_EQ(report, json::parse(R"({"schema_version":1,"ok":false,"checks":[
      {"id":"database-sales","outcome":"passed","field":"databases[0].binding","action":"Require TCP reachability of the read-only database binding from this host; authenticated checks repeat from the core network."},
      {"id":"database-hr","outcome":"error","field":"databases[1].binding","action":"Require TCP reachability of the read-only database binding from this host; authenticated checks repeat from the core network."}]})"));

  // Every binding is dialled with the 5-second bound; all reachable is ok.
  std::vector<std::string> dialled;
  // Records each dial and reports success, so every binding counts as reachable.
  const Dialer fake = [&dialled](const std::string& host, int port, std::chrono::milliseconds timeout) {
    EXPECT_EQ(timeout, std::chrono::seconds(5));
    dialled.push_back(host + ":" + std::to_string(port));
    return base::Status();
  };
  EXPECT_EQ(HelperJSON({"probe", "--directory", ws_, "--bootstrap", bootstrap_, "--json"}, 0, fake)["ok"],
            true);
  EXPECT_EQ(dialled.size(), 2u);

  // An invalid document gives one failed check and dials nothing.
  WriteBootstrap("schemaVersion: 1\n");
  dialled.clear();
  // A document without databases fails validation, so the probe reports only the
  // database-bootstrap check.
  json invalid = HelperJSON({"probe", "--directory", ws_, "--bootstrap", bootstrap_, "--json"}, 1, fake);
  EXPECT_EQ(invalid["checks"].size(), 1u);
  EXPECT_EQ(invalid["checks"][0]["id"], "database-bootstrap");
  EXPECT_TRUE(dialled.empty());
}

TEST(DialTCPTest, AStalledPeerEndsAtTheDeadline) {
  // A listener whose backlog is full never completes further handshakes;
  // the dial must still end by its deadline.
  Listener full;
  const auto start = std::chrono::steady_clock::now();
  base::Status last;
  for (int i = 0; i < 64 && last; ++i) {
    last = DialTCP("127.0.0.1", full.port(), std::chrono::milliseconds(200));
  }
  ASSERT_FALSE(last);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace krv::documents
