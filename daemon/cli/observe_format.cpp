/*
 * Turns the daemon's answers to the observing verbs into text for people. Lookups go through
 * field(), fieldText() and listOf(), which replace a missing or wrongly typed value with null, a
 * fallback text or an empty list, so the formatters need no checks of their own for partial
 * answers. The formatters collect rows of cells, header first, and table() aligns them once all
 * rows are known. They return strings and leave the printing to the verbs.
 */
#include "cli/observe_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/text.h"

namespace tq::cli {

// The result refers into map, or to the shared static null when there is nothing to refer to. It
// is valid only as long as map lives, so a caller that passes a temporary must copy the result
// within the same expression.
const Value& field(const Value& map, std::string_view key) {
  static const Value kNull;
  if (!map.isMap()) return kNull;
  auto it = map.asMap().find(key);
  return it == map.asMap().end() ? kNull : it->second;
}

std::string fieldText(const Value& map, std::string_view key, std::string_view absent) {
  const Value& v = field(map, key);
  // A field that is present but null counts as missing too, so both print as the fallback.
  if (v.isNull()) return std::string(absent);
  return defaultText(v);
}

namespace {

// Rows as columns padded to their widest cell, two blanks apart.
std::string table(const std::vector<std::vector<std::string>>& rows) {
  // The first pass finds the widest cell of each column, the second pads. With RUN (3) above a
  // cell of 6 characters, RUN gets 6 - 3 + 2 = 5 blanks and the wide cell 2. Widths count bytes.
  std::vector<size_t> width;
  for (const auto& row : rows) {
    if (width.size() < row.size()) width.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // The last cell of a row gets no padding, so a long or empty final column adds no blanks at
      // the line's end.
      if (i + 1 < row.size()) line.append(width[i] - row[i].size() + 2, ' ');
    }
    out += line + '\n';
  }
  return out;
}

// Lets callers loop over a value of any kind. The static empty list is what makes returning a
// reference possible when v holds no list.
const List& listOf(const Value& v) {
  static const List kNone;
  return v.isList() ? v.asList() : kNone;
}

std::string origin(const Value& run) {
  std::string o = fieldText(run, "origin");
  // The trigger follows the origin after one blank, and only when the run has one.
  if (const Value& t = field(run, "trigger"); !t.isNull()) o += " " + defaultText(t);
  return o;
}

}  // namespace

// A value that is not a list gives the header line alone.
std::string runsTable(const Value& runs) {
  std::vector<std::vector<std::string>> rows{
      {"RUN", "FLOW", "ORIGIN", "STARTED", "OUTCOME", "ERRORS", "STEPS", "MS"}};
  for (const Value& run : listOf(runs)) {
    const Value& us = field(run, "duration_us");
    rows.push_back(
        {fieldText(run, "run_id"), fieldText(run, "flow"), origin(run), fieldText(run, "started"),
         fieldText(run, "outcome"), fieldText(run, "errors"), fieldText(run, "steps"),
         us.isNull() ? "-"
                     : fmt::format("{:.1f}",
                                   static_cast<double>(us.signedInteger().value_or(0)) / 1000.0)});
  }
  return table(rows);
}

std::string traceText(const Value& run) {
  std::string out = fmt::format("run {} of flow {} ({}), started {}", fieldText(run, "run_id"),
                                fieldText(run, "flow"), origin(run), fieldText(run, "started"));
  // The end time is left out of the header line when the run has none, instead of showing as "-".
  if (!field(run, "ended").isNull()) out += ", ended " + fieldText(run, "ended");
  out += fmt::format(": {}, {} error(s)\n", fieldText(run, "outcome"), fieldText(run, "errors"));
  std::vector<std::vector<std::string>> rows{
      {"  STEP", "ID", "TYPE", "OUTCOME", "NEXT", "MS", "ERROR"}};
  for (const Value& step : listOf(field(run, "trace"))) {
    // The indent is part of the first cell, as in the header "  STEP", so table() counts it in the
    // column's width and both stay aligned.
    rows.push_back({"  " + fieldText(step, "position"), fieldText(step, "id"),
                    fieldText(step, "type"), fieldText(step, "outcome"), fieldText(step, "target"),
                    fieldText(step, "duration_ms"), fieldText(step, "error", "")});
  }
  out += table(rows);
  // The field is present when the trace is incomplete, and its count then goes below the table.
  if (!field(run, "steps_omitted").isNull()) {
    out += fmt::format("  ... and {} more steps, not kept\n", fieldText(run, "steps_omitted"));
  }
  return out;
}

std::string whyText(const VarMap& answer, std::string_view id) {
  // The references taken below point into this value, so it has to stay alive until the text is
  // built.
  const Value a(answer);
  const Value& t = field(a, "trigger");
  // Compares the field's text, so a missing field, which reads as "-", counts as no.
  auto yes = [&](std::string_view key) { return fieldText(a, key) == "true"; };
  std::string out = fmt::format("trigger {}: ", id);
  if (!yes("configured")) {
    out += "no data source has this id\n";
  } else {
    out += fmt::format("{}, {}\n", yes("enabled") ? "enabled" : "DISABLED",
                       yes("is_trigger") ? "a trigger" : "NOT a trigger (\"trigger\" is false)");
  }
  std::vector<std::string> flows;
  for (const Value& f : listOf(field(a, "flows"))) flows.push_back(defaultText(f));
  out += flows.empty() ? std::string("enabled flows naming it: none\n")
                       : fmt::format("enabled flows naming it: {}\n", fmt::join(flows, ", "));
  // When the answer has no "trigger" map, t is null and these fallbacks fill the line: zero
  // counts, running unknown and "-" for the last event.
  out += fmt::format("events {}, runs started {}, running {}, last event {}\n",
                     fieldText(t, "events", "0"), fieldText(t, "runs_started", "0"),
                     fieldText(t, "running", "unknown"), fieldText(t, "last_event"));
  if (!field(t, "next_fire").isNull()) out += "next fire " + fieldText(t, "next_fire") + "\n";
  if (!field(t, "connection").isNull()) out += "connection " + fieldText(t, "connection") + "\n";
  if (!field(t, "last_error").isNull()) {
    out += fmt::format("last error at {}: {}\n", fieldText(t, "last_error_at"),
                       fieldText(t, "last_error"));
  }
  const List& events = listOf(field(t, "recent"));
  if (events.empty()) {
    out += "no events recorded since the daemon started\n";
    return out;
  }
  std::vector<std::vector<std::string>> rows{{"AT", "RUN", "FATE", "DETAIL"}};
  for (const Value& e : events) {
    std::string detail = fieldText(e, "detail", "");
    if (!field(e, "runs").isNull()) {
      // The old detail is read before the new text replaces it: 2 runs and the detail late give "2
      // run(s); late", and without a detail just "2 run(s)".
      detail =
          fmt::format("{} run(s){}", fieldText(e, "runs"), detail.empty() ? "" : "; " + detail);
    }
    rows.push_back(
        {fieldText(e, "at"), fieldText(e, "run_id"), fieldText(e, "fate"), std::move(detail)});
  }
  out += table(rows);
  return out;
}

std::string triggersTable(const Value& triggers) {
  std::vector<std::vector<std::string>> rows{{"TRIGGER", "TYPE", "RUNNING", "EVENTS", "RUNS",
                                              "LAST EVENT", "NEXT FIRE", "CONNECTION",
                                              "LAST ERROR"}};
  if (triggers.isMap()) {
    for (const auto& [id, h] : triggers.asMap()) {
      // The type falls back to the family, and to "-" when both are missing.
      std::string type = fieldText(h, "type", fieldText(h, "family"));
      // Only an explicit false marks the trigger; a missing "enabled" field leaves the type as it
      // is.
      if (fieldText(h, "enabled") == "false") type += " (disabled)";
      rows.push_back({id, type, fieldText(h, "running"), fieldText(h, "events", "0"),
                      fieldText(h, "runs_started", "0"), fieldText(h, "last_event"),
                      fieldText(h, "next_fire"), fieldText(h, "connection"),
                      fieldText(h, "last_error")});
    }
  }
  return table(rows);
}

}  // namespace tq::cli
