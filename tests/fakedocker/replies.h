#pragma once

// The fake docker's answers to the commands whose output krv parses, shaped
// like the real Docker Engine's and Compose's (held to them by the engine
// suite's contract test, tests/engine/contract_engine_test.cc). Tests script
// the fake with these instead of writing the JSON by hand.

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace krv::fakedocker {

using ordered_json = nlohmann::ordered_json;

// One container of "compose ps --format json". Compose prints one object per
// line (and nothing at all when there is no container); IDs are 12
// characters; the labels are one "key=value,..." string, in which a one-off
// "compose run" container carries com.docker.compose.oneoff=True.
inline ordered_json ComposePsRow(const std::string& service, const std::string& state,
                                 const std::string& health, int exit_code = 0,
                                 bool one_off = false, const std::string& project = "korvane") {
  const std::string name = project + "-" + service + (one_off ? "-run-0a1b2c3d4e5f" : "-1");
  return ordered_json{{"Command", "\"/entrypoint\""},
                      {"CreatedAt", "2026-01-02 03:04:05 +0000 UTC"},
                      {"ExitCode", exit_code},
                      {"Health", health},
                      {"ID", one_off ? "0a1b2c3d4e5f" : "1a2b3c4d5e6f"},
                      {"Image", "korvane/" + service + ":1"},
                      {"Labels", std::string("com.docker.compose.oneoff=") + (one_off ? "True" : "False") +
                                     ",com.docker.compose.project=" + project +
                                     ",com.docker.compose.service=" + service},
                      {"LocalVolumes", "0"},
                      {"Mounts", ""},
                      {"Name", name},
                      {"Names", name},
                      {"Networks", project + "_default"},
                      {"Ports", ""},
                      {"Project", project},
                      {"Publishers", ordered_json::array()},
                      {"RunningFor", "2 minutes ago"},
                      {"Service", service},
                      {"Size", "0B"},
                      {"State", state},
                      {"Status", state == "running" ? "Up 2 minutes" : "Exited (0) 1 minute ago"}};
}

// Rows as Compose prints them: one compact object per line.
inline std::string JsonLines(const std::vector<ordered_json>& rows) {
  std::string text;
  for (const ordered_json& row : rows) text += row.dump() + "\n";
  return text;
}

// A running, healthy stack with its finished initialiser.
inline std::string HealthyComposePs(const std::string& project = "korvane") {
  return JsonLines({ComposePsRow("core", "running", "healthy", 0, false, project),
                    ComposePsRow("embedding", "running", "healthy", 0, false, project),
                    ComposePsRow("embedding-model-init", "exited", "", 0, false, project),
                    ComposePsRow("frontend", "running", "healthy", 0, false, project),
                    ComposePsRow("qdrant", "running", "healthy", 0, false, project)});
}

// "compose config --format json": services with their image, volumes with
// their Docker names.
inline ordered_json ComposeConfig(const std::map<std::string, std::string>& service_images,
                                  const std::map<std::string, std::string>& volume_names,
                                  const std::string& project = "korvane") {
  ordered_json services = ordered_json::object();
  for (const auto& [service, image] : service_images) {
    services[service] = {{"image", image}, {"networks", {{"default", nullptr}}}};
  }
  ordered_json volumes = ordered_json::object();
  for (const auto& [logical, name] : volume_names) volumes[logical] = {{"name", name}};
  return {{"name", project},
          {"networks", {{"default", {{"name", project + "_default"}}}}},
          {"services", services},
          {"volumes", volumes}};
}

// One element of "volume inspect": Docker prints the volumes it found as an
// array and exits 1 when any is missing ("[]" when none is found).
inline ordered_json VolumeInspectEntry(const std::string& name, const std::string& project = "korvane") {
  return {{"CreatedAt", "2026-01-02T03:04:05Z"},
          {"Driver", "local"},
          {"Labels", {{"com.docker.compose.project", project}, {"com.docker.compose.volume", name}}},
          {"Mountpoint", "/var/lib/docker/volumes/" + name + "/_data"},
          {"Name", name},
          {"Options", nullptr},
          {"Scope", "local"}};
}

// One row of "compose images --format json SERVICE": an array, without the
// service's name; rows are told apart by container name.
inline ordered_json ComposeImagesRow(const std::string& container_name, const std::string& id) {
  return {{"ID", id},
          {"ContainerName", container_name},
          {"Repository", "korvane/core"},
          {"Tag", "1"},
          {"Size", 1988383},
          {"LastTagTime", "2026-01-02T03:04:05.000000000Z"}};
}

// One element of "inspect --format '{{json .Mounts}}'" for a named volume.
inline ordered_json VolumeMount(const std::string& name, const std::string& destination) {
  return {{"Type", "volume"},
          {"Name", name},
          {"Source", "/var/lib/docker/volumes/" + name + "/_data"},
          {"Destination", destination},
          {"Driver", "local"},
          {"Mode", "rw"},
          {"RW", true},
          {"Propagation", ""}};
}

// "info --format '{{json .}}'", with the members krv reads.
inline ordered_json Info() {
  return {{"ID", "H246:4JCX"},     {"Containers", 0},       {"NCPU", 4},
          {"MemTotal", 8589934592}, {"OSType", "linux"},     {"Architecture", "x86_64"},
          {"ServerVersion", "20.10.24"}};
}

}  // namespace krv::fakedocker
