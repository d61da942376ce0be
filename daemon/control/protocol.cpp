/*
 * Translates control socket requests and responses between records and JSON, and compares secrets.
 * Decoding looks up known keys through field(), copies values of the right kind into a fresh
 * record and stops at the first wrong one, so a caller gets a whole record or an error. Encoding
 * appends the fields to a string in a fixed order and ends it with a line feed. The functions
 * share no state.
 */
#include "control/protocol.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/json.h"

namespace tq {

namespace {

// Folds a missing key and a JSON null into one case, nullptr. The pointer leads into `object` and
// is good only while that map lives unchanged.
const Value* field(const VarMap& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->second.isNull()) return nullptr;
  return &it->second;
}

// An absent field is a success that leaves `out` as it was, so the record's default stays.
Status readText(const VarMap& object, std::string_view key, std::string& out) {
  const Value* v = field(object, key);
  if (!v) return {};
  if (!v->isString()) return fail(fmt::format("{}: expected a text", key));
  out = v->asString();
  return {};
}

Status readObject(const VarMap& object, std::string_view key, VarMap& out) {
  const Value* v = field(object, key);
  if (!v) return {};
  if (!v->isMap()) return fail(fmt::format("{}: expected an object", key));
  out = v->asMap();
  return {};
}

}  // namespace

Result<SocketRequest> decodeSocketRequest(const VarMap& object) {
  SocketRequest r;
  Status st;
  // The chain stops at the first failure, so st holds the error of the first bad field in this
  // order, whatever their order in the JSON.
  if (!(st = readText(object, "secret", r.secret)) || !(st = readText(object, "cmd", r.cmd)) ||
      !(st = readText(object, "trigger", r.trigger)) || !(st = readText(object, "flow", r.flow)) ||
      !(st = readObject(object, "vars", r.vars))) {
    return std::unexpected(st.error());
  }
  // Only the observation commands read "run"; any other kind is ignored
  // rather than refused, so no earlier request changes meaning.
  if (const Value* run = field(object, "run"); run && run->isString()) r.run = run->asString();
  // Absent and null never enter this block and leave the list unset; [] passes through the loop
  // without a turn and sets an empty list.
  if (const Value* list = field(object, "allowed_run_as")) {
    if (!list->isList()) return fail("allowed_run_as: expected a list of texts");
    std::vector<std::string> names;
    names.reserve(list->asList().size());
    for (const Value& name : list->asList()) {
      if (name.isNull()) {
        // A null element keeps its place as an empty name.
        names.emplace_back();
      } else if (name.isString()) {
        names.push_back(name.asString());
      } else {
        return fail("allowed_run_as: expected a list of texts");
      }
    }
    r.allowedRunAs = std::move(names);
  }
  return r;
}

std::string encodeSocketRequest(const SocketRequest& request) {
  std::string out = "{";
  // A length above 1 means something already follows the opening brace, so a comma is due. A
  // request with only cmd "ping" becomes {"cmd":"ping"} without one.
  auto key = [&](std::string_view k) {
    if (out.size() > 1) out += ',';
    appendJsonString(out, k);
    out += ':';
  };
  auto text = [&](std::string_view k, const std::string& v) {
    if (v.empty()) return;
    key(k);
    appendJsonString(out, v);
  };
  text("secret", request.secret);
  text("cmd", request.cmd);
  text("trigger", request.trigger);
  text("flow", request.flow);
  text("run", request.run);
  if (!request.vars.empty()) {
    key("vars");
    appendJson(out, Value(request.vars));
  }
  // An empty list counts as an empty field here and is left out just like an unset one.
  if (request.allowedRunAs && !request.allowedRunAs->empty()) {
    key("allowed_run_as");
    out += '[';
    for (size_t i = 0; i < request.allowedRunAs->size(); ++i) {
      if (i > 0) out += ',';
      appendJsonString(out, (*request.allowedRunAs)[i]);
    }
    out += ']';
  }
  out += "}\n";
  return out;
}

// "ok" is written even when false, so every later field can start with a comma.
std::string encodeSocketResponse(const SocketResponse& response) {
  std::string out = response.ok ? "{\"ok\":true" : "{\"ok\":false";
  if (!response.error.empty()) {
    out += ",\"error\":";
    appendJsonString(out, response.error);
  }
  if (!response.states.empty()) {
    out += ",\"states\":";
    appendJson(out, Value(response.states));
  }
  if (!response.data.empty()) {
    out += ",\"data\":{";
    bool first = true;
    // Only the outer object is built by hand; each record goes through the common encoder. An
    // empty record is kept as {}, since its name alone may tell the reader something.
    for (const auto& [name, record] : response.data) {
      if (!first) out += ',';
      first = false;
      appendJsonString(out, name);
      out += ':';
      appendJson(out, Value(record));
    }
    out += '}';
  }
  out += "}\n";
  return out;
}

Result<SocketResponse> decodeSocketResponse(const Value& value) {
  if (!value.isMap()) return fail("response is not an object");
  const VarMap& object = value.asMap();
  SocketResponse r;
  // Without "ok" the record keeps its default, so such a response reads as a failure.
  if (const Value* ok = field(object, "ok")) {
    if (ok->kind() != Kind::Bool) return fail("ok: expected a boolean");
    r.ok = ok->asBool();
  }
  Status st;
  if (!(st = readText(object, "error", r.error)) ||
      !(st = readObject(object, "states", r.states))) {
    return std::unexpected(st.error());
  }
  if (const Value* data = field(object, "data")) {
    if (!data->isMap()) return fail("data: expected an object");
    for (const auto& [name, record] : data->asMap()) {
      if (record.isNull()) {
        // Indexing alone creates the empty record, so a name with a null value is not lost.
        r.data[name];
      } else if (record.isMap()) {
        r.data[name] = record.asMap();
      } else {
        return fail("data: expected an object of objects");
      }
    }
  }
  return r;
}

bool secretMatches(std::string_view configured, std::string_view given) {
  // Without this test an empty configured secret would equal an empty given one.
  if (configured.empty()) return false;
  // Every byte of the longer text is visited whatever the content; only the
  // lengths shape the loop.
  const size_t n = std::max(configured.size(), given.size());
  // Missing bytes count as 0 below, so "a" and "a" plus a zero byte would look equal if the
  // lengths did not set diff first.
  unsigned diff = configured.size() == given.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char a = i < configured.size() ? static_cast<unsigned char>(configured[i]) : 0;
    unsigned char b = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    // Differing bits are only ever added: 't' ^ 'T' is 0x20, and no later equal byte clears it.
    diff |= static_cast<unsigned>(a ^ b);
  }
  // Keep the compiler from turning the loop into an early exit.
  volatile unsigned result = diff;
  return result == 0;
}

}  // namespace tq
