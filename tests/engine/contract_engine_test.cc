// The fake docker held to the real one: every docker command whose output krv
// parses runs against the real engine on the stand-ins and against the fake
// docker (scripted with the answers of fakedocker/replies.h) with the same
// arguments; both answers must have the same form (nothing, one JSON value,
// one JSON object per line, a line of text of one kind), the same JSON keys
// and types, and the same exit code.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "engine/engine.h"
#include "fakedocker/replies.h"

namespace krv::engine {
namespace {

using nlohmann::json;
namespace fd = krv::fakedocker;

// What kind of output text is: "empty", "array" (one JSON array), "objects"
// (one JSON object, or one per line), or a text class.
struct Form {
  // One of "empty", "array" or "objects", or "text: " followed by a TextClass result, e.g. "text:
  // version".
  std::string kind;
  // One value for "array" and for an object that parses as the whole text, one per line for
  // line-separated objects, none for "empty" and text kinds.
  std::vector<json> values;  // the JSON values, for the JSON kinds
};

// The first pattern matching the whole line wins, so order matters: a 64- or 12-digit hex ID also
// matches "word", which is why the ID classes are tried first. For example "2.35.1" fails the
// three ID patterns and is a "version", "amd64" is a "word", and a line with a space or capital is
// "text".
std::string TextClass(const std::string& line) {
  static const std::vector<std::pair<std::string, std::regex>> kClasses = {
      {"image id", std::regex("sha256:[0-9a-f]{64}")},
      {"full id", std::regex("[0-9a-f]{64}")},
      {"short id", std::regex("[0-9a-f]{12}")},
      {"version", std::regex("v?[0-9]+\\.[0-9]+\\.[0-9]+[-+~.0-9a-z]*")},
      {"word", std::regex("[a-z0-9_]+")},
  };
  for (const auto& [name, pattern] : kClasses) {
    if (std::regex_match(line, pattern)) return name;
  }
  return "text";
}

// Whitespace-only lines are dropped first, so "\n" alone is "empty". The whole text is tried as
// one JSON value before splitting, which recognises a pretty-printed array or object spread over
// lines. Two objects on separate lines do not parse as one value and fall through to the per-line
// loop. A bare scalar such as a number is neither array nor object and ends as text.
Form FormOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find_first_not_of(" \t\r") != std::string::npos) lines.push_back(line);
  }
  if (lines.empty()) return {"empty", {}};
  json whole = json::parse(text, nullptr, false);
  if (!whole.is_discarded() && (whole.is_array() || whole.is_object())) {
    return {whole.is_array() ? "array" : "objects", {whole}};
  }
  Form form{"objects", {}};
  for (const std::string& line : lines) {
    json value = json::parse(line, nullptr, false);
    // A single non-object line turns the whole output into text, classed by its first line only,
    // e.g. "sha256:" plus 64 hex digits gives "text: image id".
    if (value.is_discarded() || !value.is_object()) return {"text: " + TextClass(lines[0]), {}};
    form.values.push_back(value);
  }
  return form;
}

// type_name reports "number" for integers and floats alike; naming integers separately makes 1 and
// 1.5 count as different types.
std::string TypeName(const json& v) {
  if (v.is_number_integer()) return "integer";
  return v.type_name();
}

// The differences of the fake's JSON from the real one: every key of the fake
// must exist in the real value with the same type, recursively.
void CompareShape(const json& fake, const json& real, const std::string& path,
                  std::vector<std::string>& diffs) {
  // A type mismatch stops the descent here, so nothing beneath this path is reported.
  if (TypeName(fake) != TypeName(real)) {
    diffs.push_back(path + ": fake " + TypeName(fake) + ", real " + TypeName(real));
    return;
  }
  if (fake.is_object()) {
    for (const auto& [key, value] : fake.items()) {
      // Keys only in the real value are not reported: fake {"A":1} against real {"A":2,"B":"x"}
      // gives no difference, while fake {"A":"1"} gives "$.A: fake string, real integer".
      if (!real.contains(key)) {
        diffs.push_back(path + "." + key + ": only in the fake");
      } else {
        CompareShape(value, real[key], path + "." + key, diffs);
      }
    }
  } else if (fake.is_array() && !fake.empty() && !real.empty()) {
    // Elements may differ among themselves (bind and volume mounts): the
    // fake's first must match one of the real ones.
    std::vector<std::string> first;
    // Returns at the first real element that matches with no differences. When none match, only
    // the differences against the first real element are reported.
    for (const json& element : real) {
      std::vector<std::string> mine;
      CompareShape(fake[0], element, path + "[0]", mine);
      if (mine.empty()) return;
      if (first.empty()) first = mine;
    }
    diffs.insert(diffs.end(), first.begin(), first.end());
  } else if (fake.is_array() && fake.empty() != real.empty()) {
    diffs.push_back(path + ": fake " + (fake.empty() ? "empty" : "non-empty") + ", real " +
                    (real.empty() ? "empty" : "non-empty"));
  }
}

// All tests share one installation, started once, so every Check runs against the same running
// project.
class ContractEngineTest : public ::testing::Test {
 protected:
  // An ASSERT failure here returns from this function only; tests still run afterwards with inst_
  // set.
  static void SetUpTestSuite() {
    inst_ = EngineInstallation::Create().release();
    ASSERT_EQ(inst_->error, "");
    ProcessResult started = inst_->Krv({"start"});
    // GoogleTest builds the streamed message only when the assertion fails, so compose up runs
    // only then, adding its stderr to krv's.
    ASSERT_EQ(started.exit_code, 0) << started.err << inst_->Compose({"up", "--detach"}).err;
  }
  static void TearDownTestSuite() {
    delete inst_;
    inst_ = nullptr;
  }

  // Runs args against the real docker and against the fake answering reply
  // with exit_code, and compares the two.
  void Check(const std::string& what, const std::vector<std::string>& args, const std::string& reply,
             int exit_code = 0) {
    SCOPED_TRACE(what);
    // Both runs use the same environment base and working directory, so relative paths and Compose
    // settings resolve alike.
    ProcessResult real = e2e::RunProcess("/usr/local/bin/docker", args, inst_->env, inst_->fixture->root);
    const std::string script = inst_->fixture->root + "/contract-script.json";
    // A script with one rule matching exactly these args, printing reply once and exiting with
    // exit_code; each Check overwrites the previous script.
    std::ofstream(script) << json{{"rules", json::array({{{"argv", args},
                                                          {"steps", {{{"stdout", reply}}}},
                                                          {"exit", exit_code}}})}}
                                 .dump();
    std::map<std::string, std::string> env = inst_->env;
    env["FAKE_DOCKER_SCRIPT"] = script;
    ProcessResult fake = e2e::RunProcess(e2e::kFakeDockerDir + "/docker", args, env, inst_->fixture->root);
    // EXPECT rather than ASSERT, so a differing exit code still lets the form comparison run and
    // report.
    EXPECT_EQ(fake.exit_code, real.exit_code) << "real stderr: " << real.err;
    const Form real_form = FormOf(real.out);
    const Form fake_form = FormOf(fake.out);
    // A kind mismatch ends this Check, since comparing values of different forms would say
    // nothing.
    ASSERT_EQ(fake_form.kind, real_form.kind) << "real: " << real.out << "\nfake: " << fake.out;
    // Only the first value of each side is compared; for line-separated output that is the first
    // row.
    if (!real_form.values.empty() && !fake_form.values.empty()) {
      std::vector<std::string> diffs;
      CompareShape(fake_form.values[0], real_form.values[0], "$", diffs);
      EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs) << "\nreal: " << real.out;
    }
  }

  // Returns the full argument list instead of a result, because Check needs the arguments to run
  // both dockers.
  std::vector<std::string> Compose(std::vector<std::string> words) {
    std::vector<std::string> args = inst_->ComposePrefix();
    args.insert(args.end(), words.begin(), words.end());
    return args;
  }

  // The first 64 characters of compose ps -q, i.e. the first full container ID listed for core.
  std::string CoreContainer() {
    return inst_->Compose({"ps", "-q", "core"}).out.substr(0, 64);
  }

  // Created in SetUpTestSuite and deleted in TearDownTestSuite; the deletion runs the
  // installation's destructor, which takes the project down.
  static EngineInstallation* inst_;
};

EngineInstallation* ContractEngineTest::inst_ = nullptr;

TEST_F(ContractEngineTest, ComposeServiceListings) {
  const std::string project = inst_->project_name;
  Check("ps --all: one object per line", Compose({"ps", "--all", "--format", "json"}),
        fd::HealthyComposePs(project));
  Check("ps of services", Compose({"ps", "--all", "--format", "json", "core", "frontend"}),
        fd::JsonLines({fd::ComposePsRow("core", "running", "healthy", 0, false, project),
                       fd::ComposePsRow("frontend", "running", "healthy", 0, false, project)}));
  Check("ps: the plain listing", Compose({"ps", "--format", "json"}), fd::HealthyComposePs(project));
  // 64 'c' characters class as "full id", so the real output must be one full-length ID line for
  // the kinds to match.
  Check("ps -q: full container IDs", Compose({"ps", "-q", "core"}), std::string(64, 'c') + "\n");
  Check("ps -q running", Compose({"ps", "--status", "running", "-q", "core"}),
        std::string(64, 'c') + "\n");
  // A service with no containers must print nothing (kind "empty"), not an empty array.
  Check("ps of a service without containers: nothing",
        Compose({"ps", "--all", "--format", "json", "catalog-db"}), "");
  // compose images prints one JSON array, unlike ps, which prints one object per line.
  Check("images: an array without service names", Compose({"images", "--format", "json", "core"}),
        "[" + fd::ComposeImagesRow(project + "-core-1", "sha256:" + std::string(64, 'a')).dump() + "]");
  Check("images of a service without containers", Compose({"images", "--format", "json", "catalog-db"}),
        "[]");
  // Runs without the Compose prefix; "2.35.1" classes as "version", and only the class is
  // compared, not the number.
  Check("compose version", {"compose", "version", "--short"}, "2.35.1\n");

  // A one-off container of a service is listed beside it, marked by its labels.
  const std::string one_off_name = inst_->project_name + "-core-run-contract";
  // RunLabel marks the one-off container so RemoveLabelled clears it even if the test stops before
  // removing it.
  ProcessResult one_off = inst_->Compose(
      {"run", "--no-deps", "--name", one_off_name, "--label", RunLabel(), "core", "true"});
  ASSERT_EQ(one_off.exit_code, 0) << one_off.err;
  ProcessResult listed = inst_->Compose({"ps", "--all", "--format", "json", "core"});
  // These checks read the raw real output, without the fake: the one-off label text appears in the
  // row, and the row shows an exited container of size 0B.
  EXPECT_NE(listed.out.find("com.docker.compose.oneoff=True"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\"Service\":\"core\",\"Size\":\"0B\",\"State\":\"exited\""),
            std::string::npos)
      << listed.out;
  // Removed by name through Docker, which uses the base environment rather than the
  // installation's.
  ASSERT_EQ(Docker({"rm", "-f", one_off_name}).exit_code, 0);
  ProcessResult gone = inst_->Compose({"ps", "--all", "--format", "json", "core"});
  EXPECT_EQ(gone.out.find("oneoff=True"), std::string::npos);
}

TEST_F(ContractEngineTest, ComposeConfiguration) {
  std::map<std::string, std::string> volumes;
  // Compose volume names are project_name + "_" + logical name, e.g. project "p" gives
  // "p_settings".
  for (const char* v : {"settings", "sessions"}) volumes[v] = inst_->VolumeName(v);
  Check("config", Compose({"config", "--format", "json"}),
        fd::ComposeConfig({{"core", "korvane/core:1"}, {"frontend", "korvane/frontend:1"}}, volumes,
                          inst_->project_name)
            .dump());
  // The fake lists only the profile's service; keys that only the real config has are allowed by
  // CompareShape.
  Check("config with a profile", Compose({"--profile", "session-migrate", "config", "--format", "json"}),
        fd::ComposeConfig({{"session-migrate", "korvane/core:1"}}, volumes, inst_->project_name).dump());
}

TEST_F(ContractEngineTest, VolumesAndContainers) {
  const std::string a = inst_->VolumeName("settings"), b = inst_->VolumeName("sessions");
  const std::string missing = inst_->project_name + "_missing";
  auto entries = [](std::vector<std::string> names) {
    fd::ordered_json list = fd::ordered_json::array();
    for (const auto& n : names) list.push_back(fd::VolumeInspectEntry(n));
    return list.dump() + "\n";
  };
  Check("volume inspect", {"volume", "inspect", a, b}, entries({a, b}));
  // A partial answer: the found volumes are printed and the exit code is 1.
  Check("volume inspect with a missing volume: the others, exit 1", {"volume", "inspect", a, missing},
        entries({a}), 1);
  // Even with nothing found an empty array is printed, so the kind is "array", not "empty".
  Check("volume inspect of missing volumes only", {"volume", "inspect", missing}, "[]\n", 1);
  // The order of the arguments is the order of the answer.
  ProcessResult ordered = Docker({"volume", "inspect", "--format", "{{.Name}}", b, a});
  EXPECT_EQ(ordered.out, b + "\n" + a + "\n");

  const std::string core = CoreContainer();
  Check("image of a container", {"inspect", "--format", "{{.Image}}", core},
        "sha256:" + std::string(64, 'b') + "\n");
  Check("mounts of a container", {"inspect", "--format", "{{json .Mounts}}", core},
        fd::ordered_json::array({fd::VolumeMount(a, "/data/settings")}).dump() + "\n");
  Check("label of a container",
        {"inspect", "--format", "{{ index .Config.Labels \"io.korvane.pi.version\" }}", core},
        "0.9.1\n");
  Check("image inspect", {"image", "inspect", "--format", "{{.Id}}", "krv-test/core:" + RunId()},
        "sha256:" + std::string(64, 'd') + "\n");
  // A reply of "\n" alone has kind "empty", so the real command must print nothing but blank
  // lines.
  Check("image inspect of a missing image", {"image", "inspect", "--format", "{{.Id}}", "krv-test/none:x"},
        "\n", 1);
  Check("image tag", {"image", "tag", "krv-test/core:" + RunId(), "krv-test/contract:" + RunId()}, "");
  Check("image tag of a missing image", {"image", "tag", "krv-test/none:x", "krv-test/contract:y"}, "", 1);
  // --quiet gives a 12-digit short ID, kind "text: short id", unlike compose ps -q above.
  Check("container listing by name", {"container", "ls", "--all", "--quiet", "--filter",
                                      "name=^/" + inst_->project_name + "-core-1$"},
        std::string(12, 'e') + "\n");
  Check("container listing without a match",
        {"container", "ls", "--all", "--quiet", "--filter", "name=^/krv-none-xyz$"}, "");
  Check("ps -a as JSON: one object per line, nothing when none match",
        {"ps", "-a", "--format", "json", "--filter", "name=^/krv-none-xyz$"}, "");
}

TEST_F(ContractEngineTest, EngineFacts) {
  // "28.2.2" and "20.10.24" both class as "version"; only the class and exit code are compared.
  Check("client version", {"version", "--format", "{{.Client.Version}}"}, "28.2.2\n");
  Check("server version", {"version", "--format", "{{.Server.Version}}"}, "20.10.24\n");
  Check("server architecture", {"version", "--format", "{{.Server.Arch}}"}, "amd64\n");
  // {{json .}} prints one object, whose keys are compared recursively with the fake's info.
  Check("info", {"info", "--format", "{{json .}}"}, fd::Info().dump() + "\n");
}

// Exit code 127 is not only a missing docker: a command missing in a
// container, or one that exits 127, gives it too.
TEST_F(ContractEngineTest, ExitCode127ComesFromContainersToo) {
  // compose exec passes the script's exit code through.
  ProcessResult exited = inst_->Exec("core", "exit 127");
  EXPECT_EQ(exited.exit_code, 127);
  // A container command that cannot be found makes docker run exit 127; "--network none" and the
  // label keep the container isolated and removable.
  ProcessResult missing = Docker({"run", "--rm", "--label", RunLabel(), "--network", "none",
                                  "busybox:1.36.1", "no-such-command"});
  EXPECT_EQ(missing.exit_code, 127);
}

}  // namespace
}  // namespace krv::engine
