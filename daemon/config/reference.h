// The JSON Schemas under schema/ and the configuration reference
// (docs/CONFIGURATION.md), made from what the daemon itself knows: the
// decoders' table of fields (config/schema.h), the types the connectors
// describe in the registry, and the step types, condition operators,
// transformation types and functions the check knows. The schema test
// compares the files with what these functions give, so they cannot drift.
#pragma once

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "config/schema.h"
#include "engine/config_check.h"
#include "engine/connector.h"

namespace tq::reference {

// Both views borrow their text. The tables below point them at string literals, which live as long
// as the program; an Entry built from a temporary std::string would be left dangling.
struct Entry {
  std::string_view name;
  std::string_view description;
};

// Fields every data source or action has, whatever its type.
inline constexpr Entry kCommonSourceFields[] = {
    {"id", "the data source's id, which steps and flows name"},
    {"name", "a name for people; the daemon does not read it"},
    {"type", "what the data source is"},
    {"enabled", "a trigger runs only when true"},
    {"trigger", "true: the data source is a trigger that starts the flows naming it"},
    {"filters",
     "trigger: variable name to the value it must have (\"*\": any); events that "
     "do not match start nothing"},
    {"transformations",
     "what turns the raw result or the trigger's variables into the "
     "variables handed on"},
    {"max_size", "the largest message or answer accepted, in bytes; 0: the connector's default"},
};
// These texts are used twice: as the rows of the table that opens the actions chapter, and as the
// first part of the matching property's description in the schema. Changing one therefore changes
// both generated files.
inline constexpr Entry kCommonActionFields[] = {
    {"id", "the action's id, which action steps name"},
    {"name", "a name for people; the daemon does not read it"},
    {"type", "what the action does"},
    {"enabled", "kept; running an action does not read it"},
    {"max_size", "the largest answer accepted, in bytes; 0: the connector's default"},
};

// The order here does not reach the output: nameTable walks the check's own list of names and
// looks each one up. An entry the check does not know is never printed, while a known name with no
// entry ends up in `undocumented`.
inline constexpr Entry kStepTypes[] = {
    {"get",
     "reads the data source \"source\" (with the parameters expanded) or, with "
     "\"function\", an internal function; the result goes into the run's variables "
     "through \"mapping\" (result key to variable) or as a whole"},
    {"math",
     "evaluates params \"in\" (expanded; it must hold a placeholder) into the number "
     "variable named by params \"out\""},
    {"wait", "waits params \"duration\""},
    {"round",
     "rounds the variable named by params \"in\" to params \"decimals\" places into "
     "params \"out\""},
    {"action",
     "runs the action \"action\" (a configured id, or an action type) with the "
     "parameters expanded, or with \"function\" a function below"},
    {"branch", "goes to \"goto\" when its conditions hold, else to \"goto_alt\""},
    {"string",
     "rewrites params \"in\" (expanded) by \"function\" into the variable named by "
     "params \"out\"; replace reads \"search\" and \"replace\", regex_replace "
     "\"pattern\" and \"replace\""},
    {"throttle",
     "goes on at most once per params \"duration\" (per value of the variables "
     "listed in params \"scope\"); else goes to \"goto_alt\""},
};
// Equality looks at the kind before the value: by these rows the number 1 against the text "1"
// fails "==" and satisfies "!=". The four ordering operators hold only when both sides are
// numbers.
inline constexpr Entry kConditionOps[] = {
    {"exists", "the left side is not null"},
    {"==", "both sides are of the same kind and equal"},
    {"!=", "the sides differ in kind or value"},
    {"<", "both sides are numbers, the left smaller"},
    {">", "both sides are numbers, the left larger"},
    {"<=", "both sides are numbers, the left not larger"},
    {">=", "both sides are numbers, the left not smaller"},
    {"regex", "the right side, a regular expression, matches somewhere in the left side's text"},
};
// Some names, such as "trim" and "regex_replace", also stand in kStringFunctions. The lists are
// looked up separately, so a change in behaviour shared by both needs its wording changed in both.
inline constexpr Entry kTransformationTypes[] = {
    {"copy", "the input value \"in\" as it is"},
    {"math", "\"in\" expanded (it must hold a placeholder), then evaluated; a number"},
    {"template", "\"in\" expanded; a text"},
    {"round", "the value \"in\" rounded to \"decimal_places\"; a number"},
    {"value_map", "the entry of the value map \"map\" for the value's text"},
    {"format_date", "the text \"in\" read by \"in_format\" and written by \"out_format\""},
    {"find_in_array",
     "in the list \"in\", the first element whose \"match_path\" is "
     "\"match_value\"; its \"extract_path\""},
    {"trim", "the text without leading and trailing white space"},
    {"lowercase", "the text in lower case"},
    {"uppercase", "the text in upper case"},
    {"replace", "every \"search\" in the text replaced by \"replace\""},
    {"regex_replace", "every match of \"pattern\" replaced by \"replace\" ($1, ${name})"},
};
// The texts begin with the result keys a function gives, since those keys are what a get step's
// "mapping" turns into variable names.
inline constexpr Entry kGetFunctions[] = {
    {"time",
     "epoch, hour, minute, second, weekday, day, month, year, date, time, "
     "weekday_name, month_name of now, in local time"},
    {"state", "state: the state named by params \"name\""},
    {"device", "hostname"},
    {"random", "value: a number from 0 to 99"},
    {"darkness",
     "is_dark, sunrise, sunset (and their hours and minutes) for params "
     "\"latitude\" and \"longitude\""},
};
// The set_variable text leans on the set_state one for where the value comes from (variable, then
// static, then template), so that order has to stay spelled out there.
inline constexpr Entry kActionFunctions[] = {
    {"set_state",
     "writes the state params \"name\" with the variable named by params "
     "\"variable\", else params \"static\", else params \"template\" expanded"},
    {"set_variable", "sets the run variable params \"name\", taking the value as set_state"},
};
inline constexpr Entry kStringFunctions[] = {
    {"trim", "removes leading and trailing white space"},
    {"lowercase", "to lower case"},
    {"uppercase", "to upper case"},
    {"replace", "replaces every \"search\" by \"replace\""},
    {"regex_replace", "replaces every match of \"pattern\" by \"replace\""},
};

// A linear scan in which the first match wins. A missing name gives an empty view, and callers
// test for exactly that, so an entry with an empty description counts as having none. The result
// points into the entry's own text and is not a copy.
inline std::string_view lookup(std::span<const Entry> entries, std::string_view name) {
  for (const Entry& e : entries) {
    if (e.name == name) return e.description;
  }
  return {};
}

// The note carries its own leading space, so the caller can append it directly to a description,
// and a field with neither flag adds nothing. The combined case has to be tested first: a field
// that is both required and templated would otherwise stop at " (required)".
inline std::string fieldNote(const FieldInfo& f) {
  if (f.required && f.templated) return " (required; placeholders expanded)";
  if (f.required) return " (required)";
  if (f.templated) return " (placeholders expanded)";
  return {};
}

// "http: the URL (required); ping: ..." for a record field, from the common
// fields and every type that reads it.
inline std::string fieldDescription(const Registry& registry, TypeKind kind,
                                    std::span<const Entry> common, std::string_view key) {
  // Starts with the common text, or with "" when the key is not a common one. A key known neither
  // there nor to a described type thus gives "", which annotateRecord takes as "leave the property
  // alone".
  std::string out(lookup(common, key));
  for (const TypeInfo* t : registry.described(kind)) {
    // Only the record's own fields are searched. A type's params are given in an action step, not
    // in the record, so they have no property in this schema and appear only in the Markdown
    // reference.
    for (const FieldInfo& f : t->fields) {
      if (f.name != key) continue;
      if (!out.empty()) out += "; ";
      // The parts follow the order in which the registry gives the types. The schema test compares
      // the files as exact text, so a different order there means regenerated files even when no
      // description changed.
      out += fmt::format("{}: {}{}", t->name, f.description, fieldNote(f));
    }
  }
  return out;
}

// Changes `record` in place. It has to be the record's schema object with its "properties"
// present: operator[] on a mutable JSON value adds a missing key instead of failing, so a wrong
// path would yield a new, nearly empty object and no error.
inline void annotateRecord(nlohmann::ordered_json& record, const Registry& registry, TypeKind kind,
                           std::span<const Entry> common) {
  auto& props = record["properties"];
  for (auto it = props.begin(); it != props.end(); ++it) {
    const std::string text = fieldDescription(registry, kind, common, it.key());
    // The description goes into the property's own object, not into `props`, so the iterator stays
    // valid. A property nobody describes gets no "description" key at all, rather than an empty
    // one.
    if (!text.empty()) it.value()["description"] = text;
  }
  // ordered_json keeps an object's members in a vector, so adding a key to `props` later could
  // invalidate this reference. The lines below add only inside `type` itself.
  auto& type = props["type"];
  // Starting from a fresh array drops a list that was already there, so annotating the same record
  // again does not double the names.
  type["enum"] = nlohmann::ordered_json::array();
  for (const TypeInfo* t : registry.described(kind)) type["enum"].push_back(std::string(t->name));
  // An "enum" admits only the values it lists, whatever else the property allows. Without null
  // here, a record with "type": null would be rejected although the daemon reads null as an empty
  // field.
  type["enum"].push_back(nullptr);
}

// The schema of a configuration file, with the types and field descriptions
// of data sources and actions; "" for a name that is no configuration file.
inline std::string schema(std::string_view file, const Registry& registry) {
  std::string text = configSchema(file);
  // Files other than the two with typed records are returned exactly as configSchema wrote them.
  // The empty text of an unknown name also leaves here, before the parser, which throws on empty
  // input.
  if (text.empty() || (file != "data_sources.json" && file != "actions.json")) return text;
  // ordered_json keeps the keys in the order they were read; the plain json type would sort them
  // and reshuffle the whole schema file.
  auto doc = nlohmann::ordered_json::parse(text);
  if (file == "data_sources.json") {
    annotateRecord(doc["$defs"]["data_source"], registry, TypeKind::DataSource,
                   kCommonSourceFields);
  } else {
    annotateRecord(doc["$defs"]["action"], registry, TypeKind::Action, kCommonActionFields);
  }
  // dump ends without a line break, so one is added to finish the file's last line. The
  // indentation and this newline are part of what the schema test compares.
  return doc.dump(2) + "\n";
}

// A Markdown table cell: no line breaks, "|" escaped.
inline std::string cell(std::string_view text) {
  // A bare "|" would start a new column and a line break would end the row. For example, "a|b", a
  // line break and "c" become "a\|b c" on one line.
  std::string out;
  for (char c : text) {
    if (c == '|')
      out += "\\|";
    else if (c == '\n')
      out += ' ';
    else
      out += c;
  }
  return out;
}

// False gives an empty cell, so in the Required and Expanded columns only the fields that have the
// property stand out.
inline std::string yes(bool b) { return b ? "yes" : ""; }

// A description as a sentence: its first letter in upper case.
inline std::string sentence(std::string_view text) {
  std::string out(text);
  // Only the ASCII letters a to z are raised, without regard to the locale; text that starts with
  // a quote, a digit or a capital stays as it is. No full stop is added: the callers write it
  // after the text, so type descriptions should not end with one.
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

inline void fieldTable(std::string& out, std::span<const FieldInfo> fields, std::string_view what) {
  // Without fields not even the header is written, so an action type without step parameters
  // simply has no second table.
  if (fields.empty()) return;
  // The leading line break makes the blank line that separates the table from the paragraph before
  // it.
  out += fmt::format("\n| {} | Required | Expanded | Meaning |\n|---|---|---|---|\n", what);
  for (const FieldInfo& f : fields) {
    out += fmt::format("| `{}` | {} | {} | {} |\n", f.name, yes(f.required), yes(f.templated),
                       cell(f.description));
  }
}

// The names of one list the check knows, each with its description; names
// without one are added to `undocumented`.
inline void nameTable(std::string& out, KnownNames which, std::span<const Entry> entries,
                      std::string_view what, std::vector<std::string>& undocumented) {
  out += fmt::format("\n| {} | Meaning |\n|---|---|\n", what);
  // The check's list drives the loop, so a name added to the check shows up here without a change
  // to this function.
  for (std::string_view name : knownNames(which)) {
    std::string_view text = lookup(entries, name);
    // The row is still written, with an empty meaning, so the document stays complete while the
    // caller learns which names lack a text.
    if (text.empty()) undocumented.push_back(std::string(name));
    out += fmt::format("| `{}` | {} |\n", cell(name), cell(text));
  }
}

// docs/CONFIGURATION.md. Names the check knows that have no description
// here are added to `undocumented`.
inline std::string configurationReference(const Registry& registry,
                                          std::vector<std::string>& undocumented) {
  // This text ends with the header of the common fields' table, and the loop below adds its rows.
  // Nothing may be put between the two, or the rows would no longer belong to the table.
  std::string out =
      "# Configuration reference\n\n"
      "<!-- Generated by the schema test (daemon/config/schema_test.cpp) from the connectors'\n"
      "     type descriptions; run it with TQ_UPDATE_SCHEMAS=1 to rewrite this file. -->\n\n"
      "The configuration folder holds `data_sources.json`, `actions.json`, `flows.json`,\n"
      "`value_maps.json`, `secret.json` and, optionally, `settings.json`, each of the form\n"
      "`{\"version\": 1, \"data\": ...}`. Keys are matched exactly or without regard to letter\n"
      "case. The JSON Schemas in `schema/` describe every key; `trellquind check -c FOLDER`\n"
      "reports what the daemon would refuse or ignore.\n\n"
      "Fields marked *expanded* have their `{{name}}` placeholders replaced before use: for a\n"
      "data source by the get step's parameters (or, for a polling trigger, the states), for\n"
      "an action by the action step's parameters, which the step has already expanded against\n"
      "the run's variables.\n\n"
      "## Data sources (`data_sources.json`)\n\n"
      "Every data source has these fields:\n\n| Field | Meaning |\n|---|---|\n";
  for (const Entry& e : kCommonSourceFields) {
    out += fmt::format("| `{}` | {} |\n", e.name, cell(e.description));
  }
  for (const TypeInfo* t : registry.described(TypeKind::DataSource)) {
    // The last branch takes whatever is not a trigger, including a type that is neither readable
    // nor a trigger. The schema test rules that combination out by requiring at least one of the
    // two flags.
    std::string_view use = t->readable && t->trigger ? "read by get steps; can be a trigger"
                           : t->trigger              ? "a trigger only"
                                                     : "read by get steps only";
    out += fmt::format("\n### `{}`\n\n{} ({}).\n", t->name, sentence(t->description), use);
    fieldTable(out, t->fields, "Field");
    // Gives the names under which a trigger hands its event data to the flow; a type that declares
    // none gets no heading.
    if (!t->variables.empty()) {
      out += "\n| Trigger variable | Meaning |\n|---|---|\n";
      for (const VariableInfo& v : t->variables) {
        out += fmt::format("| `{}` | {} |\n", cell(v.name), cell(v.description));
      }
    }
  }
  out +=
      "\n## Actions (`actions.json`)\n\nEvery action has these fields:\n\n"
      "| Field | Meaning |\n|---|---|\n";
  for (const Entry& e : kCommonActionFields) {
    out += fmt::format("| `{}` | {} |\n", e.name, cell(e.description));
  }
  out +=
      "\nA step may name an action type instead of a configured action: it runs that type\n"
      "with no fields set.\n";
  for (const TypeInfo* t : registry.described(TypeKind::Action)) {
    out += fmt::format("\n### `{}`\n\n{}.\n", t->name, sentence(t->description));
    fieldTable(out, t->fields, "Field");
    // Fields belong to the configured action, while params come from the step that runs it, so
    // they are listed apart. A step that names a bare type can supply only the latter.
    fieldTable(out, t->params, "Step parameter");
  }
  out +=
      "\n## Flows (`flows.json`)\n\n"
      "A flow runs its steps in order from the first; a step's \"goto\" (or \"goto_alt\"\n"
      "when it fails) names the next step, \"end\" ends the run. A step runs only when its\n"
      "\"if\" conditions hold.\n\n### Step types\n";
  // The calls from here on share `undocumented`, which only grows. Each must pair a list of the
  // check with its own table: a wrong pairing still compiles, as all tables have the same element
  // type, and shows itself only through names without a description.
  nameTable(out, KnownNames::StepTypes, kStepTypes, "Type", undocumented);
  out += "\n### Functions of get steps\n";
  nameTable(out, KnownNames::GetFunctions, kGetFunctions, "Function", undocumented);
  out += "\n### Functions of action steps\n";
  nameTable(out, KnownNames::ActionFunctions, kActionFunctions, "Function", undocumented);
  out += "\n### Functions of string steps\n";
  nameTable(out, KnownNames::StringFunctions, kStringFunctions, "Function", undocumented);
  out +=
      "\n### Condition operators\n\n"
      "A condition compares its left side (\"left_var\", \"left_state\" or \"left_const\")\n"
      "with its right side (\"right_var\", \"right_state\" or \"right_const\"); conditions\n"
      "are joined left to right, by OR where \"logic\" is \"or\", else by AND.\n";
  nameTable(out, KnownNames::ConditionOps, kConditionOps, "Operator", undocumented);
  // Transformations come last in a chapter of their own, because they belong to data sources and
  // not to flows, whose steps, functions and operators fill the chapter before.
  out +=
      "\n## Transformations\n\n"
      "A data source's \"transformations\" run in order; each reads \"in\" and writes the\n"
      "output variable \"out\". One that fails ends the list unless it is \"optional\".\n";
  nameTable(out, KnownNames::TransformationTypes, kTransformationTypes, "Type", undocumented);
  return out;
}

}  // namespace tq::reference
