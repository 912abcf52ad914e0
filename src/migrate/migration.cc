/*
 * Checks a migration request, reads the legacy descriptor and the two Pi files under its project
 * directory, reconciles them into a model catalog, validates that catalog against the legacy
 * environment file and publishes the encoded schema-2 candidate as a new file. Run drives the
 * whole path, and every check on the request comes before any file is read or any directory is
 * created. The output's absence is checked once up front with lstat, and again by the publication
 * itself, which refuses a name that appeared in between.
 */
#include "migrate/migration.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <charconv>

#include "base/format.h"
#include "config/installation.h"
#include "config/model_catalog_writer.h"
#include "config/pathutil.h"
#include "config/yaml_writer.h"
#include "migrate/reconcile.h"
#include "safeio/publish.h"

namespace krv::migrate {
namespace {

// Lowers each byte of the path's tail and compares it with a lowercase suffix, so any letter case
// matches: "x.YML" has the tail ".YML", which lowers to ".yml". A path shorter than the suffix is
// refused before substr is reached.
bool EndsWithYAML(std::string_view path) {
  auto ends_with = [path](std::string_view suffix) {
    if (path.size() < suffix.size()) return false;
    std::string_view tail = path.substr(path.size() - suffix.size());
    for (std::size_t i = 0; i < tail.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(tail[i])) != suffix[i]) return false;
    }
    return true;
  };
  return ends_with(".yaml") || ends_with(".yml");
}

// An absolute path as read: cleaned, so that it can be walked element by element.
std::string SourcePath(const std::string& path) {
  return config::IsAbsolutePath(path) ? config::CleanPath(path) : path;
}

// Creates the output's missing parent directories, then hands the text to the new-file publisher,
// which writes a temporary with kCandidateTemporaryPrefix beside the output.
base::Status PublishCandidate(const std::string& output, std::string_view contents,
                              const Environment& environment) {
  if (!safeio::CreateMissingDirectories(config::DirName(output))) {
    return base::Fail("create migration output directory");
  }
  base::SystemRandom system_random;
  base::RandomSource& random = environment.random != nullptr ? *environment.random : system_random;
  safeio::detail::BeforeLinkHook hook;
  // The publisher's hook takes a path, which the parameterless before_publish ignores; with no
  // before_publish set, hook stays empty.
  if (environment.before_publish) hook = [&environment](const std::string&) { environment.before_publish(); };
  auto published = safeio::detail::PublishCanonicalNewFileWithHook(
      output, contents, kCandidateTemporaryPrefix, random, hook);
  if (!published) {
    // Create and write failures get their own messages; any other step, or an error that carries
    // no PublishStep, gets the generic one.
    const safeio::PublishStep* step = published.error().As<safeio::PublishStep>();
    if (step != nullptr && *step == safeio::PublishStep::kCreate) {
      return base::Fail("create installation migration candidate");
    }
    if (step != nullptr && *step == safeio::PublishStep::kWrite) {
      return base::Fail("write installation migration candidate");
    }
    return base::Fail("publish installation migration candidate");
  }
  // A publish that succeeds but reports false means the output name was taken by the time of
  // publication, for example created after Run's lstat check. The existing file is left as it is.
  if (!*published) return base::Fail("installation migration output already exists");
  return {};
}

}  // namespace

base::Result<std::int64_t> ParseDimensions(std::string_view text) {
  std::int64_t value = 0;
  // from_chars takes no leading '+' or whitespace and reports out of range past int64, so "+5", "
  // 12" and twenty nines fail. The end check refuses "12x" and "7.5", and value <= 0 refuses "0"
  // and "-1".
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value <= 0) {
    return base::Fail("embedding dimensions must be a positive integer");
  }
  return value;
}

base::Result<std::string> EncodeCandidate(const LegacyDescriptor& legacy,
                                          const config::ModelCatalog& catalog) {
  config::YamlWriter w(4);
  w.BeginMapping();
  w.Key("schemaVersion").Int(2);
  w.Key("profile").String(legacy.Profile);
  w.Key("projectDirectory").String(legacy.ProjectDirectory);
  w.Key("envFile").String(legacy.EnvFile);
  w.Key("workspaceRepository").BeginMapping();
  w.Key("remote").String(legacy.WorkspaceRepository.Remote);
  w.Key("branch").String(legacy.WorkspaceRepository.Branch);
  w.Key("access").String(legacy.WorkspaceRepository.Access);
  w.EndMapping();
  w.Key("modelCatalog");
  config::WriteModelCatalog(w, catalog);
  w.Key("authentication").BeginMapping();
  w.Key("configDirectory").String(legacy.Authentication.ConfigDirectory);
  // runtimeProjection is written only when the legacy descriptor has one, and overrides only when
  // the list is non-empty.
  if (const auto& projection = legacy.Authentication.RuntimeProjection) {
    w.Key("runtimeProjection").BeginMapping();
    w.Key("directory").String(projection->Directory);
    w.Key("uid").Uint(projection->UID).Key("gid").Uint(projection->GID);
    w.EndMapping();
  }
  w.EndMapping();
  if (!legacy.Overrides.empty()) {
    w.Key("overrides").BeginSequence();
    for (const std::string& path : legacy.Overrides) w.String(path);
    w.EndSequence();
  }
  w.EndMapping();
  auto text = w.Finish();
  if (!text) return base::Fail("installation migration candidate could not be encoded");
  return text;
}

base::Status Run(const Request& request, const Environment& environment) {
  const std::string& descriptor = request.descriptor_path;
  if (!config::IsAbsolutePath(descriptor) || config::BaseName(descriptor) != config::kDescriptorName) {
    return base::Fail("installation migration requires an absolute korvane-installation.yaml path");
  }
  const std::string& output = request.output_path;
  // Comparing cleaned forms also refuses spellings with "." and ".." that name the descriptor
  // itself.
  if (!config::IsAbsolutePath(output) || !EndsWithYAML(output) ||
      config::CleanPath(output) == config::CleanPath(descriptor)) {
    return base::Fail("installation migration output must be a different absolute YAML path");
  }
  if (request.session_default.empty() || request.embedding_id.empty() ||
      request.embedding_dimensions <= 0) {
    return base::Fail(
        "installation migration requires session default, embedding id, and positive embedding dimensions");
  }
  const std::string clean_output = config::CleanPath(output);
  struct stat st {};
  // lstat, not stat, so a dangling symbolic link at the output counts as existing and is never
  // followed. Only ENOENT lets the run go on; any other failure is reported as unavailable.
  if (::lstat(clean_output.c_str(), &st) == 0) {
    return base::Fail("installation migration output already exists");
  }
  if (errno != ENOENT) return base::Fail("installation migration output is unavailable");

  auto descriptor_text = ReadBounded(config::CleanPath(descriptor));
  if (!descriptor_text) return base::Fail(base::Errorf("legacy installation: %w", descriptor_text.error()));
  auto legacy = ParseLegacyDescriptor(*descriptor_text);
  if (!legacy) return base::Fail(base::Errorf("legacy installation: %w", legacy.error()));
  // Only SchemaVersion 0, which the message treats as absent, passes.
  if (legacy->SchemaVersion != 0) return base::Fail("legacy installation: schemaVersion must be absent");

  const std::string project = SourcePath(legacy->ProjectDirectory);
  auto models_text = ReadBounded(config::JoinPath({project, "deploy/pi/models.json"}));
  // A read failure becomes an unexpected of the parse result's type, so read and parse errors
  // share one check and one file-name prefix.
  auto pi = models_text ? ParsePiCatalog(*models_text) : std::unexpected(models_text.error());
  if (!pi) return base::Fail(base::Errorf("deploy/pi/models.json: %w", pi.error()));
  auto settings_text = ReadBounded(config::JoinPath({project, "deploy/pi/settings.json"}));
  auto settings = settings_text ? ParsePiSettings(*settings_text) : std::unexpected(settings_text.error());
  if (!settings) return base::Fail(base::Errorf("deploy/pi/settings.json: %w", settings.error()));

  auto catalog = ReconcileCatalog(legacy->MetadataGeneration, *pi, *settings,
                                  {request.session_default, request.embedding_id,
                                   request.embedding_dimensions});
  if (!catalog) return std::unexpected(catalog.error());

  auto env_text = ReadBounded(SourcePath(legacy->EnvFile));
  // Variables that the env file uses but does not define go through environment.lookup. Any read
  // or parse failure gets one fixed message.
  auto env = env_text ? config::parseComposeDotenv(*env_text, environment.lookup)
                      : std::unexpected(env_text.error());
  if (!env) return base::Fail("legacy installation envFile is unavailable or invalid");
  // Validate catches what reconciliation does not, such as an empty secret or an embedding id of
  // the wrong kind.
  if (auto valid = catalog->Validate(*env); !valid) {
    return base::Fail(base::Errorf("modelCatalog candidate: %w", valid.error()));
  }

  auto candidate = EncodeCandidate(*legacy, *catalog);
  if (!candidate) return std::unexpected(candidate.error());
  return PublishCandidate(clean_output, *candidate, environment);
}

}  // namespace krv::migrate
