/*
 * FakeCore implements compose::Runner by reloading the JSON model from disk on every Run and
 * interpreting the docker or Compose words against it. Each Run records the joined command in
 * "calls" and writes the model back. Tests inject failures by adding substrings with exit codes
 * under "fail", and reshape the model through Edit between or during operations. Because every
 * call reloads and saves, an operation running in a forked child and the parent test see the same
 * images, container, gate and sessions. Calls and CountCalls read the recorded history, so tests
 * can check which commands ran and in what order.
 */
#pragma once
// An in-process stand-in for docker and the core container: images and tags,
// one core container, its gate, sessions and mounts. Its model is kept in a
// JSON file so a forked child's actions are seen by the parent.
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "compose/runner.h"
#include "pi/state.h"

namespace krv::pi::testing {

using nlohmann::json;

class FakeCore final : public compose::Runner {
 public:
  // The initial model has one tagged image, "sha256:old", running as the container and reporting
  // Pi 1.0.0 in all three places. The gate is inactive and there are no sessions. An LLM endpoint
  // is configured, and one volume mount is stored as the JSON text that inspect returns.
  explicit FakeCore(std::string model_path) : path_(std::move(model_path)) {
    json m;
    m["images"] = {{"korvane-core:current", "sha256:old"}};
    m["container"] = "sha256:old";
    m["versions"] = {{"sha256:old", {{"pi", "1.0.0"}, {"env", "1.0.0"}, {"label", "1.0.0"}}}};
    m["gate"] = {{"active", false}, {"admissions", 0}, {"recoveryRequired", false}};
    m["sessions"] = json::array();
    m["llm"] = "http://llm.internal:8080";
    m["extra_env"] = "";
    m["mounts"] = R"([{"Type":"volume","Name":"pi-home","Source":"/var/lib/docker/volumes/pi/_data","Destination":"/home/korv/.pi","RW":true,"Mode":"z","Propagation":"","Driver":"local"}])";
    m["fail"] = json::object();
    m["calls"] = json::array();
    Save(m);
  }

  json Load() const {
    std::ifstream in(path_);
    return json::parse(in);
  }
  // Writes a sibling ".tmp" file and renames it over the model. A reader in another process
  // therefore sees a whole old or whole new file, not a half-written one.
  void Save(const json& m) const {
    std::ofstream out(path_ + ".tmp");
    out << m.dump();
    out.close();
    std::rename((path_ + ".tmp").c_str(), path_.c_str());
  }
  // Read, mutate and save in one step. Tests call it between operations and from
  // after_durable_step hooks.
  template <class F>
  void Edit(F f) {
    json m = Load();
    f(m);
    Save(m);
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    const json model = Load();
    for (const auto& c : model["calls"]) calls.push_back(c.get<std::string>());
    return calls;
  }
  // Counts recorded calls that contain needle as a substring. For example, "maintenance" matches
  // activate, deactivate and status calls alike.
  int CountCalls(const std::string& needle) const {
    int n = 0;
    for (const auto& c : Calls()) n += c.find(needle) != std::string::npos;
    return n;
  }

  compose::Outcome Run(const base::Context&, const std::vector<std::string>& args,
                       const std::optional<std::string>&) override {
    json m = Load();
    std::vector<std::string> files, words;
    bool compose = !args.empty() && args[0] == "compose";
    for (std::size_t i = compose ? 1 : 0; i < args.size(); ++i) {
      if (compose && words.empty() && args[i] == "-f" && i + 1 < args.size()) {
        files.push_back(args[++i]);
        continue;
      }
      words.push_back(args[i]);
    }
    std::string joined = compose ? "compose" : "";
    for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
    m["calls"].push_back(joined);
    compose::Outcome out;
    // Entries are tried in the model's key order, and the first key that is a substring of the
    // joined call wins. The call is still recorded and saved before the failure returns, so Calls
    // also shows attempted commands.
    for (auto& [needle, code] : m["fail"].items()) {
      if (joined.find(needle) != std::string::npos) {
        Save(m);
        out.result.ExitCode = code.get<int>();
        out.error = base::Error("exit status " + std::to_string(out.result.ExitCode));
        return out;
      }
    }
    std::string& o = out.result.Stdout;
    const std::string cid = m["container"].get<std::string>();
    auto version_of = [&](const std::string& field) {
      return cid.empty() ? std::string() : m["versions"][cid][field].get<std::string>();
    };
    // Finds the image Compose would use. The last given file that holds a readable override wins;
    // failing that, the installation's current selector; failing that, the default tag.
    auto selected_tag = [&]() -> std::string {
      for (auto it = files.rbegin(); it != files.rend(); ++it) {
        if (auto image = ReadLifecycleOverride(*it)) return *image;
      }
      if (!current_selector_.empty()) {
        if (auto image = ReadLifecycleOverride(current_selector_)) return *image;
      }
      return "korvane-core:current";
    };
    auto gate_json = [&] { o = m["gate"].dump(); };
    if (compose && !words.empty()) {
      const std::string& w0 = words[0];
      // up switches the container to whatever id the selected tag names, or to no container when
      // the tag is unknown. The gate stays active only if run left a durable marker.
      if (w0 == "up") {
        const std::string tag = selected_tag();
        m["container"] = m["images"].contains(tag) ? m["images"][tag] : json("");
        m["gate"]["active"] = m.value("durable_gate", false);
      } else if (w0 == "build") {
        std::string version;
        for (const auto& w : words) {
          if (w.rfind("PI_VERSION=", 0) == 0) version = w.substr(11);
        }
        const std::string id = "sha256:built-" + version;
        m["images"][selected_tag()] = id;
        const std::string label = m.value("label_override", version);
        m["versions"][id] = {{"pi", version}, {"env", version}, {"label", label}};
      } else if (w0 == "config") {
        json env = {{"KRV_LLM_URL", m["llm"]}};
        if (!m["extra_env"].get<std::string>().empty()) env["EXTRA"] = m["extra_env"];
        json cfg = {{"services",
                     {{"core", {{"image", selected_tag()}, {"environment", env}}},
                      {"workspace-maintenance", {{"image", selected_tag()}}},
                      {"frontend", {{"image", "frontend:1"}}}}}};
        o = cfg.dump();
      } else if (w0 == "ps") {
        if (!cid.empty()) o = "c0ffee\n";
      } else if (w0 == "run") {
        // run writes the durable maintenance marker, so the next up comes back with the gate
        // active.
        m["gate"]["active"] = true;
        m["durable_gate"] = true;
      } else if (w0 == "logs") {
        o = "core log line\n";
      } else if (w0 == "exec") {
        // exec needs a running container; without one it answers with exit 1.
        if (cid.empty()) return Exit(m, out, 1);
        // Indexes follow the exec layout that the operations use: word 3 is the tool, and word 5
        // is the shell script or the node verb.
        const std::string tool = words.size() > 3 ? words[3] : "";
        if (tool == "pi") {
          o = version_of("pi") + "\n";
        } else if (tool == "sh" && words[5].find("PI_VERSION") != std::string::npos) {
          o = version_of("env") + "\n";
        } else if (tool == "node") {
          const std::string verb = words[5];
          if (verb == "maintenance-activate") {
            m["gate"]["active"] = true;
            gate_json();
          } else if (verb == "maintenance-deactivate") {
            // Deactivation also clears the durable marker, so a later up starts with the gate
            // open.
            m["gate"]["active"] = false;
            m["durable_gate"] = false;
            gate_json();
          } else if (verb == "maintenance-status") {
            gate_json();
          } else if (verb == "session-inventory") {
            o = m["sessions"].dump();
          } else if (verb == "pi-test") {
            o = R"({"ready":true})";
          }
        }
      }
    } else if (!compose && words.size() >= 2 && words[0] == "image" && words[1] == "tag") {
      const std::string& src = words[2];
      m["images"][words[3]] = m["images"].contains(src) ? m["images"][src] : json(src);
    } else if (!compose && words[0] == "pull") {
      // Any pull yields the fixed id "sha256:pulled", which reports Pi 2.0.0 everywhere.
      m["images"][words[1]] = "sha256:pulled";
      m["versions"]["sha256:pulled"] = {{"pi", "2.0.0"}, {"env", "2.0.0"}, {"label", "2.0.0"}};
    } else if (!compose && words[0] == "inspect") {
      // The format argument picks the answer. A Labels template gives the version label,
      // "{{.Image}}" gives the container's image id, and anything else gives the mounts JSON.
      const std::string& format = words[2];
      if (format.find("Labels") != std::string::npos) o = version_of("label") + "\n";
      else if (format == "{{.Image}}") o = cid + "\n";
      else o = m["mounts"].get<std::string>();
    }
    Save(m);
    return out;
  }

  // current-image.yaml as the installation's last Compose file.
  std::string current_selector_;

 private:
  // Saves the model before failing, so the attempted call stays in the history.
  compose::Outcome Exit(json& m, compose::Outcome& out, int code) {
    Save(m);
    out.result.ExitCode = code;
    out.error = base::Error("exit status " + std::to_string(code));
    return out;
  }
  std::string path_;
};

}  // namespace krv::pi::testing
