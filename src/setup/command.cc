#include "setup/command.h"

#include <istream>
#include <ostream>

#include "base/format.h"
#include "config/project_discovery.h"
#include "service/service.h"
#include "setup/setup.h"

namespace krv::setup {

int CommandWith(const base::Context& ctx, const std::string& installation_flag,
                const std::vector<std::string>& args, command::Streams streams,
                const command::Host& host, compose::Runner* runner, const Procedure& procedure) {
  auto fail = [&](const base::Error& error) {
    streams.err << "krv: " << error.Message() << "\n";
    streams.err.flush();
    return 2;
  };
  auto request = ParseArgs(args);
  if (!request) return fail(request.error());
  auto cwd = host.getcwd ? host.getcwd() : base::Result<std::string>(base::Fail("no directory"));
  if (!cwd) return fail(base::Error("current directory is unavailable"));
  auto project = project::Discover(*cwd);
  if (!project) return fail(base::Errorf("setup project discovery: %w", project.error()));
  request->ProjectRoot = project->root;
  if (!installation_flag.empty()) {
    auto id = InstallationIDFromPath(project->root, installation_flag);
    if (!id) return fail(id.error());
    const std::string given = request->InstallationID;
    if (!given.empty() && given != *id) {
      return fail(base::Error("--installation and --installation-id must identify the same installation"));
    }
    request->InstallationID = *id;
  }
  auto outcome = procedure(ctx, runner, streams.in, streams.out, std::move(*request));
  streams.out.flush();
  if (!outcome) return fail(outcome.error());
  return 0;
}

int Command(const command::BootstrapInvocation& invocation, const std::vector<std::string>& args) {
  std::unique_ptr<compose::Runner> runner =
      invocation.host.new_runner ? invocation.host.new_runner() : nullptr;
  const command::Host& host = invocation.host;
  Deps deps = DefaultDeps(
      host.is_terminal ? std::function<bool()>([&host] { return host.is_terminal(0); }) : nullptr);
  deps.files.getenv = invocation.host.getenv;
  deps.files.random = invocation.host.random;
  // A person at the terminal sees each answer checked as it is given, the
  // phases, the health wait and the secret templates left to fill in.
  if (command::Progress tell = command::ProgressOn(host, invocation.streams.err)) {
    if (host.is_terminal(0)) deps.files.ask_again = &invocation.streams.err;
    deps.progress = tell;
    deps.start = [tell](const base::Context& ctx, compose::Runner& r, bool build,
                        const config::Installation& installation) {
      service::StartDeps start;
      start.Progress = tell;
      start.Health.Progress = tell;
      return service::Start(ctx, &r, build, installation, start);
    };
  }
  const Procedure procedure = [&deps](const base::Context& ctx, compose::Runner* r, std::istream& in,
                                      std::ostream& out, Request request) {
    return Run(ctx, r, in, out, std::move(request), deps);
  };
  return CommandWith(invocation.ctx, invocation.installation_flag, args, invocation.streams,
                     invocation.host, runner.get(), procedure);
}

}  // namespace krv::setup
