/*
 * Runs a real Engine on temporary directories and checks the order of its lifecycle calls, the
 * state it keeps after failures and the texts it logs. The trigger families and the control
 * surface are replaced by recorders that append to one shared list, so the order between them can
 * be compared as a whole. Taking that list empties it, and each comparison then covers just the
 * calls since the previous one. Loaded state is read back through the engine's own getters, log
 * lines through a capture that must exist before the call under test. The discovery tests look up
 * real accounts such as root and nobody on the machine.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "core/log.h"
#include "engine/engine.h"
#include "testing/config_files.h"
#include "testing/temp_dir.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using testing::envelope;
using testing::TempDir;

// A non-empty `dir` makes Start call SetUser and makes Reload skip discovery, so `homeRoot` has no
// effect then. With an empty `dir`, Reload searches `homeRoot` for the user.
EngineOptions withConfigDir(std::string dir, std::string homeRoot = "/home") {
  EngineOptions o;
  o.configPathStatic = std::move(dir);
  o.homeRoot = std::move(homeRoot);
  return o;
}

EngineOptions withHomeRoot(std::string homeRoot) { return withConfigDir("", std::move(homeRoot)); }

// Records the calls of every family and control surface in one list.
class Recorder {
 public:
  void add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  // Hands out the list and leaves an empty one under a single lock, so an event added from another
  // thread lands in this result or in the next, not in both.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

// Holds the recorder by reference while the engine owns the family. The tests therefore declare
// the Recorder before the Engine, so that it is destroyed after it.
class RecordingFamily : public TriggerFamily {
 public:
  RecordingFamily(std::string name, Recorder& rec) : name_(std::move(name)), rec_(rec) {}
  void start(Engine&) override { rec_.add("start " + name_); }
  void stop(Engine& engine) override {
    // Closing the queue records no event of its own. Noting its state at each stop shows between
    // which two stops it was closed.
    rec_.add("stop " + name_ + (engine.broadcastChan().closed() ? " (queue closed)" : ""));
  }

 private:
  std::string name_;
  Recorder& rec_;
};

// Replaces all nine families, so no real trigger runs and every start or stop the engine makes
// leaves an event. The names must match those in the expected lists below.
void installFamilies(Engine& engine, Recorder& rec) {
  const std::pair<FamilyId, const char*> families[] = {
      {FamilyId::Location, "location"}, {FamilyId::Timer, "timer"}, {FamilyId::DBus, "dbus"},
      {FamilyId::MQTT, "mqtt"},         {FamilyId::State, "state"}, {FamilyId::File, "file"},
      {FamilyId::HTTP, "http"},         {FamilyId::Ping, "ping"},   {FamilyId::Input, "input"},
  };
  for (auto [id, name] : families)
    engine.setFamily(id, std::make_unique<RecordingFamily>(name, rec));
}

// All stops come before the first start, and the two orders differ: location is the first to stop
// but the sixth to start. Changing the sequence in Engine::Reload means changing this list too.
const std::vector<std::string> kReloadEvents = {
    "stop location", "stop timer",  "stop dbus",      "stop mqtt",  "stop state", "stop file",
    "stop http",     "stop ping",   "stop input",     "start file", "start mqtt", "start dbus",
    "start timer",   "start state", "start location", "start http", "start ping", "start input",
};

// Reload stops the families before it looks for a user. A reload that ends in standby thus gives
// the nine stops and returns ahead of the first start.
const std::vector<std::string> kStopOnly = {
    "stop location", "stop timer", "stop dbus", "stop mqtt",  "stop state",
    "stop file",     "stop http",  "stop ping", "stop input",
};

// A configuration directory with one of everything.
void writeConfig(const TempDir& dir, const std::string& sub = "") {
  // With a `sub` such as "nobody/.config/vokmerel/trellquin" the files land inside a home
  // directory below `dir`; without one they lie in `dir` itself.
  auto p = [&](const char* name) { return sub.empty() ? std::string(name) : sub + "/" + name; };
  dir.write(p("data_sources.json"), envelope(R"([{"id": "tick", "type": "timer"}])"));
  dir.write(p("actions.json"), envelope(R"([{"id": "say", "type": "log"}])"));
  dir.write(p("flows.json"), envelope(R"([{"id": "f", "triggers": ["tick"]}])"));
  dir.write(p("value_maps.json"), envelope(R"({"m": {"k": "v"}})"));
  dir.write(p("secret.json"), envelope(R"({"shared_secret": "s1"})"));
}

struct Me {
  std::string name;
  std::string uid;
};

// getpwuid returns storage that a later lookup may overwrite, so the name is copied into a string
// at once.
Me currentAccount() {
  passwd* pw = getpwuid(getuid());
  return {pw ? pw->pw_name : "", std::to_string(getuid())};
}

// Stands in for the control socket. With `fail` set, StartUnixSocket still records its event
// before it returns the error, which proves that Start got that far.
class ControlSpy : public ControlSurface {
 public:
  ControlSpy(Recorder& rec, bool fail) : rec_(rec), fail_(fail) {}
  Status StartUnixSocket(Engine&) override {
    rec_.add("socket");
    if (fail_) return fail("listen: address in use");
    return {};
  }
  void StartBroadcaster(Engine&) override { rec_.add("broadcaster"); }

 private:
  Recorder& rec_;
  bool fail_;
};

// Walks one engine through Start, a second Reload and Stop, taking the events after each step.
TEST(EngineLifecycle, StartReloadStopRunFamiliesInTheirOrder) {
  TempDir cfg;
  writeConfig(cfg);
  // A home folder that would qualify: with -c it is never consulted.
  TempDir home;
  writeConfig(home, "nobody/.config/vokmerel/trellquin");

  Recorder rec;
  Engine engine(withConfigDir(cfg.str(), home.str()));
  installFamilies(engine, rec);
  engine.setControlSurface(std::make_unique<ControlSpy>(rec, false));
  LogCapture log;

  ASSERT_TRUE(engine.Start().has_value());
  // Start opens the control surface before it calls Reload, so these two events precede every
  // family event.
  std::vector<std::string> want = {"socket", "broadcaster"};
  want.insert(want.end(), kReloadEvents.begin(), kReloadEvents.end());
  EXPECT_EQ(rec.take(), want);

  Me me = currentAccount();
  Session s = engine.session();
  EXPECT_EQ(s.ConfigPath, cfg.str());
  EXPECT_EQ(s.Username, me.name);
  EXPECT_EQ(s.UID, me.uid);
  ASSERT_TRUE(s.SessionUser.has_value());
  // SetUser takes the account from the uid of the running process, not from the owner of the
  // directory.
  EXPECT_EQ(s.SessionUser->uid, getuid());
  EXPECT_TRUE(
      log.contains(fmt::format("Reload - starting trellquin - config path: {}, user: {}, uid: {}",
                               cfg.str(), me.name, me.uid)));
  EXPECT_EQ(engine.SharedSecret(), "s1");
  EXPECT_EQ(engine.dataSources()->count("tick"), 1u);
  EXPECT_EQ(engine.flows()->size(), 1u);

  ASSERT_TRUE(engine.Reload().has_value());
  // A reload leaves the control surface alone: neither "socket" nor "broadcaster" appears a second
  // time.
  EXPECT_EQ(rec.take(), kReloadEvents);

  // Stop: location first, then the queue is closed, then the rest.
  engine.Stop();
  // Only location lacks the suffix, because Stop closes the queue right after stopping it. Moving
  // the close would shift the first "(queue closed)" in this list.
  EXPECT_EQ(
      rec.take(),
      (std::vector<std::string>{
          "stop location", "stop timer (queue closed)", "stop dbus (queue closed)",
          "stop mqtt (queue closed)", "stop state (queue closed)", "stop file (queue closed)",
          "stop http (queue closed)", "stop ping (queue closed)", "stop input (queue closed)"}));
  EXPECT_TRUE(engine.broadcastChan().closed());
}

// The empty directory is no obstacle here, since SetUser looks up the account and does not read
// the directory. The socket error is the first failure, and Start passes it on unchanged.
TEST(EngineLifecycle, StartFailsWhenTheControlSocketFails) {
  TempDir cfg;
  Recorder rec;
  Engine engine(withConfigDir(cfg.str()));
  installFamilies(engine, rec);
  engine.setControlSurface(std::make_unique<ControlSpy>(rec, true));
  auto st = engine.Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "listen: address in use");
  EXPECT_EQ(rec.take(), std::vector<std::string>{"socket"});  // no broadcaster, no reload
}

TEST(EngineLifecycle, StandbyWithoutUserOrDirectory) {
  Recorder rec;
  {
    // No account under the home root: discovery fails, the secret is
    // cleared, families stay stopped, loaded tables stay in memory.
    TempDir home;
    Engine engine(withHomeRoot(home.str()));
    installFamilies(engine, rec);
    Flow kept;
    kept.ID = "kept";
    // Puts a flow in memory without any file, so that its survival below shows that standby leaves
    // the tables alone.
    engine.setTables({}, {}, {kept}, {});
    engine.setSharedSecret("old");
    LogCapture log;
    ASSERT_TRUE(engine.Reload().has_value());
    // The whole log is compared, not searched: a "starting trellquin" line would mean that Reload
    // went on after the failed discovery.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"Reload - user discovery failed, entering standby mode"});
    EXPECT_EQ(rec.take(), kStopOnly);
    EXPECT_EQ(engine.SharedSecret(), "");
    EXPECT_EQ(engine.flows()->at(0).ID, "kept");
  }
  {
    // A fixed directory but no user set (Start was never called).
    Engine engine(withConfigDir("/nonexistent"));
    // The fixed path turns discovery off, but it reaches the session through SetUser, which Start
    // calls. With Reload alone the session stays blank and the second standby check catches it.
    installFamilies(engine, rec);
    engine.setSharedSecret("old");
    LogCapture log;
    ASSERT_TRUE(engine.Reload().has_value());
    // The three blank fields are the untouched session. This line is logged before the check,
    // unlike in the case above, where discovery failed first.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "Reload - starting trellquin - config path: , user: , uid: ",
                               "Reload - No configuration found, entering standby mode"}));
    EXPECT_EQ(rec.take(), kStopOnly);
    EXPECT_EQ(engine.SharedSecret(), "");
  }
}

// Reload reports success even when files fail to load, and Start ignores its result, so broken
// files show up in the log and not in the status.
TEST(EngineLifecycle, BrokenConfigurationIsLoggedAndFamiliesStartAnyway) {
  TempDir cfg;  // empty: no secret, no tables
  Recorder rec;
  Engine engine(withConfigDir(cfg.str()));
  installFamilies(engine, rec);
  LogCapture log;
  ASSERT_TRUE(engine.Start().has_value());
  // The same list as with a complete configuration: a load error does not skip any start.
  EXPECT_EQ(rec.take(), kReloadEvents);
  std::string secret = cfg.str() + "/secret.json";
  std::string sources = cfg.str() + "/data_sources.json";
  // The path appears twice, once from the prefix LoadSecret adds and once from the text of the
  // open error. Reload logs that error without the prefix, so its line below has the path once.
  EXPECT_TRUE(log.contains(fmt::format(
      "LoadSecret - error loading {}: open {}: No such file or directory", secret, secret)));
  EXPECT_TRUE(log.contains(fmt::format(
      "Reload - error loading shared secret: open {}: No such file or directory", secret)));
  // Just the first table file is named, because LoadConfig returns at the first one that fails.
  EXPECT_TRUE(log.contains(fmt::format(
      "LoadConfig - error loading {}: open {}: No such file or directory", sources, sources)));
  EXPECT_TRUE(log.contains(fmt::format(
      "Reload - config missing or invalid: open {}: No such file or directory", sources)));
}

TEST(EngineLifecycle, ReloadsNeverOverlap) {
  // The first stop of a reload and its last start bracket it; a reload that
  // began inside another one would find the bracket open.
  class Bracket : public TriggerFamily {
   public:
    // One instance with `opens` true sits at Location, whose stop comes first in a reload; one
    // with false sits at Input, whose start comes last. Reordering either in Reload would narrow
    // what this test covers.
    Bracket(std::atomic<int>& open, std::atomic<int>& overlaps, bool opens)
        : open_(open), overlaps_(overlaps), opens_(opens) {}
    void start(Engine&) override {
      if (!opens_) open_.fetch_sub(1);
    }
    void stop(Engine&) override {
      if (!opens_) return;
      // fetch_add returns the value from before the addition, so anything but 0 means that another
      // reload is between its first stop and its last start.
      if (open_.fetch_add(1) != 0) overlaps_.fetch_add(1);
      // Keeps the bracket open for a moment, which gives a concurrent reload time to run into it
      // if the lock were gone.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

   private:
    std::atomic<int>& open_;
    std::atomic<int>& overlaps_;
    bool opens_;
  };
  TempDir cfg;
  writeConfig(cfg);
  std::atomic<int> open{0}, overlaps{0};
  Engine engine(withConfigDir(cfg.str()));
  engine.setFamily(FamilyId::Location, std::make_unique<Bracket>(open, overlaps, true));
  engine.setFamily(FamilyId::Input, std::make_unique<Bracket>(open, overlaps, false));
  LogCapture quiet;
  // Start performs one reload by itself; with the 4 threads of 10 below that makes 41.
  ASSERT_TRUE(engine.Start().has_value());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) (void)engine.Reload();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  // Each opening stop was matched by a closing start. A reload that fell into standby would return
  // before its starts and leave the count above 0.
  EXPECT_EQ(open.load(), 0);
}

TEST(DiscoverUser, ChoosesTheFirstQualifyingHomeDirectory) {
  enum Kind { Plain, WithConfig, ConfigIsFile, File, LinkToConfigured };
  struct Case {
    std::vector<std::pair<std::string, Kind>> entries;
    std::string want;  // user name; "" means no user found
  };
  const std::string noAccount = "tq-no-such-account";
  // The rows depend on sorted names, not on the order listed. In the first, "nobody" sorts before
  // "root" and "tq-no-such-account" and is returned at once. In the third the loop runs to the
  // end: nobody has no configuration, root is a file and fails the directory check, and the last
  // name fails at the account lookup.
  const Case cases[] = {
      // No account of that name: skipped. Of two that qualify, the first in
      // byte order wins.
      {{{noAccount, WithConfig}, {"root", WithConfig}, {"nobody", WithConfig}}, "nobody"},
      // A link to a home directory is not one; the configuration may be any
      // kind of file.
      {{{"bin", LinkToConfigured}, {"daemon", Plain}, {"root", ConfigIsFile}}, "root"},
      {{{"nobody", Plain}, {"root", File}, {noAccount, WithConfig}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    TempDir home, elsewhere;
    // The link's target holds a full configuration, so it would qualify if it were followed. What
    // rejects it is lstat, which looks at the link itself; and "bin" sorts before "root", so it is
    // tried first.
    writeConfig(elsewhere, ".config/vokmerel/trellquin");
    for (const auto& [name, kind] : c.entries) {
      fs::path p = home.path() / name;
      switch (kind) {
        case Plain:
          fs::create_directories(p);
          break;
        case WithConfig:
          fs::create_directories(p / ".config/vokmerel/trellquin");
          break;
        case ConfigIsFile:
          // The configuration path is a plain file here. DiscoverUser accepts it because it checks
          // with stat that the path exists, not what kind it is.
          home.write(name + "/.config/vokmerel/trellquin", "x");
          break;
        case File:
          home.write(name, "x");
          break;
        case LinkToConfigured:
          fs::create_directory_symlink(elsewhere.path(), p);
          break;
      }
    }
    Engine engine(withHomeRoot(home.str()));
    auto st = engine.DiscoverUser();
    Session s = engine.session();
    if (c.want.empty()) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message, "could not find a valid user configuration");
      // The session is filled in after all checks pass, so a failed search on a new engine leaves
      // it blank.
      EXPECT_EQ(s.ConfigPath, "");
      EXPECT_FALSE(s.SessionUser.has_value());
      continue;
    }
    ASSERT_TRUE(st.has_value()) << c.want;
    // The expected ids come from the account database, since the numbers differ between systems.
    passwd* pw = getpwnam(c.want.c_str());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(s.ConfigPath, home.str() + "/" + c.want + "/.config/vokmerel/trellquin");
    EXPECT_EQ(s.Username, c.want);
    EXPECT_EQ(s.UID, std::to_string(pw->pw_uid));
    ASSERT_TRUE(s.SessionUser.has_value());
    EXPECT_EQ(s.SessionUser->gid, pw->pw_gid);
    EXPECT_EQ(s.SessionUser->home, pw->pw_dir);
  }
  // A missing home root counts as empty.
  Engine engine(withHomeRoot("/nonexistent/home"));
  // opendir fails, sortedEntries gives an empty list, and the loop ends with the usual error.
  EXPECT_FALSE(engine.DiscoverUser().has_value());
}

// Discovery writes to the session on success alone. After a failed one the old user is still
// there, and callers must go by the returned status.
TEST(DiscoverUser, FailureKeepsTheSessionOfAnEarlierDiscovery) {
  TempDir home;
  fs::create_directories(home.path() / "nobody/.config/vokmerel/trellquin");
  Engine engine(withHomeRoot(home.str()));
  ASSERT_TRUE(engine.DiscoverUser().has_value());
  fs::remove_all(home.path() / "nobody");
  EXPECT_FALSE(engine.DiscoverUser().has_value());
  EXPECT_EQ(engine.session().Username, "nobody");
}

TEST(LoadConfig, InstallsTablesAndKeepsOldOnesOnPartialFailure) {
  TempDir cfg;
  cfg.write("data_sources.json", envelope(R"([{"id": "a", "name": "first"}, {"id": "b"},
                                               {"id": "a", "name": "second"}])"));
  // The second record shows two rules of the decoder: "ID" and "Enabled" match in other letter
  // case, and the unknown member "comment" does not fail the load.
  cfg.write("actions.json",
            envelope(R"([{"id": "x"}, {"ID": "y", "Enabled": true, "comment": 1}])"));
  cfg.write("flows.json", envelope(R"([{"id": "f"}, {"id": "f"}])"));
  cfg.write("value_maps.json", envelope(R"({"m": {"k": 1}})"));

  Engine engine;
  ASSERT_TRUE(engine.LoadConfig(cfg.str()).has_value());
  auto sources = engine.dataSources();
  // Three records but two ids: the second "a" replaces the first in the table.
  ASSERT_EQ(sources->size(), 2u);
  EXPECT_EQ(sources->at("a").Name, "second");  // the later of two equal ids
  EXPECT_EQ(engine.actions()->size(), 2u);
  EXPECT_TRUE(engine.actions()->at("y").Enabled);
  EXPECT_EQ(engine.flows()->size(), 2u);  // the flow list keeps duplicates
  // The JSON number 1 compares equal to a Value built from a double.
  EXPECT_EQ(engine.valueMaps()->at("m").at("k"), Value(1.0));

  // New sources and actions, broken flows: the first two are installed,
  // flows and value maps keep what they held.
  cfg.write("data_sources.json", envelope(R"([{"id": "c"}])"));
  cfg.write("actions.json", envelope(R"([{"id": "z", "qos": 7}])"));
  cfg.write("flows.json", envelope(R"([{"id": "g", "enabled": "yes"}])"));
  cfg.write("value_maps.json", envelope(R"({})"));
  LogCapture log;
  auto st = engine.LoadConfig(cfg.str());
  ASSERT_FALSE(st.has_value());
  std::string flows = cfg.str() + "/flows.json";
  // The message names the file, the index within "data" and the member, and goes to the caller and
  // the log in the same wording.
  EXPECT_EQ(st.error().message, flows + ": data[0].enabled: expected a boolean, got string");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"LoadConfig - error loading " + flows + ": " +
                                                  st.error().message});
  EXPECT_EQ(engine.dataSources()->count("c"), 1u);
  EXPECT_EQ(engine.dataSources()->size(), 1u);
  // The number is kept as written; loading applies no range check to it.
  EXPECT_EQ(engine.actions()->at("z").Qos, 7);
  EXPECT_EQ(engine.flows()->at(0).ID, "f");
  // value_maps.json is an empty object by now, but the load ended at flows.json and did not get to
  // it.
  EXPECT_EQ(engine.valueMaps()->count("m"), 1u);
  // A snapshot taken earlier is untouched by the reload.
  EXPECT_EQ(sources->count("a"), 1u);

  // An unsupported version at the first file changes nothing.
  cfg.write("data_sources.json", R"({"version": 2, "data": []})");
  st = engine.LoadConfig(cfg.str());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message,
            "config version 2 not supported in " + cfg.str() + "/data_sources.json");
  EXPECT_EQ(engine.dataSources()->count("c"), 1u);

  // At the first load, a failure leaves empty tables and no value maps.
  Engine fresh;
  // The file with version 2 is still in place, so this load ends at the first table. The getters
  // return usable empty tables before anything was loaded.
  EXPECT_FALSE(fresh.LoadConfig(cfg.str()).has_value());
  EXPECT_TRUE(fresh.dataSources()->empty());
  EXPECT_TRUE(fresh.actions()->empty());
  EXPECT_TRUE(fresh.flows()->empty());
  EXPECT_TRUE(fresh.valueMaps()->empty());
}

TEST(LoadSecret, KeepsTheSecretWhenTheFileFails) {
  TempDir cfg;
  Engine engine;
  // LoadSecret builds its path from the session, so a user must be set first; LoadConfig takes its
  // directory as an argument.
  ASSERT_TRUE(engine.SetUser(cfg.str()).has_value());
  std::string path = cfg.str() + "/secret.json";

  cfg.write("secret.json", envelope(R"({"Shared_Secret": "abc"})"));
  ASSERT_TRUE(engine.LoadSecret().has_value());
  EXPECT_EQ(engine.SharedSecret(), "abc");

  LogCapture log;
  fs::remove(path);
  auto st = engine.LoadSecret();
  ASSERT_FALSE(st.has_value());
  // The secret is replaced after reading, parsing and decoding have all succeeded, so a failure at
  // any of these steps leaves the old one.
  EXPECT_EQ(engine.SharedSecret(), "abc");
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{fmt::format(
                "LoadSecret - error loading {}: open {}: No such file or directory", path, path)});

  // The file parses and the version fits; it is the number in place of a string that fails in
  // decoding.
  cfg.write("secret.json", R"({"version": 1, "data": {"shared_secret": 42}})");
  EXPECT_FALSE(engine.LoadSecret().has_value());
  EXPECT_EQ(engine.SharedSecret(), "abc");

  // A secret file without the key, or with null data, sets the empty secret.
  cfg.write("secret.json", envelope("null"));
  ASSERT_TRUE(engine.LoadSecret().has_value());
  EXPECT_EQ(engine.SharedSecret(), "");
}

// Guards the shipped example against drifting from the loader: it must load, and its flows must
// refer to existing ids.
TEST(LoadConfig, TheExampleConfigurationLoads) {
  Engine engine;
  std::string dir = std::string(TQ_SOURCE_DIR) + "/examples/config";
  ASSERT_TRUE(engine.SetUser(dir).has_value());
  auto st = engine.LoadConfig(dir);
  ASSERT_TRUE(st.has_value()) << st.error().message;
  ASSERT_TRUE(engine.LoadSecret().has_value());
  EXPECT_FALSE(engine.dataSources()->empty());
  EXPECT_FALSE(engine.flows()->empty());
  // Every trigger and step names something that exists.
  for (const Flow& f : *engine.flows()) {
    // Ids are unique keys in the table, so a count is 0 or 1. The flow id is printed to tell which
    // flow holds the dangling name.
    for (const auto& t : f.Triggers) EXPECT_EQ(engine.dataSources()->count(t), 1u) << f.ID << t;
    for (const Step& s : f.Steps) {
      if (s.Type == "action" && !s.Action.empty()) {
        EXPECT_EQ(engine.actions()->count(s.Action), 1u) << f.ID << " " << s.ID;
      }
    }
  }
}

}  // namespace
}  // namespace tq
