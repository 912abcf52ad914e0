/*
 * Carries out two operations on a stopped server installation through Docker: removal of the core
 * and frontend containers, and a one-shot session migration. Remove lists the containers, requires
 * all of them to be exited and the confirmed IDs to equal the listed IDs, records the device and
 * inode of each preservation path, runs docker rm, lists again, and re-checks those paths.
 * MigrateSessions renders the migration profile to find the core image, writes an override pinning
 * session-migrate to that image, renders again to verify the pin, runs the migrator and decodes
 * its JSON status. Each refusal wraps ErrServerOperationRefused, which Failure maps to exit code
 * 2.
 */
#include "serverops/serverops.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <set>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "dockerstep/dockerstep.h"
#include "dockerstep/override.h"
#include "jsonutil/json.h"
#include "jsonutil/leading.h"
#include "output/sanitize.h"
#include "service/service.h"

namespace krv::serverops {
namespace {

using dockerstep::Message;
using nlohmann::json;

// The %w wrapping keeps error.Is(ErrServerOperationRefused()) true, and the message reads "server
// operation refused in the current state: <reason>".
base::Error Refused(std::string_view reason) {
  return base::Errorf("%w: %s", ErrServerOperationRefused(), reason);
}

// Folds case byte by byte; the cast to unsigned char keeps std::tolower defined for bytes above
// 127. It lets a listed state of "Exited" compare equal to "exited".
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// True for an empty string as well as for whitespace only, so an image of " " counts as missing.
bool Blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

// Lists core and frontend containers (stage names the step) and requires
// every one of them to have exited.
base::Result<std::vector<Container>> InspectStopped(const base::Context& ctx,
                                                    compose::Runner& runner,
                                                    const config::Installation& installation,
                                                    const char* stage, bool require_stopped,
                                                    std::vector<Container>* listed) {
  // --all includes exited containers, which a stopped installation consists of; only the core and
  // frontend services are listed.
  auto ps = dockerstep::Run(ctx, runner, stage,
                            installation.ComposeArgs(
                                {"ps", "--all", "--format", "json", "core", "frontend"}),
                            std::nullopt, Message::kStageOnly);
  if (!ps) return base::Fail(ps.error());
  auto containers = detail::ParseContainers(ps->Stdout);
  if (!containers) return base::Fail(containers.error());
  // The listing is copied out before the stopped check, so Removal.Containers is filled even when
  // a running container causes a refusal.
  if (listed != nullptr) *listed = *containers;
  if (require_stopped) {
    for (const Container& container : *containers) {
      // The first container that is not exited ends the check, and the error names its service,
      // e.g. "frontend is not stopped" for state "restarting".
      if (Lower(container.State) != "exited") {
        return base::Fail(base::Errorf("%w: %s is not stopped", ErrServerOperationRefused(),
                                       container.Service));
      }
    }
  }
  return containers;
}

// Tests set equality. The sizes must match, each confirmed ID must be non-empty and unique, and
// each listed ID must be among them. Since ParseContainers already rejects duplicate listed IDs,
// this means an exact match. Example: listed {c1, f1} with confirmed {c1, c1} has equal sizes, but
// the second c1 fails to insert, so the result is false.
bool SameIDs(const std::vector<Container>& listed, const std::vector<std::string>& confirmed) {
  if (listed.size() != confirmed.size()) return false;
  std::set<std::string> seen;
  for (const std::string& id : confirmed) {
    if (id.empty() || !seen.insert(id).second) return false;
  }
  return std::all_of(listed.begin(), listed.end(),
                     [&](const Container& c) { return seen.count(c.ID) == 1; });
}

// Identifies a path by device and inode, so a directory renamed away and recreated under the same
// name is detected as a different object.
struct Snapshot {
  std::string Path;
  dev_t Device = 0;
  ino_t Inode = 0;
};

// --- rendered configuration ------------------------------------------------

struct RenderedService {
  std::string Image;
  // Set when the service has a "build" key whose value is anything other than null.
  bool Build = false;  // present and not null
};

// A missing or null "services" gives an empty map rather than an error. A null service entry is
// recorded with no image. An image must be a string or null. Any other shape, such as
// "services":[], fails with one shared message.
base::Result<std::map<std::string, RenderedService>> RenderedServices(std::string_view text) {
  const base::Error invalid = Refused("Compose returned invalid rendered configuration");
  auto doc = jsonutil::Parse(text);
  if (!doc || !doc->is_object()) return base::Fail(invalid);
  std::map<std::string, RenderedService> services;
  auto found = doc->find("services");
  if (found == doc->end() || found->is_null()) return services;
  if (!found->is_object()) return base::Fail(invalid);
  for (const auto& [name, value] : found->items()) {
    RenderedService service;
    if (value.is_null()) {
      services[name] = service;
      continue;
    }
    if (!value.is_object()) return base::Fail(invalid);
    if (auto image = value.find("image"); image != value.end() && !image->is_null()) {
      if (!image->is_string()) return base::Fail(invalid);
      service.Image = image->get<std::string>();
    }
    if (auto build = value.find("build"); build != value.end()) service.Build = !build->is_null();
    services[name] = service;
  }
  return services;
}

// Failure texts handed to dockerstep::Override::Create for the stages of creating, writing and
// removing the override.
const dockerstep::OverrideMessages kMigrationOverrideMessages = {
    "migration control directory could not be created",
    "migration control directory is unsafe",
    "migration override directory could not be created",
    "migration override could not be written",
    "migration override could not be removed",
};

// Builds Compose YAML in which the Compose !reset tag clears any build the base file gives
// session-migrate, and the image is pinned. Example: korvane/core:7 becomes image:
// "korvane/core:7".
std::string MigrationOverride(const std::string& image) {
  return "services:\n  session-migrate:\n    build: !reset null\n    image: " +
         dockerstep::QuotedImage(image) + "\n";
}

// Runs one rendering of the configuration (stage names it) and decodes its services.
base::Result<std::map<std::string, RenderedService>> Render(const base::Context& ctx,
                                                            compose::Runner& runner,
                                                            const char* stage,
                                                            const std::vector<std::string>& args) {
  auto rendered = dockerstep::Run(ctx, runner, stage, args, std::nullopt, Message::kStageOnly);
  if (!rendered) return base::Fail(rendered.error());
  return RenderedServices(rendered->Stdout);
}

// The selected core image of the rendered migration profile.
base::Result<std::string> SelectedImage(const base::Context& ctx, compose::Runner& runner,
                                        const config::Installation& installation) {
  // The session-migrate profile is needed so the migrator service appears in the rendering at all.
  // Its image is not read here, because the base rendering may give it only a build.
  auto services = Render(ctx, runner, kStageMigrationConfig,
                         installation.ComposeArgs(
                             {"--profile", "session-migrate", "config", "--format", "json"}));
  if (!services) return base::Fail(services.error());
  auto core = services->find("core");
  if (core == services->end() || Blank(core->second.Image)) {
    return base::Fail(Refused("rendered core image is missing"));
  }
  if (services->count("session-migrate") == 0) {
    return base::Fail(Refused("rendered migration service is missing"));
  }
  return core->second.Image;
}

// Verifies the pinned rendering and runs the migrator with the override in
// place; the decoded status is kept even when it did not finish cleanly.
base::Status RunPinnedMigration(const base::Context& ctx, compose::Runner& runner,
                                const config::Installation& installation,
                                const std::string& override_path, const std::string& image,
                                std::optional<MigrationStatus>& status) {
  // The override comes last among the Compose files, and the result is rendered again before
  // anything runs. This proves that Compose resolves session-migrate to exactly the selected
  // image, with no build left.
  auto verify_args = installation.ComposeArgsWithFinalOverride(
      override_path, {"--profile", "session-migrate", "config", "--format", "json"});
  if (!verify_args) return base::Fail(verify_args.error());
  auto services = Render(ctx, runner, kStageMigrationConfigVerification, *verify_args);
  if (!services) return base::Fail(services.error());
  auto migrate = services->find("session-migrate");
  // Exact string comparison: "korvane/core:8" against a selected "korvane/core:7" is refused, and
  // so is a rendering that lacks the service.
  if (migrate == services->end() || migrate->second.Image != image) {
    return base::Fail(Refused("migration image differs from selected core image"));
  }
  if (migrate->second.Build) {
    return base::Fail(Refused("migration service unexpectedly declares a build"));
  }
  // --no-deps keeps Compose from starting core or frontend alongside the migrator, and --no-TTY
  // keeps standard output plain so it can be decoded as JSON.
  auto run_args = installation.ComposeArgsWithFinalOverride(
      override_path,
      {"--profile", "session-migrate", "run", "--rm", "--no-deps", "--no-TTY", "session-migrate"});
  if (!run_args) return base::Fail(run_args.error());
  auto ran = dockerstep::Run(ctx, runner, kStageSessionMigration, *run_args, std::nullopt,
                             Message::kStageOnly);
  if (!ran) return base::Fail(ran.error());
  auto parsed = ParseMigrationStatus(ran->Stdout);
  if (!parsed) return base::Fail(parsed.error());
  // The status is stored before the cleanliness check, so a caller still sees which entries are
  // pending or drifted when the run is refused.
  status = *parsed;
  if (!parsed->Pending.empty() || !parsed->Drifted.empty()) {
    return base::Fail(Refused("session migration did not finish cleanly"));
  }
  return {};
}

}  // namespace

// A function-local static sentinel; callers test for it with Is rather than by comparing messages.
const base::Error& ErrExplicitConfirmationIsRequired() {
  static const base::Error e("explicit confirmation is required");
  return e;
}

const base::Error& ErrServerOperationRefused() {
  static const base::Error e("server operation refused in the current state");
  return e;
}

namespace detail {

// The decoding itself, whether an array, one object per line or empty text, is left to
// service::detail::parseContainerList. Here each entry must belong to core or frontend and must
// have a non-empty ID and Name. State is not checked, so a stopped-state check happens only in
// callers. Empty text yields an empty vector.
base::Result<std::vector<Container>> ParseContainers(std::string_view text) {
  auto statuses = service::detail::parseContainerList(text);
  if (!statuses) return base::Fail(Refused("Compose returned invalid container status"));
  std::vector<Container> containers;
  std::set<std::string> ids;
  for (const auto& status : *statuses) {
    if ((status.Service != "core" && status.Service != "frontend") || status.ID.empty() ||
        status.Name.empty()) {
      return base::Fail(Refused("Compose returned an unexpected removal target"));
    }
    // An ID repeated across services (c1 for both core and frontend) is refused too. SameIDs
    // relies on listed IDs being unique.
    if (!ids.insert(status.ID).second) {
      return base::Fail(Refused("Compose returned duplicate container IDs"));
    }
    containers.push_back({status.ID, status.Name, status.Service, status.State});
  }
  return containers;
}

}  // namespace detail

Removal Remove(const base::Context& ctx, compose::Runner& runner,
               const std::vector<std::string>& confirmed_ids,
               const config::Installation& installation) {
  Removal removal;
  // Checked before any Docker call, so a non-server installation issues no commands.
  if (installation.Profile != "server") {
    removal.Error = Refused("removal requires a server installation");
    return removal;
  }
  auto listed = InspectStopped(ctx, runner, installation, kStageContainerInspection, true,
                               &removal.Containers);
  if (!listed) {
    removal.Error = listed.error();
    return removal;
  }
  // Comes after the listing so a display-only call still returns the targets in removal.Containers
  // alongside the confirmation error.
  if (confirmed_ids.empty()) {
    removal.Error = ErrExplicitConfirmationIsRequired();
    return removal;
  }
  if (!SameIDs(*listed, confirmed_ids)) {
    removal.Error = Refused("confirmed container IDs differ from current targets");
    return removal;
  }
  auto paths = installation.PreservationPaths();
  if (!paths) {
    removal.Error = Refused("preservation paths could not be verified");
    return removal;
  }
  std::vector<Snapshot> snapshots;
  // All paths must exist before anything is removed; a missing one refuses with no docker rm
  // issued.
  for (const std::string& path : *paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      removal.Error = Refused("preservation target is unavailable");
      return removal;
    }
    snapshots.push_back({path, st.st_dev, st.st_ino});
  }
  if (!listed->empty()) {
    // Plain docker arguments, not Compose ones. IDs follow the listing order, not the confirmed
    // order: confirmed {f1, c1} gives "rm c1 f1".
    std::vector<std::string> args = {"rm"};
    for (const Container& container : *listed) args.push_back(container.ID);
    auto removed = dockerstep::Run(ctx, runner, kStageContainerRemoval, args, std::nullopt,
                                   Message::kStageOnly);
    if (!removed) {
      removal.Error = removed.error();
      return removal;
    }
  }
  // The stopped state is no longer required, because any container at all, including a new ID that
  // appeared during rm, means the removal did not end as confirmed.
  auto left = InspectStopped(ctx, runner, installation, kStageRemovalVerification, false, nullptr);
  if (!left) {
    removal.Error = left.error();
    return removal;
  }
  if (!left->empty()) {
    removal.Error = Refused("installation containers changed during removal");
    return removal;
  }
  // Both device and inode must match the earlier snapshot; a path that is gone or was replaced
  // refuses the removal after the fact.
  for (const Snapshot& snapshot : snapshots) {
    struct stat st {};
    if (::stat(snapshot.Path.c_str(), &st) != 0 || st.st_dev != snapshot.Device ||
        st.st_ino != snapshot.Inode) {
      removal.Error = Refused("a preserved path changed during removal");
      return removal;
    }
  }
  // Counts only paths proven unchanged, and it is reached only when every check passed.
  removal.PreservedPaths = snapshots.size();
  return removal;
}

Migration MigrateSessions(const base::Context& ctx, compose::Runner& runner, bool confirm,
                          const config::Installation& installation, base::RandomSource* random) {
  Migration migration;
  // Confirmation is checked before the profile, and neither check runs Docker.
  if (!confirm) {
    migration.Error = ErrExplicitConfirmationIsRequired();
    return migration;
  }
  if (installation.Profile != "server") {
    migration.Error = Refused("session migration requires a server installation");
    return migration;
  }
  if (auto stopped = InspectStopped(ctx, runner, installation, kStageContainerInspection, true,
                                    nullptr);
      !stopped) {
    migration.Error = stopped.error();
    return migration;
  }
  auto image = SelectedImage(ctx, runner, installation);
  if (!image) {
    migration.Error = image.error();
    return migration;
  }

  // Used only when the caller passes no random source; it outlives the Create call that borrows
  // it.
  base::SystemRandom system_random;
  auto override_file = dockerstep::Override::Create(
      installation.ControlDirectory(), kMigrationOverridePrefix, MigrationOverride(*image),
      kMigrationOverrideMessages, random != nullptr ? *random : system_random);
  if (!override_file) {
    migration.Error = override_file.error();
    return migration;
  }
  // A failed run is recorded but does not return early, so the override below is still removed.
  if (auto ran = RunPinnedMigration(ctx, runner, installation, (*override_file)->Path(), *image,
                                    migration.Status);
      !ran) {
    migration.Error = ran.error();
  }
  // Removal is attempted on success and on failure alike. When both the run and the removal fail,
  // the two errors are joined rather than one being lost.
  if (auto removed = (*override_file)->Remove(); !removed) {
    migration.Error =
        migration.Error ? base::Join({*migration.Error, removed.error()}) : removed.error();
  }
  return migration;
}

// LeadingObjectEnd marks where the first JSON object ends. Only that prefix is parsed, and the
// remainder is checked last. As a result, a valid object followed by "{}" reports trailing output
// rather than invalid status, while trailing blank lines are accepted.
base::Result<MigrationStatus> ParseMigrationStatus(std::string_view text) {
  const base::Error unverified = Refused("migration did not return verified JSON status");
  const std::optional<std::size_t> end = jsonutil::LeadingObjectEnd(text);
  if (!end) return base::Fail(unverified);
  auto doc = jsonutil::Parse(text.substr(0, *end));
  if (!doc || !doc->is_object()) return base::Fail(unverified);
  MigrationStatus status;
  // These flags force each of the three keys to appear. An empty array counts as present; null
  // fails the array check below.
  bool applied = false, drifted = false, pending = false;
  for (const auto& [key, value] : doc->items()) {
    std::vector<std::string>* target = nullptr;
    if (key == "applied") {
      target = &status.Applied;
      applied = true;
    } else if (key == "drifted") {
      target = &status.Drifted;
      drifted = true;
    } else if (key == "pending") {
      target = &status.Pending;
      pending = true;
    } else {
      // Any key other than the three refuses the whole status, e.g. an extra "x":[].
      return base::Fail(unverified);
    }
    if (!value.is_array()) return base::Fail(unverified);
    for (const json& item : value) {
      if (!item.is_string()) return base::Fail(unverified);
      target->push_back(item.get<std::string>());
    }
  }
  if (!applied || !drifted || !pending) return base::Fail(unverified);
  if (!jsonutil::OnlyWhiteSpace(text.substr(*end))) {
    return base::Fail(Refused("migration returned trailing output"));
  }
  return status;
}

// ordered_json keeps the applied, drifted, pending order. Each entry is redacted before it enters
// the JSON, so a secret containing a quote is matched in its raw form and not in its escaped form.
std::string EncodeMigrationStatus(const MigrationStatus& status,
                                  const std::vector<std::string>& secrets) {
  const output::Sanitizer sanitizer(secrets);
  auto list = [&](const std::vector<std::string>& items) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const std::string& item : items) array.push_back(sanitizer.Sanitize(item));
    return array;
  };
  nlohmann::ordered_json out;
  out["applied"] = list(status.Applied);
  out["drifted"] = list(status.Drifted);
  out["pending"] = list(status.Pending);
  // indent -1 gives one compact line, and the replace handler substitutes invalid UTF-8 instead of
  // throwing during the dump.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string RemovalTargets(const std::string& project, const std::vector<Container>& containers,
                           const std::vector<std::string>& secrets) {
  const output::Sanitizer sanitizer(secrets);
  std::string text = base::Sprintf("Removal targets for installation project %s:\n", project);
  // An empty listing still prints the header, followed by "  (none)".
  if (containers.empty()) return text + "  (none)\n";
  for (const Container& c : containers) {
    text += base::Sprintf("  service=%s name=%s id=%s state=%s\n", sanitizer.Sanitize(c.Service),
                          sanitizer.Sanitize(c.Name), sanitizer.Sanitize(c.ID),
                          sanitizer.Sanitize(c.State));
  }
  return text;
}

// Prints the failure with secrets redacted and chooses the exit code by the error's class. For
// example, a missing docker executable is neither a refusal nor a missing confirmation, so it
// yields 1.
int Failure(std::ostream& err, const base::Error& error, const std::vector<std::string>& secrets) {
  dockerstep::PrintFailure(err, error, secrets);
  if (error.Is(ErrExplicitConfirmationIsRequired()) || error.Is(ErrServerOperationRefused())) {
    return 2;
  }
  return 1;
}

}  // namespace krv::serverops
