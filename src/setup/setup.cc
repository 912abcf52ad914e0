/*
 * Runs the setup sequence in a fixed order. It discovers the project, checks the Docker host and
 * line endings, ensures the installation files, loads the descriptor, configures authentication,
 * generates projections and validates the Compose file. By request mode it then stops, starts the
 * stack, or also builds, migrates, pulls the workspace and tests credentials before judging the
 * doctor report. All Docker work goes through the compose::Runner, and the other side effects go
 * through the Deps callbacks. Each failure comes back wrapped with a phase prefix, and failures
 * after startup also carry the recovery hint from WithStartupRecovery.
 */
#include "setup/setup.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <istream>
#include <ostream>

#include "base/format.h"
#include "compose/installation_runner.h"
#include "config/project_discovery.h"
#include "service/service.h"

namespace krv::setup {
namespace {

// Passes success through unchanged; on failure rewraps the error with wrap, whose single %w
// receives the original error.
base::Status Step(base::Status status, const char* wrap) {
  if (status) return status;
  return base::Fail(base::Errorf(wrap, status.error()));
}

// Like Step, but also appends the recovery hint naming core; used for operator steps that run
// after the services started.
base::Status StartupStep(base::Status status, const char* wrap) {
  if (status) return status;
  return base::Fail(WithStartupRecovery(base::Errorf(wrap, status.error()), "core"));
}

}  // namespace

bool SupportedArchitecture(std::string_view text) {
  // Trimming and lowercasing mean a raw reply such as " X86_64\n" still matches; both Docker's
  // names (amd64, arm64) and kernel names (x86_64, aarch64) are accepted.
  std::string arch = TrimSpace(text);
  for (char& c : arch) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return arch == "amd64" || arch == "arm64" || arch == "x86_64" || arch == "aarch64";
}

base::Status CheckHost(const base::Context& ctx, compose::Runner& runner, const std::string& root) {
  struct HostCheck {
    const char* name;
    std::vector<std::string> args;
  };
  // The architecture query must stay last: arch keeps only the output of the final check once the
  // loop ends.
  const HostCheck checks[] = {
      {"Docker Engine", {"version", "--format", "{{.Server.Version}}"}},
      {"Docker Compose", {"compose", "version", "--short"}},
      {"supported Docker architecture", {"version", "--format", "{{.Server.Arch}}"}},
  };
  std::string arch;
  for (const HostCheck& check : checks) {
    compose::Outcome outcome = runner.Run(ctx, check.args, std::nullopt);
    // A failed run and a blank reply are treated alike, and the check's name is put in the
    // message.
    if (!outcome.ok() || TrimSpace(outcome.result.Stdout).empty()) {
      return base::Fail(base::Sprintf("setup %s check failed", check.name));
    }
    // Overwritten on every pass, so earlier checks' output is discarded.
    arch = outcome.result.Stdout;
  }
  if (!SupportedArchitecture(arch)) {
    return base::Fail(base::Sprintf("setup Docker architecture %q is not supported", TrimSpace(arch)));
  }
  // Runs only after all Docker checks passed.
  return Step(RequireLF(root), "setup line-ending check: %w");
}

base::Error ComposeFailure(const compose::Outcome& outcome) {
  // A non-zero exit code takes precedence; otherwise the runner's own error, or a generic message
  // when it gave none.
  if (outcome.result.ExitCode != 0) {
    return base::Error(base::Sprintf("Docker exited with status %d", outcome.result.ExitCode));
  }
  return outcome.error ? *outcome.error : base::Error("Docker command failed");
}

base::Status RunCompose(const base::Context& ctx, compose::Runner& runner,
                        const std::vector<std::string>& args, const config::Installation& installation) {
  // ComposeArgs turns args into the installation's Compose invocation; no standard input is
  // supplied.
  compose::Outcome outcome = runner.Run(ctx, installation.ComposeArgs(args), std::nullopt);
  if (!outcome.ok()) return base::Fail(ComposeFailure(outcome));
  return {};
}

base::Status RunOperator(const base::Context& ctx, compose::Runner& runner, const std::string& verb,
                         const config::Installation& installation) {
  // Executes the operator script inside the core container without a TTY (-T), with verb as its
  // only argument.
  compose::Outcome outcome = runner.Run(
      ctx,
      installation.ComposeArgs(
          {"exec", "-T", "core", "node", std::string(operatorcmd::kRelativeScript), verb}),
      std::nullopt);
  if (!outcome.ok()) return base::Fail(ComposeFailure(outcome));
  auto reply = operatorcmd::ParseReadyReply(outcome.result.Stdout);
  // Unparseable output fails the same way as an explicit not-ready reply.
  if (!reply || !reply->Ready) {
    return base::Fail(base::Sprintf("operator action %s reported failure", verb));
  }
  return {};
}

base::Error WithStartupRecovery(const base::Error& error, const std::string& service) {
  // An empty service name falls back to core, so the hint always names a container.
  return base::Errorf("%w; containers were left running for diagnosis: krv logs %s; then run krv status",
                      error, service.empty() ? std::string("core") : service);
}

std::string FrontendURL(const config::Installation& installation) {
  const std::string value = TrimSpace(installation.EnvironmentValue("KORV_HTTP_PORT"));
  int port = 0;
  // The whole trimmed value must be a decimal integer from 1 to 65535, else 8080 is used: "8443 "
  // gives 8443, while "80a", "0", "70000" and "" all give 8080.
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
  if (value.empty() || error != std::errc() || end != value.data() + value.size() || port < 1 ||
      port > 65535) {
    port = 8080;
  }
  return "http://127.0.0.1:" + std::to_string(port);
}

// Builds the argument list for the auth configure command from the request flags, filling
// interactive defaults.
base::Result<std::vector<std::string>> AuthenticationConfigureArgs(const Request& request) {
  const bool interactive = !request.NonInteractive;
  std::string mode = request.AuthMode;
  // Only interactive runs default the mode; a non-interactive run must name local or oidc itself.
  if (mode.empty() && interactive) mode = "local";
  if (mode != "local" && mode != "oidc") return base::Fail("setup requires --auth-mode local or oidc");
  if (mode == "local" && !interactive &&
      (request.AuthAdminUser.empty() || request.AuthAdminDisplayName.empty() ||
       request.AuthPasswordFile.empty())) {
    return base::Fail(
        "non-interactive local authentication requires --auth-admin-user, "
        "--auth-admin-display-name, and --auth-password-file");
  }
  std::string url = request.AuthPublicURL;
  // The default public URL applies only to interactive local mode; OIDC always needs it given.
  if (url.empty() && interactive && mode == "local") url = "http://127.0.0.1:8080";
  if (url.empty()) return base::Fail("setup requires --auth-public-url");
  std::vector<std::string> args = {"configure", "--mode", mode, "--public-url", url};
  if (mode == "local") {
    const std::pair<const char*, const std::string*> optional[] = {
        {"--admin-user", &request.AuthAdminUser},
        {"--admin-display-name", &request.AuthAdminDisplayName},
        {"--password-file", &request.AuthPasswordFile},
    };
    for (const auto& [flag, value] : optional) {
      if (!value->empty()) args.insert(args.end(), {flag, *value});
    }
    return args;
  }
  const std::pair<const char*, const std::string*> required[] = {
      {"--issuer", &request.AuthIssuer},
      {"--client-id", &request.AuthClientID},
      {"--authentik-base-url", &request.AuthAuthentikBaseURL},
      {"--user-group", &request.AuthUserGroup},
      {"--admin-group", &request.AuthAdminGroup},
  };
  // All five OIDC options are mandatory and appended in this order; the first empty one fails the
  // whole call.
  for (const auto& [flag, value] : required) {
    if (value->empty()) return base::Fail("OIDC authentication requires complete provider and group options");
    args.insert(args.end(), {flag, *value});
  }
  return args;
}

base::Status ConfigureAuthentication(const base::Context& ctx, compose::Runner& runner,
                                     std::istream& in, std::ostream& out,
                                     const config::Installation& installation,
                                     const Request& request, const Deps& deps) {
  const std::string& directory = installation.AuthenticationDirectory();
  // An installation whose configuration already loads skips straight to publishing.
  if (!deps.auth_configured(directory)) {
    struct stat st {};
    // Configuration is written only when auth.yaml is truly absent: an existing but unloadable
    // file, or any lstat error other than ENOENT, is reported as invalid rather than overwritten.
    if (::lstat((directory + "/auth.yaml").c_str(), &st) == 0 || errno != ENOENT) {
      return base::Fail("setup authentication configuration is invalid");
    }
    auto args = AuthenticationConfigureArgs(request);
    if (!args) return base::Fail(args.error());
    if (deps.run_auth(ctx, in, out, installation, runner, *args) != 0) {
      return base::Fail("setup authentication configuration failed");
    }
    // The auth command's exit code alone is not trusted; the result must load afterwards.
    if (!deps.auth_configured(directory)) {
      return base::Fail("setup authentication configuration is invalid");
    }
  }
  // Publishing happens only for installations with a runtime authentication projection.
  if (!installation.HasRuntimeAuthProjection()) return {};
  return deps.publish_auth(ctx, installation);
}

base::Status JudgeDoctorReport(const base::Context& ctx, compose::Runner& runner, std::ostream& out,
                               const doctor::Report& report,
                               const config::Installation& installation) {
  if (report.OK) return {};
  // A fresh installation has no workspace until the first pull: ask core's
  // registry whether that is the case before counting its checks.
  compose::InstallationRunner compose_runner(installation, runner);
  bool awaiting = false;
  // If the query or its parsing fails, awaiting stays false and every failure counts.
  if (auto reply = operatorcmd::Output(
          ctx, compose_runner,
          operatorcmd::Request("workspace-integrity", std::nullopt, operatorcmd::kRelativeScript))) {
    if (auto integrity = operatorcmd::ParseWorkspaceIntegrity(*reply)) {
      awaiting = doctor::AwaitingFirstWorkspace(integrity->State, integrity->Workspaces);
    }
  }
  const std::vector<doctor::Check> counted = doctor::CountedFailures(report, awaiting);
  if (awaiting) {
    // While awaiting the first pull, the failed workspace-registry and workflow checks are printed
    // for information, followed by the pull hint.
    for (const doctor::Check& check : report.Checks) {
      if (check.Status != doctor::kFailed ||
          (check.Name != "workspace-registry" && check.Name != "workflow")) {
        continue;
      }
      out << check.Name << ": " << check.Status;
      if (!check.Detail.empty()) out << " - " << check.Detail;
      out << "\n";
    }
    out << "No workspace has been pulled yet; run 'krv workspace pull' next.\n";
  }
  // The verdict rests only on the counted failures, not on report.OK.
  if (!counted.empty()) return base::Fail("setup doctor reported failed checks");
  return {};
}

base::Result<Outcome> Run(const base::Context& ctx, compose::Runner* runner, std::istream& in,
                          std::ostream& out, Request request, const Deps& deps) {
  if (runner == nullptr) return base::Fail("setup requires a Docker command runner");
  // Phase messages get the setup: prefix and are dropped when no progress callback is set.
  const auto tell = [&deps](const std::string& line) {
    if (deps.progress) deps.progress("setup: " + line);
  };
  // What is left for the operator to fill in, said last.
  const auto tell_templates = [&](const config::Installation& installation) {
    if (!deps.progress) return;
    const std::vector<std::string> notes = EmptyTemplateNotes(installation);
    if (notes.empty()) return;
    deps.progress("Secret templates still empty; fill each in, then run krv start:");
    for (const std::string& note : notes) deps.progress("  " + note);
  };
  auto project = project::Discover(request.ProjectRoot);
  if (!project) return base::Fail(base::Errorf("setup project discovery: %w", project.error()));
  // The discovered root replaces the requested one, so the host check and EnsureFiles both use it.
  request.ProjectRoot = project->root;
  tell("checking the host");
  if (auto ok = CheckHost(ctx, *runner, request.ProjectRoot); !ok) return base::Fail(ok.error());
  tell("answers and installation files");
  auto files = EnsureFiles(in, out, request, deps.files);
  if (!files) return base::Fail(files.error());
  // Loads the descriptor that EnsureFiles just wrote or found.
  auto installation = config::Load(files->DescriptorPath);
  if (!installation) {
    return base::Fail(base::Errorf("setup generated configuration is invalid: %w", installation.error()));
  }
  tell("authentication");
  if (auto ok = ConfigureAuthentication(ctx, *runner, in, out, *installation, request, deps); !ok) {
    return base::Fail(ok.error());
  }
  tell("model projections and the Compose configuration");
  if (auto ok = Step(deps.generate_projections(*installation), "setup model runtime projection: %w");
      !ok) {
    return base::Fail(ok.error());
  }
  // compose config --quiet validates the generated Compose configuration without starting
  // anything.
  if (auto ok = Step(RunCompose(ctx, *runner, {"config", "--quiet"}, *installation),
                     "setup Compose configuration: %w");
      !ok) {
    return base::Fail(ok.error());
  }
  const Outcome outcome{files->DescriptorPath, installation->ProjectName()};
  // Configure-only mode returns before any image is built or container started.
  if (request.ConfigureOnly) {
    out << "Configuration is ready: " << files->DescriptorPath << "\n";
    out.flush();
    tell_templates(*installation);
    return outcome;
  }
  if (request.Complete) {
    // Order matters: images are built, then the Catalog database started, then migrations run
    // against it.
    const std::tuple<std::vector<std::string>, const char*, const char*> steps[] = {
        {{"build"}, "setup image build: %w", "building images"},
        {{"up", "--detach", "catalog-db"}, "setup Catalog database start: %w",
         "starting the Catalog database"},
        {{"--profile", "catalog-maintenance", "run", "--rm", "catalog-migrate"},
         "setup Catalog migration: %w", "migrating the Catalog"},
    };
    for (const auto& [args, wrap, phase] : steps) {
      tell(phase);
      if (auto ok = Step(RunCompose(ctx, *runner, args, *installation), wrap); !ok) {
        return base::Fail(ok.error());
      }
    }
  }
  tell("starting the services");
  // build is true only outside complete mode, since complete mode has already built the images.
  if (auto started = deps.start(ctx, *runner, !request.Complete, *installation); !started) {
    const base::Error wrapped = base::Errorf("setup %w", started.error());
    // A failure whose message mentions image build is returned without the recovery hint.
    if (started.error().Message().find("image build") != std::string::npos) {
      return base::Fail(wrapped);
    }
    // A health failure names its service in the hint; any other startup failure points at core.
    const auto* failure = started.error().As<service::HealthFailure>();
    return base::Fail(WithStartupRecovery(wrapped, failure != nullptr ? failure->Service : "core"));
  }
  if (request.Complete) {
    // Complete mode imports the workspace first, then tests the LLM credentials; either failure
    // stops setup.
    if (auto ok = StartupStep(RunOperator(ctx, *runner, "workspace-pull", *installation),
                              "setup workspace import: %w");
        !ok) {
      return base::Fail(ok.error());
    }
    if (auto ok = StartupStep(RunOperator(ctx, *runner, "pi-test", *installation),
                              "setup LLM credential test: %w");
        !ok) {
      return base::Fail(ok.error());
    }
  }
  tell("diagnostics");
  // Doctor runs in every non-configure-only mode; a failure to produce a report also gets the
  // recovery hint.
  auto report = deps.doctor(ctx, *runner, *installation);
  if (!report) {
    return base::Fail(WithStartupRecovery(base::Errorf("setup doctor: %w", report.error()), "core"));
  }
  if (auto ok = JudgeDoctorReport(ctx, *runner, out, *report, *installation); !ok) {
    return base::Fail(WithStartupRecovery(ok.error(), "core"));
  }
  if (request.Complete) {
    out << "Workspace repository pulled and activated; run 'krv workspace test' after configuring "
           "each workspace database.\n";
  }
  // The frontend URL comes from KORV_HTTP_PORT, with 8080 when that value is unusable.
  out << "Korvane is ready at " << FrontendURL(*installation)
      << "\nInstallation descriptor: " << files->DescriptorPath << "\nNext: krv status\n";
  out.flush();
  tell_templates(*installation);
  return outcome;
}

}  // namespace krv::setup
