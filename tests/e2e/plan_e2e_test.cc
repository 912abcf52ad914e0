// End-to-end test of a successful installation plan: the real krv and the
// real krv-workspace-documents beside it, the fake docker first on PATH, and
// every network check answered on loopback: an HTTPS server with a
// certificate made here (the provider origin and the Git smart-HTTP
// advertisement) and a TCP listener standing in for the workspace database.
//
// The provider origin is checked against the system's trust roots only, so
// krv runs in a private mount namespace in which the system CA bundle also
// holds the test certificate; the machine's own bundle is never touched.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <nlohmann/json.hpp>

#include "e2e/process.h"
#include "netcheck/testing/https_server.h"
#include "plan/plan.h"

namespace krv::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using netcheck::testing::HttpsServer;

// The bundle libcurl and OpenSSL read as the system's trust roots.
const std::string kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
const std::string kDigest(64, 'e');
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
const std::string kGitPassword = "git-e2e-password-9";
const std::string kApiKey = "sk-e2e-provider-key-42";
const std::string kDatabasePassword = "dwh-e2e-password-7";

std::string BuildArch() {
  utsname u{};
  ::uname(&u);
  const std::string machine = u.machine;
  if (machine == "x86_64") return "amd64";
  if (machine == "aarch64") return "arm64";
  return machine;
}

std::string Sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    static const char kHex[] = "0123456789abcdef";
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

std::string Base64(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

void Edit(const std::string& path, const std::string& from, const std::string& to) {
  std::string text = ReadFile(path);
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from << " not in " << path;
  text.replace(at, from.size(), to);
  std::ofstream(path, std::ios::trunc) << text;
}

void Write(const std::string& path, const std::string& text, mode_t mode = 0600) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// A smart-HTTP reference advertisement of branch main at kCommit.
std::string Advertisement() {
  const std::string head = kCommit + " HEAD" + std::string(1, '\0') +
                           "multi_ack side-band-64k symref=HEAD:refs/heads/main\n";
  const std::string main = kCommit + " refs/heads/main\n";
  const auto pkt = [](const std::string& line) {
    char size[5];
    std::snprintf(size, sizeof size, "%04zx", line.size() + 4);
    return size + line;
  };
  return pkt("# service=git-upload-pack\n") + "0000" + pkt(head) + pkt(main) + "0000";
}

// The seal as an outside installation step computes it from the plan file
// and the key: HMAC-SHA256 over the compact plan with an empty seal, then
// [path,length] and the bytes of each input.
std::string RecomputeSeal(const std::string& plan_bytes, const std::string& key) {
  OrderedJson plan = OrderedJson::parse(plan_bytes);
  plan["input_seal"] = "";
  std::string message = plan.dump();
  for (const auto& input : plan["inputs"]) {
    const std::string content = ReadFile(input.get<std::string>());
    message += OrderedJson::array({input, content.size()}).dump() + content;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char byte[3];
    std::snprintf(byte, sizeof byte, "%02x", mac[i]);
    hex += byte;
  }
  return hex;
}

class PlanE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/krv-plan-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    scratch_ = fs::canonical(tmpl).string();
    prep_ = scratch_ + "/prep";
    ws_ = scratch_ + "/workspaces";
    release_ = scratch_ + "/release/release.json";
    docker_config_ = scratch_ + "/docker-config";
    output_ = scratch_ + "/plans/plan.json";
    database_ = netcheck::testing::ListenOnLoopback(&database_port_);
    ASSERT_TRUE(fs::exists(kSystemBundle));
  }

  void TearDown() override {
    ::close(database_);
    fs::remove_all(scratch_);
  }

  ProcessResult Krv(const std::vector<std::string>& args) {
    const std::map<std::string, std::string> env = {
        {"PATH", kFakeDockerDir + ":/usr/bin:/bin"},
        {"HOME", scratch_},
        {"DOCKER_CONFIG", docker_config_}};
    return RunProcess(kKrv, args, env, scratch_);
  }

  // krv with the test certificate among the system's trust roots, in a mount
  // namespace of its own.
  ProcessResult KrvTrusting(const std::string& certificate_pem,
                            const std::vector<std::string>& args) {
    const std::string bundle = scratch_ + "/trust.pem";
    Write(bundle, ReadFile(kSystemBundle) + "\n" + certificate_pem, 0644);
    std::vector<std::string> words = {
        "--mount", "/bin/sh", "-c",
        "mount --bind \"$0\" " + kSystemBundle + " && exec \"$@\"", bundle, kKrv};
    words.insert(words.end(), args.begin(), args.end());
    const std::map<std::string, std::string> env = {
        {"PATH", kFakeDockerDir + ":/usr/bin:/bin:/usr/sbin:/sbin"},
        {"HOME", scratch_},
        {"DOCKER_CONFIG", docker_config_}};
    return RunProcess("/usr/bin/unshare", words, env, scratch_);
  }

  // The installation documents as an operator completes them after
  // "installation prepare" and "installation credentials": the workspace
  // remote and the provider endpoint on the HTTPS server, the database on
  // the listener, every secret file filled in.
  void PrepareDocuments(const HttpsServer& server) {
    const std::string origin = "https://127.0.0.1:" + std::to_string(server.port());
    ASSERT_EQ(Krv({"installation", "prepare", "--directory", prep_}).exit_code, 0);
    ASSERT_EQ(Krv({"installation", "credentials", "--directory", prep_}).exit_code, 0);
    for (const char* name : {"korvane-installation.yaml", "operator.env"}) {
      Edit(prep_ + "/" + name, "https://CHANGE_ME/", origin + "/org/");
    }
    Edit(prep_ + "/korvane-installation.yaml", "    openai:\n",
         "    openai:\n      endpoint:\n        baseUrl: " + origin + "/v1\n");
    Write(prep_ + "/secrets/secrets.env", "OPENAI_API_KEY=" + kApiKey + "\n");
    Write(prep_ + "/secrets/git-credentials",
          "https://reader:" + kGitPassword + "@127.0.0.1:" + std::to_string(server.port()) +
              "/org/workspaces.git\n");
    Write(prep_ + "/secrets/git-ca.pem", server.certificate_pem());
    Write(prep_ + "/secrets/database-password", kDatabasePassword + "\n");
    const std::string bootstrap = prep_ + "/database-bootstrap.yaml";
    Edit(bootstrap, "workspaceId: CHANGE_ME", "workspaceId: sales");
    Edit(bootstrap, "databaseName: CHANGE_ME", "databaseName: dwh");
    Edit(bootstrap, "host: CHANGE_ME", "host: 127.0.0.1");
    Edit(bootstrap, "port: 5432", "port: " + std::to_string(database_port_));
    Edit(bootstrap, "username: CHANGE_ME", "username: reader");

    fs::create_directory(ws_);
    ASSERT_EQ(Krv({"workspace", "prepare", "--directory", ws_ + "/sales", "--id", "sales",
                   "--name", "Sales"})
                  .exit_code,
              0);
    // The workspaces are a Git checkout of main.
    Write(ws_ + "/.git/HEAD", "ref: refs/heads/main\n", 0644);
    Write(ws_ + "/.git/refs/heads/main", kCommit + "\n", 0644);
    fs::create_directories(scratch_ + "/plans");
    ASSERT_EQ(::chmod((scratch_ + "/plans").c_str(), 0700), 0);
  }

  // A published release for this architecture whose assets include the Git
  // HTTPS overlay the prepared descriptor names but does not hold.
  void PublishRelease() {
    const std::string dir = scratch_ + "/release";
    const std::map<std::string, std::string> files = {
        {"compose.yaml", "services:\n  core:\n    image: korvane/core\n"},
        {"deploy/compose.git-https.yaml", "services:\n  core:\n    environment: {}\n"}};
    Json m = {{"schema_version", 1},
              {"version", "2.0.0"},
              {"revision", std::string(40, 'c')},
              {"validator_protocol", 1},
              {"requirements",
               {{"cpus", 2}, {"memory_bytes", 4294967296ULL}, {"disk_bytes", 10737418240ULL}}},
              {"components", {"pi", "catalog-migrations", "workspace-maintenance"}},
              {"compose", {"compose.yaml"}}};
    for (const auto& [name, text] : files) {
      Write(dir + "/" + name, text, 0644);
      m["files"][name] = Sha256(text);
    }
    for (const char* c : {"core", "frontend", "catalog", "qdrant", "embedding"}) {
      m["images"][c]["linux/" + BuildArch()] = Image(c);
    }
    Write(release_, m.dump(), 0644);
  }

  static std::string Image(const std::string& component) {
    return "docker.io/korvane/" + component + "@sha256:" + kDigest;
  }

  // A healthy daemon whose Compose renders every service from its released image.
  void ScriptDocker() {
    Write(docker_config_ + "/fake-docker.env",
          "FAKE_DOCKER_SCRIPT=" + docker_config_ + "/script.json\nFAKE_DOCKER_LOG=" + scratch_ +
              "/docker.log\nFAKE_DOCKER_STATE=" + scratch_ + "\n",
          0644);
    Json info = {{"OSType", "linux"},
                 {"Architecture", BuildArch() == "amd64" ? "x86_64" : "aarch64"},
                 {"NCPU", 8},
                 {"MemTotal", 17179869184ULL}};
    Json inspect = {{"Descriptor",
                     {{"digest", "sha256:" + kDigest},
                      {"platform", {{"os", "linux"}, {"architecture", BuildArch()}}}}}};
    Json services = Json::object();
    for (auto [service, component] :
         {std::pair<const char*, const char*>{"core", "core"},
          {"catalog-migrate", "core"},
          {"workspace-maintenance", "core"},
          {"frontend", "frontend"},
          {"catalog-db", "catalog"},
          {"qdrant", "qdrant"},
          {"embedding", "embedding"},
          {"embedding-model-init", "embedding"}}) {
      services[service] = {{"image", Image(component)}};
    }
    Json rendered = {{"name", "korvane-local"}, {"services", services}};
    Json script = {
        {"rules",
         {{{"argv", {"info", "--format", "{{json .}}"}}, {"steps", {{{"stdout", info.dump()}}}}},
          {{"argv", {"compose", "version", "--short"}}, {"steps", {{{"stdout", "2.29.1\n"}}}}},
          {{"prefix", {"manifest", "inspect", "--verbose"}},
           {"steps", {{{"stdout", inspect.dump()}}}}},
          {{"compose", {"--profile", "catalog-maintenance", "config", "--format", "json"}},
           {"steps", {{{"stdout", rendered.dump()}}}}}}},
        {"default", {{"steps", {{{"stderr", "unexpected call"}}}}, {"exit", 125}}}};
    Write(docker_config_ + "/script.json", script.dump(), 0644);
  }

  // How many connections the database listener has taken since the last call.
  int DatabaseConnections() {
    int count = 0;
    pollfd p{database_, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
      const int fd = ::accept4(database_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      ::close(fd);
      ++count;
    }
    return count;
  }

  std::vector<Json> DockerCalls() {
    std::vector<Json> calls;
    std::istringstream log(ReadFile(scratch_ + "/docker.log"));
    for (std::string line; std::getline(log, line);) calls.push_back(Json::parse(line)["argv"]);
    return calls;
  }

  std::string scratch_, prep_, ws_, release_, docker_config_, output_;
  int database_ = -1;
  int database_port_ = 0;
};

TEST_F(PlanE2eTest, PreparedInstallationOnAHealthyHostGetsAVerifiableSealedPlan) {
  const std::string authorization =
      "Authorization: Basic " + Base64("reader:" + kGitPassword) + "\r\n";
  HttpsServer server([&](const std::string& head) {
    const bool refs =
        head.starts_with("GET /org/workspaces.git/info/refs?service=git-upload-pack HTTP/1.1\r\n");
    if (!refs) return netcheck::testing::Response(404, "");
    if (head.find(authorization) == std::string::npos) {
      return netcheck::testing::Response(401, "", "WWW-Authenticate: Basic realm=\"git\"\r\n");
    }
    return netcheck::testing::Response(200, Advertisement(),
                                       "Content-Type: application/x-git-upload-pack-advertisement\r\n");
  });
  PrepareDocuments(server);
  PublishRelease();
  ScriptDocker();
  const std::string descriptor = prep_ + "/korvane-installation.yaml";

  ProcessResult validated = Krv({"--installation", descriptor, "installation", "validate",
                                 "--workspaces", ws_, "--json"});
  ASSERT_EQ(validated.exit_code, 0) << validated.out << validated.err;

  ProcessResult r = KrvTrusting(
      server.certificate_pem(), {"--installation", descriptor, "installation", "plan",
                                 "--workspaces", ws_, "--release", release_, "--output", output_,
                                 "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const Json report = Json::parse(r.out);
  EXPECT_EQ(report["ok"], true);
  std::map<std::string, std::string> outcomes;
  for (const Json& c : report["checks"]) outcomes[c["id"]] = c["outcome"];
  for (const char* id : {"docker-daemon", "docker-compose", "image-core", "image-embedding",
                         "compose-configuration", "workspace-remote", "provider-openai",
                         "database-sales"}) {
    EXPECT_EQ(outcomes[id], "passed") << id << "\n" << r.out;
  }
  EXPECT_EQ(report["checks"].back()["id"], "workspace-readiness");

  // The network checks reached the loopback servers only: one Git request
  // with the declared credentials, one handshake without a request for the
  // provider origin, one TCP connection to the database.
  std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), std::string()), 1);
  EXPECT_EQ(DatabaseConnections(), 1);
  // The Compose configuration came from the release, with its copy of the
  // Git overlay in place of the prepared directory's missing one.
  bool rendered = false;
  for (const Json& argv : DockerCalls()) {
    const std::string words = argv.dump();
    if (words.find("\"config\"") == std::string::npos) continue;
    rendered = true;
    EXPECT_NE(words.find(scratch_ + "/release/deploy/compose.git-https.yaml"), std::string::npos)
        << words;
  }
  EXPECT_TRUE(rendered);

  // Both files are new, private, and the key is the 32 bytes of the seal.
  EXPECT_EQ(Mode(output_), S_IFREG | 0600);
  EXPECT_EQ(Mode(output_ + ".key"), S_IFREG | 0600);
  const std::string bytes = ReadFile(output_);
  const std::string key = ReadFile(output_ + ".key");
  ASSERT_EQ(key.size(), 32u);
  const Json plan = Json::parse(bytes);
  EXPECT_EQ(plan["installation"]["Path"], descriptor);
  EXPECT_EQ(plan["workspace_directory"], ws_);
  EXPECT_EQ(plan["workspace_revision"], kCommit);
  EXPECT_EQ(plan["platform"], "linux/" + BuildArch());
  EXPECT_EQ(plan["absent_inputs"], Json::array({prep_ + "/deploy/compose.git-https.yaml"}));
  EXPECT_EQ(plan["report"], report);
  const std::vector<std::string> inputs = plan["inputs"];
  EXPECT_TRUE(std::is_sorted(inputs.begin(), inputs.end()));
  for (const std::string& path :
       {descriptor, prep_ + "/operator.env", prep_ + "/database-bootstrap.yaml", release_,
        scratch_ + "/release/compose.yaml", scratch_ + "/release/deploy/compose.git-https.yaml",
        prep_ + "/secrets/git-ca.pem", prep_ + "/secrets/git-credentials",
        prep_ + "/secrets/secrets.env", prep_ + "/secrets/database-password",
        ws_ + "/sales/workspace.yaml", ws_ + "/.git/HEAD", ws_ + "/.git/refs/heads/main"}) {
    EXPECT_NE(std::find(inputs.begin(), inputs.end(), path), inputs.end()) << path;
  }
  for (const std::string& secret : {kGitPassword, kApiKey, kDatabasePassword}) {
    EXPECT_EQ((r.out + r.err + bytes).find(secret), std::string::npos) << secret;
  }

  // The seal holds, both by the verifier and as recomputed from its definition.
  EXPECT_TRUE(plan::VerifyPlan(bytes, key));
  EXPECT_EQ(RecomputeSeal(bytes, key), plan["input_seal"]);

  // One changed byte of a recorded input breaks it; restored, it holds again.
  const std::string workspace = ws_ + "/sales/workspace.yaml";
  const std::string original = ReadFile(workspace);
  std::string changed = original;
  changed.back() = changed.back() == ' ' ? '\t' : ' ';
  Write(workspace, changed, Mode(workspace) & 07777);
  EXPECT_FALSE(plan::VerifyPlan(bytes, key));
  EXPECT_NE(RecomputeSeal(bytes, key), plan["input_seal"]);
  Write(workspace, original, Mode(workspace) & 07777);
  EXPECT_TRUE(plan::VerifyPlan(bytes, key));
}

}  // namespace
}  // namespace krv::e2e
