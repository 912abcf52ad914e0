/*
 * Runs the backup archive writer end to end against a scripted volume streamer, an installation
 * fixture and a publish callback that copies the temporary archive over the reserved output. Each
 * test builds Inputs with MakeInputs, calls WriteArchive, then reads the published zip back with
 * libarchive and compares member order, bytes, permission bits and the decoded manifest entries.
 * Failure tests check the error's message, that no ".krv-backup-" temporary is left in the output
 * directory and that the reserved output is still empty. ServerWriterTest switches the
 * installation to the server profile with preservation roots under root/srv. Looping tests call
 * SetUp and TearDown by hand and reset shared fields between iterations.
 */
#include "backupwriter/writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "authconfig/store.h"
#include "authconfig/testing.h"
#include "authconfig/users.h"
#include "backuparchive/testing/archive_builder.h"
#include "backuparchive/zip_reader.h"
#include "base/format.h"
#include "config/testing/fixture.h"

namespace krv::backupwriter {
namespace {

using config::testing::InstallationFixture;

// Builds the digest string the manifest stores, "sha256:" followed by the hex of SHA-256 over
// data, so entries can be compared directly with Entry::SHA256.
std::string Sha(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return "sha256:" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, so the
// failure tests' check for an empty output cannot tell an empty file from an absent one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Answers every volume export with scripted bytes and an exit code.
class FakeStreams final : public StreamRunner {
 public:
  // One scripted export: the tar bytes streamed to the writer and the exit code reported
  // afterwards.
  struct Export {
    std::string bytes;
    int exit_code = 0;
  };
  // Keyed by the name after "src=" in the --mount argument, not by the manifest's logical volume
  // name.
  std::map<std::string, Export> volumes;  // by Docker volume name
  // Every argument vector passed to Stream, in call order, so a test can compare the exact docker
  // command.
  std::vector<std::vector<std::string>> calls;

  // Takes the volume name from the mount argument, streams that volume's bytes in 65536-byte
  // chunks, and stops with exit code -1 and "signal: killed" as soon as the sink refuses a chunk.
  // An unknown name inserts an empty Export through operator[], so it streams nothing and exits 0.
  // A nonzero scripted code becomes "exit status N", e.g. 2 gives "exit status 2".
  compose::Outcome Stream(const base::Context&, const std::vector<std::string>& args,
                          const StreamOutput& out) override {
    calls.push_back(args);
    compose::Outcome outcome;
    std::string name;
    for (const auto& a : args) {
      // The 16-character prefix is skipped and the name runs to the next comma:
      // "type=volume,src=proj_sessions,dst=/source,readonly" yields "proj_sessions". With no later
      // comma, find returns npos and substr takes the rest of the string.
      if (a.rfind("type=volume,src=", 0) == 0) name = a.substr(16, a.find(',', 16) - 16);
    }
    const Export& e = volumes[name];
    // A 10240-byte empty tar goes out as one chunk; the 64 MiB zero-filled tar spans 1024 or more
    // chunks, each a chance for the sink to stop the stream.
    for (std::size_t at = 0; at < e.bytes.size(); at += 65536) {
      if (!out(std::string_view(e.bytes).substr(at, 65536))) {
        outcome.result.ExitCode = -1;
        outcome.error = base::Error("signal: killed");
        return outcome;
      }
    }
    outcome.result.ExitCode = e.exit_code;
    if (e.exit_code != 0) outcome.error = base::Error(base::Sprintf("exit status %d", e.exit_code));
    return outcome;
  }
};

// Bytes and permission bits of one zip member as libarchive reports them.
struct ReadMember {
  std::string data;
  std::uint32_t mode = 0;
};

// Returns members in the order libarchive yields them, which the tests treat as the archive's
// member order. libarchive converts member names through the current locale, so C.UTF-8 is set to
// keep UTF-8 names intact.
std::vector<std::pair<std::string, ReadMember>> ReadZip(const std::string& path) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  std::vector<std::pair<std::string, ReadMember>> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip_seekable(a);
  // A failed open is recorded as a test failure, but the function still runs and returns an empty
  // list because no header is read.
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 1 << 16), ARCHIVE_OK);
  archive_entry* entry = nullptr;
  // Reading stops at the first header that is not ARCHIVE_OK, so a damaged archive gives a shorter
  // list rather than an error.
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    ReadMember m;
    m.mode = archive_entry_perm(entry);
    char buf[65536];
    // archive_read_data returns 0 at the end of a member and a negative value on error; either
    // ends the copy of that member.
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) m.data.append(buf, static_cast<std::size_t>(n));
    out.emplace_back(archive_entry_pathname(entry), std::move(m));
  }
  archive_read_free(a);
  return out;
}

// Sorted so comparisons do not depend on readdir order; a directory that cannot be opened yields
// an empty list.
std::vector<std::string> DirectoryNames(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What tar writes for a volume with nothing in it: the root, the end marker,
// padding to its 10 KiB record.
std::string EmptyVolumeTar() {
  // BuildTar gives the "./" directory header and the end marker; zero padding to 10240 bytes fills
  // one record of 20 blocks of 512 bytes, the size the sessions test expects in the manifest.
  std::string t = backuparchive::testing::BuildTar({{"./", '5'}});
  t.resize(10240, '\0');
  return t;
}

// Shared fixture: a fresh installation per SetUp, an out_dir of mode 0700 holding an empty 0600
// reservation, two external secret files and two scripted volumes.
class WriterTest : public ::testing::Test {
 public:
  // Also called directly from looping tests after the previous iteration's fixture was reset, so
  // it must reassign every field the tests read.
  void SetUp() override {
    auto f = InstallationFixture::Create();
    ASSERT_TRUE(f) << f.error().Message();
    fixture = std::move(*f);
    Load();
    out_dir = fixture->root + "/backups";
    ASSERT_TRUE(InstallationFixture::MakeDirectories(out_dir, 0700));
    output = out_dir + "/out.zip";
    ASSERT_TRUE(InstallationFixture::WriteFile(output, "", 0600));
    secret_a = fixture->root + "/secret-a";
    secret_b = fixture->root + "/secret-b";
    ASSERT_TRUE(InstallationFixture::WriteFile(secret_a, "token-a", 0600));
    // The two secrets differ in content and mode (0600 and 0640) so tests can tell which file an
    // entry came from and whether its mode was kept.
    ASSERT_TRUE(InstallationFixture::WriteFile(secret_b, "token-b", 0640));
    streams.volumes["proj_sessions"] = {EmptyVolumeTar()};
    // The qdrant volume carries a 5000-byte file so its tar is more than headers and padding.
    streams.volumes["proj_qdrant"] = {backuparchive::testing::BuildTar(
        {{"./", '5'}, {"./collections/", '5'}, {"./collections/a.bin", '0', std::string(5000, 'q')}})};
  }

  // Reloads the descriptor into installation; ServerWriterTest calls it again after rewriting the
  // descriptor and environment so the server profile takes effect.
  void Load() {
    auto inst = config::Load(fixture->descriptor_path);
    ASSERT_TRUE(inst) << inst.error().Message();
    installation = *inst;
  }

  // Builds Inputs valid enough for WriteArchive to succeed; each test or failure case then changes
  // one field. The manifest volumes pair a logical name with a Docker name, and the tests expect
  // the member path to use the logical name ("volumes/sessions.tar") and the export to use the
  // Docker name ("proj_sessions").
  Inputs MakeInputs() {
    Inputs in;
    in.Installation = installation;
    in.OutputPath = output;
    in.SecretFiles = {secret_a, secret_b};
    backuparchive::Manifest& m = in.Manifest;
    m.SchemaVersion = 1;
    m.InstallationID = "local";
    m.CreatedAt = backuparchive::Timestamp::FromTimePoint(std::chrono::system_clock::now());
    // Forty lowercase hex characters; the failure case with "ABC" shows the manifest validation
    // rejects other source revisions.
    m.SourceRevision = std::string(40, 'a');
    m.ComposeProject = installation.ProjectName();
    m.Volumes = {{"sessions", "proj_sessions", "local", {}}, {"qdrant-data", "proj_qdrant", "local", {}}};
    in.Runner = &streams;
    // Records the temporary's path, then either fails with publish_error before touching the
    // output or copies the temporary's bytes over the reserved output. Failing first is what keeps
    // the output empty in the publication failure case.
    in.Publish = [this](const std::string& tmp) -> base::Status {
      published_from = tmp;
      if (publish_error) return base::Fail(*publish_error);
      std::ofstream(output, std::ios::binary | std::ios::trunc) << ReadFile(tmp);
      return {};
    };
    in.Random = &random;
    in.ModifiedAt = 1767225600;
    in.Compression.Threads = 2;
    return in;
  }

  // The manifest of the published archive.
  void ReadManifest() {
    // Fills written and manifest_text from the "manifest.json" member; if the archive has none,
    // both keep their earlier values.
    for (const auto& [n, m] : ReadZip(output)) {
      if (n != "manifest.json") continue;
      auto decoded = backuparchive::DecodeManifest(m.data);
      ASSERT_TRUE(decoded) << decoded.error().Message();
      written = decoded->Entries;
      manifest_text = m.data;
    }
  }

  // Temporaries are recognised by the ".krv-backup-" name prefix in out_dir; other files there,
  // including the output, are ignored.
  std::vector<std::string> Temporaries() {
    std::vector<std::string> t;
    for (const auto& n : DirectoryNames(out_dir)) {
      if (n.rfind(".krv-backup-", 0) == 0) t.push_back(n);
    }
    return t;
  }

  // Returns the first manifest entry with that path, or nullptr when the manifest lists none.
  const backuparchive::Entry* Find(const std::string& path) {
    for (const auto& e : written) {
      if (e.Path == path) return &e;
    }
    return nullptr;
  }

  std::unique_ptr<InstallationFixture> fixture;
  config::Installation installation;
  std::string out_dir, output, secret_a, secret_b;
  FakeStreams streams;
  base::SystemRandom random;
  std::vector<backuparchive::Entry> written;
  // The temporary path handed to Publish, checked to lie in out_dir beside the output.
  std::string published_from;
  std::string manifest_text;
  // When set, Publish fails with this error instead of copying.
  std::optional<base::Error> publish_error;
};

// Without IncludeSecrets the archive holds only the descriptor, the environment file, the two
// volume tars and the manifest; secret and authentication files appear only as manifest entries.
TEST_F(WriterTest, BackupWithoutSecretsReferencesSecretFilesAndArchivesTheRest) {
  ASSERT_TRUE(authconfig::testing::LocalConfigRecord().Mode == "local");
  auto auth_yaml = authconfig::EncodeConfig(authconfig::testing::LocalConfigRecord());
  ASSERT_TRUE(auth_yaml);
  const std::string auth_path = fixture->auth_dir + "/auth.yaml";
  ASSERT_TRUE(InstallationFixture::WriteFile(auth_path, *auth_yaml, 0600));

  Inputs in = MakeInputs();
  in.AuthenticationFiles = {auth_path, fixture->auth_dir + "/users.yaml"};
  auto st = WriteArchive(base::Context::Background(), in);
  ASSERT_TRUE(st) << st.error().Message();
  ReadManifest();
  EXPECT_TRUE(Temporaries().empty());
  // The temporary lives in the output's own directory, not elsewhere.
  EXPECT_EQ(published_from.substr(0, published_from.rfind('/')), out_dir);

  const auto members = ReadZip(output);
  std::vector<std::string> names;
  for (const auto& [n, m] : members) names.push_back(n);
  const std::vector<std::string> expected = {
      "configuration/installation/korvane-installation.yaml", "configuration/environment/operator.env",
      "volumes/sessions.tar", "volumes/qdrant-data.tar", "manifest.json"};
  EXPECT_EQ(names, expected);
  // Members follow the expected order above: index 0 is the descriptor and index 2 the sessions
  // tar.
  EXPECT_EQ(members[0].second.data, ReadFile(fixture->descriptor_path));
  EXPECT_EQ(members[2].second.data, streams.volumes["proj_sessions"].bytes);
  EXPECT_EQ(members[2].second.mode, 0600u);

  // Secret files and auth.yaml are listed by digest only; users.yaml is not listed.
  const backuparchive::Entry* ref = Find("external-secrets/001");
  // Secret indices follow the order of SecretFiles, so secret_b, the second, gets 001.
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->Kind, "external-secret-reference");
  EXPECT_EQ(ref->SourcePath, secret_b);
  EXPECT_EQ(ref->SHA256, Sha("token-b"));
  EXPECT_FALSE(ref->Archived);
  EXPECT_TRUE(ref->Sensitive);
  // A reference records mode 0 even though secret_b was written with 0640.
  EXPECT_EQ(ref->Mode, 0u);
  const backuparchive::Entry* auth = Find("authentication-secrets/000-auth.yaml");
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->Kind, "external-secret-reference");
  EXPECT_EQ(auth->Owner, "authentication-configuration");
  // In local mode the users registry is neither archived nor referenced in a backup without
  // secrets.
  EXPECT_EQ(Find("authentication-secrets/001-users.yaml"), nullptr);

  const backuparchive::Entry* vol = Find("volumes/sessions.tar");
  ASSERT_NE(vol, nullptr);
  EXPECT_EQ(vol->Owner, "volume:sessions");
  EXPECT_EQ(vol->LogicalName, "sessions");
  EXPECT_EQ(vol->SHA256, Sha(streams.volumes["proj_sessions"].bytes));
  // The size of EmptyVolumeTar's padded record.
  EXPECT_EQ(vol->Size, 10240);
  EXPECT_EQ(vol->Kind, "volume");
  // The volume member is stored with mode 0600 both in the zip and in the manifest.
  EXPECT_EQ(vol->Mode, 0600u);
  EXPECT_FALSE(vol->Sensitive);
  // The export runs with no network and the volume mounted read-only at /source, and tar writes
  // the whole mount to stdout with numeric owners.
  const std::vector<std::string> export_args = {
      "run", "--rm", "--network", "none", "--mount",
      "type=volume,src=proj_sessions,dst=/source,readonly", "busybox:1.36.1", "tar",
      "--numeric-owner", "-C", "/source", "-cf", "-", "."};
  ASSERT_FALSE(streams.calls.empty());
  EXPECT_EQ(streams.calls[0], export_args);
}

TEST_F(WriterTest, SecretBearingBackupArchivesSecretAndAuthenticationFiles) {
  const std::string auth_path = fixture->auth_dir + "/auth.yaml";
  const std::string users_path = fixture->auth_dir + "/users.yaml";
  ASSERT_TRUE(InstallationFixture::WriteFile(auth_path, "auth", 0600));
  ASSERT_TRUE(InstallationFixture::WriteFile(users_path, "users", 0600));
  Inputs in = MakeInputs();
  // Both the writer input and the manifest's own flag are set for a secret-bearing backup.
  in.IncludeSecrets = true;
  in.Manifest.IncludesSecrets = true;
  in.AuthenticationFiles = {auth_path, users_path};
  auto st = WriteArchive(base::Context::Background(), in);
  ASSERT_TRUE(st) << st.error().Message();
  ReadManifest();
  std::map<std::string, ReadMember> members;
  for (auto& [n, m] : ReadZip(output)) members[n] = m;
  // Each secret and authentication file must be archived with its content, its source mode (0640
  // stays 0640), kind "external-secret" and both Archived and Sensitive set.
  for (const auto& [path, source, content, mode] :
       {std::tuple{"external-secrets/000", secret_a, "token-a", 0600u},
        std::tuple{"external-secrets/001", secret_b, "token-b", 0640u},
        std::tuple{"authentication-secrets/000-auth.yaml", auth_path, "auth", 0600u},
        std::tuple{"authentication-secrets/001-users.yaml", users_path, "users", 0600u}}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(members.count(path));
    EXPECT_EQ(members[path].data, content);
    EXPECT_EQ(members[path].mode, mode);
    const backuparchive::Entry* e = Find(path);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Kind, "external-secret");
    EXPECT_EQ(e->SourcePath, source);
    EXPECT_TRUE(e->Archived && e->Sensitive);
    EXPECT_EQ(e->Mode, mode);
  }
}

TEST_F(WriterTest, EveryFailureLeavesNoTemporaryAndPublishesNothing) {
  struct Case {
    const char* label;
    std::function<void(WriterTest&, Inputs&)> setup;
    std::string message;  // the error's message starts with this
  };
  // Each case breaks one input or fixture file; the writer's error must start with message and
  // leave no temporary and an empty output.
  const Case cases[] = {
      {"missing environment file",
       [](WriterTest& t, Inputs&) { ::unlink(t.installation.EnvFile.c_str()); }, "read backup input: open "},
      {"environment file is a directory",
       [](WriterTest& t, Inputs&) {
         ::unlink(t.installation.EnvFile.c_str());
         ::mkdir(t.installation.EnvFile.c_str(), 0700);
       },
       "backup input is not a regular file"},
      {"missing external secret without secrets",
       [](WriterTest& t, Inputs&) { ::unlink(t.secret_b.c_str()); }, "external secret file is unavailable"},
      {"volume export exits with status 2",
       [](WriterTest& t, Inputs&) { t.streams.volumes["proj_qdrant"].exit_code = 2; },
       "archive volume qdrant-data: stream volume: Docker exited with status 2"},
      {"volume tar holds a link",
       [](WriterTest& t, Inputs&) {
         // A symbolic-link tar entry (type '2') whose target lies outside the volume.
         t.streams.volumes["proj_sessions"].bytes =
             backuparchive::testing::BuildTar({{"./", '5'}, {"./escape", '2', "", "/etc/shadow"}});
       },
       "archive volume sessions: volume archive contains a link entry \"escape\""},
      {"volume tar holds a device",
       [](WriterTest& t, Inputs&) {
         // A character-device tar entry (type '3').
         t.streams.volumes["proj_qdrant"].bytes = backuparchive::testing::BuildTar({{"./", '5'}, {"./null", '3'}});
       },
       "archive volume qdrant-data: volume archive contains a special entry"},
      {"member path restore refuses",
       [](WriterTest&, Inputs& in) { in.Manifest.Volumes[0].LogicalName = "a\\b"; },
       "create volume archive entry a\\b: backup archive entry \"volumes/a\\\\b.tar\" would not restore"},
      {"member name not UTF-8",
       [](WriterTest&, Inputs& in) { in.Manifest.Volumes[0].LogicalName = "bad\xff"; },
       "create volume archive entry bad"},
      {"duplicate member",
       [](WriterTest&, Inputs& in) { in.Manifest.Volumes[1] = in.Manifest.Volumes[0]; },
       "create volume archive entry sessions: backup archive would contain duplicate entry"},
      {"member limit", [](WriterTest&, Inputs& in) { in.Limits.MaxMembers = 3; },
       "create volume archive entry sessions: backup archive would exceed the member limit of restore (3 members)"},
      {"uncompressed-size limit", [](WriterTest&, Inputs& in) { in.Limits.MaxUncompressedBytes = 4096; },
       "archive volume sessions: backup archive would exceed the uncompressed-size limit of restore"},
      {"archive-size limit", [](WriterTest&, Inputs& in) { in.Limits.MaxArchiveBytes = 200; },
       "backup archive would exceed the archive-size limit of restore"},
      {"manifest validation fails",
       [](WriterTest&, Inputs& in) { in.Manifest.SourceRevision = "ABC"; },
       "backup manifest source revision is invalid"},
      {"publication fails",
       [](WriterTest& t, Inputs&) { t.publish_error = base::Error("backup output ownership changed before publication"); },
       "publish backup archive: backup output ownership changed before publication"},
      {"missing dependency", [](WriterTest&, Inputs& in) { in.Publish = nullptr; },
       "backup dependencies are incomplete"},
  };
  // SetUp runs again per case so every case starts from a fresh fixture; on the first case this
  // replaces the fixture gtest already built.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    Inputs in = MakeInputs();
    c.setup(*this, in);
    auto st = WriteArchive(base::Context::Background(), in);
    ASSERT_FALSE(st);
    // Only a prefix is compared, so trailing detail such as the failing path or the offending byte
    // may vary.
    EXPECT_EQ(st.error().Message().substr(0, c.message.size()), c.message) << st.error().Message();
    EXPECT_TRUE(Temporaries().empty());
    // The reservation stays empty whether the failure came before or during publication.
    EXPECT_EQ(ReadFile(output), "");
    TearDown();
    fixture.reset();
    publish_error.reset();
    // Cases change streams and publish_error, so both are reset before the next SetUp.
    streams = FakeStreams();
  }
}

TEST_F(WriterTest, ProgressCountsEveryPayloadByteAndEndsItsLineOnFailure) {
  // Progress must finish its line with a newline whether the write succeeds or fails.
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing" : "succeeding");
    SetUp();
    if (fail) streams.volumes["proj_qdrant"].exit_code = 1;
    std::ostringstream shown;
    zip::Progress progress(shown, true, "backup", 0, {}, std::chrono::milliseconds(0));
    Inputs in = MakeInputs();
    in.Progress = &progress;
    EXPECT_EQ(WriteArchive(base::Context::Background(), in).has_value(), !fail);
    if (!fail) ReadManifest();
    const std::string text = shown.str();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    if (!fail) {
      // Payload bytes are the descriptor, the environment file, both volume tars and the manifest;
      // no secret file is archived here, so none is counted. The progress text must contain this
      // total somewhere after "backup: ".
      const std::uint64_t total = ReadFile(installation.Path).size() + ReadFile(installation.EnvFile).size() +
                                  streams.volumes["proj_sessions"].bytes.size() +
                                  streams.volumes["proj_qdrant"].bytes.size() + manifest_text.size();
      const std::string last = "backup: " + zip::Progress::FormatBytes(total) + ", ";
      EXPECT_NE(text.rfind(last), std::string::npos) << text << " lacks " << last;
    }
    TearDown();
    fixture.reset();
    streams = FakeStreams();
  }
}

TEST_F(WriterTest, AnEmptyAndAZeroFilledVolumeStayWithinTheRatioRestoreAccepts) {
  // 64 MiB of zeros compresses far beyond the ratio allowed, while the qdrant volume becomes an
  // empty tar.
  streams.volumes["proj_sessions"] = {
      backuparchive::testing::BuildTar({{"./", '5'}, {"./zeros", '0', std::string(64u << 20, '\0')}})};
  streams.volumes["proj_qdrant"] = {EmptyVolumeTar()};
  Inputs in = MakeInputs();
  in.Compression.Level = 9;
  // The write must succeed with MaxRatio at 100 and 64 KiB blocks.
  in.Compression.MaxRatio = 100;  // even at the reader's own limit
  in.Compression.BlockBytes = 64 * 1024;
  auto st = WriteArchive(base::Context::Background(), in);
  ASSERT_TRUE(st) << st.error().Message();
  const auto members = ReadZip(output);
  ASSERT_EQ(members.size(), 5u);
  // The sessions tar (member 2) is larger than its 64 MiB payload because tar adds headers and
  // padding.
  EXPECT_GT(members[2].second.data.size(), 64u << 20);
}

// A volume of text and random bytes, large enough to span many blocks.
std::string MixedVolumeTar() {
  std::string data;
  // A fixed seed makes the content the same on every run. Each of six rounds adds 40000 lines of
  // 16 to 18 bytes and 200000 random bytes, about 900 KB, so the tar is roughly 5.4 MB.
  std::mt19937 rng(11);
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 40000; ++j) data += "volume " + std::to_string(rng() % 997) + " backup\n";
    for (int j = 0; j < 200000; ++j) data.push_back(static_cast<char>(rng()));
  }
  return backuparchive::testing::BuildTar({{"./", '5'}, {"./mixed.bin", '0', data}});
}

// The read-back is what refuses an archive damaged on its way to disk: a
// byte flipped in the volume's data after the writer wrote it.
TEST_F(WriterTest, TheReadBackRefusesAnArchiveDamagedOnDisk) {
  streams.volumes["proj_sessions"] = {MixedVolumeTar()};
  // Level 0 and level 4 are both checked, so the damage is caught whether the data was stored or
  // compressed.
  for (int level : {0, 4}) {
    SCOPED_TRACE(level);
    Inputs in = MakeInputs();
    in.Compression.Level = level;
    // AfterMember runs after each member is written; only the sessions tar triggers the damage,
    // while the temporary is still open for writing.
    in.AfterMember = [&](std::string_view member) {
      if (member != "volumes/sessions.tar") return;
      const auto temporaries = Temporaries();
      ASSERT_EQ(temporaries.size(), 1u);
      const std::string path = out_dir + "/" + temporaries[0];
      base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_TRUE(fd.Valid());
      struct stat st {};
      ASSERT_EQ(::fstat(fd.Get(), &st), 0);
      char byte = 0;
      // At this point the temporary holds the two configuration files and the roughly 5.4 MB
      // sessions tar, so the middle offset falls inside the volume data.
      const off_t at = st.st_size / 2;
      ASSERT_EQ(::pread(fd.Get(), &byte, 1, at), 1);
      // XOR with a nonzero mask always changes the byte.
      byte = static_cast<char>(byte ^ 0x5a);
      ASSERT_EQ(::pwrite(fd.Get(), &byte, 1, at), 1);
    };
    auto st = WriteArchive(base::Context::Background(), in);
    ASSERT_FALSE(st);
    // The write fails in the read-back, and the temporary is removed without publishing anything.
    EXPECT_TRUE(st.error().Message().starts_with("backup archive would not pass restore preflight: "))
        << st.error().Message();
    EXPECT_TRUE(Temporaries().empty());
    EXPECT_EQ(ReadFile(output), "");
  }
}

// Restore's recovery checkpoint: stored blocks, not read back by the writer,
// and still an archive that restore's inspection accepts.
TEST_F(WriterTest, AStoredArchiveWithoutReadBackPassesRestoresInspection) {
  streams.volumes["proj_sessions"] = {MixedVolumeTar()};
  Inputs in = MakeInputs();
  // Level 0 with ReadBack off; inspection by the reader is the only check of the result.
  in.Compression.Level = 0;
  in.ReadBack = false;
  auto st = WriteArchive(base::Context::Background(), in);
  ASSERT_TRUE(st) << st.error().Message();
  base::UniqueFd fd(::open(output.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.Valid());
  struct stat out_stat {};
  ASSERT_EQ(::fstat(fd.Get(), &out_stat), 0);
  // The 100 matches the ratio limit the zero-filled test names as the reader's own.
  auto zip = backuparchive::ZipReader::Open(fd.Get(), static_cast<std::uint64_t>(out_stat.st_size), 100);
  ASSERT_TRUE(zip) << zip.error().Message();
  for (const backuparchive::ZipMember& m : zip->Members()) {
    SCOPED_TRACE(m.Name);
    // Even at level 0 every member uses method 8, deflate, and its compressed size exceeds the
    // uncompressed one because stored deflate blocks add headers.
    EXPECT_EQ(m.Method, 8);
    EXPECT_GT(m.CompressedSize, m.UncompressedSize);
  }
  auto inspected = backuparchive::InspectArchive(base::Context::Background(), fd.Get(),
                                                 static_cast<std::uint64_t>(out_stat.st_size));
  ASSERT_TRUE(inspected) << inspected.error().Message();
  const auto volume = std::find_if(inspected->Entries.begin(), inspected->Entries.end(),
                                   [](const auto& e) { return e.Path == "volumes/sessions.tar"; });
  ASSERT_NE(volume, inspected->Entries.end());
  // The inspected size equals the tar's byte count, so no data was lost in stored blocks.
  EXPECT_EQ(static_cast<std::size_t>(volume->Size), streams.volumes["proj_sessions"].bytes.size());
}

// A server installation with its three preservation roots under root/srv.
class ServerWriterTest : public WriterTest {
 protected:
  // Adds the server profile with data, pi and registry roots under srv, and a backup root nested
  // in the data root. data/auth and data/backups hold files the walk must skip; registry holds
  // only the secret key and an empty directory. Load runs after Write so installation sees the new
  // roots.
  void SetUp() override {
    WriterTest::SetUp();
    srv = fixture->root + "/srv";
    fixture->descriptor["profile"] = "server";
    fixture->env["KRV_DATA_ROOT"] = srv + "/data";
    fixture->env["KRV_PI_STATE_ROOT"] = srv + "/pi";
    fixture->env["KRV_WORKSPACE_REGISTRY_ROOT"] = srv + "/registry";
    fixture->env["KRV_BACKUP_ROOT"] = srv + "/data/backups";
    ASSERT_TRUE(fixture->Write());
    for (const auto& [path, content] : std::vector<std::pair<std::string, std::string>>{
             {"data/b/file", "b"}, {"data/a.txt", "a"}, {"data/auth/users.yaml", "skip"},
             {"data/backups/old.zip", "skip"}, {"data/nested/deep/x", "x"}, {"pi/state.json", "{}"},
             {"registry/secret.key", "key"}}) {
      ASSERT_TRUE(InstallationFixture::WriteFile(srv + "/" + path, content, 0640));
    }
    ASSERT_TRUE(InstallationFixture::MakeDirectories(srv + "/registry/empty"));
    Load();
  }
  std::string srv;
};

// Roots are numbered in the order data, pi, registry, and files are listed in sorted path order.
// Registry contributes no member: its only file is a secret file and its empty directory yields
// none.
TEST_F(ServerWriterTest, PreservationRootsAreWalkedInOrderSkippingWhatMustNotBeArchived) {
  // The output directory lies inside the data root: neither the temporary
  // archive nor the reserved output may be archived into themselves.
  out_dir = srv + "/data/out";
  ASSERT_TRUE(InstallationFixture::MakeDirectories(out_dir, 0700));
  output = out_dir + "/backup.zip";
  ASSERT_TRUE(InstallationFixture::WriteFile(output, "", 0600));
  struct stat st {};
  ASSERT_EQ(::stat(output.c_str(), &st), 0);
  Inputs in = MakeInputs();
  // The reservation is identified by device and inode so the walk can skip it even though it lies
  // inside the data root.
  in.ReservedOutput = FileIdentity{st.st_dev, st.st_ino};
  in.SecretFiles = {srv + "/registry/secret.key"};
  auto result = WriteArchive(base::Context::Background(), in);
  ASSERT_TRUE(result) << result.error().Message();
  ReadManifest();
  std::vector<std::string> preserved;
  for (const auto& [n, m] : ReadZip(output)) {
    if (n.rfind("preservation/", 0) == 0) preserved.push_back(n);
  }
  const std::vector<std::string> expected = {"preservation/00-data/a.txt", "preservation/00-data/b/file",
                                             "preservation/00-data/nested/deep/x",
                                             "preservation/01-pi/state.json"};
  EXPECT_EQ(preserved, expected);
  const backuparchive::Entry* e = Find("preservation/01-pi/state.json");
  ASSERT_NE(e, nullptr);
  // The owner names the environment variable that set the root.
  EXPECT_EQ(e->Owner, "preservation-root:KRV_PI_STATE_ROOT");
  EXPECT_EQ(e->Mode, 0640u);
  EXPECT_EQ(e->Kind, "file");
}

// A preservation root inside the backup root would archive the backup
// root's files: the backup fails instead, whichever spelling names the root.
TEST_F(ServerWriterTest, PreservationRootInsideTheBackupRootFailsTheBackup) {
  ASSERT_EQ(::symlink(srv.c_str(), (fixture->root + "/srv-link").c_str()), 0);
  // The backup root contains every preservation root; the check must see this through a symbolic
  // link, a trailing slash and a ".." segment.
  for (const std::string& backup_root : {srv, fixture->root + "/srv-link/", fixture->root + "/srv/../srv"}) {
    SCOPED_TRACE(backup_root);
    fixture->env["KRV_BACKUP_ROOT"] = backup_root;
    ASSERT_TRUE(fixture->Write());
    Load();
    auto result = WriteArchive(base::Context::Background(), MakeInputs());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "server preservation root lies inside the backup root");
  }
}

// Killed runs leave their temporaries in a preservation root: the
// replacement of a secret beside it, a secret-bearing backup's archive. A
// later backup made without secrets must not carry them in clear text.
TEST_F(ServerWriterTest, TemporariesOfOtherRunsAreNeverArchived) {
  // Files named with the temporary prefixes of restore, backup, auth and setup runs, some nested,
  // must be left out of the walk.
  for (const auto& [path, content] : std::vector<std::pair<std::string, std::string>>{
           {"registry/.krv-restore-1234.tmp", "replaced-secret"},
           {"data/.krv-backup-5678.tmp", "secret-bearing-archive"},
           {"pi/nested/.krv-auth-" + std::string(32, 'a') + ".tmp", "password-hashes"},
           {"pi/.krv-setup-42", "setup-secret"}}) {
    ASSERT_TRUE(InstallationFixture::WriteFile(srv + "/" + path, content, 0600));
  }
  Inputs in = MakeInputs();
  in.SecretFiles = {srv + "/registry/secret.key"};
  auto result = WriteArchive(base::Context::Background(), in);
  ASSERT_TRUE(result) << result.error().Message();
  std::vector<std::string> preserved;
  for (const auto& [n, m] : ReadZip(output)) {
    if (n.rfind("preservation/", 0) == 0) preserved.push_back(n);
    // No member, the manifest included, may contain any of their contents.
    for (const char* secret : {"replaced-secret", "secret-bearing-archive", "password-hashes", "setup-secret"}) {
      EXPECT_EQ(m.data.find(secret), std::string::npos) << n;
    }
  }
  const std::vector<std::string> expected = {"preservation/00-data/a.txt", "preservation/00-data/b/file",
                                             "preservation/00-data/nested/deep/x",
                                             "preservation/01-pi/state.json"};
  EXPECT_EQ(preserved, expected);
}

TEST_F(ServerWriterTest, UnsafeEntriesUnderARootFailTheBackup) {
  struct Case {
    const char* label;
    std::function<void(const std::string& srv)> setup;
    std::string message;
  };
  // A symbolic link, a FIFO and a deleted root each fail the whole backup with an exact message
  // and leave no temporary.
  const Case cases[] = {
      {"symbolic link", [](const std::string& s) { ASSERT_EQ(::symlink("/etc/passwd", (s + "/pi/link").c_str()), 0); },
       "server preservation root contains a symlink"},
      {"fifo", [](const std::string& s) { ASSERT_EQ(::mkfifo((s + "/registry/fifo").c_str(), 0600), 0); },
       "server preservation root contains an unsupported entry"},
      {"missing root", [](const std::string& s) { ASSERT_EQ(::system(("rm -rf " + s + "/pi").c_str()), 0); },
       "server preservation root is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    c.setup(srv);
    auto st = WriteArchive(base::Context::Background(), MakeInputs());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.message);
    EXPECT_TRUE(Temporaries().empty());
    TearDown();
    fixture.reset();
  }
}

TEST_F(WriterTest, AuthenticationFilesFollowTheConfiguredMode) {
  // No authentication configured in the directory yet: unavailable.
  EXPECT_EQ(AuthenticationConfigFiles(installation).error().Message(),
            "authentication configuration is unavailable or unsafe");
  const std::string auth_path = fixture->auth_dir + "/auth.yaml";
  const std::string users_path = fixture->auth_dir + "/users.yaml";
  auto oidc = authconfig::EncodeConfig(authconfig::testing::OIDCConfigRecord());
  ASSERT_TRUE(oidc);
  ASSERT_TRUE(InstallationFixture::WriteFile(auth_path, *oidc, 0600));
  auto files = AuthenticationConfigFiles(installation);
  ASSERT_TRUE(files) << files.error().Message();
  // OIDC mode needs only auth.yaml.
  EXPECT_EQ(*files, std::vector<std::string>{auth_path});

  auto local = authconfig::EncodeConfig(authconfig::testing::LocalConfigRecord());
  ASSERT_TRUE(local);
  ::unlink(auth_path.c_str());
  ASSERT_TRUE(InstallationFixture::WriteFile(auth_path, *local, 0600));
  // Local mode also needs the users registry; without users.yaml the call fails.
  EXPECT_EQ(AuthenticationConfigFiles(installation).error().Message(),
            "authentication user registry is unavailable or unsafe");
  ASSERT_TRUE(InstallationFixture::WriteFile(users_path, "users: []\n", 0600));
  files = AuthenticationConfigFiles(installation);
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(*files, (std::vector<std::string>{auth_path, users_path}));

  ::unlink(auth_path.c_str());
  ASSERT_TRUE(InstallationFixture::WriteFile(auth_path, "mode: ldap\n", 0600));
  // An unknown mode is reported as invalid rather than unavailable.
  EXPECT_EQ(AuthenticationConfigFiles(installation).error().Message(),
            "authentication configuration is unavailable or invalid");
  // Making the directory readable by group and others fails the directory check.
  ASSERT_EQ(::chmod(fixture->auth_dir.c_str(), 0755), 0);
  EXPECT_EQ(AuthenticationConfigFiles(installation).error().Message(),
            "authentication configuration directory is unavailable or unsafe");
}

TEST_F(WriterTest, AKilledWriteLeavesTheOutputUntouchedAndTheNextRunSucceeds) {
  // The write runs in a child that kills itself with SIGKILL, so no cleanup code in the writer
  // gets to run.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Inputs in = MakeInputs();
    // A single compression thread keeps members finishing in order, so the member count below
    // lines up with the expected member list.
    in.Compression.Threads = 1;
    int members = 0;
    in.AfterMember = [&](std::string_view) {
      // The third finished member is volumes/sessions.tar, so the kill lands midway through the
      // archive.
      if (++members == 3) ::kill(::getpid(), SIGKILL);
    };
    (void)WriteArchive(base::Context::Background(), in);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(ReadFile(output), "");  // the reservation was never written
  const auto left = Temporaries();
  // Exactly one stale temporary remains: the killed run's own.
  EXPECT_EQ(left.size(), 1u);  // the interrupted temporary, never the output
  auto st = WriteArchive(base::Context::Background(), MakeInputs());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(ReadZip(output).size(), 5u);
  // The next run neither deletes nor reuses the stale temporary, and removes its own.
  EXPECT_EQ(Temporaries(), left);
}

}  // namespace
}  // namespace krv::backupwriter
