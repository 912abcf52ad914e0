// End-to-end tests of what a hostile archive could reach past the archive
// checks: the backups kept in a server installation's backup root, and the
// volume import, which must unpack exactly what the check listed. The real
// krv against the fake docker, whose volume imports keep the stream krv fed
// them.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backuparchive/testing/archive_builder.h"
#include "backuparchive/testing/busybox_listing.h"
#include "backuparchive/volume_tar.h"
#include "base/unique_fd.h"
#include "e2e/fixtures.h"
#include "e2e/process.h"

namespace krv::e2e {
namespace {

namespace fs = std::filesystem;
using backuparchive::testing::BuildTar;
using backuparchive::testing::BuildZip;
using backuparchive::testing::PaxRecord;
using nlohmann::json;

// Every file and directory below dir with its content ("name/" for a
// directory, "name -> target" for a link).
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      tree[rel + " -> " + fs::read_symlink(it->path()).string()] = "";
    } else if (it->is_directory()) {
      tree[rel + "/"] = "";
    } else {
      tree[rel] = ReadFile(it->path());
    }
  }
  return tree;
}

// A server installation whose data root holds the backup root, with a backup
// already kept there.
class ServerBackupRootTest : public BackupFixture {
 protected:
  void SetUp() override {
    BackupFixture::SetUp();
    srv_ = fixture_->root + "/srv";
    backups_ = srv_ + "/data/backups";
    fixture_->descriptor["profile"] = "server";
    fixture_->env["KRV_DATA_ROOT"] = srv_ + "/data";
    fixture_->env["KRV_PI_STATE_ROOT"] = srv_ + "/pi";
    fixture_->env["KRV_WORKSPACE_REGISTRY_ROOT"] = srv_ + "/registry";
    fixture_->env["KRV_BACKUP_ROOT"] = backups_;
    ASSERT_TRUE(fixture_->Write());
    for (const auto& [path, content] : std::vector<std::pair<std::string, std::string>>{
             {"data/state.json", "{\"data\":1}\n"},
             {"data/nested/deep.txt", "deep\n"},
             {"data/backups/kept.zip", "the bytes of a backup kept before\n"},
             {"data/backups/nested/older.zip", "an older backup\n"},
             {"pi/state.json", "{}\n"},
             {"registry/registry.json", "[]\n"}}) {
      ASSERT_TRUE(InstallationFixture::WriteFile(srv_ + "/" + path, content, 0640));
    }
    Script(Rules());
  }

  // The archive's names below "preservation/".
  static std::vector<std::string> Preserved(const std::string& archive) {
    std::vector<std::string> names;
    for (const TestMember& m : Members(archive)) {
      if (m.name.starts_with("preservation/")) names.push_back(m.name);
    }
    return names;
  }

  std::string srv_;
  std::string backups_;
};

// A backup written into the backup root holds the data, Pi state and
// registry roots but nothing of the backup root, however the root is
// spelled; a preservation root inside the backup root fails the backup
// before any archive is published.
TEST_F(ServerBackupRootTest, BackupHoldsNothingOfTheBackupRoot) {
  const std::string link = fixture_->root + "/backups-link";
  ASSERT_EQ(::symlink(backups_.c_str(), link.c_str()), 0);
  const std::vector<std::string> want = {"preservation/00-data/nested/deep.txt", "preservation/00-data/state.json",
                                         "preservation/01-pi/state.json",
                                         "preservation/02-registry/registry.json"};
  int n = 0;
  for (const std::string& spelling : {backups_, link + "/", srv_ + "/data/../data/backups"}) {
    SCOPED_TRACE(spelling);
    fixture_->env["KRV_BACKUP_ROOT"] = spelling;
    ASSERT_TRUE(fixture_->Write());
    const std::string archive = backups_ + "/new-" + std::to_string(n++) + ".zip";
    ProcessResult made = Krv({"backup", "--output", archive});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    EXPECT_EQ(Preserved(archive), want);
    std::vector<TestMember> all = Members(archive);
    const json manifest = json::parse(Member(all, "manifest.json").data);
    for (const json& entry : manifest["entries"]) {
      EXPECT_EQ(entry["path"].get<std::string>().find("backups"), std::string::npos) << entry.dump();
    }
  }

  // The backup root above the roots it would hold: the backup fails.
  fixture_->env["KRV_BACKUP_ROOT"] = srv_;
  ASSERT_TRUE(fixture_->Write());
  const auto before = Tree(srv_);
  ProcessResult refused = Krv({"backup", "--output", srv_ + "/refused.zip"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "krv: server preservation root lies inside the backup root\n");
  EXPECT_EQ(Tree(srv_), before);
}

// Hand-made server archives whose preservation entry lands in the backup
// root, by its own name, through another spelling of the root, or through a
// link in another preservation root, are refused by preflight: the kept
// backups are byte for byte as before, nothing else changed, and Docker was
// never asked to stop, export or import anything.
TEST_F(ServerBackupRootTest, ArchiveEntryInTheBackupRootIsRefusedBeforeAnythingChanges) {
  const std::string archive = fixture_->root + "/server.zip";
  ProcessResult made = Krv({"backup", "--output", archive});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::vector<TestMember> members = Members(archive);
  ASSERT_FALSE(members.empty());
  const std::string link = fixture_->root + "/backups-link";
  ASSERT_EQ(::symlink(backups_.c_str(), link.c_str()), 0);
  const std::string pi_link = srv_ + "/pi/linked";

  struct Case {
    const char* name;
    std::string entry;
    std::string owner;
    std::string backup_root;
    bool pi_link = false;  // the Pi state root holds a link to the backup root
  };
  const std::vector<Case> cases = {
      {"an existing backup", "preservation/00-data/backups/kept.zip", "KRV_DATA_ROOT", backups_},
      {"a nested backup", "preservation/00-data/backups/nested/older.zip", "KRV_DATA_ROOT", backups_},
      {"a new file", "preservation/00-data/backups/planted.zip", "KRV_DATA_ROOT", backups_},
      {"the root spelled through a link", "preservation/00-data/backups/kept.zip", "KRV_DATA_ROOT", link},
      {"through a link in another root", "preservation/01-pi/linked/kept.zip", "KRV_PI_STATE_ROOT", backups_, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture_->env["KRV_BACKUP_ROOT"] = c.backup_root;
    ASSERT_TRUE(fixture_->Write());
    fs::remove(pi_link);
    if (c.pi_link) {
      ASSERT_EQ(::symlink(backups_.c_str(), pi_link.c_str()), 0);
    }
    const std::string env_before = ReadFile(fixture_->env_file);
    const auto srv_before = Tree(srv_);
    std::map<std::string, std::string> volumes_before;
    for (const std::string& v : kVolumes) volumes_before[v] = ReadFile(VolumePath(v));

    std::vector<TestMember> ms = members;
    json manifest = json::parse(Member(ms, "manifest.json").data);
    const std::string payload = "a backup an archive would put in its place\n";
    json entry = ManifestEntry(manifest, "preservation/00-data/state.json");
    entry["path"] = c.entry;
    entry["owner"] = "preservation-root:" + c.owner;
    entry["sha256"] = Digest(payload);
    entry["size"] = payload.size();
    manifest["entries"].push_back(entry);
    Member(ms, "manifest.json").data = manifest.dump(2) + "\n";
    TestMember planted = Member(ms, "preservation/00-data/state.json");
    planted.name = c.entry;
    planted.data = payload;
    ms.insert(ms.end() - 1, planted);
    const std::string hostile = fixture_->root + "/hostile.zip";
    std::ofstream(hostile, std::ios::binary | std::ios::trunc) << BuildZip(ms);

    fs::remove(fixture_->root + "/docker.log");
    ProcessResult r = Krv({"restore", hostile, "--yes"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "krv: validate target ownership and permissions: restore target ownership or permissions "
                     "are invalid\n");
    EXPECT_EQ(ReadFile(backups_ + "/kept.zip"), "the bytes of a backup kept before\n");
    EXPECT_EQ(ReadFile(backups_ + "/nested/older.zip"), "an older backup\n");
    EXPECT_EQ(Tree(srv_), srv_before);
    EXPECT_EQ(ReadFile(fixture_->env_file), env_before);
    for (const std::string& v : kVolumes) EXPECT_EQ(ReadFile(VolumePath(v)), volumes_before[v]) << v;
    EXPECT_EQ(LoggedSteps(fixture_->root + "/docker.log"), std::vector<std::string>{});
    for (const std::string& name : ControlEntries()) {
      EXPECT_FALSE(name.starts_with("restore-checkpoint-")) << name;
    }
  }
}

class VolumeImportTest : public BackupFixture {};

// The volume import receives the stream krv writes from the entries it
// checked, never the archive's bytes: a volume tar whose pax records set
// owners and times that busybox ignores, and whose long names are GNU
// records, reaches the importer as a stream that busybox lists exactly as
// the check listed the archived one.
TEST_F(VolumeImportTest, ImportReceivesExactlyWhatTheCheckListed) {
  Script(Rules());
  const std::string archive = fixture_->root + "/backup.zip";
  ASSERT_EQ(Krv({"backup", "--output", archive}).exit_code, 0);
  std::vector<TestMember> ms = Members(archive);
  ASSERT_FALSE(ms.empty());

  const std::string long_dir = std::string(120, 'd');
  const std::string tar = BuildTar({
      {"./", '5'},
      {"./PaxHeaders/owned", 'x', PaxRecord("uid", "3000000") + PaxRecord("gid", "70000") + PaxRecord("mtime", "1234567890.5") +
                                      PaxRecord("uname", "nobody") + PaxRecord("comment", "kept out")},
      {"./owned", '0', "owned by a pax record\n"},
      {"././@LongLink", 'L', "./" + long_dir + "/" + std::string(1, '\0')},
      {"./ddd", '5'},
      {"././@LongLink", 'L', "./" + long_dir + "/file" + std::string(1, '\0')},
      {"./f", '0', "below a long name\n"},
      {"./empty", '0', ""},
  });
  auto listed = backuparchive::ListVolumeTar([&, at = std::size_t{0}](std::span<char> into) mutable
                                                 -> base::Result<std::size_t> {
    const std::size_t n = std::min(into.size(), tar.size() - at);
    std::copy_n(tar.data() + at, n, into.data());
    at += n;
    return n;
  });
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 5u);
  EXPECT_EQ((*listed)[1].Uid, 3000000u);

  Member(ms, "volumes/settings.tar").data = tar;
  json manifest = json::parse(Member(ms, "manifest.json").data);
  json& entry = ManifestEntry(manifest, "volumes/settings.tar");
  entry["sha256"] = Digest(tar);
  entry["size"] = tar.size();
  Member(ms, "manifest.json").data = manifest.dump(2) + "\n";
  const std::string crafted = fixture_->root + "/crafted.zip";
  std::ofstream(crafted, std::ios::binary) << BuildZip(ms);

  ProcessResult r = Krv({"restore", crafted, "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // What the fake docker's import received.
  const std::string printed = Capture("TZ=UTC0 /bin/busybox tar -tvf " + VolumePath("settings"));
  EXPECT_TRUE(backuparchive::testing::BusyboxListsTheEntries(printed, *listed)) << printed;
  // And busybox unpacks it to those entries, owners and times included.
  const std::string out = fixture_->root + "/unpacked";
  Shell("mkdir -p " + out + " && /bin/busybox tar --numeric-owner -C " + out + " -xf " + VolumePath("settings"));
  struct stat st {};
  ASSERT_EQ(::stat((out + "/owned").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 3000000u);
  EXPECT_EQ(st.st_gid, 70000u);
  EXPECT_EQ(st.st_mtime, 1234567890);
  EXPECT_EQ(ReadFile(out + "/" + long_dir + "/file"), "below a long name\n");
}

class ArchiveMemoryTest : public BackupFixture {
 protected:
  // Runs krv with args from a child process of its own; returns the exit
  // code and the peak resident size in KiB of that run (krv and whatever it
  // ran and waited for).
  std::pair<int, long> KrvPeak(const std::vector<std::string>& args) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {-1, -1};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipe_fds[0]);
      const ProcessResult r = Krv(args);
      rusage usage{};
      ::getrusage(RUSAGE_CHILDREN, &usage);
      const std::string report = std::to_string(r.exit_code) + " " + std::to_string(usage.ru_maxrss);
      const bool written = ::write(pipe_fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
      ::_exit(written ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::string report;
    char buffer[64];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    int code = -1;
    long peak = -1;
    if (std::sscanf(report.c_str(), "%d %ld", &code, &peak) != 2) return {-1, -1};
    return {code, peak};
  }
};

// An archive whose ZIP directory is 128 MiB (2,048 records with 64 KiB
// comments, holes on disk) is refused without its directory ever being held
// in memory: krv's peak resident size is that of refusing an archive of two
// such records (the baseline, which a sanitizer build raises), give or take
// far less than the directory's size.
TEST_F(ArchiveMemoryTest, RefusingAWideDirectoryKeepsMemoryFlat) {
  Script(Rules());
  const auto write = [&](const std::string& path, int members) {
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd.Valid());
    return backuparchive::testing::WriteCommentedDirectoryZip(fd.Get(), members, 65535).directory_size;
  };
  const std::string narrow = fixture_->root + "/narrow.zip";
  const std::string wide = fixture_->root + "/wide.zip";
  ASSERT_GT(write(narrow, 2), 0u);
  ASSERT_GT(write(wide, 2048), 127u * 1024 * 1024);
  const auto [narrow_code, baseline] = KrvPeak({"restore", narrow, "--yes"});
  const auto [code, peak] = KrvPeak({"restore", wide, "--yes"});
  EXPECT_EQ(narrow_code, 1);
  EXPECT_EQ(code, 1);
  std::printf("krv restore of a 128 MiB ZIP directory: peak resident size %ld KiB (%ld KiB for two records)\n", peak,
              baseline);
  EXPECT_GT(baseline, 0);
  EXPECT_LT(peak - baseline, 32 * 1024) << "KiB";
  EXPECT_EQ(LoggedSteps(fixture_->root + "/docker.log"), std::vector<std::string>{});
}

}  // namespace
}  // namespace krv::e2e
