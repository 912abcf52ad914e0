/*
 * Tests directory creation and publication in a fresh directory under /tmp, checking modes,
 * contents and directory listings. Each test makes its own directory in SetUp and removes it in
 * TearDown. Through the hook, publication is observed just before the link.
 */
#include "safeio/publish.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "safeio/files.h"

namespace krv::safeio {
namespace {

namespace fs = std::filesystem;

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/krv-publish-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // canonical resolves any links in the mkdtemp path, so the paths built from dir_ are
    // canonical.
    dir_ = fs::canonical(pattern).string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
    // Sorted so that listings compare equal whatever order the directory returns.
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  std::string dir_;
  base::SystemRandom random_;
};

TEST_F(PublishTest, CreatesOnlyMissingDirectoriesAndNeverFollowsLinks) {
  fs::create_directory(dir_ + "/kept");
  ::chmod((dir_ + "/kept").c_str(), 0755);
  const mode_t old_umask = ::umask(077 ^ 070);  // a umask that would leave group bits
  ASSERT_TRUE(CreateMissingDirectories(dir_ + "/kept/a/b"));
  ::umask(old_umask);
  // The existing directory keeps 0755; only the directories this call created get 0700.
  EXPECT_EQ(Mode(dir_ + "/kept"), 0755u);
  EXPECT_EQ(Mode(dir_ + "/kept/a"), 0700u);
  EXPECT_EQ(Mode(dir_ + "/kept/a/b"), 0700u);
  ASSERT_TRUE(CreateMissingDirectories(dir_ + "/kept/a/b"));  // all present: nothing to do

  fs::create_directory(dir_ + "/elsewhere");
  fs::create_directory_symlink(dir_ + "/elsewhere", dir_ + "/link");
  std::ofstream(dir_ + "/file") << "x";
  // Refused in turn: a link as an intermediate element, a link as the final element, a regular
  // file used as a directory, a relative path, and a path containing "..".
  for (const std::string& path : {dir_ + "/link/c", dir_ + "/link", dir_ + "/file/c", std::string("rel/c"),
                                  dir_ + "/kept/../c"}) {
    auto refused = CreateMissingDirectories(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_TRUE(refused.error().Is(ErrUnsafeFile()));
  }
  // Nothing was created through the link's target.
  EXPECT_TRUE(fs::is_empty(dir_ + "/elsewhere"));
}

TEST_F(PublishTest, PublishesCompleteNewFilesAndNeverReplaces) {
  const std::string path = dir_ + "/out.yaml";
  auto published = PublishCanonicalNewFile(path, "first\n", ".out-", random_);
  ASSERT_TRUE(published);
  EXPECT_TRUE(*published);
  EXPECT_EQ(Read(path), "first\n");
  EXPECT_EQ(Mode(path), 0600u);
  // Only the final name remains, because the temporary was unlinked after the link.
  EXPECT_EQ(Names(), std::vector<std::string>{"out.yaml"});

  auto again = PublishCanonicalNewFile(path, "second\n", ".out-", random_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // The second publication left the first contents in place.
  EXPECT_EQ(Read(path), "first\n");

  fs::create_symlink(dir_ + "/target", dir_ + "/dangling.yaml");
  auto linked = PublishCanonicalNewFile(dir_ + "/dangling.yaml", "x", ".out-", random_);
  ASSERT_TRUE(linked);
  EXPECT_FALSE(*linked);
  // The link is not followed: its target is not created and the dangling link stays.
  EXPECT_FALSE(fs::exists(dir_ + "/target"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"dangling.yaml", "out.yaml"}));
}

TEST_F(PublishTest, TemporaryIsCompleteBeforeTheLinkAndGoneAfter) {
  const std::string path = dir_ + "/out.yaml";
  std::string seen_name, seen_content;
  auto published = detail::PublishCanonicalNewFileWithHook(
      path, "content\n", ".out-", random_, [&](const std::string& name) {
        seen_name = name;
        seen_content = Read(dir_ + "/" + name);
        // Inside the hook the temporary is already complete while the final name does not yet
        // exist.
        EXPECT_FALSE(fs::exists(path));
      });
  ASSERT_TRUE(published);
  EXPECT_TRUE(seen_name.starts_with(".out-")) << seen_name;
  // Position 5 is the length of ".out-"; everything after it must be digits.
  EXPECT_EQ(seen_name.find_first_not_of("0123456789", 5), std::string::npos) << seen_name;
  EXPECT_EQ(seen_content, "content\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"out.yaml"});
}

TEST_F(PublishTest, RefusalsCarryTheirStep) {
  // ".." makes the path non-canonical, so the walk fails and the recorded step is kCreate.
  auto through_link = PublishCanonicalNewFile("/tmp/../x.yaml", "x", ".out-", random_);
  ASSERT_FALSE(through_link);
  EXPECT_TRUE(through_link.error().Is(ErrUnsafeFile()));
  ASSERT_NE(through_link.error().As<PublishStep>(), nullptr);
  EXPECT_EQ(*through_link.error().As<PublishStep>(), PublishStep::kCreate);
  auto bad_prefix = PublishCanonicalNewFile(dir_ + "/x.yaml", "x", "a/b", random_);
  ASSERT_FALSE(bad_prefix);
  // The rejected prefix left nothing behind in the directory.
  EXPECT_EQ(Names(), std::vector<std::string>{});
}

}  // namespace
}  // namespace krv::safeio
