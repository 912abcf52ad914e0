#include "command/command.h"

#include <ostream>

#include "output/sanitize.h"

namespace krv::command {

int UsageError(std::ostream& err, const std::string& message) {
  err << "krv: " << message << "\n";
  err.flush();
  return 2;
}

void Diagnostic(std::ostream& err, const std::string& text, const std::vector<std::string>& secrets) {
  err << "krv: " << output::Sanitize(text, secrets) << "\n";
  err.flush();
}

int Failure(std::ostream& err, const base::Error& error, const std::vector<std::string>& secrets) {
  Diagnostic(err, error.Message(), secrets);
  return 1;
}

}  // namespace krv::command
