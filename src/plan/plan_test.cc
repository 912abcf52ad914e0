/*
 * Tests that collect a plan's inputs from a prepared installation, seal and write the plan with
 * its key, and then detect any later change. The fixture builds a workspace tree with a `.git`
 * directory, a bootstrap file naming two secrets, a verified release and a 0700 output directory.
 * `Collected` turns `CollectInputs` results into a `Plan` the way a caller would. The tests then
 * drive `CaptureInputs`, `WritePlan` and `VerifyPlan` on that plan. Tree walking, revision
 * detection, refusal cases and `AbsentOverrides` are tested on their own.
 */
#include "plan/plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/testing/fixture.h"
#include "preflight/manifest.h"
#include "preflight/testing.h"
#include "safeio/files.h"

namespace krv::plan {
namespace {

using Fixture = config::testing::InstallationFixture;

using preflight::testing::CountingRandom;

// Returns a sentinel instead of failing, so a missing file shows up as a mismatch in the assertion
// that reads it; the limit 1 << 26 is 64 MiB.
std::string Read(const std::string& path) {
  base::Result<std::string> text = safeio::ReadCanonicalRegular(path, 1 << 26);
  return text ? *text : "<unreadable>";
}

// Uses lstat, so a symlink counts as present even when its target is missing.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A prepared installation with a workspaces tree, a bootstrap file naming two
// database secrets, a verified release and a private output directory.
class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fixture = Fixture::Create();
    ASSERT_TRUE(fixture);
    f_ = std::move(*fixture);
    ws_ = f_->root + "/workspaces";
    // Two ordinary workspace files plus a `.git` tree: the tests expect `.git/HEAD` and the loose
    // branch reference to become inputs, but not the pack file.
    ASSERT_TRUE(Fixture::WriteFile(ws_ + "/sales/workspace.yaml", "id: sales\n"));
    ASSERT_TRUE(Fixture::WriteFile(ws_ + "/README.md", "docs\n"));
    ASSERT_TRUE(Fixture::WriteFile(ws_ + "/.git/HEAD", "ref: refs/heads/main\n"));
    // The 40 'd' hash is the revision that a branch HEAD resolves to in later assertions.
    ASSERT_TRUE(Fixture::WriteFile(ws_ + "/.git/refs/heads/main", std::string(40, 'd') + "\n"));
    ASSERT_TRUE(Fixture::WriteFile(ws_ + "/.git/objects/pack/x.pack", "pack"));
    ASSERT_TRUE(Fixture::WriteFile(f_->auth_dir + "/auth.yaml", "mode: local\n", 0600));
    ASSERT_TRUE(Fixture::WriteFile(f_->root + "/secrets/db-password", "pw\n", 0600));
    ASSERT_TRUE(Fixture::WriteFile(f_->root + "/secrets/evidence", "ev\n", 0600));
    bootstrap_ = f_->project + "/deploy/local/database-bootstrap.yaml";
    ASSERT_TRUE(Fixture::WriteFile(bootstrap_,
                                   "schemaVersion: 1\ndatabases:\n  - workspaceId: sales\n"
                                   "    secretFiles:\n      password: " + f_->root + "/secrets/db-password\n"
                                   "    evidenceSecretFiles:\n      password: " + f_->root + "/secrets/evidence\n",
                                   0600));
    base::Result<std::string> release = preflight::testing::WriteRelease(f_->root + "/release");
    ASSERT_TRUE(release);
    release_ = *release;
    out_dir_ = f_->root + "/plans";
    // A private directory is required: the test at 267 shows that a 0755 output directory makes
    // `WritePlan` refuse.
    ASSERT_EQ(::mkdir(out_dir_.c_str(), 0700), 0);
    output_ = out_dir_ + "/plan.json";
    auto installation = config::LoadPrepared(f_->descriptor_path);
    ASSERT_TRUE(installation) << installation.error().Message();
    installation_ = *installation;
  }

  // Builds a plan from `CollectInputs` and records a failure if collection fails, so callers still
  // receive a plan.
  Plan Collected() {
    base::Result<Inputs> inputs = CollectInputs(ws_, bootstrap_, release_, installation_);
    EXPECT_TRUE(inputs) << (inputs ? "" : inputs.error().Message());
    Plan plan;
    plan.platform = "linux/amd64";
    plan.workspace_directory = ws_;
    if (inputs) {
      plan.inputs = inputs->files;
      plan.workspace_revision = inputs->revision;
    }
    // This overlay path does not exist in this fixture, which is what makes it an absence; the
    // test at 216 creates it to show that the absence is sealed.
    plan.absent_inputs = {f_->project + "/deploy/compose.git-ssh.yaml"};
    plan.installation = InstallationJSON(installation_);
    // These are the only report entries added here, so the six checks counted at 194 come from
    // this call.
    AddRuntimeObligations(plan.report);
    return plan;
  }

  std::unique_ptr<Fixture> f_;
  config::Installation installation_;
  std::string ws_, bootstrap_, release_, out_dir_, output_;
  CountingRandom random_;
};

// Inputs are expected sorted and unique: the expected list gets the same sort and erase, because
// override paths may repeat other entries; `.git/objects` content is not an input.
TEST_F(PlanTest, CollectsEveryInputSortedOnce) {
  base::Result<Inputs> inputs = CollectInputs(ws_, bootstrap_, release_, installation_);
  ASSERT_TRUE(inputs) << inputs.error().Message();
  EXPECT_EQ(inputs->revision, std::string(40, 'd'));
  std::vector<std::string> expected = {
      installation_.Path, installation_.EnvFile, bootstrap_, release_,
      ws_ + "/README.md", ws_ + "/sales/workspace.yaml", f_->auth_dir + "/auth.yaml",
      f_->secrets_file, f_->root + "/secrets/db-password", f_->root + "/secrets/evidence",
      f_->root + "/release/compose.yaml", ws_ + "/.git/HEAD", ws_ + "/.git/refs/heads/main"};
  for (const std::string& o : installation_.Overrides) expected.push_back(o);
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  EXPECT_EQ(inputs->files, expected);
}

// In the table, only a loose reference or a full 40-character detached hash gives a real revision;
// packed-only references and short hashes fall back to "content-snapshot", and a reference
// escaping `.git` makes collection fail.
TEST_F(PlanTest, RevisionFollowsHeadOnlyToALooseBranchReference) {
  struct Case {
    const char* name;
    std::string head;
    bool loose_ref;
    std::string revision;
    bool collected;
  } cases[] = {
      {"branch with loose reference", "ref: refs/heads/main\n", true, std::string(40, 'd'), true},
      {"packed references only", "ref: refs/heads/main\n", false, "content-snapshot", true},
      {"detached head", std::string(40, 'a') + "\n", true, std::string(40, 'a'), true},
      {"short hash", "abc\n", true, "content-snapshot", true},
      {"reference leaving .git", "ref: refs/../../secrets\n", true, "", false},
  };
  // Both files are removed at the start of each case, so one case's loose reference cannot leak
  // into the next.
  for (const Case& c : cases) {
    ::unlink((ws_ + "/.git/HEAD").c_str());
    ::unlink((ws_ + "/.git/refs/heads/main").c_str());
    ASSERT_TRUE(Fixture::WriteFile(ws_ + "/.git/HEAD", c.head));
    if (c.loose_ref) {
      ASSERT_TRUE(Fixture::WriteFile(ws_ + "/.git/refs/heads/main", std::string(40, 'd')));
    }
    base::Result<Inputs> inputs = CollectInputs(ws_, bootstrap_, release_, installation_);
    ASSERT_EQ(inputs.has_value(), c.collected) << c.name;
    if (inputs) {
      EXPECT_EQ(inputs->revision, c.revision) << c.name;
    }
  }
  ::unlink((ws_ + "/.git/HEAD").c_str());
  // With HEAD gone, collection still succeeds and uses the snapshot fallback.
  base::Result<Inputs> no_head = CollectInputs(ws_, bootstrap_, release_, installation_);
  ASSERT_TRUE(no_head);
  EXPECT_EQ(no_head->revision, "content-snapshot");
}

TEST_F(PlanTest, TreeWalkRefusesLinksAndIrregularFilesAndHugeTrees) {
  // With skipping on, `.git` is left out; with it off, all five files are listed: README,
  // workspace.yaml, HEAD, the branch ref and the pack.
  base::Result<std::vector<std::string>> listed = treeFiles(ws_, true);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<std::string>{ws_ + "/README.md", ws_ + "/sales/workspace.yaml"}));
  base::Result<std::vector<std::string>> with_git = treeFiles(ws_, false);
  ASSERT_TRUE(with_git);
  EXPECT_EQ(with_git->size(), 5u);

  // One symlink anywhere in the tree fails the whole walk, and `CollectInputs` reports it as
  // `ErrPlanInputs`.
  ASSERT_EQ(::symlink("/etc/passwd", (ws_ + "/sales/link").c_str()), 0);
  EXPECT_FALSE(treeFiles(ws_, true));
  base::Result<Inputs> inputs = CollectInputs(ws_, bootstrap_, release_, installation_);
  ASSERT_FALSE(inputs);
  EXPECT_TRUE(inputs.error().Is(ErrPlanInputs()));
  ::unlink((ws_ + "/sales/link").c_str());

  // A FIFO is not a regular file and also fails the walk.
  ASSERT_EQ(::mkfifo((ws_ + "/pipe").c_str(), 0600), 0);
  EXPECT_FALSE(treeFiles(ws_, true));
  ::unlink((ws_ + "/pipe").c_str());

  // A .git that is not a directory is ignored when skipping.
  const std::string other = f_->root + "/other";
  ASSERT_TRUE(Fixture::WriteFile(other + "/.git", "gitdir: /elsewhere\n"));
  EXPECT_EQ(treeFiles(other, true)->size(), 0u);
  // A missing root is an error, not an empty list.
  EXPECT_FALSE(treeFiles(ws_ + "/missing", true));
}

TEST_F(PlanTest, TreeWalkStopsAfterTenThousandEntries) {
  const std::string big = f_->root + "/big";
  ASSERT_EQ(::mkdir(big.c_str(), 0755), 0);
  for (std::size_t i = 0; i < kMaxTreeEntries; ++i) {
    int fd = ::open((big + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  EXPECT_TRUE(treeFiles(big, true));
  // The extra directory holds no file yet still exceeds the limit, so directories count as
  // entries.
  ASSERT_EQ(::mkdir((big + "/one-more").c_str(), 0755), 0);
  EXPECT_FALSE(treeFiles(big, true));
}

// A written plan and its key are both 0600 and verify; flipping any single bit of the plan or of
// the key breaks verification.
TEST_F(PlanTest, WrittenPlanVerifiesAndEveryChangedByteIsDetected) {
  Plan plan = Collected();
  base::Result<Snapshot> snapshot = CaptureInputs(plan.inputs, ws_, plan.absent_inputs, random_);
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(WritePlan(output_, plan, {&*snapshot}, random_));

  const std::string bytes = Read(output_);
  const std::string key = Read(output_ + ".key");
  ASSERT_EQ(key.size(), kKeyBytes);
  struct stat st {};
  ASSERT_EQ(::stat(output_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((output_ + ".key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(VerifyPlan(bytes, key));
  auto parsed = nlohmann::ordered_json::parse(bytes);
  EXPECT_EQ(parsed["workspace_revision"], std::string(40, 'd'));
  EXPECT_EQ(parsed["input_seal"].get<std::string>().size(), 64u);
  // `ordered_json` keeps document order, so this asserts that the schema version is the first key
  // written.
  EXPECT_EQ(parsed.begin().key(), "schema_version");
  EXPECT_EQ(parsed["report"]["checks"].size(), 6u);

  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::string changed = bytes;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    ASSERT_FALSE(VerifyPlan(changed, key)) << "byte " << i;
  }
  std::string other_key = key;
  other_key[0] = static_cast<char>(other_key[0] ^ 0x80);
  EXPECT_FALSE(VerifyPlan(bytes, other_key));

  // Every recorded input counts, down to one byte; a recorded absence too.
  for (const std::string& input : plan.inputs) {
    const std::string original = Read(input);
    std::string changed = original;
    changed.push_back('\n');
    ASSERT_TRUE(safeio::ReplaceCanonicalRegular(input, changed, 0600)) << input;
    EXPECT_FALSE(VerifyPlan(bytes, key)) << input;
    ASSERT_TRUE(safeio::ReplaceCanonicalRegular(input, original, 0600));
    // Modes end at 0644 even for inputs written 0600, yet 215 still verifies, so permission bits
    // are not part of the seal.
    ASSERT_EQ(::chmod(input.c_str(), 0644), 0);
  }
  ASSERT_TRUE(VerifyPlan(bytes, key));
  // Creating the recorded absent file breaks verification just as editing an input does.
  ASSERT_TRUE(Fixture::WriteFile(plan.absent_inputs[0], "services: {}\n"));
  EXPECT_FALSE(VerifyPlan(bytes, key));
}

TEST_F(PlanTest, FileNamesThatAreNotUTF8AreRefused) {
  // The plan could name such a file only approximately, and then never verify.
  ASSERT_TRUE(Fixture::WriteFile(ws_ + "/sales/\xff\xfe.yaml", "x"));
  // An invalid UTF-8 name is rejected as `ErrPlanInputs`, while the valid two-byte sequence at 227
  // is accepted.
  base::Result<Inputs> inputs = CollectInputs(ws_, bootstrap_, release_, installation_);
  ASSERT_FALSE(inputs);
  EXPECT_TRUE(inputs.error().Is(ErrPlanInputs()));
  ::unlink((ws_ + "/sales/\xff\xfe.yaml").c_str());
  ASSERT_TRUE(Fixture::WriteFile(ws_ + "/sales/caf\xc3\xa9.yaml", "x"));
  EXPECT_TRUE(CollectInputs(ws_, bootstrap_, release_, installation_));
}

TEST_F(PlanTest, SnapshotSeesEditsAndNewFiles) {
  Plan plan = Collected();
  base::Result<Snapshot> snapshot = CaptureInputs(plan.inputs, ws_, plan.absent_inputs, random_);
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->Unchanged());
  // The snapshot sees files added under the workspace, not just edits to listed inputs, and
  // removing the file makes it unchanged again.
  ASSERT_TRUE(Fixture::WriteFile(ws_ + "/sales/new.yaml", "x"));
  EXPECT_FALSE(snapshot->Unchanged());
  ::unlink((ws_ + "/sales/new.yaml").c_str());
  EXPECT_TRUE(snapshot->Unchanged());
  // Content changes to a secret outside the workspace are also seen.
  ASSERT_TRUE(Fixture::WriteFile(f_->root + "/secrets/db-password", "pw2\n", 0600));
  EXPECT_FALSE(snapshot->Unchanged());

  // A plan is never written over a changed input.
  EXPECT_FALSE(WritePlan(output_, plan, {&*snapshot}, random_));
  EXPECT_FALSE(Exists(output_));
  EXPECT_FALSE(Exists(output_ + ".key"));
}

TEST_F(PlanTest, WritePlanNeverReplacesAndLeavesNoKeyWithoutAPlan) {
  Plan plan = Collected();
  // An existing key is never overwritten; the plan is not written either.
  ASSERT_TRUE(Fixture::WriteFile(output_ + ".key", "operator key", 0600));
  EXPECT_FALSE(WritePlan(output_, plan, {}, random_));
  EXPECT_EQ(Read(output_ + ".key"), "operator key");
  EXPECT_FALSE(Exists(output_));
  ::unlink((output_ + ".key").c_str());

  // An existing plan blocks the write, and no key is created for it.
  ASSERT_TRUE(Fixture::WriteFile(output_, "older plan", 0600));
  EXPECT_FALSE(WritePlan(output_, plan, {}, random_));
  EXPECT_EQ(Read(output_), "older plan");
  EXPECT_FALSE(Exists(output_ + ".key"));
  ::unlink(output_.c_str());

  Plan failed = plan;
  // A report holding an error cannot be written.
  failed.report.Add("docker-daemon", preflight::kError, "host", "x");
  EXPECT_FALSE(WritePlan(output_, failed, {}, random_));
  // A relative output path is refused.
  EXPECT_FALSE(WritePlan("plans/plan.json", plan, {}, random_));
  ASSERT_EQ(::chmod(out_dir_.c_str(), 0755), 0);
  EXPECT_FALSE(WritePlan(output_, plan, {}, random_));
  ASSERT_EQ(::chmod(out_dir_.c_str(), 0700), 0);
  EXPECT_FALSE(Exists(output_) || Exists(output_ + ".key"));

  // Stopped after the key is durable: the key is taken away again.
  int steps = 0;
  // The hook runs once, after the key is durably written; when it fails, the key is removed and no
  // plan appears.
  base::Status stopped = detail::WritePlanWithHook(output_, plan, {}, random_, [&](int) -> base::Status {
    ++steps;
    EXPECT_TRUE(Exists(output_ + ".key"));
    return base::Fail("stopped");
  });
  EXPECT_FALSE(stopped);
  EXPECT_EQ(steps, 1);
  EXPECT_FALSE(Exists(output_) || Exists(output_ + ".key"));

  // A key left by a run killed at that point makes the next run refuse, not overwrite.
  ASSERT_TRUE(safeio::WriteCanonicalNewPrivateFile(output_ + ".key", std::string(32, 'k'), 0600));
  EXPECT_FALSE(WritePlan(output_, plan, {}, random_));
  EXPECT_EQ(Read(output_ + ".key"), std::string(32, 'k'));
  EXPECT_FALSE(Exists(output_));
}

TEST(AbsentOverrides, ListsOnlyMissingOverrides) {
  auto f = Fixture::Create();
  ASSERT_TRUE(f);
  // Enabling the ssh transport makes the fixture list and write the ssh overlay as an override, so
  // nothing is absent until it is unlinked.
  ASSERT_TRUE((*f)->EnableGitTransport("ssh"));
  ASSERT_TRUE((*f)->Write());
  auto installation = config::LoadPrepared((*f)->descriptor_path);
  ASSERT_TRUE(installation) << installation.error().Message();
  EXPECT_TRUE(AbsentOverrides(*installation).empty());
  const std::string overlay = (*f)->project + "/deploy/compose.git-ssh.yaml";
  ASSERT_EQ(::unlink(overlay.c_str()), 0);
  EXPECT_EQ(AbsentOverrides(*installation), std::vector<std::string>{overlay});
}

}  // namespace
}  // namespace krv::plan
