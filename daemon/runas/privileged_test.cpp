#include "runas/privileged.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/temp_dir.h"

namespace tq {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PrivilegedConfig, EncodesVersionAndListIndented) {
  EXPECT_EQ(
      encodePrivilegedConfig(std::vector<std::string>{"alice", "b<o>b"}),
      "{\n  \"version\": 1,\n  \"allowed_run_as\": [\n    \"alice\",\n    \"b\\u003co\\u003eb\"\n"
      "  ]\n}");
  EXPECT_EQ(encodePrivilegedConfig(std::vector<std::string>{}),
            "{\n  \"version\": 1,\n  \"allowed_run_as\": []\n}");
  EXPECT_EQ(encodePrivilegedConfig(std::nullopt),
            "{\n  \"version\": 1,\n  \"allowed_run_as\": null\n}");
}

class PrivilegedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the list is trusted only when root owns it";
    path = dir.str() + "/privileged.json";
  }
  // A file as someone other than the daemon might leave it.
  void plant(const std::string& content, mode_t mode, uid_t owner = 0) {
    dir.write("privileged.json", content);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    ASSERT_EQ(chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
  }
  std::string resolveError(const std::string& name) {
    auto r = resolvePrivilegedUserFile(path, name);
    return r ? "resolved " + r->name : r.error().message;
  }

  testing::TempDir dir;
  std::string path;
};

TEST_F(PrivilegedFile, WrittenListResolvesListedUsersOnly) {
  // An older file with a loose mode is replaced by one with mode 0644.
  plant("{}", 0666);
  ASSERT_TRUE(writePrivilegedConfigFile(path, std::vector<std::string>{"daemon", "bin"}));
  EXPECT_EQ(readFile(path), encodePrivilegedConfig(std::vector<std::string>{"daemon", "bin"}));
  struct stat sb {};
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0644u);
  EXPECT_EQ(sb.st_uid, 0u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  auto account = resolvePrivilegedUserFile(path, "daemon");
  ASSERT_TRUE(account) << account.error().message;
  EXPECT_EQ(account->name, "daemon");
  EXPECT_EQ(account->uid, 1u);
  EXPECT_EQ(account->home, "/usr/sbin");

  EXPECT_EQ(resolveError("Daemon"),
            "user \"Daemon\" is not in privileged config's allowed_run_as list");
  EXPECT_EQ(resolveError("root"),
            "user \"root\" is not in privileged config's allowed_run_as list");
}

TEST_F(PrivilegedFile, ListedNameWithoutAccountIsTheLookupError) {
  ASSERT_TRUE(writePrivilegedConfigFile(path, std::vector<std::string>{"no-such-user-tq"}));
  EXPECT_EQ(resolveError("no-such-user-tq"), "user: unknown user no-such-user-tq");
}

TEST_F(PrivilegedFile, NullListRefusesEveryone) {
  ASSERT_TRUE(writePrivilegedConfigFile(path, std::nullopt));
  EXPECT_EQ(readFile(path), "{\n  \"version\": 1,\n  \"allowed_run_as\": null\n}");
  EXPECT_EQ(resolveError("daemon"),
            "user \"daemon\" is not in privileged config's allowed_run_as list");
}

TEST_F(PrivilegedFile, UntrustedFilesAreRefused) {
  const std::string listing = R"({"version":1,"allowed_run_as":["daemon"]})";
  EXPECT_EQ(resolveError("daemon"),
            "privileged config not found: open " + path + ": No such file or directory");

  plant(listing, 0644, 65534);
  EXPECT_EQ(resolveError("daemon"),
            "privileged config " + path + " is not owned by root (owned by uid 65534) - refusing");

  plant(listing, 0664);
  EXPECT_EQ(
      resolveError("daemon"),
      "privileged config " + path + " is writable by group or other (mode -rw-rw-r--) - refusing");
  plant(listing, 0602);
  EXPECT_EQ(
      resolveError("daemon"),
      "privileged config " + path + " is writable by group or other (mode -rw-----w-) - refusing");

  plant("{\"allowed_run_as\": [\"daemon\"", 0644);
  EXPECT_TRUE(resolveError("daemon").starts_with("could not parse privileged config: "))
      << resolveError("daemon");
  plant(R"({"allowed_run_as":"daemon"})", 0644);
  EXPECT_TRUE(resolveError("daemon").starts_with("could not parse privileged config: "));

  // A link is refused even when it points at a trusted list.
  const std::string trusted = dir.write("trusted.json", listing);
  ASSERT_EQ(chmod(trusted.c_str(), 0644), 0);
  fs::remove(path);
  fs::create_symlink(trusted, path);
  EXPECT_EQ(resolveError("daemon"),
            "privileged config not found: open " + path + ": Too many levels of symbolic links");
}

TEST_F(PrivilegedFile, WritingReplacesALinkInsteadOfWritingThroughIt) {
  const std::string target = dir.write("elsewhere", "keep me");
  fs::create_symlink(target, path);
  ASSERT_TRUE(writePrivilegedConfigFile(path, std::vector<std::string>{"daemon"}));
  EXPECT_EQ(readFile(target), "keep me");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_TRUE(resolvePrivilegedUserFile(path, "daemon"));
}

TEST(PrivilegedEngine, NoConfigurationFolderMeansNoList) {
  Engine engine;
  auto written = writePrivilegedConfig(engine, std::vector<std::string>{"daemon"});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "no configuration folder");
  auto resolved = resolvePrivilegedUser(engine, "daemon");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().message, "privileged config not found: no configuration folder");
}

TEST(PrivilegedEngine, UsesTheConfigurationFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::TempDir dir;
  EngineOptions options;
  options.stateDir = dir.str() + "/state";
  Engine engine(options);
  ASSERT_TRUE(engine.SetUser(dir.str()));
  ASSERT_TRUE(writePrivilegedConfig(engine, std::vector<std::string>{"daemon"}));
  EXPECT_TRUE(fs::exists(dir.path() / "privileged.json"));
  auto account = resolvePrivilegedUser(engine, "daemon");
  ASSERT_TRUE(account) << account.error().message;
  EXPECT_EQ(account->uid, 1u);
}

}  // namespace
}  // namespace tq
