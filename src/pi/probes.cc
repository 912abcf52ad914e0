/*
 * Probes a Compose-managed Pi core service through a compose::Runner. It checks versions against
 * the image contract, fingerprints the rendered configuration, inspects the running image and its
 * mounts, drives the maintenance admission gate and reads the session inventory. Each
 * command-running function returns base::Fail on a failed command or unparsable output. Doctor
 * chains RenderedCore, Status, ExpectedVersionsOf, three preflight checks and Test in that order,
 * stopping at the first failure. The maintenance helpers combine the gate's own reply with a
 * follow-up status read to choose between success, a plain failure and a recovery-required error.
 */
#include "pi/probes.h"

#include "lifecycle/holder.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "compose/installation_runner.h"
#include "jsonutil/json.h"

namespace krv::pi {
namespace {

using Args = std::vector<std::string>;

const char kPreflightLabel[] = "Pi preflight check";
const char kGateLabel[] = "maintenance admission gate";

std::string Trim(std::string_view s) { return TrimSpace(s); }

// Runs args and returns standard output, or the command failure of label.
base::Result<std::string> RunProbe(const base::Context& ctx, compose::Runner& runner,
                                   const Args& args, std::string_view label) {
  compose::Outcome outcome = runner.Run(ctx, args, std::nullopt);
  if (!outcome.ok()) return base::Fail(CommandError(label, outcome));
  // Standard output is returned untrimmed; each caller trims it before use.
  return std::move(outcome.result.Stdout);
}

// Prefixes the words with a Compose exec into the core service without a pseudo-TTY, e.g. {"pi",
// "--version"} becomes compose exec -T core pi --version.
Args Exec(std::initializer_list<std::string> words) {
  Args args = {"compose", "exec", "-T", "core"};
  args.insert(args.end(), words);
  return args;
}

// The optional argument is forwarded into the operator request; with none the request carries only
// the verb.
Args Operator(const std::string& verb, std::optional<std::string> argument = std::nullopt) {
  return operatorcmd::Args(operatorcmd::Request(verb, std::move(argument)));
}

// The running core container's ID, or the command failure of label.
base::Result<std::string> CoreContainer(const base::Context& ctx, compose::Runner& runner,
                                        std::string_view label) {
  compose::Outcome outcome = runner.Run(ctx, {"compose", "ps", "-q", "core"}, std::nullopt);
  if (!outcome.ok()) return base::Fail(CommandError(label, outcome));
  // Trim only strips the ends, so an interior space or newline means ps listed several IDs; this
  // failure reuses the otherwise successful outcome for its message.
  std::string id = Trim(outcome.result.Stdout);
  // More than one line is not one container.
  if (id.empty() || id.find_first_of(" \t\r\n") != std::string::npos) {
    return base::Fail(CommandError(label, outcome));
  }
  return id;
}

// Fixed host OS name passed to ParseMounts, which hands it to MountSourceAliases for alias rules.
std::string HostOS() { return "linux"; }

}  // namespace

base::Result<std::string> Status(const base::Context& ctx, compose::Runner& runner) {
  auto out = RunProbe(ctx, runner, Exec({"pi", "--version"}), "Pi version check");
  if (!out) return base::Fail(out.error());
  std::string version = Trim(*out);
  // A command that succeeds but prints only whitespace still fails here.
  if (version.empty()) return base::Fail("Pi version check returned no version");
  return version;
}

base::Result<ExpectedVersions> ExpectedVersionsOf(const base::Context& ctx,
                                                  compose::Runner& runner) {
  // Shared by the container lookup and the label inspect so both failures carry the same label.
  const char kLabel[] = "Pi image-label check";
  // The :- default makes an unset PI_VERSION print an empty line instead of aborting under -u; the
  // empty value is then rejected below.
  auto env = RunProbe(ctx, runner, Exec({"sh", "-ceu", "printf '%s\\n' \"${PI_VERSION:-}\""}),
                      "Pi expected-version check");
  if (!env) return base::Fail(env.error());
  auto container = CoreContainer(ctx, runner, kLabel);
  if (!container) return base::Fail(container.error());
  auto label = RunProbe(
      ctx, runner,
      {"inspect", "--format", "{{ index .Config.Labels \"io.korvane.pi.version\" }}", *container},
      kLabel);
  if (!label) return base::Fail(label.error());
  ExpectedVersions versions{Trim(*env), Trim(*label)};
  // Both sources must be non-empty after trimming, or the contract is considered missing.
  if (versions.Environment.empty() || versions.Label.empty()) {
    return base::Fail("Pi image expected-version contract is empty");
  }
  return versions;
}

base::Status Doctor(const base::Context& ctx, compose::Runner& runner) {
  // The rendered image is discarded; only success matters, so invalid configuration or a missing
  // KRV_LLM_URL fails Doctor before any version probe.
  if (auto rendered = RenderedCore(ctx, runner); !rendered) return base::Fail(rendered.error());
  auto version = Status(ctx, runner);
  if (!version) return base::Fail(version.error());
  auto expected = ExpectedVersionsOf(ctx, runner);
  if (!expected) return base::Fail(expected.error());
  // The running version must equal both sources, e.g. version 1.2.3 with PI_VERSION 1.2.3 and
  // label 1.2.4 fails.
  if (*version != expected->Environment || *version != expected->Label) {
    return base::Fail("Pi version does not match the image PI_VERSION and io.korvane.pi.version contract");
  }
  // Checked in order: writable Pi home, readable auth file, then the core health endpoint; the
  // first failing check ends Doctor with the preflight label.
  const Args checks[] = {
      Exec({"sh", "-ceu", "test -w /home/korv/.pi"}),
      Exec({"sh", "-ceu", "test -r /home/korv/.pi/agent/auth.json"}),
      Exec({"curl", "-fsS", "http://127.0.0.1:8787/health"}),
  };
  for (const Args& check : checks) {
    if (auto out = RunProbe(ctx, runner, check, kPreflightLabel); !out) {
      return base::Fail(out.error());
    }
  }
  // Test runs its own Status probe again before the smoke check.
  return Test(ctx, runner);
}

base::Status Test(const base::Context& ctx, compose::Runner& runner) {
  if (auto version = Status(ctx, runner); !version) return base::Fail(version.error());
  auto out = RunProbe(ctx, runner, Operator("pi-test"), "Pi smoke check");
  if (!out) return base::Fail(out.error());
  auto reply = operatorcmd::ParseReadyReply(*out);
  // An unparsable reply and a reply with Ready false produce the same error.
  if (!reply || !reply->Ready) return base::Fail("Pi smoke response is not ready");
  return {};
}

base::Result<Image> ParseRenderedConfiguration(std::string_view text) {
  auto parsed = jsonutil::Parse(text);
  if (!parsed || !parsed->is_object()) {
    return base::Fail("Compose returned invalid rendered configuration");
  }
  nlohmann::json& config = *parsed;
  auto services = config.find("services");
  if (services == config.end() || !services->is_object()) {
    return base::Fail("rendered Compose configuration has no services");
  }
  auto core = services->find("core");
  if (core == services->end() || !core->is_object()) {
    return base::Fail("rendered Compose configuration has no core image");
  }
  auto image = core->find("image");
  // The core image must be a non-empty string; a missing, non-string or empty image all fail the
  // same way.
  if (image == core->end() || !image->is_string() || image->get_ref<const std::string&>().empty()) {
    return base::Fail("rendered Compose configuration has no core image");
  }
  Image rendered;
  rendered.Reference = image->get<std::string>();
  auto environment = core->find("environment");
  bool have_url = false;
  // A non-object environment, or one without a non-blank string KRV_LLM_URL, leaves have_url false
  // and fails the parse.
  if (environment != core->end() && environment->is_object()) {
    auto url = environment->find("KRV_LLM_URL");
    have_url = url != environment->end() && url->is_string() &&
               !Trim(url->get_ref<const std::string&>()).empty();
  }
  if (!have_url) return base::Fail("KRV_LLM_URL must be configured before Pi lifecycle operations");
  // The lifecycle override sets the image of both services it names; neither
  // image is part of the configuration identity.
  for (const char* name : {"core", "workspace-maintenance"}) {
    auto service = services->find(name);
    if (service != services->end() && service->is_object() && service->contains("image")) {
      (*service)["image"] = "<lifecycle-image>";
    }
  }
  std::string normalized;
  try {
    // The config was mutated above, so the dump and its hash see the masked images; dump throws on
    // invalid UTF-8, which is reported as a normalization failure.
    normalized = config.dump();  // objects keep their keys sorted
  } catch (const nlohmann::json::exception&) {
    return base::Fail("Compose configuration could not be normalized");
  }
  // Reference keeps the real image while the hash covers everything else, so changing only an
  // image does not change ConfigurationSHA256.
  rendered.ConfigurationSHA256 = Sha256Hex(normalized);
  return rendered;
}

base::Result<Image> RenderedCore(const base::Context& ctx, compose::Runner& runner) {
  auto out = RunProbe(ctx, runner, {"compose", "config", "--format", "json"},
                      "Compose configuration check");
  if (!out) return base::Fail(out.error());
  return ParseRenderedConfiguration(*out);
}

base::Result<std::vector<Mount>> ParseMounts(std::string_view text, std::string_view os) {
  const base::Error invalid("core returned invalid persistence mount data");
  auto parsed = jsonutil::Parse(text);
  if (!parsed || !parsed->is_array()) return base::Fail(invalid);
  // An empty array is valid JSON but reported separately, since there would be no persistence to
  // carry over.
  if (parsed->empty()) return base::Fail("core has no persistence mounts to preserve");
  std::vector<Mount> mounts;
  for (const nlohmann::json& entry : *parsed) {
    if (!entry.is_object()) return base::Fail(invalid);
    std::string fields[7];  // Type Name Source Destination Mode Propagation Driver
    const char* names[7] = {"Type", "Name", "Source", "Destination", "Mode", "Propagation", "Driver"};
    for (int i = 0; i < 7; ++i) {
      auto it = entry.find(names[i]);
      // Absent or null fields stay empty; any other non-string value rejects the whole mount list.
      if (it == entry.end() || it->is_null()) continue;
      if (!it->is_string()) return base::Fail(invalid);
      fields[i] = it->get<std::string>();
    }
    bool rw = false;
    // RW defaults to false when absent or null; a non-boolean value rejects the list.
    if (auto it = entry.find("RW"); it != entry.end() && !it->is_null()) {
      if (!it->is_boolean()) return base::Fail(invalid);
      rw = it->get<bool>();
    }
    // Type, Source and Destination are required; Name and the option fields may be empty.
    if (fields[0].empty() || fields[2].empty() || fields[3].empty()) {
      return base::Fail("core returned incomplete persistence mount data");
    }
    Mount mount;
    mount.Type = fields[0];
    mount.Name = fields[1];
    // Only a hash of the source path is kept; the raw path is used once more below, for aliases.
    mount.SourceSHA256 = MountSourceHash(fields[2]);
    mount.Destination = fields[3];
    mount.RW = rw;
    // Mode, Propagation and Driver are joined with NUL separators, e.g. rw, rprivate and empty
    // become "rw\0rprivate\0"; when all three are empty Options keeps its default.
    if (!fields[4].empty() || !fields[5].empty() || !fields[6].empty()) {
      mount.Options = fields[4] + '\0' + fields[5] + '\0' + fields[6];
    }
    mount.Aliases = MountSourceAliases(mount.Type, fields[2], os);
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

base::Result<Image> RunningImage(const base::Context& ctx, compose::Runner& runner,
                                 const std::string& reference) {
  const char kLabel[] = "running core image check";
  auto container = CoreContainer(ctx, runner, kLabel);
  if (!container) return base::Fail(container.error());
  // Run directly instead of through RunProbe so that a successful inspect with blank output also
  // fails with the command error.
  compose::Outcome id_outcome =
      runner.Run(ctx, {"inspect", "--format", "{{.Image}}", *container}, std::nullopt);
  const std::string id = Trim(id_outcome.result.Stdout);
  if (!id_outcome.ok() || id.empty()) return base::Fail(CommandError(kLabel, id_outcome));
  auto mounts_out =
      RunProbe(ctx, runner, {"inspect", "--format", "{{json .Mounts}}", *container}, "core volume check");
  if (!mounts_out) return base::Fail(mounts_out.error());
  auto mounts = ParseMounts(*mounts_out, HostOS());
  if (!mounts) return base::Fail(mounts.error());
  Image image;
  image.ID = id;
  // The reference comes from the caller; only the ID and mounts are read from the container.
  image.Reference = reference;
  image.Mounts = std::move(*mounts);
  // Computed from the parsed mounts so it matches the Mounts stored alongside it.
  image.MountFingerprint = MountFingerprint(image.Mounts);
  return image;
}

base::Result<MaintenanceState> MaintenanceStatus(const base::Context& ctx,
                                                 compose::Runner& runner) {
  auto out = RunProbe(ctx, runner, Operator("maintenance-status"), "maintenance status check");
  if (!out) return base::Fail(out.error());
  auto state = operatorcmd::ParseMaintenanceState(*out);
  if (!state) return base::Fail("maintenance status check returned invalid data");
  return *state;
}

base::Status CheckAdmissionsOpenWhenIdle(const base::Context& ctx, compose::Runner& runner,
                                        const std::string& control_directory) {
  auto state = MaintenanceStatus(ctx, runner);
  // An unreadable status or an inactive gate passes; only a confirmed active gate is examined
  // further.
  if (!state || !state->Active) return {};
  auto holder = lifecycle::ReadHolder(control_directory);
  // A failed holder read also passes without error.
  if (!holder) return {};
  // No holder means the gate is active with nothing running that owns it.
  if (!holder->has_value()) {
    return base::Fail(
        "admissions are closed and no lifecycle operation is running; run krv pi maintenance "
        "recover --yes");
  }
  // A holder whose process is gone left admissions active behind it.
  if (!(*holder)->alive) {
    return base::Fail(
        "admissions are closed and the lifecycle operation that closed them no longer runs; run "
        "krv unlock");
  }
  return {};
}

base::Status SetMaintenance(const base::Context& ctx, compose::Runner& runner, bool active) {
  compose::Outcome outcome = runner.Run(
      ctx, Operator(active ? "maintenance-activate" : "maintenance-deactivate"), std::nullopt);
  std::optional<MaintenanceState> reply;
  if (outcome.ok()) {
    // The reply is parsed only when the command succeeded; otherwise it stays empty.
    if (auto parsed = operatorcmd::ParseMaintenanceState(outcome.result.Stdout)) reply = *parsed;
  }
  // An acknowledging reply ends here without a status read.
  if (reply && reply->Acknowledges(active)) return {};
  // A failed status read is tolerated; it simply leaves status empty for the checks below.
  auto status = MaintenanceStatus(ctx, runner);
  // Recovery is required if either the reply or the status says so; the command error is attached
  // as the cause only when the command itself failed.
  const bool recovery = (reply && reply->RecoveryRequired) || (status && status->RecoveryRequired);
  if (recovery) {
    std::optional<base::Error> cause;
    if (!outcome.ok()) cause = CommandError(kGateLabel, outcome);
    return base::Fail(RecoveryRequiredError("maintenance durability was explicitly not acknowledged",
                                            cause));
  }
  // Quiescent needs a readable status in the requested state with zero admissions, e.g.
  // deactivating with Active false and Admissions 0.
  const bool quiescent = status && status->Active == active && status->Admissions == 0;
  // A successful command succeeds only if quiescent; a failed command fails with its error unless
  // the state was nonetheless reached, in which case durability is unconfirmed and recovery is
  // required.
  if (outcome.ok()) {
    if (quiescent) return {};
    return base::Fail("maintenance admission gate did not acknowledge a quiescent state");
  }
  if (!quiescent) return base::Fail(CommandError(kGateLabel, outcome));
  return base::Fail(RecoveryRequiredError("maintenance durability was not acknowledged after a failed command",
                                          CommandError(kGateLabel, outcome)));
}

// Already active with zero admissions skips activation; a failed status read falls through to
// SetMaintenance.
base::Status EnsureMaintenance(const base::Context& ctx, compose::Runner& runner) {
  auto status = MaintenanceStatus(ctx, runner);
  if (status) {
    if (status->RecoveryRequired) {
      return base::Fail(RecoveryRequiredError("maintenance durability was explicitly not acknowledged"));
    }
    if (status->Active && status->Admissions == 0) return {};
  }
  return SetMaintenance(ctx, runner, true);
}

// Unwraps one ComposeOverrideRunner layer; an installation runner reporting "mine" keeps it, any
// other scope or runner type becomes "all".
std::string SessionInventoryScope(compose::Runner& runner) {
  compose::Runner* current = &runner;
  if (auto* wrapped = dynamic_cast<ComposeOverrideRunner*>(current)) current = &wrapped->Inner();
  if (auto* installation = dynamic_cast<compose::InstallationRunner*>(current)) {
    return installation->SessionInventoryScope() == "mine" ? "mine" : "all";
  }
  return "all";
}

// A session is active when it is not archived and its status is neither finalized nor closed; the
// first such session returns true.
base::Result<bool> ActiveSessions(const base::Context& ctx, compose::Runner& runner) {
  auto out = RunProbe(ctx, runner, Operator("session-inventory", SessionInventoryScope(runner)),
                      "active-session check");
  if (!out) return base::Fail(out.error());
  auto sessions = operatorcmd::ParseSessionInventory(*out);
  if (!sessions) return base::Fail("active-session check returned invalid session data");
  for (const operatorcmd::Session& session : *sessions) {
    if (!session.Archived && session.Status != "finalized" && session.Status != "closed") {
      return true;
    }
  }
  return false;
}

// Checks once, then polls up to 30 times one second apart; without drain, active sessions fail
// immediately with ErrDrainRequired.
base::Status WaitForInactiveSessions(const base::Context& ctx, compose::Runner& runner, bool drain,
                                     base::Clock& clock) {
  auto active = ActiveSessions(ctx, runner);
  if (!active) return base::Fail(active.error());
  if (!*active) return {};
  if (!drain) return base::Fail(ErrDrainRequired());
  for (int i = 0; i < 30; ++i) {
    if (!clock.Sleep(ctx, std::chrono::seconds(1))) {
      // An interrupted sleep returns the context's error, or ErrCanceled when the context reports
      // none.
      return base::Fail(ctx.Err().value_or(base::ErrCanceled()));
    }
    active = ActiveSessions(ctx, runner);
    if (!active) return base::Fail(active.error());
    if (!*active) return {};
  }
  // Sessions were still active after the last poll.
  return base::Fail(ErrDrainRequired());
}

base::Result<bool> CoreIsStopped(const base::Context& ctx, compose::Runner& runner) {
  // Only running core containers are listed, so empty output means stopped, including when a
  // non-running core container exists.
  auto out = RunProbe(ctx, runner, {"compose", "ps", "--status", "running", "-q", "core"},
                      "core running-state check");
  if (!out) return base::Fail(out.error());
  return Trim(*out).empty();
}

}  // namespace krv::pi
