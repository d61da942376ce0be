#include "config/schema.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/daemon_process.h"
#include "testing/temp_dir.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using testing::DaemonProcess;
using testing::TempDir;

const fs::path kSchemaDir = fs::path(TQ_SOURCE_DIR) / "schema";

std::string schemaName(std::string_view file) {
  return std::string(file.substr(0, file.size() - 5)) + ".schema.json";
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The files under schema/ are what the decoders' table gives; run with
// TQ_UPDATE_SCHEMAS=1 to write them after changing a record.
TEST(ConfigSchema, FilesInTheRepositoryMatchTheDecodersTable) {
  const bool update = std::getenv("TQ_UPDATE_SCHEMAS") != nullptr;
  for (std::string_view file : schemaFiles()) {
    SCOPED_TRACE(file);
    const std::string want = configSchema(file);
    ASSERT_FALSE(want.empty());
    const fs::path path = kSchemaDir / schemaName(file);
    if (update) std::ofstream(path) << want;
    EXPECT_EQ(readFile(path), want) << "run the test with TQ_UPDATE_SCHEMAS=1 to update " << path;
  }
  EXPECT_EQ(configSchema("privileged.json"), "");
}

// Validates `document` against the schema of `file` with the Python
// jsonschema package; its exit status (0 valid, 1 invalid) and messages.
std::pair<int, std::string> validate(std::string_view file, const std::string& document) {
  TempDir dir;
  const std::string doc = dir.write("doc.json", document);
  const char* script =
      "import json, sys\n"
      "from jsonschema import Draft202012Validator as V\n"
      "schema = json.load(open(sys.argv[1]))\n"
      "V.check_schema(schema)\n"
      "errors = list(V(schema).iter_errors(json.load(open(sys.argv[2]))))\n"
      "for e in errors: print('/'.join(map(str, e.absolute_path)), e.message)\n"
      "sys.exit(1 if errors else 0)\n";
  DaemonProcess p({"-c", script, (kSchemaDir / schemaName(file)).string(), doc},
                  {.binary = "/usr/bin/python3", .env = {}});
  auto status = p.finish(std::chrono::seconds(30));
  return {status.value_or(-1), p.transcript()};
}

bool haveValidator() {
  DaemonProcess p({"-c", "import jsonschema"}, {.binary = "/usr/bin/python3", .env = {}});
  return p.finish(std::chrono::seconds(30)) == 0;
}

#define REQUIRE_VALIDATOR()                                                                   \
  if (!haveValidator()) {                                                                     \
    if (std::getenv("CI") && std::string(std::getenv("CI")) == "true")                        \
      FAIL() << "python3-jsonschema is missing (scripts/install-deps installs it)";           \
    GTEST_SKIP() << "python3-jsonschema is not installed (scripts/install-deps installs it)"; \
  }

TEST(ConfigSchema, ExampleConfigurationIsValid) {
  REQUIRE_VALIDATOR();
  for (std::string_view file : schemaFiles()) {
    SCOPED_TRACE(file);
    auto [status, out] =
        validate(file, readFile(fs::path(TQ_SOURCE_DIR) / "examples/config" / file));
    EXPECT_EQ(status, 0) << out;
  }
}

TEST(ConfigSchema, AcceptsWhatTheDaemonReadsRejectsWhatItRefusesOrIgnores) {
  REQUIRE_VALIDATOR();
  struct Case {
    std::string_view file;
    std::string document;
    bool valid;
  };
  const Case cases[] = {
      // Keys in any letter case and nulls are read.
      {"flows.json", R"({"version": 1, "Data": [{"ID": "f", "enabled": null, "steps": null}]})",
       true},
      {"data_sources.json", R"({"version": 1, "data": null})", true},
      {"value_maps.json", R"({"version": 1, "data": {"m": {"a": 1, "b": "x"}}})", true},
      // Refused by the loader.
      {"actions.json", R"({"version": 1, "data": [{"id": "a", "qos": 300}]})", false},
      {"data_sources.json", R"({"version": 1, "data": [{"id": "s", "interval": 5}]})", false},
      {"data_sources.json", R"({"version": 1, "data": [{"id": "s", "count": 1.5}]})", false},
      {"actions.json", R"({"version": 1, "data": [{"id": "a", "qos": 1.5}]})", false},
      {"actions.json", R"({"version": 1, "data": [{"id": "a", "qos": "1"}]})", false},
      {"actions.json", R"({"version": 1, "data": [{"id": "a", "i2c_address": 2147483648}]})",
       false},
      {"data_sources.json",
       R"({"version": 1, "data": [{"id": "s", "schedule_seconds": [0, 30.5]}]})", false},
      {"data_sources.json",
       R"({"version": 1, "data": [{"id": "s", "transformations": [{"decimal_places": 2.5}]}]})",
       false},
      {"flows.json", R"({"version": 2, "data": []})", false},
      {"flows.json", R"({"version": 1.5, "data": []})", false},
      {"flows.json", R"({"data": []})", false},
      {"flows.json", R"({"version": 1, "data": [{"id": "f", "steps": [{"if": {}}]}]})", false},
      {"secret.json", R"({"version": 1, "data": {"shared_secret": 42}})", false},
      {"value_maps.json", R"({"version": 1, "data": {"m": [1]}})", false},
      {"settings.json", R"({"version": 1, "data": {"trace_runs": 0}})", true},
      {"settings.json", R"({"version": 1, "data": {"trace_runs": null}})", true},
      {"settings.json", R"({"version": 1, "data": {"trace_runs": -1}})", false},
      {"settings.json", R"({"version": 1, "data": {"trace_runs": 100001}})", false},
      {"settings.json", R"({"version": 1, "data": {"trace_runs": 2.5}})", false},
      {"settings.json", R"({"version": 1, "data": {"trace_runs": "200"}})", false},
      {"settings.json", R"({"version": 1, "data": [200]})", false},
      {"settings.json", R"({"version": 1, "data": {"trace_run": 200}})", false},
      // Ignored by the daemon: most likely a typo.
      {"flows.json", R"({"version": 1, "data": [{"id": "f", "stpes": []}]})", false},
      {"data_sources.json",
       R"({"version": 1, "data": [{"id": "s", "transformations": [{"tpye": "copy"}]}]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    auto [status, out] = validate(c.file, c.document);
    EXPECT_EQ(status, c.valid ? 0 : 1) << out;
  }
}

}  // namespace
}  // namespace tq
