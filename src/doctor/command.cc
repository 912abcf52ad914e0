/*
 * Runs the doctor for the "doctor" command, prints the report as one JSON line or as text, and
 * turns its result into the exit code.
 */
#include "doctor/command.h"

#include <ostream>

#include "doctor/doctor.h"

namespace krv::doctor {

int Command(const command::Invocation& inv, const std::vector<std::string>& args) {
  // Only exactly one "--json" argument selects JSON; any other non-empty argument list is a usage
  // error.
  const bool json = args.size() == 1 && args[0] == "--json";
  if (!args.empty() && !json) return command::UsageError(inv.streams.err, "doctor accepts only --json");
  auto report = Run(inv.ctx, inv.runner, inv.installation);
  if (!report) return command::Failure(inv.streams.err, report.error(), inv.secrets);
  if (json) {
    inv.streams.out << EncodeJSON(*report) << "\n";
    inv.streams.out.flush();
    if (!inv.streams.out) {
      inv.streams.err << "krv: doctor report could not be written\n";
      inv.streams.err.flush();
      return 1;
    }
  } else {
    inv.streams.out << Human(*report);
    inv.streams.out.flush();
  }
  return report->OK ? 0 : 1;
}

}  // namespace krv::doctor
