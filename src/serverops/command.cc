/*
 * Handles the remove and sessions migrate subcommands. Each checks its arguments, calls the
 * serverops operation and writes sanitized results. Outcomes map to exit codes: a usage error, 2
 * when remove needs confirmation, the Failure code, 1 when the migration status cannot be written,
 * or 0.
 */
#include "serverops/command.h"

#include <ostream>

#include "output/sanitize.h"
#include "serverops/serverops.h"

namespace krv::serverops {

int RemoveCommand(const command::Invocation& inv, const std::vector<std::string>& args) {
  std::vector<std::string> ids;
  if (!args.empty()) {
    // "--yes" alone is rejected; with it, every following argument becomes a container ID to
    // confirm.
    if (args[0] != "--yes" || args.size() < 2) {
      return command::UsageError(
          inv.streams.err,
          "remove requires either no arguments or --yes followed by every displayed container ID");
    }
    ids.assign(args.begin() + 1, args.end());
  }
  const Removal removal = Remove(inv.ctx, inv.runner, ids, inv.installation);
  // Targets are printed before any error check, so they are shown even when removal stops.
  inv.streams.out << RemovalTargets(inv.installation.ProjectName(), removal.Containers,
                                    inv.secrets);
  inv.streams.out.flush();
  if (removal.Error && removal.Error->Is(ErrExplicitConfirmationIsRequired())) {
    const output::Sanitizer sanitizer(inv.secrets);
    inv.streams.err << "krv: inspect the exact targets above, then re-run with remove --yes";
    for (const Container& container : removal.Containers) {
      // IDs are sanitized against the secrets before being echoed as the arguments to re-run with.
      inv.streams.err << " " << sanitizer.Sanitize(container.ID);
    }
    inv.streams.err << "\n";
    inv.streams.err.flush();
    return 2;
  }
  if (removal.Error) return Failure(inv.streams.err, *removal.Error, inv.secrets);
  inv.streams.out << "Removed " << removal.Containers.size()
                  << " stopped app containers; verified " << removal.PreservedPaths
                  << " preserved paths.\n";
  inv.streams.out.flush();
  return 0;
}

int SessionsCommand(const command::Invocation& inv, const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "migrate" || args[1] != "--yes") {
    return command::UsageError(inv.streams.err, "sessions migrate requires --yes");
  }
  const Migration migration =
      MigrateSessions(inv.ctx, inv.runner, true, inv.installation, inv.host.random);
  if (migration.Error) return Failure(inv.streams.err, *migration.Error, inv.secrets);
  inv.streams.out << EncodeMigrationStatus(*migration.Status, inv.secrets) << "\n";
  inv.streams.out.flush();
  // A failed write of the status is caught from the stream state after flushing.
  if (!inv.streams.out) {
    inv.streams.err << "krv: migration status could not be written\n";
    inv.streams.err.flush();
    return 1;
  }
  return 0;
}

}  // namespace krv::serverops
