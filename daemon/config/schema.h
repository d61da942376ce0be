// JSON Schemas (draft 2020-12) of the configuration files, made from the
// decoders' own table of fields, so that they cannot drift from what the
// daemon reads. An editor pointed at them completes keys and flags typos and
// values of the wrong kind.
//
// Keys are matched as the decoders match them: exactly or without regard to
// letter case; other keys are refused here although the daemon ignores them
// (they are likely typos; "trellquind check" reports them too). JSON null is
// accepted wherever the daemon accepts it (it leaves a field empty).
//
// Integer fields are "integer" with the field's range. The daemon reads only
// integer literals there and refuses 1.0 or 1e0; JSON Schema has no way to
// say so (its numbers carry no notation, and 1.0 is an integer to it), so
// such values pass the schemas and are left to "trellquind check".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tq {

// The most runs "settings.json" may ask to keep traced ("trace_runs").
inline constexpr size_t kMaxTraceRuns = 100000;

// The file names the schemas are for: "data_sources.json" and the rest.
std::vector<std::string_view> schemaFiles();

// The schema of one configuration file, pretty-printed, or "" for a name
// that is no configuration file. Its file name is the configuration file's
// with ".json" replaced by ".schema.json".
std::string configSchema(std::string_view file);

}  // namespace tq
