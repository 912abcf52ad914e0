/*
 * Checks target resolution and file replacement against real files and directories. TargetTest
 * builds an installation fixture with one override, one declared secret file, a data root and a
 * backup root inside it, then runs a table of entries against either the expected target or the
 * expected error message. ReplaceTest works in a fresh directory under /tmp. It covers kept
 * ownership and modes, refusal of linked or malformed targets, payload length, a target swapped
 * just before the rename, removal by identity, and checkpoint destruction. The chown calls to
 * other ids need root privilege.
 */
#include "restore/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "backup/testing.h"

#include "config/testing/fixture.h"
#include "restore/restore.h"
#include "safeio/files.h"

namespace krv::restore {
namespace {

namespace fs = std::filesystem;
using config::testing::InstallationFixture;

using StringReader = backup::testing::StringSource;

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lists leftover temporaries by their ".krv-restore-" prefix, so a test can show that a failed
// replacement unlinked its temporary.
std::vector<std::string> Temporaries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".krv-restore-")) out.push_back(e.path());
  }
  return out;
}

class TargetTest : public ::testing::Test {
 protected:
  // Builds a descriptor and environment on disk and loads it, so paths derived by config::Load
  // match what ResolveFileTarget computes.
  void SetUp() override {
    auto fx = InstallationFixture::Create();
    ASSERT_TRUE(fx) << fx.error().Message();
    fx_ = std::move(*fx);
    ASSERT_TRUE(InstallationFixture::WriteFile(fx_->root + "/secret-a", "a", 0600));
    ASSERT_TRUE(InstallationFixture::WriteFile(fx_->project + "/deploy/compose.extra.yaml", "services: {}\n"));
    // One override makes index 0 the only valid "NN-" prefix; "01-" is out of range.
    fx_->descriptor["overrides"] = nlohmann::ordered_json::array({fx_->project + "/deploy/compose.extra.yaml"});
    // The table expects secret-a to resolve as a declared external secret and secret-b to be
    // refused.
    fx_->env["EXTRA_TOKEN_FILE"] = fx_->root + "/secret-a";
    fx_->env["KRV_DATA_ROOT"] = fx_->root + "/data";
    // The backup root sits inside the data root, so a preservation entry can reach it and must be
    // refused.
    fx_->env["KRV_BACKUP_ROOT"] = fx_->root + "/data/backups";
    ASSERT_TRUE(fx_->Write());
    auto loaded = config::Load(fx_->descriptor_path);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    inst_ = *loaded;
  }
  std::unique_ptr<InstallationFixture> fx_;
  config::Installation inst_;
};

TEST_F(TargetTest, ResolvesDeclaredTargetsAndRefusesTheRest) {
  struct Case {
    std::string path, kind, owner, source;
    // A leading "!" marks an expected error message, and the rest of want is that message.
    std::string want;  // target, or "!message"
  };
  const std::vector<Case> cases = {
      {"configuration/installation/korvane-installation.yaml", "file", "installation", "", fx_->descriptor_path},
      {"configuration/environment/operator.env", "file", "installation", "", fx_->env_file},
      {"configuration/generated/current-image.yaml", "file", "installation", "", inst_.CurrentImageOverridePath()},
      {"configuration/overrides/00-compose.extra.yaml", "file", "installation", "", fx_->project + "/deploy/compose.extra.yaml"},
      {"configuration/overrides/0-compose.extra.yaml", "file", "installation", "", "!restore override target is invalid"},
      {"configuration/overrides/01-compose.extra.yaml", "file", "installation", "", "!restore override target is invalid"},
      {"configuration/overrides/00-other.yaml", "file", "installation", "", "!restore override target is invalid"},
      {"preservation/00-data/a/b.json", "file", "preservation-root:KRV_DATA_ROOT", "", fx_->root + "/data/a/b.json"},
      {"preservation/00-data/a/b.json", "file", "preservation-root:KRV_BACKUP_ROOT", "", "!restore preservation target is invalid"},
      {"preservation/00-data/a/b.json", "file", "preservation-root:KRV_PI_STATE_ROOT", "", "!restore preservation target is invalid"},
      {"preservation/00-data/../../x", "file", "preservation-root:KRV_DATA_ROOT", "", "!restore preservation target escapes its root"},
      // Backups live in the backup root; no archive replaces one, however it is named.
      {"preservation/00-data/backups/b.zip", "file", "preservation-root:KRV_DATA_ROOT", "", "!restore preservation target lies in the backup root"},
      {"preservation/00-data/backups", "file", "preservation-root:KRV_DATA_ROOT", "", "!restore preservation target lies in the backup root"},
      {"preservation/00-data/backups-old/b.zip", "file", "preservation-root:KRV_DATA_ROOT", "", fx_->root + "/data/backups-old/b.zip"},
      {"configuration/other.yaml", "file", "installation", "", "!restore file target is not declared"},
      {"volumes/x.tar", "volume", "volume:x", "", "!restore file kind is unsupported"},
      {"external-secrets/000", "external-secret", "external-secret", fx_->root + "/secret-a", fx_->root + "/secret-a"},
      {"external-secrets/000", "external-secret", "external-secret", fx_->root + "/secret-b", "!restore external secret target is not declared"},
      {"external-secrets/000", "external-secret", "external-secret", "relative", "!restore external target is invalid"},
      {"authentication-secrets/000-auth.yaml", "external-secret", "authentication-configuration", fx_->auth_dir + "/auth.yaml", fx_->auth_dir + "/auth.yaml"},
      {"authentication-secrets/000-x.yaml", "external-secret", "authentication-configuration", fx_->auth_dir + "/x.yaml", "!restore external target owner is invalid"},
      {"external-secrets/000", "external-secret", "installation", fx_->root + "/secret-a", "!restore external target owner is invalid"},
  };
  // Only Path, Kind, Owner and SourcePath are set; every other EntryMeta field keeps its default.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.owner);
    EntryMeta e;
    e.Path = c.path;
    e.Kind = c.kind;
    e.Owner = c.owner;
    e.SourcePath = c.source;
    auto target = ResolveFileTarget(inst_, e);
    if (c.want.starts_with("!")) {
      // On an unexpected success, the resolved target is printed to show where the entry would
      // have gone.
      ASSERT_FALSE(target) << *target;
      EXPECT_EQ(target.error().Message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(target) << target.error().Message();
      EXPECT_EQ(*target, c.want);
    }
  }
}

class ReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // fs::canonical resolves any symbolic link on the temporary directory's path, since OpenParent
    // refuses to follow one.
    char tmpl[] = "/tmp/krv-replace-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = fs::canonical(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A negative size means "exactly the length of data"; explicit sizes test short and long
  // payloads.
  base::Result<Replacement> Replace(const std::string& target, const std::string& data,
                                    std::uint32_t mode = 0640, std::int64_t size = -1,
                                    const BeforeRename& hook = {}) {
    StringReader reader(data);
    return ReplaceRestoreFile(target, reader, size < 0 ? static_cast<std::int64_t>(data.size()) : size,
                              mode, random_, hook);
  }
  std::string dir_;
  base::SystemRandom random_;
};

// An existing file owned by 1234:1235 keeps that owner after replacement, and a new file in a
// directory owned by 2000:2001 takes the directory's owner and group.
TEST_F(ReplaceTest, ReplacesKeepingOwnerAndCreatesWithDirectoryOwner) {
  const std::string target = dir_ + "/f";
  ASSERT_TRUE(InstallationFixture::WriteFile(target, "old", 0600));
  ASSERT_EQ(::chown(target.c_str(), 1234, 1235), 0);
  auto r = Replace(target, "new content", 0640);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Existed);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 1235u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The reported identity is the inode now under the target's name, i.e. the former temporary.
  EXPECT_EQ(st.st_ino, r->Now.Inode);
  EXPECT_EQ(ReadFile(target), "new content");

  const std::string sub = dir_ + "/owned";
  ASSERT_TRUE(InstallationFixture::MakeDirectories(sub));
  ASSERT_EQ(::chown(sub.c_str(), 2000, 2001), 0);
  auto created = Replace(sub + "/n", "x", 0600);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_FALSE(created->Existed);
  ASSERT_EQ(::stat((sub + "/n").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 2000u);
  EXPECT_EQ(st.st_gid, 2001u);
  EXPECT_TRUE(Temporaries(dir_).empty());
}

// Each case must fail with ErrUnsafeFile and leave the originals and their directories without
// temporaries.
TEST_F(ReplaceTest, RefusesUnsafeTargetsAndLeavesThemUnchanged) {
  const std::string target = dir_ + "/f";
  ASSERT_TRUE(InstallationFixture::WriteFile(target, "old", 0600));
  ASSERT_EQ(::link(target.c_str(), (dir_ + "/hard").c_str()), 0);
  ASSERT_TRUE(InstallationFixture::MakeDirectories(dir_ + "/real"));
  ASSERT_TRUE(InstallationFixture::WriteFile(dir_ + "/real/g", "old", 0600));
  fs::create_directory_symlink(dir_ + "/real", dir_ + "/link");
  fs::create_symlink(dir_ + "/real/g", dir_ + "/real/sym");

  struct Case {
    std::string target;
    std::uint32_t mode;
  };
  // In order: a hard-linked file, a path through a directory symlink, a symlink leaf, mode 0, a
  // mode carrying file-type bits, and a ".." component.
  for (const Case& c : {Case{target, 0600}, Case{dir_ + "/link/g", 0600}, Case{dir_ + "/real/sym", 0600},
                        Case{dir_ + "/real/g", 0}, Case{dir_ + "/real/g", 0100600},
                        Case{dir_ + "/real/../real/g", 0600}}) {
    SCOPED_TRACE(c.target);
    auto r = Replace(c.target, "new", c.mode);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(safeio::ErrUnsafeFile()));
  }
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_EQ(ReadFile(dir_ + "/real/g"), "old");
  EXPECT_TRUE(Temporaries(dir_).empty());
  EXPECT_TRUE(Temporaries(dir_ + "/real").empty());
}

TEST_F(ReplaceTest, WrongPayloadLengthOrChangedTargetLeavesNoTemporary) {
  const std::string target = dir_ + "/f";
  ASSERT_TRUE(InstallationFixture::WriteFile(target, "old", 0600));
  // A 3-byte payload declared as 2 bytes (too long) and as 4 bytes (too short) must both give
  // ErrPayloadInvalid.
  for (std::int64_t size : {2, 4}) {
    auto r = Replace(target, "abc", 0600, size);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrPayloadInvalid()));
  }
  // Somebody replaces the target between the inspection and the rename.
  auto r = Replace(target, "new", 0600, -1, [&] {
    ASSERT_TRUE(InstallationFixture::WriteFile(dir_ + "/theirs", "theirs", 0600));
    fs::rename(dir_ + "/theirs", target);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(ReadFile(target), "theirs");
  EXPECT_TRUE(Temporaries(dir_).empty());

  // A size one byte above the limit is refused before anything is opened; the empty reader is
  // never read.
  EntryMeta e;
  e.Size = kMaxFilePayload + 1;
  e.Mode = 0600;
  StringReader reader("");
  auto big = RestoreFilePayload(target, e, reader, random_);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "restore file size is invalid");
}

TEST_F(ReplaceTest, RemoveIfIdentityAndCheckpointDestruction) {
  const std::string target = dir_ + "/f";
  auto r = Replace(target, "mine", 0600);
  ASSERT_TRUE(r);
  // Replaced by another file since: left alone.
  ASSERT_TRUE(InstallationFixture::WriteFile(dir_ + "/theirs", "theirs", 0600));
  fs::rename(dir_ + "/theirs", target);
  // The identity from the first replacement no longer matches the swapped file, so removal
  // succeeds without deleting it.
  EXPECT_TRUE(RemoveIfIdentity(target, r->Now));
  EXPECT_EQ(ReadFile(target), "theirs");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // With the current identity the file is removed; a repeat call on the now missing name still
  // succeeds.
  EXPECT_TRUE(RemoveIfIdentity(target, FileIdentity{st.st_dev, st.st_ino}));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(RemoveIfIdentity(target, FileIdentity{st.st_dev, st.st_ino}));

  // A checkpoint already gone counts as destroyed; a linked one is refused.
  EXPECT_TRUE(DestroyCheckpoint(dir_ + "/gone.zip"));
  ASSERT_TRUE(InstallationFixture::WriteFile(dir_ + "/cp.zip", "z", 0600));
  // A second hard link makes DestroyCheckpoint refuse; once that link is gone, the same call
  // removes the file.
  ASSERT_EQ(::link((dir_ + "/cp.zip").c_str(), (dir_ + "/cp2.zip").c_str()), 0);
  auto destroyed = DestroyCheckpoint(dir_ + "/cp.zip");
  ASSERT_FALSE(destroyed);
  EXPECT_EQ(destroyed.error().Message(), "private recovery checkpoint could not be destroyed safely");
  fs::remove(dir_ + "/cp2.zip");
  EXPECT_TRUE(DestroyCheckpoint(dir_ + "/cp.zip"));
  EXPECT_FALSE(fs::exists(dir_ + "/cp.zip"));
}

TEST(FreeBytesTest, MeasuresAndFailsClearly) {
  // /tmp must report some free space, and a missing path must fail with the capacity-unavailable
  // message.
  auto free = FreeBytes("/tmp");
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  auto missing = FreeBytes("/nonexistent/dir");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "restore filesystem capacity is unavailable");
}

}  // namespace
}  // namespace krv::restore
