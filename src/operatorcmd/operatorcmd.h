#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "compose/runner.h"

namespace krv::operatorcmd {

// The operator command inside the core image, by absolute path.
inline constexpr std::string_view kScript = "/app/backend/dist/operator-command.js";
// The same script relative to the container's working directory /app/backend
// (used by setup and the doctor).
inline constexpr std::string_view kRelativeScript = "dist/operator-command.js";

// One call of the operator command.
struct Request {
  Request(std::string verb, std::optional<std::string> argument = std::nullopt,
          std::string_view script = kScript)
      : Verb(std::move(verb)), Argument(std::move(argument)), Script(script) {}

  std::string Verb;
  std::optional<std::string> Argument;  // e.g. the session-inventory scope
  std::string Script;
};

// "compose", "exec", "-T", "core", "node", script, verb [, argument].
// The leading "compose" is expanded into the installation's Compose prefix by
// the installation runner.
std::vector<std::string> Args(const Request& request);

// Runs the operator command through runner (an installation runner) with no
// standard input and returns the runner's outcome unchanged.
compose::Outcome Run(const base::Context& ctx, compose::Runner& runner, const Request& request);

// Like Run, but returns the captured standard output on success and the
// runner's error (unchanged, so exit codes stay in the outcome) on failure.
base::Result<std::string> Output(const base::Context& ctx, compose::Runner& runner,
                                 const Request& request);

// Reply of maintenance-activate, maintenance-deactivate and maintenance-status.
struct MaintenanceState {
  bool Active = false;
  std::int64_t Admissions = 0;
  bool RecoveryRequired = false;

  // True when the reply shows the wanted gate state, no admitted work and a
  // confirmed durable state.
  bool Acknowledges(bool want_active) const {
    return Active == want_active && Admissions == 0 && !RecoveryRequired;
  }
};

// Decodes a MaintenanceState: one JSON object with the boolean "active", the
// non-negative integer "admissions" and the boolean "recoveryRequired", all
// required; other members are ignored; nothing may follow the object.
// Error: "operator maintenance state is invalid".
base::Result<MaintenanceState> ParseMaintenanceState(std::string_view text);

// One element of the session-inventory reply.
struct Session {
  std::string Status;
  bool Archived = false;
};

// Decodes the session-inventory reply: a JSON array of objects whose "status"
// (string) and "archived" (boolean) are read when present, other members ignored.
// Error: "operator session inventory is invalid".
base::Result<std::vector<Session>> ParseSessionInventory(std::string_view text);

// Reply of pi-test, workspace-pull, workspace-test and workflow-doctor.
struct ReadyReply {
  bool Ready = false;
  std::optional<std::string> Status;        // when the reply carries "status"
  std::optional<std::int64_t> Workspaces;   // when the reply carries "workspaces"
};

// Decodes a JSON object with the required boolean "ready" and the optional
// string "status" and integer "workspaces"; other members are ignored.
// Error: "operator reply is invalid".
base::Result<ReadyReply> ParseReadyReply(std::string_view text);

// Reply of workspace-integrity.
struct WorkspaceIntegrity {
  bool Ready = false;
  std::string State;
  std::int64_t Workspaces = 0;
  std::string Fingerprint;
};

// Decodes the workspace-integrity reply strictly: 1 to 4096 bytes holding exactly
// one JSON object with exactly the keys "ready" (boolean), "state" (string),
// "workspaces" (integer) and "fingerprint" (string).
// Error: "operator workspace integrity reply is invalid".
base::Result<WorkspaceIntegrity> ParseWorkspaceIntegrity(std::string_view text);

}  // namespace krv::operatorcmd
