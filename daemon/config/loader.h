// Reading the configuration files into records.
//
// Every file is a versioned envelope {"version": 1, "data": ...}. The reading
// rules hold for the envelope and for every record inside "data":
//  - an object key fills the field of the same name; when no key has exactly
//    that name, a key equal to it without regard to letter case does ("ID",
//    "Id" fill "id"). Keys of maps ("params", "filters", value maps) are kept
//    as written;
//  - keys that name no field are ignored;
//  - null leaves the field empty (empty text, false, 0, empty list or map);
//  - a value of the wrong kind fails the whole file: text for a boolean, an
//    object for a list, a number with a fraction or exponent, or outside the
//    range, for an integer field (int32, "qos" uint8);
//  - fields of type Value take any JSON; numbers in them are 64-bit floats;
//  - when a key repeats in one object, the last one wins.
//
// Error texts name the file. A syntax error also names the line and column
// where the JSON reader stopped; a wrong kind names the place inside the file
// ("data[3].steps[0].if[1].group"). Error texts never quote a text value of
// the file, so passwords and the shared secret cannot leak into the log.
//
// All functions are pure apart from reading the file, and safe to call from
// any thread. Hostile input cannot crash them: nesting beyond kMaxJsonDepth is
// refused by the JSON reader, and Values are converted without recursion.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.h"
#include "core/error.h"
#include "core/value.h"

namespace tq {

// "secret.json".
struct SecretFile {
  std::string SharedSecret;  // key "shared_secret"
};

// "settings.json", which may be absent: what the daemon keeps beside the
// tables.
struct SettingsFile {
  // Key "trace_runs": how many recent runs are kept traced, 0 to
  // kMaxTraceRuns (config/schema.h); unset: the daemon's default.
  std::optional<int32_t> TraceRuns;
};

// The only accepted envelope version.
inline constexpr int32_t kConfigVersion = 1;

// Decoders of an envelope's "data" (as read by decodeJson with keepIntegers).
// Null yields an empty result. Errors name the place inside "data" with the
// prefix "data", e.g. "data[2].qos: ...".
Result<std::vector<DataSource>> decodeDataSources(const Value& data);
Result<std::vector<Action>> decodeActions(const Value& data);
Result<FlowList> decodeFlows(const Value& data);
Result<ValueMaps> decodeValueMaps(const Value& data);
Result<SecretFile> decodeSecret(const Value& data);
// A trace_runs outside 0 to kMaxTraceRuns is an error like a wrong kind:
// "data.trace_runs: number 200001 out of range (0 to 100000)".
Result<SettingsFile> decodeSettings(const Value& data);

// The largest configuration file read, in bytes (16 MiB).
inline constexpr uint64_t kMaxConfigFileSize = 16 * 1024 * 1024;
// "secret.json" is read only below 1 MiB, and never through a symbolic link.
inline constexpr uint64_t kMaxSecretFileSize = uint64_t{1} << 20;

// What a file was when it was read: the same device, inode, size and
// modification time count as unchanged.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};

// How a file is read; every read is bounded: the size is checked on the
// opened descriptor before anything is read, and the read stops past the
// limit (the file may grow, or not be a regular file).
//   Config  configuration files: at most kMaxConfigFileSize bytes. Errors
//           "open PATH: <reason>", "read PATH: <reason>",
//           "PATH: file too large (N bytes, limit 16777216)".
//   Secret  a file that holds a secret, in the user's folder: opened without
//           following a link and without waiting for a writer (a FIFO), read
//           only when it is a regular file below kMaxSecretFileSize
//           bytes. Errors "open PATH: <reason>", "stat PATH: <reason>",
//           "PATH is not a regular file", "PATH is too large (N bytes, at
//           most 1048575)", "read PATH: <reason>".
enum class FileRule { Config, Secret };
struct FileText {
  std::string text;
  FileStamp stamp;
  bool unchanged = false;  // the stamp equals `unchangedIf`: nothing was read
};
Result<FileText> readConfigFile(const std::string& path, FileRule rule = FileRule::Config,
                                const std::optional<FileStamp>& unchangedIf = std::nullopt);

// Reads the file at `path`, checks the envelope and returns its "data" (null
// when the key is absent). Errors:
//   "open PATH: <reason>" / "read PATH: <reason>"   the file cannot be read;
//   "PATH: file too large (N bytes, limit 16777216)" the file is above kMaxConfigFileSize;
//   "PATH: <JSON reader error>"                      invalid JSON (with line and column);
//   "PATH: version: <kind error>"                    "version" is not an int32 literal;
//   "config version %d not supported in %s"          "version" is not 1 (absent counts as 0).
Result<Value> readVersioned(const std::string& path);
// The same for a file's text already read; `path` only names it in errors.
Result<Value> parseVersioned(const std::string& path, std::string_view text);

// readVersioned, then decodes "data" into `target`. On any error `target` is
// left unchanged; the error of a wrong kind in "data" reads "PATH: data...: ...".
Status loadVersioned(const std::string& path, std::vector<DataSource>& target);
Status loadVersioned(const std::string& path, std::vector<Action>& target);
Status loadVersioned(const std::string& path, FlowList& target);
Status loadVersioned(const std::string& path, ValueMaps& target);
Status loadVersioned(const std::string& path, SecretFile& target);

// Reads a configuration file the way readVersioned does (the size limit
// included), for tools that need its text.
Result<std::string> readConfigText(const std::string& path);

// The records of the files, and the keys each decodes: the one table the
// decoders use, for checks and schemas that must not drift from it.
enum class RecordKind {
  Envelope,
  Secret,
  Settings,
  DataSource,
  Action,
  Flow,
  Step,
  Condition,
  Transformation,
  TypedArg,
};
std::vector<std::string_view> recordKeys(RecordKind kind);
// Whether `key` fills a field of the record, exactly or without regard to
// letter case, as the decoders match keys.
bool isRecordKey(RecordKind kind, std::string_view key);

// `name` joined to the configuration directory with one "/". An empty
// directory yields "/name": never a path relative to the working directory.
std::string configFilePath(const std::string& directory, const std::string& name);

}  // namespace tq
