/*
 * Builds the argument list that runs the operator command in the core container through a Compose
 * runner, and decodes the command's JSON replies into typed structs. Run passes those arguments
 * with no standard input. Output keeps only standard output and passes the runner's error through
 * as it is. Every decoder parses through ParseOne and then checks member presence and types. Any
 * mismatch is reported as one fixed message per reply kind, so a caller never learns which member
 * failed.
 */
#include "operatorcmd/operatorcmd.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "jsonutil/json.h"

namespace krv::operatorcmd {

namespace {

using nlohmann::json;

// Parses exactly one JSON value of bounded nesting; nothing but white space
// may follow it.
std::optional<json> ParseOne(std::string_view text) {
  auto value = jsonutil::Parse(text);
  if (!value) return std::nullopt;
  // Moves the parsed tree out of the optional instead of copying it.
  return std::move(*value);
}

// Reads a JSON integer that fits in int64.
std::optional<std::int64_t> Int64(const json& value) {
  // The JSON library stores non-negative integers as unsigned, so they are checked against the
  // int64 maximum before the cast; 2^63, for example, is refused.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  // Negative integers arrive here as signed values and are kept as they are.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  // Floats such as 1.5, strings, booleans and null are not integers.
  return std::nullopt;
}

}  // namespace

std::vector<std::string> Args(const Request& request) {
  // The script comes before the verb, so node runs it with the verb and the optional argument as
  // its arguments; -T stops exec from allocating a terminal.
  std::vector<std::string> args = {"compose", "exec", "-T", "core", "node", request.Script,
                                   request.Verb};
  if (request.Argument) args.push_back(*request.Argument);
  return args;
}

compose::Outcome Run(const base::Context& ctx, compose::Runner& runner, const Request& request) {
  // The third argument is the standard input: the command gets none.
  return runner.Run(ctx, Args(request), std::nullopt);
}

base::Result<std::string> Output(const base::Context& ctx, compose::Runner& runner,
                                 const Request& request) {
  compose::Outcome outcome = Run(ctx, runner, request);
  // On failure the partial standard output is dropped; callers that need the exit code call Run
  // instead.
  if (outcome.error) return base::Fail(*outcome.error);
  return std::move(outcome.result.Stdout);
}

base::Result<MaintenanceState> ParseMaintenanceState(std::string_view text) {
  // Every rejection gives the same message, whichever member was wrong.
  auto invalid = [] { return base::Fail("operator maintenance state is invalid"); };
  auto value = ParseOne(text);
  if (!value || !value->is_object()) return invalid();
  auto active = value->find("active");
  auto admissions = value->find("admissions");
  auto recovery = value->find("recoveryRequired");
  // All three members are required; a missing one fails even when the others are valid.
  if (active == value->end() || admissions == value->end() || recovery == value->end()) {
    return invalid();
  }
  if (!active->is_boolean() || !recovery->is_boolean()) return invalid();
  auto count = Int64(*admissions);
  // Int64 accepts negatives, so this check is what refuses an admissions count of -1; a value of
  // 1.5 already fails inside Int64.
  if (!count || *count < 0) return invalid();
  return MaintenanceState{active->get<bool>(), *count, recovery->get<bool>()};
}

base::Result<std::vector<Session>> ParseSessionInventory(std::string_view text) {
  auto invalid = [] { return base::Fail("operator session inventory is invalid"); };
  auto value = ParseOne(text);
  if (!value || !value->is_array()) return invalid();
  std::vector<Session> sessions;
  // An empty array yields an empty vector, and a single non-object element rejects the whole
  // inventory.
  sessions.reserve(value->size());
  for (const json& item : *value) {
    if (!item.is_object()) return invalid();
    Session session;
    // Absent members keep the defaults, an empty Status and Archived false; present members of the
    // wrong type reject the reply.
    if (auto it = item.find("status"); it != item.end()) {
      if (!it->is_string()) return invalid();
      session.Status = it->get<std::string>();
    }
    if (auto it = item.find("archived"); it != item.end()) {
      if (!it->is_boolean()) return invalid();
      session.Archived = it->get<bool>();
    }
    sessions.push_back(std::move(session));
  }
  return sessions;
}

base::Result<ReadyReply> ParseReadyReply(std::string_view text) {
  auto invalid = [] { return base::Fail("operator reply is invalid"); };
  auto value = ParseOne(text);
  if (!value || !value->is_object()) return invalid();
  ReadyReply reply;
  auto ready = value->find("ready");
  // Only "ready" is required here; the other two members are read when present.
  if (ready == value->end() || !ready->is_boolean()) return invalid();
  reply.Ready = ready->get<bool>();
  if (auto it = value->find("status"); it != value->end()) {
    if (!it->is_string()) return invalid();
    reply.Status = it->get<std::string>();
  }
  if (auto it = value->find("workspaces"); it != value->end()) {
    // Unlike admissions, a negative workspaces count is accepted.
    auto count = Int64(*it);
    if (!count) return invalid();
    reply.Workspaces = *count;
  }
  return reply;
}

base::Result<WorkspaceIntegrity> ParseWorkspaceIntegrity(std::string_view text) {
  auto invalid = [] { return base::Fail("operator workspace integrity reply is invalid"); };
  // The size bound is checked on the raw text, so a 5000-byte reply is refused before any parsing.
  if (text.empty() || text.size() > 4096) return invalid();
  auto value = ParseOne(text);
  // Four members plus the four lookups below mean exactly these keys: an extra key or a missing
  // one makes the reply invalid.
  if (!value || !value->is_object() || value->size() != 4) return invalid();
  auto ready = value->find("ready");
  auto state = value->find("state");
  auto workspaces = value->find("workspaces");
  auto fingerprint = value->find("fingerprint");
  if (ready == value->end() || state == value->end() || workspaces == value->end() ||
      fingerprint == value->end()) {
    return invalid();
  }
  if (!ready->is_boolean() || !state->is_string() || !fingerprint->is_string()) return invalid();
  auto count = Int64(*workspaces);
  if (!count) return invalid();
  return WorkspaceIntegrity{ready->get<bool>(), state->get<std::string>(), *count,
                            fingerprint->get<std::string>()};
}

}  // namespace krv::operatorcmd
