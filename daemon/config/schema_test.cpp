/*
 * Ties the checked-in schemas and the configuration reference to the running code, then tries the
 * schemas on real documents. The first tests generate each text from one shared connector registry
 * and compare it with the file in the source tree, or rewrite the file first when asked to.
 * Another test checks that the registry's descriptions and its installed handlers cover each
 * other. The last two run a Python validator in a child process; it reads the schema files from
 * disk, not the generated text, so their outcome means something only while the comparison tests
 * pass.
 */
#include "config/schema.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/reference.h"
#include "connectors/wiring.h"
#include "engine/engine.h"
#include "testing/daemon_process.h"
#include "testing/temp_dir.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using testing::DaemonProcess;
using testing::TempDir;

// Lies in the source tree, not the build directory, so an update run rewrites the repository's own
// files.
const fs::path kSchemaDir = fs::path(TQ_SOURCE_DIR) / "schema";

// Cuts the last five characters, the length of ".json", without looking at them, so the name must
// end that way: "flows.json" has ten, keeps "flows" and becomes "flows.schema.json".
std::string schemaName(std::string_view file) {
  return std::string(file.substr(0, file.size() - 5)) + ".schema.json";
}

// A file that cannot be opened reads as "" and raises no error here; the caller's comparison or
// validation is what then fails.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The registry of the connectors the daemon runs with.
const Registry& connectorTypes() {
  // Built on the first call and kept until the program ends, so the registry reference handed out
  // stays valid and the tests share one wiring of the connectors. The connectors are wired before
  // anyone can see the engine.
  static const std::unique_ptr<Engine> engine = [] {
    auto e = std::make_unique<Engine>();
    wireConnectors(*e);
    return e;
  }();
  return engine->registry();
}

// `path` holds `want`; with TQ_UPDATE_SCHEMAS set, it is written first.
void expectGenerated(const fs::path& path, const std::string& want) {
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // the next line reads it back. Only the variable's presence counts: even an empty value causes a
  // write.
  if (std::getenv("TQ_UPDATE_SCHEMAS") != nullptr) std::ofstream(path) << want;
  EXPECT_EQ(readFile(path), want) << "run the test with TQ_UPDATE_SCHEMAS=1 to update " << path;
}

// The files under schema/ are what the decoders' table and the connectors'
// type descriptions give; run with TQ_UPDATE_SCHEMAS=1 to write them after
// changing either.
TEST(ConfigSchema, FilesInTheRepositoryMatchTheDecodersTable) {
  for (std::string_view file : schemaFiles()) {
    SCOPED_TRACE(file);
    const std::string want = reference::schema(file, connectorTypes());
    // Fatal on purpose: it leaves the test before expectGenerated, so an update run cannot replace
    // a schema with an empty file.
    ASSERT_FALSE(want.empty());
    expectGenerated(kSchemaDir / schemaName(file), want);
  }
  // A name outside the list has to come back as "", without an exception from the JSON parser.
  EXPECT_EQ(reference::schema("privileged.json", connectorTypes()), "");
}

// docs/CONFIGURATION.md likewise, and it leaves nothing the check knows
// undescribed.
TEST(ConfigSchema, ReferenceInTheRepositoryMatchesTheDescriptions) {
  std::vector<std::string> undocumented;
  const std::string want = reference::configurationReference(connectorTypes(), undocumented);
  // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
  // missing names. It is not fatal, so the document is still compared or written afterwards.
  EXPECT_EQ(undocumented, std::vector<std::string>{});
  expectGenerated(fs::path(TQ_SOURCE_DIR) / "docs/CONFIGURATION.md", want);
}

// Every action and fetcher a connector installs is described, and every
// type described as read by get steps or as an action is installed: the
// schemas' closed lists of types hold what the daemon runs.
TEST(ConfigSchema, InstalledAndDescribedTypesAgree) {
  const Registry& r = connectorTypes();
  for (std::string_view type : r.fetcherTypes()) {
    const TypeInfo* info = r.described(TypeKind::DataSource, type);
    // Being described is not enough: a type described only as a trigger would tell users that get
    // steps cannot read it, although a fetcher is installed.
    EXPECT_TRUE(info && info->readable) << type;
  }
  for (std::string_view type : r.actionTypes()) {
    EXPECT_NE(r.described(TypeKind::Action, type), nullptr) << type;
  }
  for (const TypeInfo* t : r.described(TypeKind::DataSource)) {
    // Works in both directions: a readable type needs a fetcher, and a trigger-only type must not
    // have one.
    EXPECT_EQ(t->readable, r.fetcher(t->name) != nullptr) << t->name;
    EXPECT_TRUE(t->readable || t->trigger) << t->name;
  }
  for (const TypeInfo* t : r.described(TypeKind::Action)) {
    EXPECT_NE(r.action(t->name), nullptr) << t->name;
  }
}

// Validates `document` against the schema of `file` with the Python
// jsonschema package; its exit status (0 valid, 1 invalid) and messages.
std::pair<int, std::string> validate(std::string_view file, const std::string& document) {
  // Removed only when the function returns, after the child has finished, so the document exists
  // for as long as the script may read it.
  TempDir dir;
  const std::string doc = dir.write("doc.json", document);
  // With "-c", sys.argv[0] is "-c" itself, so the schema is argument 1 and the document argument
  // 2. check_schema first holds the schema against the draft's own rules, before a document is
  // judged by it.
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
  // A child that gives no exit status within 30 seconds counts as -1. That is neither 0 nor 1, so
  // a hung validator fails the cases expected to be invalid as well as the valid ones.
  return {status.value_or(-1), p.transcript()};
}

bool haveValidator() {
  DaemonProcess p({"-c", "import jsonschema"}, {.binary = "/usr/bin/python3", .env = {}});
  // A failed import makes Python exit with a nonzero status, and a missing status also compares
  // unequal to 0, so both mean "not available".
  return p.finish(std::chrono::seconds(30)) == 0;
}

// A macro because FAIL and GTEST_SKIP return from the function they stand in; inside a helper they
// would leave only the helper, and the test would go on. A missing package is a failure only where
// CI is exactly "true", and a skip elsewhere.
#define REQUIRE_VALIDATOR()                                                                   \
  if (!haveValidator()) {                                                                     \
    if (std::getenv("CI") && std::string(std::getenv("CI")) == "true")                        \
      FAIL() << "python3-jsonschema is missing (scripts/install-deps installs it)";           \
    GTEST_SKIP() << "python3-jsonschema is not installed (scripts/install-deps installs it)"; \
  }

TEST(ConfigSchema, ExampleConfigurationIsValid) {
  REQUIRE_VALIDATOR();
  // Each configuration file needs an example, even an optional one such as settings.json: a
  // missing example reads as empty text, which is not JSON, and the script fails.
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
  // Several cases sit just past a limit: 2147483648 is one above the largest int32_t, 100001 one
  // above kMaxTraceRuns, and 300 does not fit the 8-bit qos. The type cases rely on the list
  // annotateRecord writes, so "timer" passes and "timr" does not.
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
      // Types are the registered ones.
      {"data_sources.json", R"({"version": 1, "data": [{"id": "s", "type": "timr"}]})", false},
      {"data_sources.json", R"({"version": 1, "data": [{"id": "s", "type": "timer"}]})", true},
      {"actions.json", R"({"version": 1, "data": [{"id": "a", "type": "lgo"}]})", false},
      {"actions.json", R"({"version": 1, "data": [{"id": "a", "type": "smtp"}]})", true},
      {"actions.json", R"({"version": 1, "data": [{"id": "a", "type": null}]})", true},
      // Ignored by the daemon: most likely a typo.
      {"flows.json", R"({"version": 1, "data": [{"id": "f", "stpes": []}]})", false},
      {"data_sources.json",
       R"({"version": 1, "data": [{"id": "s", "transformations": [{"tpye": "copy"}]}]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    auto [status, out] = validate(c.file, c.document);
    // Expects exactly 1 for a rejected document, not just any nonzero status, so a validator that
    // could not run is not mistaken for a rejection.
    EXPECT_EQ(status, c.valid ? 0 : 1) << out;
  }
}

}  // namespace
}  // namespace tq
