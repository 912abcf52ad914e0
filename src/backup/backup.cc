/*
 * Creates a backup archive of an installation while holding its lifecycle lock. Create checks the
 * dependencies and the --yes rule, acquires the transaction through deps.acquire and runs
 * CreateLocked. It always releases the lock and joins any release failure to earlier errors.
 * CreateLocked validates the environment, revision and output path, reserves the output file
 * exclusively by device and inode, and journals each state change. It then renders the Compose
 * config, inspects volumes and images and, if services run, closes the maintenance gate, drains
 * sessions and stops them before the archive writer publishes into the reservation. Cleanup
 * retries restarting and reopening, removes an unpublished reservation and hands the journal a
 * null record.
 */
#include "backup/backup.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <ctime>
#include <set>

#include "base/format.h"
#include "compose/exec_runner.h"
#include "compose/installation_runner.h"
#include "config/pathutil.h"
#include "jsonutil/json.h"
#include "operatorcmd/operatorcmd.h"
#include "safeio/files.h"

namespace krv::backup {
namespace {

std::string Trim(std::string_view s) { return base::TrimSpace(s); }

// Accepts exactly 40 or 64 lowercase hex digits, the lengths of SHA-1 and SHA-256 git object
// names. Uppercase hex is refused.
bool ValidRevision(const std::string& r) {
  if (r.size() != 40 && r.size() != 64) return false;
  return std::all_of(r.begin(), r.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

base::Error SystemError(std::string_view context, int err) {
  return base::Wrap(context, base::Error(std::strerror(err)));
}

// Every dependency except journal and restart must be set. journal is checked where it is used,
// and restart is passed straight to Restart.
bool Complete(const Dependencies& d) {
  return d.runner != nullptr && d.streamer != nullptr && d.now && d.home && d.sourceRevision &&
         d.sleep && d.reserve && d.publish && d.writeArchive && d.authenticationFiles && d.acquire &&
         d.getcwd;
}

// Creates each slash-separated prefix in turn with mode 0700 and ignores existing ones. For
// "/a/b", the search from index 1 finds the slash at 2 and makes "/a". The next search finds none,
// so it makes "/a/b" and the loop ends.
base::Status MakeDirectories(const std::string& dir) {
  std::string prefix;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    prefix = dir.substr(0, pos);
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(base::Wrap("create backup directory", base::Error(std::strerror(errno))));
    }
  }
  // Even when every mkdir met EEXIST, the result must be a directory, so an existing regular file
  // at dir is refused.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail(base::Wrap("create backup directory", base::Error("not a directory")));
  }
  return {};
}

// A UTC stamp with a four-digit year, month, day, T, hours, minutes and seconds, then Z, with no
// separators. It fits in a file name.
std::string Stamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Reopens admissions with the operator's maintenance-deactivate request. A runner failure or a
// nonzero exit becomes a Docker error.
base::Status Deactivate(const base::Context& ctx, compose::Runner& compose_runner) {
  compose::Outcome out =
      operatorcmd::Run(ctx, compose_runner, operatorcmd::Request("maintenance-deactivate"));
  if (!out.ok() || out.result.ExitCode != 0) {
    return base::Fail(DockerError("change maintenance admissions", out));
  }
  return {};
}

}  // namespace

const base::Error& ErrIncludeSecretsRequiresYes() {
  static const base::Error e("--include-secrets requires --yes");
  return e;
}

// The server profile needs only two volumes. Any other profile string, including empty, needs all
// seven.
std::vector<std::string> RequiredVolumes(const std::string& profile) {
  if (profile == "server") return {"qdrant-data", "embedding-models"};
  return {"settings",  "pi-state",    "workspace-registry", "workspace-secrets",
          "sessions", "qdrant-data", "embedding-models"};
}

// The ID is the name of the directory holding installation.Path. It becomes a path component and
// part of the default file name, so dot names, the root and names with either slash are refused.
base::Result<std::string> InstallationID(const config::Installation& installation) {
  const std::string id = config::BaseName(config::DirName(installation.Path));
  if (id.empty() || id == "." || id == ".." || id == "/" ||
      id.find_first_of("/\\") != std::string::npos) {
    return base::Fail("installation ID is invalid");
  }
  return id;
}

// Checks each non-comment line with a non-empty value. The name is upper-cased after stripping
// export. Names ending in _FILE or _SOURCE pass, and names ending in _AUTH or containing a marker
// fail. For example, "db_password=x" fails, "DB_PASSWORD_FILE=/run/x" passes, and "TOKEN=" passes
// because its value is empty.
base::Status RejectInlineSecrets(std::string_view text) {
  static const std::array<std::string_view, 6> kMarkers = {"SECRET",     "PASSWORD", "TOKEN",
                                                           "API_KEY",    "CREDENTIAL",
                                                           "AUTHORIZATION"};
  std::size_t start = 0;
  // Stepping start to size + 1 after the last line lets a final line without a newline be checked
  // once before the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line = Trim(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (line.empty() || line.front() == '#') continue;
    // Strips the export prefix, so "export API_KEY=x" is judged as API_KEY.
    if (line.size() > 6 && line.starts_with("export ")) line = line.substr(7);
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (Trim(line.substr(eq + 1)).empty()) continue;
    std::string name = Trim(line.substr(0, eq));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name.ends_with("_FILE") || name.ends_with("_SOURCE")) continue;
    bool inline_secret = name.ends_with("_AUTH");
    for (auto marker : kMarkers) {
      if (name.find(marker) != std::string::npos) inline_secret = true;
    }
    if (inline_secret) return base::Fail("installation environment contains an inline secret value");
  }
  return {};
}

// volumes maps each logical name to its Docker name, which must be a string. services keeps an
// optional image and container name. A missing or null section gives an empty map, and any wrongly
// typed value fails the whole parse with one message.
base::Result<RenderedConfig> ParseRenderedConfig(std::string_view text) {
  const base::Error invalid("Docker Compose returned invalid backup configuration");
  auto doc = jsonutil::Parse(text);
  if (!doc || !doc->is_object()) return base::Fail(invalid);
  RenderedConfig out;
  if (auto it = doc->find("volumes"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(invalid);
    for (const auto& [logical, value] : it->items()) {
      if (!value.is_object()) return base::Fail(invalid);
      auto name = value.find("name");
      if (name == value.end() || !name->is_string()) return base::Fail(invalid);
      out.Volumes[logical] = name->get<std::string>();
    }
  }
  if (auto it = doc->find("services"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(invalid);
    for (const auto& [name, value] : it->items()) {
      if (!value.is_object()) return base::Fail(invalid);
      RenderedConfig::Service service;
      if (auto image = value.find("image"); image != value.end()) {
        if (!image->is_string()) return base::Fail(invalid);
        service.Image = image->get<std::string>();
      }
      if (auto cn = value.find("container_name"); cn != value.end()) {
        if (!cn->is_string()) return base::Fail(invalid);
        service.ContainerName = cn->get<std::string>();
      }
      out.Services[name] = service;
    }
  }
  return out;
}

base::Result<RenderedConfig> RenderConfig(const base::Context& ctx, compose::Runner& runner) {
  auto out = RunDocker(ctx, runner, "render Compose configuration",
                       {"compose", "config", "--format", "json"});
  if (!out) return base::Fail(out.error());
  return ParseRenderedConfig(out->Stdout);
}

// Indexes the inspect output by Name, where a later duplicate overwrites an earlier one. It
// returns one entry per required pair, in required order and tagged with its logical name. A
// volume that is absent or has an empty Driver fails with the logical name in the message.
base::Result<std::vector<VolumeMetadata>> ParseVolumeInspect(
    std::string_view text, const std::vector<std::pair<std::string, std::string>>& required) {
  const base::Error invalid("Docker returned invalid volume metadata");
  auto doc = jsonutil::Parse(text);
  if (!doc || !doc->is_array()) return base::Fail(invalid);
  std::map<std::string, VolumeMetadata> by_name;
  for (const auto& item : *doc) {
    if (!item.is_object()) return base::Fail(invalid);
    VolumeMetadata v;
    auto name = item.find("Name");
    auto driver = item.find("Driver");
    if (name == item.end() || !name->is_string()) return base::Fail(invalid);
    v.Name = name->get<std::string>();
    if (driver != item.end()) {
      if (!driver->is_string()) return base::Fail(invalid);
      v.Driver = driver->get<std::string>();
    }
    if (auto labels = item.find("Labels"); labels != item.end() && !labels->is_null()) {
      if (!labels->is_object()) return base::Fail(invalid);
      for (const auto& [k, val] : labels->items()) {
        if (!val.is_string()) return base::Fail(invalid);
        v.Labels[k] = val.get<std::string>();
      }
    }
    by_name[v.Name] = v;
  }
  std::vector<VolumeMetadata> out;
  for (const auto& [logical, docker_name] : required) {
    auto it = by_name.find(docker_name);
    if (it == by_name.end() || it->second.Driver.empty()) {
      return base::Fail(base::Sprintf("required backup volume %q is unavailable", logical));
    }
    VolumeMetadata v = it->second;
    v.LogicalName = logical;
    out.push_back(std::move(v));
  }
  return out;
}

// Every volume the profile needs must appear in the rendered config, or the call fails before
// Docker runs. All of them are inspected in one call.
base::Result<std::vector<VolumeMetadata>> InspectVolumes(const base::Context& ctx,
                                                         compose::Runner& runner,
                                                         const config::Installation& installation,
                                                         const RenderedConfig& rendered) {
  std::vector<std::pair<std::string, std::string>> required;
  std::vector<std::string> args = {"volume", "inspect"};
  for (const std::string& logical : RequiredVolumes(installation.Profile)) {
    auto it = rendered.Volumes.find(logical);
    if (it == rendered.Volumes.end()) {
      return base::Fail(base::Sprintf("required backup volume %q is not configured", logical));
    }
    required.emplace_back(logical, it->second);
    args.push_back(it->second);
  }
  compose::Outcome outcome = runner.Run(ctx, args, std::nullopt);
  if (outcome.ok() && outcome.result.ExitCode == 0) return ParseVolumeInspect(outcome.result.Stdout, required);
  // Docker prints the volumes it found and exits 1 when any is missing: name
  // the missing one. Anything else stays the Docker failure.
  if (outcome.result.ExitCode == 1) {
    // The exit-1 output is reparsed, and its error is used only when it is the is-unavailable
    // message naming a volume. A parse that succeeds or fails for another reason falls through to
    // the Docker error.
    auto found = ParseVolumeInspect(outcome.result.Stdout, required);
    if (!found && found.error().Message().find("is unavailable") != std::string::npos) return found;
  }
  return base::Fail(DockerError("inspect backup volumes", outcome));
}

// Each row needs a non-empty ID and a Service or ContainerName. A row matches on Service, or on
// ContainerName when Service is absent or empty. Empty output yields an empty ID. Otherwise
// exactly one matching row is required, so two rows for the service fail.
base::Result<std::string> ParseImageRows(std::string_view text, const std::string& service,
                                         const std::string& container_name) {
  const base::Error invalid("Docker Compose returned invalid image identities");
  auto rows = ParseJSONRows(text);
  if (!rows) return base::Fail(invalid);
  std::vector<std::string> matches;
  for (const auto& row : *rows) {
    if (!row.is_object()) return base::Fail(invalid);
    auto get = [&](const char* key) -> std::optional<std::string> {
      auto it = row.find(key);
      if (it == row.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto id = get("ID");
    auto svc = get("Service");
    auto cn = get("ContainerName");
    if (!id || id->empty() || ((!svc || svc->empty()) && (!cn || cn->empty()))) {
      return base::Fail(invalid);
    }
    if ((svc && *svc == service) || ((!svc || svc->empty()) && cn && *cn == container_name)) {
      matches.push_back(*id);
    }
  }
  if (rows->empty()) return std::string();
  if (matches.size() != 1) return base::Fail(invalid);
  return matches.front();
}

// An explicit output is resolved against deps.getcwd when relative. The default is
// home/.korvane/backups/<id>/korvane-<id>-<stamp>-<revision>.zip. Either way the path is cleaned
// and must end up absolute.
base::Result<std::string> OutputPath(const CreateRequest& request, const std::string& id,
                                     const std::string& revision,
                                     std::chrono::system_clock::time_point now,
                                     const Dependencies& deps) {
  std::string path;
  if (!request.Output.empty()) {
    path = request.Output;
    if (!config::IsAbsolutePath(path)) {
      auto cwd = deps.getcwd();
      if (!cwd || cwd->empty()) return base::Fail("backup output path is unavailable");
      path = *cwd + "/" + path;
    }
  } else {
    auto home = deps.home();
    if (!home || home->empty()) {
      return base::Fail("home directory is unavailable for the default backup path");
    }
    path = config::JoinPath({*home, ".korvane", "backups", id,
                             "korvane-" + id + "-" + Stamp(now) + "-" + revision + ".zip"});
  }
  path = config::CleanPath(path);
  if (!config::IsAbsolutePath(path)) return base::Fail("backup output path must be absolute");
  return path;
}

base::Result<Reservation> ReserveOutput(const std::string& path, bool secret_bearing) {
  Reservation r;
  r.Path = path;
  // O_EXCL with O_NOFOLLOW makes an existing file or a link at the path fail instead of being
  // reused. Mode 0600 keeps the file private from creation.
  r.File = base::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!r.File.Valid()) {
    if (errno == EEXIST) return base::Fail("backup output already exists");
    return base::Fail(SystemError("reserve backup output", errno));
  }
  struct stat st {};
  if (::fstat(r.File.Get(), &st) != 0) {
    base::Error err = SystemError("inspect reserved backup output", errno);
    RemoveIfOwned(r);
    return base::Fail(err);
  }
  // The device and inode identify this very file, so later removal or publication acts only while
  // the path still names it.
  r.Device = st.st_dev;
  r.Inode = st.st_ino;
  if (secret_bearing) {
    // A secret-bearing output gets the private-file protection by path, and the reservation is
    // removed if that fails.
    if (auto st2 = safeio::ProtectPrivateRegular(path); !st2) {
      RemoveIfOwned(r);
      return base::Fail("protect secret-bearing backup output");
    }
  }
  return r;
}

// Closes the descriptor first, then unlinks only if the path still names the reserved device and
// inode, so a file put there by someone else is left alone.
void RemoveIfOwned(Reservation& reservation) {
  reservation.File.Reset();
  struct stat st {};
  if (::lstat(reservation.Path.c_str(), &st) == 0 && st.st_dev == reservation.Device &&
      st.st_ino == reservation.Inode) {
    ::unlink(reservation.Path.c_str());
  }
}

// Truncates the reserved file and copies the temporary archive into it from offset 0. It then
// syncs and closes the file and checks that the path still names the reserved inode.
base::Status PublishReserved(Reservation& reservation, const std::string& temporary) {
  if (!reservation.File.Valid()) return base::Fail("backup output reservation is unavailable");
  base::UniqueFd source(::open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!source.Valid()) return base::Fail(SystemError("open temporary backup archive", errno));
  const int out = reservation.File.Get();
  if (::ftruncate(out, 0) != 0) return base::Fail(SystemError("prepare reserved backup output", errno));
  if (::lseek(out, 0, SEEK_SET) != 0) return base::Fail(SystemError("seek reserved backup output", errno));
  // The kernel copies between the files itself while it can (no pass
  // through this process); a file system that cannot falls back to reading
  // and writing here.
  bool copied = false;
  // Null offsets make copy_file_range advance both file offsets. An unsupported-copy error before
  // any byte moved falls back to read and write, while any error after some bytes fails. An empty
  // source returns 0 at once, and the fallback loop then reads 0 and stops.
  for (;;) {
    const ssize_t n = ::copy_file_range(source.Get(), nullptr, out, nullptr, 1 << 30, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !copied && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) break;
    if (n < 0) return base::Fail(SystemError("write reserved backup output", errno));
    if (n == 0) break;
    copied = true;
  }
  std::array<char, 128 * 1024> buf{};
  // Reads 128 KiB at a time and writes each chunk fully. A write of zero bytes is reported as EIO
  // so the loop cannot spin.
  while (!copied) {
    ssize_t n = ::read(source.Get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(SystemError("write reserved backup output", errno));
    if (n == 0) break;
    std::size_t off = 0;
    while (off < static_cast<std::size_t>(n)) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<std::size_t>(n) - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return base::Fail(SystemError("write reserved backup output", w < 0 ? errno : EIO));
      off += static_cast<std::size_t>(w);
    }
  }
  if (::fsync(out) != 0) return base::Fail(SystemError("fsync reserved backup output", errno));
  // Release hands the descriptor to close, so UniqueFd does not close it again. A close error is
  // reported because it can carry a deferred write error.
  if (::close(reservation.File.Release()) != 0) {
    return base::Fail(SystemError("close reserved backup output", errno));
  }
  struct stat st {};
  if (::lstat(reservation.Path.c_str(), &st) != 0 || st.st_dev != reservation.Device ||
      st.st_ino != reservation.Inode) {
    return base::Fail("backup output ownership changed before publication");
  }
  return {};
}

base::Result<std::string> GitRevision(const base::Context& ctx,
                                      const config::Installation& installation) {
  // Runs git rev-parse HEAD in the project directory, with safe.directory set to that directory so
  // git accepts it even when another user owns it. The output is only trimmed here and validated
  // by the caller.
  compose::ExecRunner git("git");
  const std::string& dir = installation.ProjectDirectory;
  compose::Outcome out =
      git.Run(ctx, {"-c", "safe.directory=" + dir, "-C", dir, "rev-parse", "HEAD"}, std::nullopt);
  if (!out.ok() || out.result.ExitCode != 0) return base::Fail("source revision is unavailable");
  return Trim(out.result.Stdout);
}

base::Result<Result> CreateLocked(const base::Context& ctx, const lifecycle::Transaction& transaction,
                                  const config::Installation& installation,
                                  const CreateRequest& request, const Dependencies& deps) {
  // The transaction must still match this installation before anything is read or created.
  if (auto st = lifecycle::Verify(transaction, installation); !st) return base::Fail(st.error());
  if (!Complete(deps)) return base::Fail("backup dependencies are incomplete");
  if (request.IncludeSecrets && !request.Confirm) return base::Fail(ErrIncludeSecretsRequiresYes());

  auto env = safeio::ReadCanonicalRegular(installation.EnvFile, config::kEnvironmentFileLimit);
  if (!env) return base::Fail("installation environment could not be read");
  // The environment is read with a size limit and rejected if it holds an inline secret value.
  if (auto st = RejectInlineSecrets(*env); !st) return base::Fail(st.error());
  auto id = InstallationID(installation);
  if (!id) return base::Fail(id.error());
  auto secret_files = installation.SecretFiles();
  if (!secret_files) {
    return base::Fail(base::Wrap("installation external secret references could not be read",
                                 secret_files.error()));
  }
  auto auth_files = deps.authenticationFiles(installation);
  if (!auth_files) return base::Fail(auth_files.error());
  auto revision = deps.sourceRevision(ctx, installation);
  if (!revision) return base::Fail(revision.error());
  // The revision is validated before it becomes part of the default output file name.
  if (!ValidRevision(*revision)) return base::Fail("source revision is invalid");
  auto output = OutputPath(request, *id, *revision, deps.now(), deps);
  if (!output) return base::Fail(output.error());
  // The parent directories must exist before the exclusive open in reserve can create the file.
  if (auto st = MakeDirectories(config::DirName(*output)); !st) return base::Fail(st.error());
  auto reserved = deps.reserve(*output, request.IncludeSecrets);
  if (!reserved) return base::Fail(reserved.error());
  Reservation reservation = std::move(*reserved);
  bool published = false;
  const std::string control = installation.ControlDirectory();
  // The journal holds the output identity and phase flags. Each flag is recorded before the step
  // it describes, so the stored record never shows less than has happened.
  nlohmann::json journal = {{"output", *output},
                            {"device", static_cast<std::uint64_t>(reservation.Device)},
                            {"inode", static_cast<std::uint64_t>(reservation.Inode)},
                            {"running", false},
                            {"gated", false},
                            {"gate_was_closed", false},
                            {"stopped", false}};
  // Does nothing when no journal is set. At the end, the journal is called with a null record.
  auto record = [&]() -> base::Status {
    if (!deps.journal) return {};
    return deps.journal(control, &journal);
  };
  if (auto st = record(); !st) {
    RemoveIfOwned(reservation);
    return base::Fail(st.error());
  }

  compose::InstallationRunner compose_runner(installation, *deps.runner);
  // running, stopped and maintenance record what cleanup must undo. Each is set only after its
  // journal entry is written.
  bool running = false, stopped = false, maintenance = false;
  std::vector<base::Error> errors;

  auto transaction_body = [&]() -> base::Result<Result> {
    auto rendered = RenderConfig(ctx, compose_runner);
    if (!rendered) return base::Fail(rendered.error());
    auto volumes = InspectVolumes(ctx, *deps.runner, installation, *rendered);
    if (!volumes) return base::Fail(volumes.error());
    std::vector<ImageIdentity> images;
    // One compose images call per service that has an image. A service without a container name
    // falls back to project-service-1, which is used to match rows that lack Service.
    for (const auto& [service, spec] : rendered->Services) {
      if (spec.Image.empty()) continue;
      auto out = RunDocker(ctx, compose_runner, "inspect image identities",
                           {"compose", "images", "--format", "json", service});
      if (!out) return base::Fail(out.error());
      const std::string container = spec.ContainerName.empty()
                                        ? installation.ProjectName() + "-" + service + "-1"
                                        : spec.ContainerName;
      auto image_id = ParseImageRows(out->Stdout, service, container);
      if (!image_id) return base::Fail(image_id.error());
      images.push_back(ImageIdentity{service, spec.Image, *image_id});
    }
    auto state = InspectRunning(ctx, compose_runner);
    if (!state) return base::Fail(state.error());
    running = *state;
    if (running) {
      // A gate that is already closed (left so by a failed operation) stays
      // closed when this backup ends.
      auto closed = GateAlreadyClosed(ctx, compose_runner);
      if (!closed) return base::Fail(closed.error());
      journal["running"] = true;
      journal["gated"] = true;
      journal["gate_was_closed"] = *closed;
      if (auto st = record(); !st) return base::Fail(st.error());
      // maintenance is true only when this backup closed the gate, so only then is the gate
      // reopened.
      maintenance = !*closed;
      compose::Outcome activated =
          operatorcmd::Run(ctx, compose_runner, operatorcmd::Request("maintenance-activate"));
      if (!activated.ok() || activated.result.ExitCode != 0) {
        return base::Fail(DockerError("change maintenance admissions", activated));
      }
      if (auto st = DrainSessions(ctx, compose_runner, compose_runner.SessionInventoryScope(),
                                  request.Drain, deps.sleep);
          !st) {
        return base::Fail(st.error());
      }
      // stopped is journaled and set before compose stop runs, so a stop that fails partway still
      // gets the cleanup restart.
      journal["stopped"] = true;
      if (auto st = record(); !st) return base::Fail(st.error());
      stopped = true;
      auto stop = RunDocker(ctx, compose_runner, "run Docker Compose", {"compose", "stop"});
      if (!stop) return base::Fail(stop.error());
    }
    ArchiveInputs inputs;
    inputs.OutputPath = *output;
    inputs.Reservation = &reservation;
    inputs.SecretFiles = *secret_files;
    inputs.Request = request;
    inputs.AuthenticationFiles = *auth_files;
    inputs.Manifest.InstallationID = *id;
    inputs.Manifest.CreatedAt = deps.now();
    inputs.Manifest.SourceRevision = *revision;
    // The archive counts as secret-bearing only when secrets were asked for and there is at least
    // one secret or authentication file.
    inputs.Manifest.IncludesSecrets =
        request.IncludeSecrets && (secret_files->size() + auth_files->size() > 0);
    inputs.Manifest.ComposeProject = installation.ProjectName();
    inputs.Manifest.Images = images;
    inputs.Manifest.Volumes = *volumes;
    inputs.Streamer = deps.streamer;
    inputs.Publish = deps.publish;
    if (auto st = deps.writeArchive(ctx, installation, inputs); !st) return base::Fail(st.error());
    // Once the writer has published, the reservation is kept even if restarting fails afterwards.
    published = true;
    if (running) {
      if (auto st = Restart(ctx, *deps.runner, installation, deps.restart); !st) {
        return base::Fail(st.error());
      }
      // Clearing stopped and maintenance after a successful restart and reopen keeps the cleanup
      // below from doing either a second time.
      stopped = false;
      if (maintenance) {
        if (auto st = Deactivate(ctx, compose_runner); !st) return base::Fail(st.error());
        maintenance = false;
      }
    }
    Result result;
    result.Path = *output;
    if (inputs.Manifest.IncludesSecrets) {
      result.Warning =
          "The archive contains external secret files, including authentication configuration. "
          "Protect its custody and access.";
    }
    return result;
  };
  // A body error is collected, not returned, so the cleanup below always runs.
  base::Result<Result> result = transaction_body();
  if (!result) errors.push_back(result.error());

  bool restart_failed = false;
  // Services are stopped only if the body failed after the stop. The restart is then retried
  // through BoundedRetry, which passes its own context to each attempt.
  if (running && stopped) {
    RetryOutcome retry = BoundedRetry([&](const base::Context& fresh) {
      return Restart(fresh, *deps.runner, installation, deps.restart);
    });
    if (retry.error) errors.push_back(base::Wrap("backup maintenance cleanup restart", *retry.error));
    restart_failed = !retry.succeeded;
    if (retry.succeeded) stopped = false;
  }
  // If the restart failed, the gate stays closed, so admissions are not reopened onto stopped
  // services.
  if (maintenance && !restart_failed) {
    RetryOutcome retry =
        BoundedRetry([&](const base::Context& fresh) { return Deactivate(fresh, compose_runner); });
    if (retry.error) errors.push_back(base::Wrap("backup maintenance cleanup", *retry.error));
  }
  // An unpublished reservation is removed only while the path still names the reserved inode.
  if (!published) RemoveIfOwned(reservation);
  if (deps.journal) {
    if (auto st = deps.journal(control, nullptr); !st) errors.push_back(st.error());
  }
  // The result is returned only when nothing failed. Otherwise all errors are joined, with the
  // body error first.
  if (errors.empty()) return result;
  return base::Fail(base::Join(std::move(errors)));
}

// The cheap checks are repeated before taking the lock, so incomplete dependencies or a missing
// --yes fail without acquiring it.
base::Result<Result> Create(const base::Context& ctx, const config::Installation& installation,
                            const CreateRequest& request, const Dependencies& deps) {
  if (!Complete(deps)) return base::Fail("backup dependencies are incomplete");
  if (request.IncludeSecrets && !request.Confirm) return base::Fail(ErrIncludeSecretsRequiresYes());
  auto transaction = deps.acquire(installation);
  if (!transaction) return base::Fail(transaction.error());
  auto result = CreateLocked(ctx, *transaction, installation, request, deps);
  // The lock is released whatever CreateLocked returned. A release failure is joined after any
  // earlier error.
  if (auto released = transaction->Release(); !released) {
    std::vector<base::Error> errors;
    if (!result) errors.push_back(result.error());
    errors.push_back(base::Wrap("release backup lifecycle lock", released.error()));
    return base::Fail(base::Join(std::move(errors)));
  }
  return result;
}

}  // namespace krv::backup
