// The records of the control socket protocol and their JSON forms.
//
// Requests are JSON objects; fields are matched by their exact key. Responses
// are written as compact JSON lines whose keys keep the record's order (ok,
// error, states, data) and leave out empty fields; values inside use the
// common encoder (sorted keys, "<", ">" and "&" escaped).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/value.h"

namespace tq {

struct SocketRequest {
  std::string secret;
  std::string cmd;
  std::string trigger;  // "trigger"
  std::string flow;     // "execute_flow"
  VarMap vars;          // "trigger" and "execute_flow"
  std::string run;      // "trace": a run identifier (read only when it is a text)
  // "update_privileged_config": absent (or null) and empty are different:
  // the first is written as null, the second as [].
  std::optional<std::vector<std::string>> allowedRunAs;
};

using DataRecords = std::map<std::string, VarMap, std::less<>>;

struct SocketResponse {
  bool ok = false;
  std::string error;
  VarMap states;     // "get_states"
  DataRecords data;  // "get_data", and the system object of "ping" and "version"
};

// Decodes a request object. A field of the wrong JSON kind is an error; null
// leaves a field empty; unknown keys are ignored.
Result<SocketRequest> decodeSocketRequest(const VarMap& object);

// The request as the flow client sends it: compact JSON, keys in the record's
// order, empty fields left out, followed by a line feed.
std::string encodeSocketRequest(const SocketRequest& request);

// The response as one compact JSON line (with its line feed).
std::string encodeSocketResponse(const SocketResponse& response);

// Decodes a response value; an error when it is not an object or a field has
// the wrong kind.
Result<SocketResponse> decodeSocketResponse(const Value& value);

// Compares a presented secret with the configured one in time that does not
// depend on where they differ. An empty configured secret matches nothing.
bool secretMatches(std::string_view configured, std::string_view given);

}  // namespace tq
