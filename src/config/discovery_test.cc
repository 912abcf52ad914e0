/*
 * Exercises Resolve and project::Discover against a temporary installation built by the fixture.
 * SetUp creates the fixture and keeps the text of its valid descriptor, so CopyDescriptor can
 * place further valid descriptors anywhere. Each test then adds files, links or directories and
 * checks the precedence between flag, variable and discovery, the selected-path rules, the
 * level-by-level climb, the filtering of candidates and the exact messages returned. MapLookup
 * stands in for the process environment so the variable can be set per call. ProjectDiscoverTest
 * reuses the same fixture for the project-root rules.
 */
#include "config/discovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/installation.h"
#include "config/project_discovery.h"
#include "config/testing/fixture.h"

namespace krv::config {
namespace {

using ::testing::StartsWith;
using Fixture = krv::config::testing::InstallationFixture;

// Returns "" when the file cannot be opened; SetUp treats an empty result as failure.
std::string ReadText(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return "";
  std::string text;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  std::fclose(file);
  return text;
}

// The map is moved into the lambda, so the lookup outlives the caller's argument; names it does
// not contain are reported as unset.
EnvironmentLookup MapLookup(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

class ResolveTest : public ::testing::Test {
 protected:
  // A fatal assertion here stops gtest from running the test body, so each test can rely on f_ and
  // descriptor_text_ being set.
  void SetUp() override {
    auto created = Fixture::Create();
    ASSERT_TRUE(created) << created.error().Message();
    f_ = std::move(*created);
    descriptor_text_ = ReadText(f_->descriptor_path);
    ASSERT_FALSE(descriptor_text_.empty());
  }

  // Writes another copy of the valid descriptor at path.
  void CopyDescriptor(const std::string& path) { ASSERT_TRUE(Fixture::WriteFile(path, descriptor_text_)); }

  // Spells out the descriptor name, so a change to either the message or the name fails these
  // tests.
  std::string NotFound(const std::string& dir) const {
    return "installation descriptor not found from " + dir +
           "; run krv setup or use --installation <absolute-path>/korvane-installation.yaml";
  }

  std::unique_ptr<Fixture> f_;
  std::string descriptor_text_;
};

TEST_F(ResolveTest, SelectedPathPrecedence) {
  // A second valid descriptor, which the variable points to and which discovery finds from
  // deploy/server.
  const std::string other = f_->project + "/deploy/server/korvane-installation.yaml";
  CopyDescriptor(other);
  // Cleans to f_->descriptor_path, which shows that a flag value is cleaned before it is returned.
  const std::string messy = f_->project + "/deploy//local/./korvane-installation.yaml";

  // --installation wins over KORVANE_INSTALLATION, even when the variable is valid.
  auto flag = Resolve(messy, MapLookup({{"KORVANE_INSTALLATION", other}}), "/");
  ASSERT_TRUE(flag) << flag.error().Message();
  EXPECT_EQ(*flag, f_->descriptor_path);

  // The variable is trimmed and wins over discovery.
  auto env = Resolve("", MapLookup({{"KORVANE_INSTALLATION", "  " + other + "\n"}}), f_->project);
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(*env, other);

  // White space only counts as unset: discovery runs (and finds the two candidates).
  auto blank = Resolve("", MapLookup({{"KORVANE_INSTALLATION", " \t "}}), f_->project + "/deploy/local");
  ASSERT_TRUE(blank) << blank.error().Message();
  EXPECT_EQ(*blank, f_->descriptor_path);

  // Without a lookup the variable is not consulted.
  auto none = Resolve("", nullptr, f_->project + "/deploy/server");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, other);
}

TEST_F(ResolveTest, SelectedPathRules) {
  struct Case {
    std::string flag;
    std::string env;
    std::string want;
  };
  // Each case sets only the flag or only the variable. The fourth case's trailing slash cleans
  // away, leaving "local" as the base name. The fifth names a file that does not exist, so only
  // the fixed prefix of the Load error is compared.
  const Case cases[] = {
      {"deploy/local/korvane-installation.yaml", "", "--installation must be an absolute path"},
      {"", "deploy/local/korvane-installation.yaml", "KORVANE_INSTALLATION must be an absolute path"},
      {f_->env_file, "", "--installation must name korvane-installation.yaml"},
      {"", f_->project + "/deploy/local/", "KORVANE_INSTALLATION must name korvane-installation.yaml"},
      {"", f_->project + "/korvane-installation.yaml", "KORVANE_INSTALLATION is unavailable: installation file is unavailable: "},
  };
  for (const Case& c : cases) {
    // The working directory would discover a valid descriptor: it must not be used.
    auto resolved = Resolve(c.flag, MapLookup({{"KORVANE_INSTALLATION", c.env}}), f_->project + "/deploy/local");
    ASSERT_FALSE(resolved) << c.flag << c.env;
    EXPECT_THAT(resolved.error().Message(), StartsWith(c.want));
  }
}

TEST_F(ResolveTest, SelectedDescriptorThatFailsToLoad) {
  // An unknown profile passes decoding but fails load's profile check.
  f_->descriptor["profile"] = "staging";
  ASSERT_TRUE(f_->Write());
  auto resolved = Resolve(f_->descriptor_path, nullptr, "/");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().Message(), "--installation is unavailable: profile must be local or server");
  // The load error survives as the single cause, and its text follows "%w" in the outer message.
  ASSERT_EQ(resolved.error().Causes().size(), 1u);
  EXPECT_EQ(resolved.error().Causes()[0].Message(), "profile must be local or server");
}

TEST_F(ResolveTest, DiscoversFromASubdirectory) {
  ASSERT_TRUE(Fixture::MakeDirectories(f_->project + "/backend/src"));
  // backend/src and backend hold no candidate, so the climb reaches the project level and finds
  // the descriptor in deploy/local.
  auto resolved = Resolve("", MapLookup({}), f_->project + "/backend/src");
  ASSERT_TRUE(resolved) << resolved.error().Message();
  EXPECT_EQ(*resolved, f_->descriptor_path);
}

TEST_F(ResolveTest, DiscoveryThroughALinkedWorkingDirectory) {
  // The link lies outside the project; Resolve still succeeds and returns the real path because
  // discovery climbs from the resolved working directory.
  const std::string link = f_->root + "/checkout";
  ASSERT_EQ(::symlink(f_->project.c_str(), link.c_str()), 0);
  auto resolved = Resolve("", nullptr, link + "/backend");
  ASSERT_TRUE(resolved) << resolved.error().Message();
  EXPECT_EQ(*resolved, f_->descriptor_path);
}

TEST_F(ResolveTest, TwoValidDescriptorsAtOneLevel) {
  const std::string top = f_->project + "/korvane-installation.yaml";
  const std::string server = f_->project + "/deploy/server/korvane-installation.yaml";
  CopyDescriptor(top);
  CopyDescriptor(server);
  // With the fixture's own descriptor removed, the project level holds exactly the top copy and
  // the deploy/server one.
  ASSERT_EQ(::unlink(f_->descriptor_path.c_str()), 0);
  auto resolved = Resolve("", nullptr, f_->project + "/tools");
  ASSERT_FALSE(resolved);
  // "server" comes first because ".../deploy/server/..." sorts before
  // ".../korvane-installation.yaml" ('d' < 'k').
  EXPECT_EQ(resolved.error().Message(), "multiple valid installation descriptors found: server: " + server +
                                            ", project: " + top +
                                            "; use --installation <absolute-path>/korvane-installation.yaml");
}

TEST_F(ResolveTest, NearestLevelWins) {
  // A valid descriptor at the working directory's own level hides the ones above.
  const std::string nested = f_->project + "/tools/korvane-installation.yaml";
  CopyDescriptor(nested);
  CopyDescriptor(f_->project + "/korvane-installation.yaml");
  // tools is the first level searched, so the copy at the project level is never reached.
  auto resolved = Resolve("", nullptr, f_->project + "/tools");
  ASSERT_TRUE(resolved) << resolved.error().Message();
  EXPECT_EQ(*resolved, nested);
}

TEST_F(ResolveTest, CandidatesThatDoNotCount) {
  // Under .artifacts, invalid, or a deploy entry that is a link to a directory.
  CopyDescriptor(f_->project + "/deploy/.artifacts/korvane-installation.yaml");
  // The file exists but fails Load. The two links are skipped as non-directories, and the empty
  // directory has no file to stat.
  ASSERT_TRUE(Fixture::WriteFile(f_->project + "/deploy/broken/korvane-installation.yaml", "schemaVersion: 1\n"));
  ASSERT_EQ(::symlink((f_->project + "/deploy/local").c_str(), (f_->project + "/deploy/alias").c_str()), 0);
  ASSERT_EQ(::symlink((f_->project + "/deploy/local").c_str(), (f_->project + "/deploy/alias2").c_str()), 0);
  ASSERT_TRUE(Fixture::MakeDirectories(f_->project + "/deploy/empty"));
  auto resolved = Resolve("", nullptr, f_->project);
  ASSERT_TRUE(resolved) << resolved.error().Message();
  EXPECT_EQ(*resolved, f_->descriptor_path);

  // A working directory inside .artifacts does not see its own descriptor either.
  CopyDescriptor(f_->project + "/.artifacts/korvane-installation.yaml");
  auto artifacts = Resolve("", nullptr, f_->project + "/.artifacts");
  ASSERT_TRUE(artifacts) << artifacts.error().Message();
  EXPECT_EQ(*artifacts, f_->descriptor_path);
}

TEST_F(ResolveTest, LinksToOneDescriptorCountOnce) {
  const std::string top = f_->project + "/korvane-installation.yaml";
  // Both names resolve to one canonical path. The candidate list puts ".../deploy/local/..."
  // before ".../korvane-installation.yaml", so the link is assigned last.
  ASSERT_EQ(::symlink(f_->descriptor_path.c_str(), top.c_str()), 0);
  auto resolved = Resolve("", nullptr, f_->project);
  ASSERT_TRUE(resolved) << resolved.error().Message();
  // Of the candidates sharing one canonical path, the last in byte order survives.
  EXPECT_EQ(*resolved, top);
}

TEST_F(ResolveTest, NotFound) {
  // The only descriptor is invalid: its load error is not shown.
  f_->descriptor["profile"] = "staging";
  ASSERT_TRUE(f_->Write());
  auto invalid = Resolve("", nullptr, f_->project + "/deploy/local");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message(), NotFound(f_->project + "/deploy/local"));

  // Never above the project root, and not outside any project.
  CopyDescriptor(f_->root + "/korvane-installation.yaml");
  auto above = Resolve("", nullptr, f_->project + "/backend");
  ASSERT_FALSE(above);
  EXPECT_EQ(above.error().Message(), NotFound(f_->project + "/backend"));
  auto outside = Resolve("", nullptr, f_->root + "/auth/");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Message(), NotFound(f_->root + "/auth"));

  // A missing directory and a regular file both fail the stat and directory check, before any
  // project discovery.
  auto missing = Resolve("", nullptr, f_->root + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "installation discovery could not read the current directory");
  auto file = Resolve("", nullptr, f_->env_file);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "installation discovery could not read the current directory");
}

TEST_F(ResolveTest, GitLinkDisqualifiesTheProjectRoot) {
  // The directory .git is replaced by a link to a directory; with that, project discovery finds no
  // root and Resolve reports not found.
  ASSERT_EQ(::rmdir((f_->project + "/.git").c_str()), 0);
  ASSERT_TRUE(Fixture::MakeDirectories(f_->root + "/real-git"));
  ASSERT_EQ(::symlink((f_->root + "/real-git").c_str(), (f_->project + "/.git").c_str()), 0);
  auto resolved = Resolve("", nullptr, f_->project);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().Message(), NotFound(f_->project));
}

class ProjectDiscoverTest : public ResolveTest {};

TEST_F(ProjectDiscoverTest, FindsTheRootAndWorktreeFlag) {
  ASSERT_TRUE(Fixture::MakeDirectories(f_->project + "/frontend/src/app"));
  // The trailing slash is accepted, and the deepest directory still yields the project root.
  auto found = project::Discover(f_->project + "/frontend/src/app/");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->root, f_->project);
  EXPECT_FALSE(found->linked_worktree);

  ASSERT_EQ(::rmdir((f_->project + "/.git").c_str()), 0);
  // A .git file rather than a directory marks a linked worktree.
  ASSERT_TRUE(Fixture::WriteFile(f_->project + "/.git", "gitdir: /elsewhere\n"));
  auto worktree = project::Discover(f_->project);
  ASSERT_TRUE(worktree) << worktree.error().Message();
  EXPECT_TRUE(worktree->linked_worktree);
}

TEST_F(ProjectDiscoverTest, LinkedEntriesCountExceptGit) {
  // compose.yaml and the directories may be symbolic links to the right kind.
  const std::string elsewhere = f_->root + "/elsewhere";
  ASSERT_TRUE(Fixture::MakeDirectories(elsewhere + "/tools"));
  ASSERT_TRUE(Fixture::WriteFile(elsewhere + "/compose.yaml", "services: {}\n"));
  for (const char* name : {"tools", "compose.yaml"}) {
    // Only one of unlink and rmdir applies to each entry; the other fails without harm, and the
    // entry is then replaced by a link.
    const std::string entry = f_->project + "/" + name;
    ::unlink(entry.c_str());
    ::rmdir(entry.c_str());
    ASSERT_EQ(::symlink((elsewhere + "/" + name).c_str(), entry.c_str()), 0);
  }
  EXPECT_TRUE(project::IsProjectRoot(f_->project));

  // A compose.yaml that is a directory, or a missing harness, disqualifies it.
  ::unlink((f_->project + "/compose.yaml").c_str());
  ASSERT_TRUE(Fixture::MakeDirectories(f_->project + "/compose.yaml"));
  EXPECT_FALSE(project::IsProjectRoot(f_->project));
  ::rmdir((f_->project + "/compose.yaml").c_str());
  ASSERT_TRUE(Fixture::WriteFile(f_->project + "/compose.yaml", ""));
  ASSERT_EQ(::rmdir((f_->project + "/harness").c_str()), 0);
  EXPECT_FALSE(project::IsProjectRoot(f_->project));
}

TEST_F(ProjectDiscoverTest, Failures) {
  EXPECT_EQ(project::Discover("").error().Message(),
            "Korvane project root could not be discovered from an empty directory");
  // The message names root/x, so the argument is cleaned before resolution is tried.
  EXPECT_EQ(project::Discover(f_->root + "/missing/../x").error().Message(),
            "Korvane project root could not resolve " + f_->root + "/x");
  EXPECT_EQ(project::Discover(f_->env_file).error().Message(), "Korvane project root could not read " + f_->env_file);
  EXPECT_EQ(project::Discover(f_->root + "/auth").error().Message(),
            "Korvane project root not found from " + f_->root + "/auth");
}

}  // namespace
}  // namespace krv::config
