/*
 * Exercises the run-as list on real files in temporary folders, from its exact bytes to resolution
 * while it is being rewritten. The PrivilegedFile tests work without a state folder, so owner,
 * mode and content alone decide; the InterruptedUpdate tests build a Scene that also has a record
 * of generation and digest. A Scene starts from one genuine write, after which a test overwrites
 * the list, the record or the leftovers by hand, runs the recovery and compares its lines, the
 * folder content and who resolves. Tests that depend on root-owned files skip themselves for other
 * users. Error texts are compared literally, so rewording a message in the implementation means
 * changing it here too.
 */
#include "runas/privileged.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/temp_dir.h"

namespace tq {
namespace {

namespace fs = std::filesystem;

// Reads in binary so that comparisons and digests see the exact bytes. A file that cannot be
// opened gives an empty string, which then shows up as a mismatch in the calling test.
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
    // A skip in SetUp keeps the test body from running, so no body sees the still empty path.
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the list is trusted only when root owns it";
    path = dir.str() + "/privileged.json";
  }
  // A file as someone other than the daemon might leave it.
  void plant(const std::string& content, mode_t mode, uid_t owner = 0) {
    // The mode is set by chmod after writing because the mode at creation depends on the umask. A
    // group of -1 leaves the group alone, and the default owner 0 undoes a foreign owner from an
    // earlier call.
    dir.write("privileged.json", content);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    ASSERT_EQ(chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
  }
  // Folds both outcomes into one string, so a user who is wrongly accepted fails the comparison as
  // "resolved daemon" instead of having no error to read.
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

  // These values come from the account database of the machine: the test expects daemon to have
  // uid 1 and the home folder /usr/sbin.
  auto account = resolvePrivilegedUserFile(path, "daemon");
  ASSERT_TRUE(account) << account.error().message;
  EXPECT_EQ(account->name, "daemon");
  EXPECT_EQ(account->uid, 1u);
  EXPECT_EQ(account->home, "/usr/sbin");

  // Names are compared with their letter case, and root gets no exemption from the list.
  EXPECT_EQ(resolveError("Daemon"),
            "user \"Daemon\" is not in privileged config's allowed_run_as list");
  EXPECT_EQ(resolveError("root"),
            "user \"root\" is not in privileged config's allowed_run_as list");
}

// The name passes the list check first and then fails in the account lookup, whose message comes
// through unchanged.
TEST_F(PrivilegedFile, ListedNameWithoutAccountIsTheLookupError) {
  ASSERT_TRUE(writePrivilegedConfigFile(path, std::vector<std::string>{"no-such-user-tq"}));
  EXPECT_EQ(resolveError("no-such-user-tq"), "user: unknown user no-such-user-tq");
}

// A null list is a valid file that allows nobody. The refusal is therefore the one for an unlisted
// name, not a parse error.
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

  // Each write bit is tried by itself: 0664 has the group bit (020) and 0602 has the bit for
  // others (002). Either one is enough for a refusal.
  plant(listing, 0664);
  EXPECT_EQ(
      resolveError("daemon"),
      "privileged config " + path + " is writable by group or other (mode -rw-rw-r--) - refusing");
  plant(listing, 0602);
  EXPECT_EQ(
      resolveError("daemon"),
      "privileged config " + path + " is writable by group or other (mode -rw-----w-) - refusing");

  // Cut-off JSON and well-formed JSON with a string in place of the list both count as parse
  // failures. Only the start of the message is compared, as the rest depends on the parser.
  plant("{\"allowed_run_as\": [\"daemon\"", 0644);
  EXPECT_TRUE(resolveError("daemon").starts_with("could not parse privileged config: "))
      << resolveError("daemon");
  plant(R"({"allowed_run_as":"daemon"})", 0644);
  EXPECT_TRUE(resolveError("daemon").starts_with("could not parse privileged config: "));

  // A link is refused even when it points at a trusted list.
  const std::string trusted = dir.write("trusted.json", listing);
  ASSERT_EQ(chmod(trusted.c_str(), 0644), 0);
  // The planted file has to go first, since a symbolic link cannot be created over an existing
  // name. The expected text is the system's message for an open that refuses to follow a link.
  fs::remove(path);
  fs::create_symlink(trusted, path);
  EXPECT_EQ(resolveError("daemon"),
            "privileged config not found: open " + path + ": Too many levels of symbolic links");
}

// A rename replaces the name itself, so the link disappears while its target keeps its content.
TEST_F(PrivilegedFile, WritingReplacesALinkInsteadOfWritingThroughIt) {
  const std::string target = dir.write("elsewhere", "keep me");
  fs::create_symlink(target, path);
  ASSERT_TRUE(writePrivilegedConfigFile(path, std::vector<std::string>{"daemon"}));
  EXPECT_EQ(readFile(target), "keep me");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_TRUE(resolvePrivilegedUserFile(path, "daemon"));
}

// The states a writer stopped at any point leaves behind, made by hand in a
// folder of their own: the list in force (generation 1, "daemon"), the new
// one (generation 2, "bin") in a temporary file or in place, and the record
// naming the first or both.
struct Scene {
  // Writing through the real function creates the state folder and generation 1, so the hand-made
  // states start from a genuine one. EXPECT is used because ASSERT returns from the function,
  // which a constructor does not permit.
  Scene() {
    EXPECT_TRUE(writePrivilegedConfigFile(path, std::vector<std::string>{"daemon"}, stateDir));
    oldList = readFile(path);
  }
  // Builds the record in the exact form that a later test compares with the daemon's own output,
  // final line feed included. The pending part also names the path of the list it belongs to.
  std::string record(bool pending) const {
    std::string r = R"({"generation":1,"sha256":")" + sha256Hex(oldList) + "\"";
    if (pending) {
      r += R"(,"pending":{"generation":2,"sha256":")" + sha256Hex(newList) + R"(","path":")" +
           path + "\"}";
    }
    return r + "}\n";
  }
  // A file of root's own, mode 0644, as the writer leaves it.
  std::string put(const std::string& name, const std::string& content) const {
    std::string p = dir.write(name, content);
    EXPECT_EQ(chmod(p.c_str(), 0644), 0);
    return p;
  }
  // Passing the state folder brings generation and digest into the decision, unlike resolveError
  // of the fixture above.
  std::string resolved(const std::string& name) const {
    auto r = resolvePrivilegedUserFile(path, name, stateDir);
    return r ? "resolved " + r->name : r.error().message;
  }
  // Sorted because a folder is listed in no particular order. The state folder appears as an entry
  // too.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The order of these members matters: path and stateDir are initialised from dir, and the
  // constructor body needs all three.
  testing::TempDir dir;
  const std::string path = dir.str() + "/privileged.json";
  const std::string stateDir = dir.str() + "/state";
  std::string oldList;
  // It allows a different user than the old list, so whoever resolves tells which of the two is in
  // force.
  const std::string newList = encodePrivilegedConfig(std::vector<std::string>{"bin"}, 2);
};

TEST(InterruptedUpdate, StartSettlesWhatAStoppedWriterLeft) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the list is trusted only when root owns it";
  // The suffix has six characters, like the other leftovers here that recovery removes; a longer
  // one is left alone, as a later test shows.
  const std::string tmp = "privileged.json.Ab12Cd";
  enum class Record { Old, OldAndPending, NewAlone };
  struct Case {
    const char* name;
    bool newInPlace;  // else the old list is in place
    bool tmpLeft;     // the new list complete in a temporary file
    Record record;
    std::vector<std::string> lines;  // %s: the list's path, %t: the temporary file's
    const char* user;                // who may run commands afterwards
  } cases[] = {
      {"stopped while writing the new list",
       false,
       true,
       Record::Old,
       {"removed %t, left by an interrupted write"},
       "daemon"},
      {"stopped after recording it as pending",
       false,
       true,
       Record::OldAndPending,
       {"%s: an update to generation 2 was interrupted; the list in force is still generation "
        "1, update rolled back",
        "removed %t, left by an interrupted write"},
       "daemon"},
      {"stopped after the rename",
       true,
       false,
       Record::OldAndPending,
       {"%s: an update to generation 2 was interrupted; the new list is in place, update "
        "finished"},
       "bin"},
      // A writer that recorded the new list alone before renaming it.
      {"an older writer stopped between its record and its rename",
       false,
       true,
       Record::NewAlone,
       {"%s: the approved generation 2 was found complete in %t, left by an interrupted write, "
        "and put in place"},
       "bin"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Scene scene;
    // Overwrites what the constructor of Scene wrote, and the record below is overwritten
    // likewise. With Record::NewAlone the old list in place matches nothing in the record, so it
    // is refused until the recovery has run.
    scene.put("privileged.json", tc.newInPlace ? scene.newList : scene.oldList);
    if (tc.tmpLeft) scene.put(tmp, scene.newList);
    scene.dir.write("state/privileged.state",
                    tc.record == Record::NewAlone
                        ? R"({"generation":2,"sha256":")" + sha256Hex(scene.newList) + "\"}\n"
                        : scene.record(tc.record == Record::OldAndPending));
    const std::string other = std::string(tc.user) == "bin" ? "daemon" : "bin";
    // Before the start settles anything, the list in place works (what the
    // older writer left is refused until then).
    if (tc.record != Record::NewAlone) {
      // With a pending entry both digests are accepted, so the right user resolves whether or not
      // the rename took place.
      EXPECT_EQ(scene.resolved(tc.user), std::string("resolved ") + tc.user);
    }

    std::vector<std::string> want;
    // Takes a copy, because the placeholders are replaced in place and the table is read through a
    // const reference.
    for (std::string line : tc.lines) {
      if (auto at = line.find("%s"); at != std::string::npos) line.replace(at, 2, scene.path);
      if (auto at = line.find("%t"); at != std::string::npos) {
        line.replace(at, 2, scene.dir.str() + "/" + tmp);
      }
      want.push_back(line);
    }
    // The comparison covers the order of the lines as well: the fate of the update comes before
    // the removal of the temporary file.
    EXPECT_EQ(recoverPrivilegedConfigFile(scene.path, scene.stateDir), want);
    EXPECT_EQ(scene.resolved(tc.user), std::string("resolved ") + tc.user);
    EXPECT_EQ(scene.resolved(other),
              "user \"" + other + "\" is not in privileged config's allowed_run_as list");
    EXPECT_EQ(readFile(scene.path), std::string(tc.user) == "bin" ? scene.newList : scene.oldList);
    EXPECT_EQ(scene.files(), (std::vector<std::string>{"privileged.json", "state"}));

    // Settled: a second start finds nothing, and the next update follows on.
    EXPECT_EQ(recoverPrivilegedConfigFile(scene.path, scene.stateDir), std::vector<std::string>{});
    ASSERT_TRUE(
        writePrivilegedConfigFile(scene.path, std::vector<std::string>{"root"}, scene.stateDir));
    // Numbering continues from the list in force, not from the attempt. After a rollback to 1 the
    // next write is generation 2 again; after a finished update to 2 it is generation 3.
    const uint64_t inForce = std::string(tc.user) == "bin" ? 2 : 1;
    EXPECT_EQ(readFile(scene.path),
              encodePrivilegedConfig(std::vector<std::string>{"root"}, inForce + 1));
    EXPECT_EQ(scene.resolved("root"), "resolved root");
    EXPECT_EQ(readFile(scene.stateDir + "/privileged.state"),
              R"({"generation":)" + std::to_string(inForce + 1) + R"(,"sha256":")" +
                  sha256Hex(readFile(scene.path)) + "\"}\n");
  }
}

TEST(InterruptedUpdate, AFileThatIsNeitherListIsNotTrustedAfterTheStart) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the list is trusted only when root owns it";
  Scene scene;
  // The planted file carries the pending generation 2 but lists root instead of bin, so the number
  // fits and the digest alone exposes it.
  scene.put("privileged.json", encodePrivilegedConfig(std::vector<std::string>{"root"}, 2));
  scene.dir.write("state/privileged.state", scene.record(true));
  // A half-written record beside the real one must be cleared away without being taken for the
  // record.
  scene.put("state/privileged.state.x1Y2z3", "{\"gener");
  const std::string& path = scene.path;
  EXPECT_EQ(
      recoverPrivilegedConfigFile(path, scene.stateDir),
      (std::vector<std::string>{
          "removed " + scene.stateDir + "/privileged.state.x1Y2z3, left by an interrupted write",
          path + ": an update to generation 2 was interrupted; the file (generation 2) is "
                 "neither the new list nor generation 1, update dropped",
          path + " (generation 2) is not the approved generation 1: run_as stays refused "
                 "until the next update"}));
  // Dropping the update leaves generation 1 as the approved one, which is why the refusal names 1
  // although the file says 2.
  EXPECT_EQ(scene.resolved("root"),
            "privileged config " + path + " does not match the approved generation 1 - refusing");
}

// Each leftover differs from a removable one in a single way: another owner, a suffix of eight
// characters, or being a link instead of a regular file.
TEST(InterruptedUpdate, OnlyTheDaemonsOwnTemporaryFilesAreRemoved) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the list is trusted only when root owns it";
  Scene scene;
  // Files a user might keep in their folder under such names stay.
  const std::string user = scene.put("privileged.json.mine00", "user's");
  ASSERT_EQ(chown(user.c_str(), 65534, static_cast<gid_t>(-1)), 0);
  scene.put("privileged.json.toolong1", "root's, but not a temporary name");
  fs::create_symlink(scene.path, scene.dir.path() / "privileged.json.link00");
  EXPECT_EQ(recoverPrivilegedConfigFile(scene.path, scene.stateDir), std::vector<std::string>{});
  EXPECT_EQ(scene.files(), (std::vector<std::string>{"privileged.json", "privileged.json.link00",
                                                     "privileged.json.mine00",
                                                     "privileged.json.toolong1", "state"}));
}

TEST(InterruptedUpdate, ResolutionDuringUpdatesSeesTheOldOrTheNewList) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the list is trusted only when root owns it";
  Scene scene;
  // Both lists allow "daemon": no resolution may refuse it while they
  // replace each other.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 60; ++i) {
      // The second name alternates, so consecutive lists differ in content and digest as well as
      // in generation.
      const std::string other = i % 2 ? "bin" : "root";
      EXPECT_TRUE(writePrivilegedConfigFile(scene.path, std::vector<std::string>{"daemon", other},
                                            scene.stateDir));
    }
    done = true;
  });
  int resolved = 0;
  while (!done) {
    const std::string got = scene.resolved("daemon");
    if (got != "resolved daemon") {
      ADD_FAILURE() << got;
      // Leaving the loop early still reaches the join below; destroying a thread that was not
      // joined would end the whole test program.
      break;
    }
    ++resolved;
  }
  writer.join();
  // If the writer finished before a single resolution ran, the loop would have proved nothing, so
  // that case counts as a failure.
  EXPECT_GT(resolved, 0);
}

// Needs no root, because without SetUser there is no folder to write to or read from. Resolution
// reports the same cause behind its usual "not found" text.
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
  // Points the records at the temporary folder, so the test leaves the engine's default state
  // folder alone.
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
