#include "engine/engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "config/installation.h"

namespace krv::engine {
namespace {

using config::testing::InstallationFixture;

// A fixed PATH, so child processes find docker and git whatever the caller's PATH is.
const char kPath[] = "/usr/local/bin:/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin";

// Joins with single spaces for failure messages, e.g. {"ps","-aq"} gives "ps -aq".
std::string Join(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

// Empty lines are dropped, so an output of "\n" yields no IDs.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Builds the stand-in images once per program and removes everything of the
// run at the end. A missing engine or Compose plugin fails every test.
class EngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ProcessResult info = Docker({"info", "--format", "{{.ServerVersion}}"});
    ASSERT_EQ(info.exit_code, 0) << "the engine suite needs a reachable Docker Engine: " << info.err;
    ProcessResult compose = Docker({"compose", "version", "--short"});
    ASSERT_EQ(compose.exit_code, 0) << "the engine suite needs the Docker Compose v2 plugin: "
                                    << compose.err;
    // The build script gets the run ID as its only argument and runs from "/" with HOME set to
    // "/tmp".
    ProcessResult built = e2e::RunProcess(
        std::string(KRV_SOURCE_DIR) + "/tests/engine/images/build-images.sh", {RunId()},
        BaseEnvironment("/tmp"), "/");
    ASSERT_EQ(built.exit_code, 0) << built.err;
  }
  void TearDown() override {
    // A non-empty text lists what RemoveLabelled could not remove.
    const std::string left = RemoveLabelled();
    EXPECT_EQ(left, "") << "resources of run " << RunId() << " were left behind";
  }
};

// Registering during static initialisation makes the environment run without any code in main;
// GoogleTest owns the object.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

}  // namespace

// Computed once per process: KRV_ENGINE_RUN_ID when set and non-empty, otherwise "r", the epoch
// seconds, "p" and the process ID, e.g. seconds 100 and pid 7 give "r100p7".
const std::string& RunId() {
  static const std::string id = [] {
    const char* given = std::getenv("KRV_ENGINE_RUN_ID");
    if (given != nullptr && *given != '\0') return std::string(given);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return "r" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count()) +
           "p" + std::to_string(::getpid());
  }();
  return id;
}

// The key=value form serves both as a --label value and, after "label=", as a docker filter.
std::string RunLabel() { return "io.krv.test=" + RunId(); }

// Only these three variables reach child processes; the caller's other variables are left out.
// HOME decides where docker reads its client configuration.
std::map<std::string, std::string> BaseEnvironment(const std::string& home) {
  return {{"PATH", kPath}, {"HOME", home}, {"LANG", "C.UTF-8"}};
}

// Runs with HOME "/root" and working directory "/", independent of any installation.
ProcessResult Docker(const std::vector<std::string>& args, const std::string& stdin_data) {
  return e2e::RunProcess("/usr/local/bin/docker", args, BaseEnvironment("/root"), "/", stdin_data);
}

std::string RemoveLabelled() {
  std::string failures;
  const std::string filter = "label=" + RunLabel();
  // Removing an image also removes its labelled parents, so a removal that
  // fails counts only when something is still listed afterwards.
  auto remove = [&](const std::vector<std::string>& list, std::vector<std::string> rm) {
    ProcessResult listed = Docker(list);
    if (listed.exit_code != 0) {
      failures += Join(list) + ": " + listed.err;
      return;
    }
    std::vector<std::string> ids = Lines(listed.out);
    if (ids.empty()) return;
    rm.insert(rm.end(), ids.begin(), ids.end());
    // The rm result is ignored; success is judged only by listing again.
    Docker(rm);
    ProcessResult left = Docker(list);
    if (left.exit_code != 0 || !Lines(left.out).empty()) {
      failures += Join(list) + " still lists " + left.out + left.err;
    }
  };
  // Containers go first, since volumes, networks and images still used by a container cannot be
  // removed; -v also drops their anonymous volumes.
  remove({"ps", "-aq", "--filter", filter}, {"rm", "-f", "-v"});
  remove({"volume", "ls", "-q", "--filter", filter}, {"volume", "rm", "-f"});
  remove({"network", "ls", "-q", "--filter", filter}, {"network", "rm"});
  // -a also lists intermediate images, so labelled build layers are removed too.
  remove({"image", "ls", "-aq", "--filter", filter}, {"image", "rm", "-f"});
  return failures;
}

// The predicate is tried before the deadline is checked, so seconds 0 still gives one try; polls
// roughly every 200 ms and may return up to one poll plus one predicate call after the deadline.
bool WaitFor(double seconds, const std::function<bool()>& predicate) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

std::string StandInCompose(const std::string& run_id, const std::string& health) {
  // Indented six spaces to sit under a "labels:" key indented four; every service, volume and the
  // network carry it, which is what RemoveLabelled filters on.
  const std::string label = "      io.krv.test: \"" + run_id + "\"\n";
  // Failing checks during a start period do not mark a container unhealthy, so "starting" pairs a
  // failing check with a 600 s period to hold the status at starting; other health values go to
  // STANDIN_HEALTH as they are, with no start period.
  const std::string start_period = health == "starting" ? "600s" : "0s";
  const std::string health_env = health == "starting" ? "fail" : health;
  auto service = [&](const std::string& name, const std::string& image, const std::string& role,
                     const std::string& extra) {
    std::string s = "  " + name + ":\n    image: " + image + "\n    pull_policy: never\n";
    s += "    command: [\"/standin/role\", \"" + role + "\"]\n";
    s += "    labels:\n" + label;
    s += extra;
    return s;
  };
  // Each service with a healthcheck gets its own STANDIN_PORT, 8787 unless given; frontend uses
  // 8080.
  auto healthcheck = [&](const std::string& mode, const std::string& port = "8787") {
    return "    environment:\n      STANDIN_HEALTH: \"" + mode + "\"\n      STANDIN_PORT: \"" + port +
           "\"\n" +
           "    healthcheck:\n      test: [\"CMD\", \"/standin/role\", \"health\"]\n"
           "      interval: 1s\n      timeout: 2s\n      retries: 2\n      start_period: " +
           start_period + "\n";
  };
  const std::string standin = "krv-test/standin:" + run_id;
  std::string core = "  core:\n    image: krv-test/korvane-core:" + run_id + "\n";
  // The two extra spaces nest the label under build's own labels key, so the built image is
  // labelled as well.
  core += "    build:\n      context: ./core-image\n      labels:\n  " + label;
  core += "    labels:\n" + label;
  core += "    environment:\n      STANDIN_HEALTH: \"" + health_env +
          "\"\n      KRV_MAINTENANCE_FILE: /var/lib/core/maintenance.json\n"
          "      STANDIN_MARK: \"${KRV_STANDIN_MARK:-unset}\"\n"
          "      KRV_LLM_URL: https://llm.example/v1\n";
  core += "    healthcheck:\n      test: [\"CMD\", \"/standin/role\", \"health\"]\n"
          "      interval: 1s\n      timeout: 2s\n      retries: 2\n      start_period: " +
          start_period + "\n";
  core +=
      "    volumes:\n      - settings:/data/settings\n      - pi-state:/home/korv/.pi\n"
      "      - workspace-registry:/data/workspace-registry\n"
      "      - workspace-secrets:/data/workspace-secrets\n      - sessions:/data/sessions\n"
      "      - auth-state:/data/auth\n";
  std::string text = "name: ignored-by-krv\nservices:\n" + core;
  text += service("frontend", standin, "frontend", healthcheck(health_env, "8080"));
  text += service("qdrant", standin, "qdrant",
                  healthcheck(health_env) + "    volumes:\n      - qdrant-data:/qdrant/storage\n");
  text += service("embedding", standin, "embedding",
                  healthcheck(health_env) + "    volumes:\n      - embedding-models:/root/.ollama\n");
  text += service("embedding-model-init", standin, "oneshot",
                  "    volumes:\n      - embedding-models:/models\n");
  // catalog-db always passes its check, whatever health is, and starts only under the catalog
  // profile.
  text += service("catalog-db", standin, "catalog-db",
                  healthcheck("pass") + "    profiles: [\"catalog\"]\n");
  text += service("catalog-migrate", "krv-test/korvane-core:" + run_id, "oneshot",
                  "    profiles: [\"catalog-maintenance\"]\n");
  text += service("workspace-maintenance", "krv-test/korvane-core:" + run_id,
                  "workspace-maintenance",
                  "    entrypoint: [\"/standin/role\", \"workspace-maintenance\"]\n"
                  "    profiles: [\"workspace-maintenance\"]\n");
  text += service("session-migrate", "krv-test/korvane-core:" + run_id, "session-migrate",
                  "    profiles: [\"session-migrate\"]\n");
  text += "volumes:\n";
  for (const char* v : {"settings", "pi-state", "workspace-registry", "workspace-secrets",
                        "sessions", "qdrant-data", "embedding-models", "auth-state"}) {
    text += std::string("  ") + v + ":\n    labels:\n" + label;
  }
  text += "networks:\n  default:\n    labels:\n" + label;
  return text;
}

namespace {

// Writes the stand-in project checkout into the fixture's project (Compose
// file, profile files, the core image's Dockerfile) and commits it to Git; an
// error text, empty on success.
std::string WriteStandInProject(const InstallationFixture& f, const EngineInstallation::Options& options) {
  // The pi version label is what the contract test reads with inspect; the io.krv.test label lets
  // RemoveLabelled find images built from it.
  const std::string dockerfile =
      "FROM krv-test/core:" + RunId() +
      "\nARG PI_VERSION=0.9.1\nARG PI_RUNTIME_PACKAGE_VERSION=0.9.1\n"
      "ENV PI_VERSION=${PI_VERSION}\nLABEL io.korvane.pi.version=${PI_VERSION}\n"
      "LABEL io.krv.test=" + RunId() + "\n";
  for (const auto& [path, text] : std::vector<std::pair<std::string, std::string>>{
           {"compose.yaml", StandInCompose(RunId(), options.health)},
           {"deploy/compose.local.yaml", "services: {}\n"},
           {"deploy/compose.server.yaml", "services: {}\n"},
           {"core-image/Dockerfile", dockerfile},
           // core reads the runtime authentication projection, read-only.
           {"deploy/compose.auth-runtime-projection.yaml",
            "services:\n  core:\n    volumes:\n      - " + f.runtime_dir +
                ":/run/korvane-auth:ro\n"},
           {"deploy/compose.git-https.yaml", "services: {}\n"}}) {
    if (auto ok = InstallationFixture::WriteFile(f.project + "/" + path, text); !ok) {
      return ok.error().Message();
    }
  }
  // .git is removed first so rewriting an existing project starts a fresh repository; -c supplies
  // an identity so the commit works without global Git settings.
  const std::string git = "cd " + f.project + " && rm -rf .git && git init -q . && git add -A && " +
                          "git -c user.name=t -c user.email=t@e commit -q -m init";
  if (std::system(git.c_str()) != 0) return "git init of the project failed";
  // The core image the project's Compose file names, as a build would make it.
  ProcessResult tagged =
      Docker({"tag", "krv-test/core:" + RunId(), "krv-test/korvane-core:" + RunId()});
  if (tagged.exit_code != 0) return "tag: " + tagged.err;
  return "";
}

}  // namespace

std::unique_ptr<EngineInstallation> EngineInstallation::Create(const Options& options) {
  auto out = std::unique_ptr<EngineInstallation>(new EngineInstallation());
  // Failures return the object with error set rather than null, so callers must check error; the
  // fixture may be only partly written.
  auto fail = [&](std::string why) {
    out->error = std::move(why);
    return std::move(out);
  };
  auto created = InstallationFixture::Create();
  if (!created) return fail(created.error().Message());
  out->fixture = std::move(*created);
  InstallationFixture& f = *out->fixture;
  if (options.profile == "server") {
    if (auto ok = f.EnableRuntimeProjection(); !ok) return fail(ok.error().Message());
    // The host roots that a server installation keeps its data in.
    for (const auto& [key, dir] : std::vector<std::pair<std::string, std::string>>{
             {"KRV_DATA_ROOT", "data"}, {"KRV_PI_STATE_ROOT", "pi-state"},
             {"KRV_WORKSPACE_REGISTRY_ROOT", "workspace-registry"}, {"KRV_BACKUP_ROOT", "backups"}}) {
      const std::string path = f.root + "/server/" + dir;
      if (auto ok = InstallationFixture::MakeDirectories(path, 0700); !ok) return fail(ok.error().Message());
      f.env[key] = path;
    }
    // The projection root belongs to the core user, as on a server.
    if (::chmod(f.runtime_dir.c_str(), 0700) != 0 || ::chown(f.runtime_dir.c_str(), 10001, 10001) != 0) {
      return fail("runtime projection directory: " + std::string(std::strerror(errno)));
    }
  } else if (options.profile != "local") {
    // Profiles other than server and local are written into the descriptor; local leaves it
    // untouched.
    f.descriptor["profile"] = options.profile;
  }
  if (auto ok = f.Write(); !ok) return fail(ok.error().Message());
  if (std::string failed = WriteStandInProject(f, options); !failed.empty()) return fail(failed);
  ::chmod(f.env_file.c_str(), 0600);
  // HOME is the fixture root, so docker and krv client state stay inside the fixture.
  out->env = BaseEnvironment(f.root);
  const std::string password = f.root + "/password";
  if (auto ok = InstallationFixture::WriteFile(password, "a long enough engine password 42\n", 0600);
      !ok) {
    return fail(ok.error().Message());
  }
  ProcessResult configured =
      out->Krv({"auth", "configure", "--mode", "local", "--public-url", "https://korvane.example",
                "--admin-user", "admin", "--password-file", password});
  if (configured.exit_code != 0) return fail("auth configure: " + configured.err);
  auto loaded = config::Load(f.descriptor_path);
  if (!loaded) return fail(loaded.error().Message());
  // Set last: the destructor runs compose down only when project_name is set, so a failed Create
  // never takes a project down.
  out->project_name = loaded->ProjectName();
  return out;
}

std::unique_ptr<EngineInstallation> EngineInstallation::ForSetup(const std::string& id) {
  auto out = std::unique_ptr<EngineInstallation>(new EngineInstallation());
  auto created = InstallationFixture::Create();
  if (!created) {
    out->error = created.error().Message();
    return out;
  }
  out->fixture = std::move(*created);
  InstallationFixture& f = *out->fixture;
  std::filesystem::remove_all(f.project + "/deploy/local");
  // The descriptor path points under deploy/<id> but no descriptor is written, e.g. id "server"
  // gives project/deploy/server/korvane-installation.yaml.
  f.descriptor_path = f.project + "/deploy/" + id + "/korvane-installation.yaml";
  // error is empty on success; project_name stays empty until Adopt reads a descriptor.
  out->error = WriteStandInProject(f, Options{});
  out->env = BaseEnvironment(f.root);
  return out;
}

// Returns an error text, empty once the descriptor loaded and project_name is set.
std::string EngineInstallation::Adopt() {
  auto loaded = config::Load(fixture->descriptor_path);
  if (!loaded) return loaded.error().Message();
  project_name = loaded->ProjectName();
  return "";
}

EngineInstallation::~EngineInstallation() {
  if (fixture && !project_name.empty()) {
    // The "*" profile selects every profile, so profile-only services go too; --volumes also
    // removes named volumes, and timeout 1 shortens the stop.
    Compose({"--profile", "*", "down", "--volumes", "--remove-orphans", "--timeout", "1"});
  }
}

// Falls back to the bare project name when the descriptor cannot be loaded, as for a ForSetup
// installation before it has one; no Compose file options are passed then.
std::vector<std::string> EngineInstallation::ComposePrefix() const {
  auto loaded = config::Load(fixture->descriptor_path);
  if (!loaded) return {"compose", "--project-name", project_name};
  return loaded->ComposeArgs();
}

ProcessResult EngineInstallation::Krv(std::vector<std::string> args,
                                      const std::string& stdin_data) const {
  // Every krv call names this installation's descriptor explicitly and runs in the fixture root
  // with the installation's environment.
  args.insert(args.begin(), {"--installation", fixture->descriptor_path});
  return e2e::RunProcess(e2e::kKrv, args, env, fixture->root, stdin_data);
}

// Starts krv without waiting for it, with the same argument prefix as Krv.
e2e::RunningProcess EngineInstallation::StartKrv(std::vector<std::string> args) const {
  args.insert(args.begin(), {"--installation", fixture->descriptor_path});
  return e2e::StartProcess(e2e::kKrv, args, env, fixture->root);
}

ProcessResult EngineInstallation::Compose(const std::vector<std::string>& args) const {
  std::vector<std::string> full = ComposePrefix();
  full.insert(full.end(), args.begin(), args.end());
  return e2e::RunProcess("/usr/local/bin/docker", full, env, fixture->root);
}

ProcessResult EngineInstallation::Exec(const std::string& service, const std::string& script) const {
  // -T turns off the terminal so output is captured; the script runs through sh -c, so its exit
  // code comes back, e.g. "exit 127" gives 127.
  return Compose({"exec", "-T", service, "sh", "-c", script});
}

std::string EngineInstallation::VolumeName(const std::string& logical) const {
  return project_name + "_" + logical;
}

// Keyed by service name; a later row for the same service, such as a one-off container, overwrites
// an earlier one. Empty output gives an empty map, and parse throws on a line that is not JSON.
std::map<std::string, nlohmann::json> Statuses(const EngineInstallation& inst) {
  std::map<std::string, nlohmann::json> out;
  ProcessResult ps = inst.Compose({"ps", "--all", "--format", "json"});
  std::istringstream in(ps.out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    nlohmann::json row = nlohmann::json::parse(line);
    out[row["Service"].get<std::string>()] = row;
  }
  return out;
}

// Only these four services are checked; a missing service, or one not running and healthy, gives
// false.
bool AllHealthy(const EngineInstallation& inst) {
  auto statuses = Statuses(inst);
  for (const char* s : {"core", "frontend", "qdrant", "embedding"}) {
    if (!statuses.count(s) || statuses[s]["State"] != "running" || statuses[s]["Health"] != "healthy") {
      return false;
    }
  }
  return true;
}

}  // namespace krv::engine
