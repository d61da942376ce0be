/*
 * Fetches the daemon's data records in one request and prints either the whole map or the single
 * record picked out of it here, so the choice by NAME is made on the client's side.
 */
#include <cstdio>

#include "cli/client.h"
#include "cli/verb.h"
#include "core/json.h"

namespace tq::cli {

int verbData(Invocation& inv) {
  std::string name;
  VerbArgs args(inv);
  args.arg("NAME", "The data record to print", name, false)
      .describe(
          "Without NAME prints every data record as one JSON object (record name to\n"
          "fields). With NAME prints that record's fields as a JSON object; a NAME\n"
          "that is no record makes the exit status 1.");
  if (auto done = args.parse()) return *done;
  auto client = ControlClient::open(inv.options);
  if (!client) return client.error();
  auto answer = (*client)->ask(request("get_data"));
  if (!answer) return answer.error();
  VarMap data;
  // An answer whose "data" is missing or no map leaves data empty: without NAME that prints an
  // empty map, with NAME it ends as an unknown record.
  if (auto it = answer->find("data"); it != answer->end() && it->second.isMap()) {
    data = it->second.asMap();
  }
  if (name.empty()) {
    printLine(encodeJson(Value(std::move(data))));
    return kExitOk;
  }
  auto it = data.find(name);
  if (it == data.end()) {
    std::fprintf(stderr, "trellquind: no data record named '%s'\n", name.c_str());
    return kExitFailed;
  }
  printLine(encodeJson(it->second));
  return kExitOk;
}

}  // namespace tq::cli
