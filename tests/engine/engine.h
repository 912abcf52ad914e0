#pragma once

// Support of the engine suite: the real krv against the real Docker Engine and
// its Compose plugin, on the stand-in images of tests/engine/images.
//
// Every container, volume, network and image a test creates carries the label
// io.krv.test=<RunId()>; the global environment builds the images before the
// first test and removes everything with the label after the last one (also
// after a failure). An engine that cannot be reached fails the run.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/testing/fixture.h"
#include "e2e/process.h"

namespace krv::engine {

using e2e::ProcessResult;

// The run's identifier: KRV_ENGINE_RUN_ID, or one made from the time and pid.
const std::string& RunId();

// The label selector of the run: "io.krv.test=<RunId()>".
std::string RunLabel();

// The environment krv and docker run with: the real docker first on PATH.
std::map<std::string, std::string> BaseEnvironment(const std::string& home);

// Runs the real docker client with args (and standard input).
ProcessResult Docker(const std::vector<std::string>& args, const std::string& stdin_data = "");

// Removes every container, volume, network and image labelled with the run;
// returns what failed, empty when all went.
std::string RemoveLabelled();

// Polls until predicate holds or seconds pass; returns whether it held.
bool WaitFor(double seconds, const std::function<bool()>& predicate);

// One installation of the stand-in application: a project checkout with a
// Compose file of the stand-in services (core built FROM the stand-in core
// image), authentication configured, and the installation's own Compose
// project name. Destroying it takes its Compose project down with volumes.
class EngineInstallation {
 public:
  struct Options {
    // "server" makes a server installation with a runtime authentication
    // projection, which core mounts read-only at /run/korvane-auth.
    std::string profile = "local";
    // Health of every long-running service: "pass" or "fail"; "starting"
    // keeps the healthcheck failing inside a long start period.
    std::string health = "pass";
  };
  static std::unique_ptr<EngineInstallation> Create(const Options& options);
  static std::unique_ptr<EngineInstallation> Create() { return Create(Options{}); }
  // The stand-in project without any installation: descriptor_path names
  // deploy/<id>/korvane-installation.yaml, which "krv setup" is to write;
  // Adopt() then takes the installation up (its Compose project is taken
  // down with it).
  static std::unique_ptr<EngineInstallation> ForSetup(const std::string& id);
  std::string Adopt();  // an error text, empty on success
  ~EngineInstallation();

  // Runs krv with the installation's descriptor.
  ProcessResult Krv(std::vector<std::string> args, const std::string& stdin_data = "") const;
  // Starts krv (not waiting) with the installation's descriptor.
  e2e::RunningProcess StartKrv(std::vector<std::string> args) const;
  // Runs docker compose with the installation's project files and name.
  ProcessResult Compose(const std::vector<std::string>& args) const;
  // The Compose argument prefix krv uses for this installation.
  std::vector<std::string> ComposePrefix() const;
  // Runs "sh -c script" in the running container of service.
  ProcessResult Exec(const std::string& service, const std::string& script) const;
  // The Docker name of a logical volume.
  std::string VolumeName(const std::string& logical) const;

  std::unique_ptr<config::testing::InstallationFixture> fixture;
  std::string project_name;
  std::map<std::string, std::string> env;
  std::string error;  // set when Create failed
};

// The services of compose ps --all --format json, by name (one-off
// containers would be listed under their service's name too: none are left
// running by the suite).
std::map<std::string, nlohmann::json> Statuses(const EngineInstallation& inst);

// Whether core, frontend, qdrant and embedding are running and healthy.
bool AllHealthy(const EngineInstallation& inst);

// The Compose file of the stand-in application for run id and health mode.
std::string StandInCompose(const std::string& run_id, const std::string& health);

// A test on one engine installation: Make creates it, Start starts it and
// waits until its services are healthy.
class EngineTest : public ::testing::Test {
 protected:
  void Make(const EngineInstallation::Options& options = {}) {
    inst_ = EngineInstallation::Create(options);
    ASSERT_EQ(inst_->error, "");
  }
  void Start() {
    ProcessResult started = inst_->Krv({"start"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    ASSERT_EQ(started.out, "Korvane services are healthy.\n");
  }
  std::unique_ptr<EngineInstallation> inst_;
};

}  // namespace krv::engine
