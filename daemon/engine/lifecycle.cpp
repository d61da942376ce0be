// Engine lifecycle: start, reload, standby, stop; finding the device owner and
// the configuration directory; loading the secret and the tables.
#include <dirent.h>
#include <errno.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "config/loader.h"
#include "core/log.h"
#include "core/sys.h"
#include "engine/config_check.h"
#include "engine/engine.h"
#include "shaping/value_path.h"

namespace tq {

namespace {

constexpr const char* kNoUserError = "could not find a valid user configuration";

// Where the device owner keeps the configuration, below the home directory.
constexpr const char* kConfigSubdir = ".config/vokmerel/trellquin";

// Names of the entries of `dir` in ascending byte order; empty when the
// folder cannot be listed.
std::vector<std::string> sortedEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Status Engine::SetUser(const std::string& directory) {
  auto account = userById(getuid());
  if (!account) return fail(kNoUserError);
  std::lock_guard lock(configMu_);
  session_.ConfigPath = directory;
  session_.UID = std::to_string(account->uid);
  session_.Username = account->name;
  session_.SessionUser = std::move(*account);
  return {};
}

Status Engine::DiscoverUser() {
  const std::string& root = options_.homeRoot;
  for (const std::string& name : sortedEntries(root)) {
    std::string home = root + "/" + name;
    struct stat st {};
    // The home directory itself must be a directory, not a link to one.
    if (lstat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string path = home + "/" + kConfigSubdir;
    if (stat(path.c_str(), &st) != 0) continue;
    auto account = userByName(name);
    if (!account) continue;
    std::lock_guard lock(configMu_);
    session_.ConfigPath = path;
    session_.UID = std::to_string(account->uid);
    session_.Username = account->name;
    session_.SessionUser = std::move(*account);
    return {};
  }
  return fail(kNoUserError);
}

Status Engine::LoadSecret() { return loadSecret(false); }

Status Engine::LoadSecretIfChanged() { return loadSecret(true); }

Status Engine::loadSecret(bool onlyIfChanged) {
  std::lock_guard lock(secretLoadMu_);
  const std::string path = configFilePath(session().ConfigPath, "secret.json");
  auto failed = [&](std::string message) -> Status {
    logf("LoadSecret - error loading {}: {}", path, message);
    return fail(std::move(message));
  };
  // The file lies in the user's folder: read by the rule for secrets.
  auto file = readConfigFile(path, FileRule::Secret,
                             onlyIfChanged ? secretStamp_ : std::optional<FileStamp>());
  if (!file) return failed(file.error().message);
  if (file->unchanged) return {};
  auto data = parseVersioned(path, file->text);
  if (!data) return failed(data.error().message);
  auto secret = decodeSecret(*data);
  if (!secret) return failed(secret.error().wrap(path + ": ").message);
  setSharedSecret(std::move(secret->SharedSecret));
  secretStamp_ = file->stamp;
  return {};
}

namespace {

// A table keyed by "id" in list order: a later record replaces an earlier one.
template <typename Table, typename Record>
std::shared_ptr<Table> keyedById(std::vector<Record>&& records) {
  auto table = std::make_shared<Table>();
  for (auto& r : records) {
    std::string id = r.ID;
    table->insert_or_assign(std::move(id), std::move(r));
  }
  return table;
}

template <typename T>
std::shared_ptr<T> shared(T&& loaded) {
  return std::make_shared<T>(std::move(loaded));
}

}  // namespace

Status Engine::LoadConfig(const std::string& directory) {
  // Each table is built completely, then installed in one step. A failing
  // file ends the load: the tables installed before it stay, it and the
  // files after it keep the tables they had.
  auto load = [&](const char* file, auto& slot, auto loaded, auto build) -> Status {
    const std::string path = configFilePath(directory, file);
    if (auto st = loadVersioned(path, loaded); !st) {
      logf("LoadConfig - error loading {}: {}", path, st.error().message);
      return st;
    }
    auto table = build(std::move(loaded));
    std::lock_guard lock(configMu_);
    slot = std::move(table);
    return {};
  };
  if (auto st = load("data_sources.json", dataSources_, std::vector<DataSource>(),
                     keyedById<DataSourceTable, DataSource>);
      !st) {
    return st;
  }
  if (auto st =
          load("actions.json", actions_, std::vector<Action>(), keyedById<ActionTable, Action>);
      !st) {
    return st;
  }
  if (auto st = load("flows.json", flows_, FlowList(), shared<FlowList>); !st) return st;
  return load("value_maps.json", valueMaps_, ValueMaps(), shared<ValueMaps>);
}

Status Engine::LoadSettings(const std::string& directory) {
  const std::string path = configFilePath(directory, "settings.json");
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0 && errno == ENOENT) {
    observer_.setTraceCapacity(Observer::kDefaultTraceRuns);
    return {};
  }
  auto data = readVersioned(path);
  if (!data) return std::unexpected(data.error());
  size_t runs = Observer::kDefaultTraceRuns;
  if (data->isMap()) {
    if (auto it = data->asMap().find("trace_runs");
        it != data->asMap().end() && !it->second.isNull()) {
      const auto n = toFloat64(it->second);
      if (!n || *n < 0 || *n > static_cast<double>(Observer::kMaxTraceRuns) ||
          *n != static_cast<double>(static_cast<int64_t>(*n))) {
        return fail(fmt::format("{}: data.trace_runs: expected a whole number from 0 to {}", path,
                                Observer::kMaxTraceRuns));
      }
      runs = static_cast<size_t>(*n);
    }
  } else if (!data->isNull()) {
    return fail(fmt::format("{}: data: expected an object", path));
  }
  observer_.setTraceCapacity(runs);
  return {};
}

Status Engine::Start() {
  if (!options_.configPathStatic.empty()) {
    if (auto st = SetUser(options_.configPathStatic); !st) {
      logf("Start - setting static config path failed: {} with error: {}",
           options_.configPathStatic, st.error().message);
      return st;
    }
  }
  if (ControlSurface* control = controlSurface()) {
    if (auto st = control->StartUnixSocket(*this); !st) return st;
    control->StartBroadcaster(*this);
  }
  (void)Reload();
  return {};
}

Status Engine::Reload(ReloadReport* report) {
  std::lock_guard reloading(reloadMu_);
  observer_.counters().reloads.fetch_add(1, std::memory_order_relaxed);
  ReloadReport ignored;
  ReloadReport& r = report ? *report : ignored;
  r = ReloadReport{};
  auto standby = [&](const char* why) {
    logf("Reload - {}, entering standby mode", why);
    setSharedSecret("");
    r = ReloadReport{false, true, why};
  };

  StopLocationTriggers();
  StopTimerTriggers();
  StopDBusTriggers();
  StopMQTTTriggers();
  StopStateTriggers();
  StopFileTriggers();
  StopHTTPTriggers();
  StopPingTriggers();
  StopInputTriggers();

  if (options_.configPathStatic.empty() && !DiscoverUser()) {
    standby("user discovery failed");
    return {};
  }

  Session s = session();
  logf("Reload - starting trellquin - config path: {}, user: {}, uid: {}", s.ConfigPath, s.Username,
       s.UID);
  if (!s.SessionUser || s.ConfigPath.empty()) {
    standby("No configuration found");
    return {};
  }

  auto refused = [&](const Error& e) {
    if (r.loaded) r = ReloadReport{false, false, e.message};
  };
  if (auto st = LoadSecret(); !st) {
    logf("Reload - error loading shared secret: {}", st.error().message);
    refused(st.error());
  }
  if (auto st = LoadConfig(s.ConfigPath); !st) {
    logf("Reload - config missing or invalid: {}", st.error().message);
    refused(st.error());
  }
  if (auto st = LoadSettings(s.ConfigPath); !st) {
    logf("Reload - settings ignored: {}", st.error().message);
  }
  // What "trellquind check" would say about the files.
  for (const ConfigFinding& f : checkConfig(s.ConfigPath, &registry())) {
    logf("Reload - check: {}", formatFinding(f));
  }

  StartFileTriggers();
  StartMQTTTriggers();
  StartDBusTriggers();
  StartTimerTriggers();
  StartStateTriggers();
  StartLocationTriggers();
  StartHTTPTriggers();
  StartPingTriggers();
  StartInputTriggers();
  return {};
}

void Engine::Stop() {
  // Taken so that a reload in progress finishes before the families are
  // stopped, and none starts them again while Stop runs.
  std::lock_guard reloading(reloadMu_);
  StopLocationTriggers();
  // Ends the broadcaster; later offers to the queue are dropped.
  broadcastChan_.close();
  StopTimerTriggers();
  StopDBusTriggers();
  StopMQTTTriggers();
  StopStateTriggers();
  StopFileTriggers();
  StopHTTPTriggers();
  StopPingTriggers();
  StopInputTriggers();
}

}  // namespace tq
