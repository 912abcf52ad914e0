#pragma once

// Maintenance of a stopped server installation: removal of exactly the stopped
// core and frontend containers the operator saw and named, proving that the
// preserved host paths were not touched; and the one-shot session migration,
// pinned to the selected core image and accepted only when nothing is pending
// and nothing drifted.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "compose/runner.h"
#include "config/installation.h"

namespace krv::serverops {

// "explicit confirmation is required"
const base::Error& ErrExplicitConfirmationIsRequired();
// "server operation refused in the current state"; every refusal wraps it.
const base::Error& ErrServerOperationRefused();

// The stages of these operations, as OperationError names them.
inline constexpr const char* kStageContainerInspection = "container-inspection";
inline constexpr const char* kStageContainerRemoval = "container-removal";
inline constexpr const char* kStageRemovalVerification = "removal-verification";
inline constexpr const char* kStageMigrationConfig = "migration-config";
inline constexpr const char* kStageMigrationConfigVerification = "migration-config-verification";
inline constexpr const char* kStageSessionMigration = "session-migration";

// Prefix of the per-run directory holding the migration override.
inline constexpr std::string_view kMigrationOverridePrefix = "session-migrate-";

struct Container {
  std::string ID;
  std::string Name;
  std::string Service;
  std::string State;
};

// What Remove found and proved. Containers is filled whenever the listing was read.
struct Removal {
  std::vector<Container> Containers;
  std::size_t PreservedPaths = 0;
  std::optional<base::Error> Error;
};

// Without confirmed IDs, lists the stopped containers and fails with
// ErrExplicitConfirmationIsRequired. With them, removes exactly the listed
// containers when the IDs match a fresh listing. runner receives plain docker
// argument vectors.
Removal Remove(const base::Context& ctx, compose::Runner& runner,
               const std::vector<std::string>& confirmed_ids,
               const config::Installation& installation);

struct MigrationStatus {
  std::vector<std::string> Applied;
  std::vector<std::string> Drifted;
  std::vector<std::string> Pending;
};

struct Migration {
  std::optional<MigrationStatus> Status;  // also set when it did not finish cleanly
  std::optional<base::Error> Error;
};

Migration MigrateSessions(const base::Context& ctx, compose::Runner& runner, bool confirm,
                          const config::Installation& installation,
                          base::RandomSource* random = nullptr);

// Decodes the migrator's standard output: exactly one JSON object with the
// three string arrays present and not null, no other member, nothing after it.
base::Result<MigrationStatus> ParseMigrationStatus(std::string_view text);

// The status as one compact JSON object, every entry redacted first.
std::string EncodeMigrationStatus(const MigrationStatus& status,
                                  const std::vector<std::string>& secrets);

// The target listing, every value redacted.
std::string RemovalTargets(const std::string& project, const std::vector<Container>& containers,
                           const std::vector<std::string>& secrets);

// Prints the failure (stage, class and detail when Docker failed) and returns
// 2 for a refusal or a missing confirmation, else 1.
int Failure(std::ostream& err, const base::Error& error, const std::vector<std::string>& secrets);

namespace detail {
// Decodes and checks a Compose container listing of core and frontend.
base::Result<std::vector<Container>> ParseContainers(std::string_view text);
}  // namespace detail

}  // namespace krv::serverops
