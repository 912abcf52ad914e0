#include "e2e/fixtures.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "backuparchive/manifest.h"
#include "backuparchive/sha256.h"
#include "backuparchive/zip_reader.h"
#include "base/unique_fd.h"

namespace krv::e2e {

const std::vector<std::string> kVolumes = {"settings",          "pi-state", "workspace-registry",
                                           "workspace-secrets", "sessions", "qdrant-data",
                                           "embedding-models"};

void Shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

std::string Capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return out;
}

std::string Listing(const std::string& tar_path) {
  return Capture("tar --numeric-owner --full-time -tvf " + tar_path);
}

std::vector<std::string> LoggedSteps(const std::string& log_path) {
  std::vector<std::string> order;
  std::ifstream log(log_path);
  for (std::string text; std::getline(log, text);) {
    auto argv = json::parse(text)["argv"].get<std::vector<std::string>>();
    auto has = [&](const std::string& word) {
      return std::find(argv.begin(), argv.end(), word) != argv.end();
    };
    for (const char* word : {"maintenance-activate", "session-inventory", "stop", "start",
                             "maintenance-deactivate"}) {
      if (has(word)) order.push_back(word);
    }
    std::string step;
    for (const std::string& a : argv) {
      if (a.find("dst=/source,readonly") != std::string::npos) step = "export";
      if (a.find("dst=/target") != std::string::npos) step = "import";
    }
    if (!step.empty() && (order.empty() || order.back() != step)) order.push_back(step);
  }
  return order;
}

std::vector<TestMember> Members(const std::string& path) {
  std::vector<TestMember> members;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto zip = backuparchive::ZipReader::Open(fd.Get(), fs::file_size(path), 10000);
  EXPECT_TRUE(zip) << zip.error().Message();
  if (!zip) return members;
  for (std::size_t i = 0; i < zip->Members().size(); ++i) {
    auto reader = zip->OpenMember(i);
    EXPECT_TRUE(reader);
    if (!reader) return members;
    std::string data;
    char buffer[65536];
    for (auto n = (*reader)->Read(std::span<char>(buffer)); n && *n > 0; n = (*reader)->Read(std::span<char>(buffer))) {
      data.append(buffer, *n);
    }
    TestMember member;
    member.name = zip->Members()[i].Name;
    member.data = std::move(data);
    member.method = 0;
    member.mode = zip->Members()[i].Mode;
    members.push_back(std::move(member));
  }
  return members;
}

TestMember& Member(std::vector<TestMember>& members, const std::string& name) {
  return *std::find_if(members.begin(), members.end(), [&](const TestMember& m) { return m.name == name; });
}

json& ManifestEntry(json& manifest, const std::string& path) {
  for (json& entry : manifest["entries"]) {
    if (entry["path"] == path) return entry;
  }
  ADD_FAILURE() << "no manifest entry " << path;
  return manifest;
}

std::string Digest(const std::string& data) {
  backuparchive::Sha256 hash;
  hash.Update(data);
  return backuparchive::FormatDigest(hash.Finish());
}

json RunningRules() {
  auto line = [](const char* service, const char* state, const char* health) {
    return json{{"Service", service}, {"State", state}, {"Health", health}, {"ExitCode", 0}, {"Name", "x"}}.dump();
  };
  const std::string healthy = line("core", "running", "healthy") + "\n" +
                              line("frontend", "running", "healthy") + "\n" +
                              line("qdrant", "running", "healthy") + "\n" +
                              line("embedding", "running", "healthy") + "\n" +
                              line("embedding-model-init", "exited", "") + "\n";
  auto op = [](const char* verb) {
    return json{"exec", "-T", "core", "node", "/app/backend/dist/operator-command.js", verb};
  };
  auto reply = [](json words, const std::string& out) {
    return json{{"compose", std::move(words)}, {"steps", {{{"stdout", out}}}}};
  };
  const std::string integrity =
      R"({"ready":true,"state":"uninitialized","workspaces":0,"fingerprint":"sha256:)" +
      std::string(64, 'e') + "\"}";
  json config = {{"services",
                  {{"core",
                    {{"image", "korvane/core:1"},
                     {"environment", {{"KRV_LLM_URL", "https://llm.example/v1"}}}}}}},
                 {"volumes", json::object()}};
  for (const char* v : {"settings", "pi-state", "workspace-registry", "workspace-secrets", "sessions",
                        "qdrant-data", "embedding-models", "auth-state"}) {
    config["volumes"][v] = {{"name", std::string("kv_") + v}};
  }
  return json::array({
      // The doctor and the Pi doctor of a running core. No workspace has been
      // pulled yet and the workflow doctor gives no answer: its failure does
      // not count against a restore while the registry is uninitialized.
      reply({"config", "--format", "json"}, config.dump()),
      reply({"ps", "-q", "core"}, "c0ffee\n"),
      reply({"exec", "-T", "core", "pi", "--version"}, "0.9.1\n"),
      reply({"exec", "-T", "core", "sh"}, "0.9.1\n"),
      {{"prefix", {"inspect"}}, {"steps", {{{"stdout", "0.9.1\n"}}}}},
      reply({"exec", "-T", "core", "curl"}, "ok\n"),
      reply(op("pi-test"), R"({"ready":true})"),
      reply({"exec", "-T", "core", "node", "dist/auth/diagnostic-command.js"},
            R"({"ready":true,"mode":"local","checks":[{"level":"info","code":"auth_ready","message":"ready"}]})"),
      reply({"exec", "-T", "core", "node", "dist/operator-command.js", "workspace-integrity"}, integrity),
      reply(op("workspace-integrity"), integrity),
      {{"compose", {"ps"}}, {"steps", {{{"stdout", healthy}}}}},
      // What the doctor reads to verify a restored running installation.
      {{"argv", {"version", "--format", "{{.Client.Version}}"}}, {"steps", {{{"stdout", "27.0.1\n"}}}}},
      {{"argv", {"compose", "version", "--short"}}, {"steps", {{{"stdout", "2.29.0\n"}}}}},
      {{"compose", op("maintenance-status")},
       {"steps", {{{"stdout", R"({"active":false,"admissions":0,"recoveryRequired":false})"}}}}},
      {{"compose", op("maintenance-activate")},
       {"steps", {{{"stdout", R"({"active":true,"admissions":0,"recoveryRequired":false})"}}}}},
      {{"compose", op("maintenance-deactivate")},
       {"steps", {{{"stdout", R"({"active":false,"admissions":0,"recoveryRequired":false})"}}}}},
      {{"compose", op("session-inventory")}, {"steps", {{{"stdout", R"([{"status":"finished"}])"}}}}},
  });
}

json StatefulRules() {
  auto op = [](const char* verb) {
    return json{"exec", "-T", "core", "node", "/app/backend/dist/operator-command.js", verb};
  };
  const std::string closed = R"({"active":true,"admissions":0,"recoveryRequired":false})";
  const std::string open = R"({"active":false,"admissions":0,"recoveryRequired":false})";
  json rules = json::array({
      {{"compose", {"stop"}}, {"steps", {{{"touch", "stopped"}}}}},
      {{"compose", {"start"}}, {"steps", {{{"remove", "stopped"}}}}},
      {{"compose", {"up"}}, {"steps", {{{"remove", "stopped"}}}}},
      {{"compose", {"ps"}}, {"if_exists", "stopped"}, {"steps", {{{"stdout", "[]"}}}}},
      {{"compose", op("maintenance-status")}, {"if_exists", "gate"}, {"steps", {{{"stdout", closed}}}}},
      {{"compose", op("maintenance-activate")}, {"steps", {{{"touch", "gate"}}, {{"stdout", closed}}}}},
      {{"compose", op("maintenance-deactivate")}, {"steps", {{{"remove", "gate"}}, {{"stdout", open}}}}},
  });
  for (const json& rule : RunningRules()) rules.push_back(rule);
  return rules;
}

json Export(const std::string& volume) {
  return {"prefix", {"run", "--rm", "--network", "none", "--mount",
                     "type=volume,src=kv_" + volume + ",dst=/source,readonly"}};
}

json HoldAt(const json& matcher, int call) {
  json hold = json::object({{matcher[0].get<std::string>(), matcher[1]}});
  hold["call"] = call;
  hold["steps"] = {{{"record_pid", "held.pid"}}, {{"touch", "held"}}, {{"sleep", 60}}};
  return hold;
}

bool RecordedProcessRuns(const std::string& pid_file) {
  const std::string pid = ReadFile(pid_file);
  if (pid.empty()) return false;
  const std::string stat = ReadFile("/proc/" + pid + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 1500 && !fs::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fs::exists(path);
}

const char kMounts[] =
    R"([{"Type":"volume","Name":"pi-home","Source":"/var/lib/docker/volumes/pi/_data","Destination":"/home/korv/.pi","RW":true,"Mode":"z","Propagation":"","Driver":"local"}])";
const char kConfig[] =
    R"({"services":{"core":{"image":"korvane-core:current","environment":{"KRV_LLM_URL":"http://llm:8080"}},"workspace-maintenance":{"image":"korvane-core:current"}}})";

json Rule(json match, json steps, int exit) {
  match["steps"] = std::move(steps);
  match["exit"] = exit;
  return match;
}
json Out(const std::string& text) { return json::array({{{"stdout", text}}}); }

json HealthyCore() {
  const std::string op = "/app/backend/dist/operator-command.js";
  return json::array({
      Rule({{"compose", {"exec", "-T", "core", "pi"}}}, Out("1.0.0\n")),
      Rule({{"compose", {"exec", "-T", "core", "sh"}}}, Out("1.0.0\n")),
      Rule({{"compose", {"exec", "-T", "core", "curl"}}}, Out("ok")),
      Rule({{"compose", {"exec", "-T", "core", "node", op, "maintenance-activate"}}},
           Out(R"({"active":true,"admissions":0,"recoveryRequired":false})")),
      Rule({{"compose", {"exec", "-T", "core", "node", op, "maintenance-deactivate"}}},
           Out(R"({"active":false,"admissions":0,"recoveryRequired":false})")),
      Rule({{"compose", {"exec", "-T", "core", "node", op, "maintenance-status"}}},
           Out(R"({"active":true,"admissions":0,"recoveryRequired":false})")),
      Rule({{"compose", {"exec", "-T", "core", "node", op, "session-inventory"}}}, Out("[]")),
      Rule({{"compose", {"exec", "-T", "core", "node", op, "pi-test"}}}, Out(R"({"ready":true})")),
      Rule({{"compose", {"config"}}}, Out(kConfig)),
      Rule({{"compose", {"ps"}}}, Out("c0ffee\n")),
      Rule({{"compose", {"logs"}}}, Out("core log\n"), 5),
      Rule({{"prefix", {"inspect", "--format", "{{.Image}}"}}}, Out("sha256:old\n")),
      Rule({{"prefix", {"inspect", "--format", "{{json .Mounts}}"}}}, Out(kMounts)),
      Rule({{"prefix", {"inspect"}}}, Out("1.0.0\n")),
  });
}

json UpdatingCore(const std::string& label) {
  json rules = json::array({
      Rule({{"compose", {"up"}}, {"call", 1}}, json::array({{{"touch", "candidate"}}})),
      Rule({{"compose", {"up"}}}, json::array({{{"remove", "candidate"}}})),
      Rule({{"compose", {"exec", "-T", "core", "pi"}}, {"if_exists", "candidate"}}, Out("2.0.0\n")),
      Rule({{"compose", {"exec", "-T", "core", "sh", "-ceu", "printf '%s\\n' \"${PI_VERSION:-}\""}},
            {"if_exists", "candidate"}},
           Out("2.0.0\n")),
      Rule({{"prefix", {"inspect", "--format", "{{.Image}}"}}, {"if_exists", "candidate"}}, Out("sha256:new\n")),
      Rule({{"prefix", {"inspect", "--format", "{{json .Mounts}}"}}}, Out(kMounts)),
      Rule({{"prefix", {"inspect"}}, {"if_exists", "candidate"}}, Out(label + "\n")),
  });
  for (auto& rule : HealthyCore()) rules.push_back(rule);
  return rules;
}

}  // namespace krv::e2e
