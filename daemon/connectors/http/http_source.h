// HTTP as a data source ("http" sources, fetchHTTP), as a polling trigger
// (one task per enabled "http" source with `trigger` set) and as an action
// ("http" actions, Action_http). All three build their request the same way
// (see http_client.h for what goes on the wire):
//   - `address` and `payload` are expanded as templates against the request
//     variables: the get step's parameters, a fresh copy of the states before
//     every poll, or the action's parameters;
//   - `content_type`, `username` and `password` are used as configured;
//   - `timeout` is the time limit of the whole exchange (redirects and body
//     included): 10 s by default and when it does not parse (with a log
//     line), none when zero or negative.
// The source upper-cases `method`, sends a body only when the expanded
// payload is non-empty, accepts only 2xx and extracts the body with
// `format`, `pattern` and `delimiter`. The action sends `method` as
// configured, always attaches the body (for GET and HEAD only when
// non-empty), accepts any status below 400 and does not read the body.
//
// A method that is not an HTTP token, a content type with CR or LF and a URL
// that does not parse are refused before anything is sent. An answer over
// the budget (`max_size`, 4 MiB by default: kDefaultBodyBudget) is refused
// as soon as it is known to be (announced, or read that far), whatever the
// status and whether the body is wanted or not; a body whose variables
// would take more than kDecodedBudgetFactor times the budget is refused
// before extraction. Both are logged through refuseOverBudget and are
// errors of the request. Values from the peer are cut in the log lines
// (cutText); a URL's password never reaches the log.
//
// The trigger polls at once when started, then after every success waits
// `interval` (none when zero or unparseable) and after every failure at least
// 5 s. Every successful poll whose result passes the filters fires the flows
// with that result (transformed when the source has transformations). A stop
// ends a wait at once and aborts a poll in flight. The task reports to the
// engine's trigger records: running while it polls, and every failed poll as
// the trigger's last error ("request failed: ...").
//
// Thread-safety: start() and stop() are called by the engine from one reload
// at a time; each task works on its own copy of its data source. fetchHTTP
// and Action_http may be called from any thread.
#pragma once

#include <stop_token>
#include <string>

#include "config/records.h"
#include "core/error.h"
#include "core/task.h"
#include "core/value.h"
#include "engine/engine.h"

namespace tq {

struct HttpOptions {
  // The system's trusted certificates: the folder, used beside the engine's
  // extra CA file, and the same set as one file, used alone without it.
  std::string systemCaPath = "/etc/ssl/certs";
  std::string systemCaBundle = "/etc/ssl/certs/ca-certificates.crt";
};

// Errors: "http source '%s' requires an address", the request checks of
// http_client.h, the transfer's errors (an answer over the budget among
// them), "http error, status code: %d", "decoded body of N bytes is over the
// limit of L bytes" and "parse error from %s: %v" (the configured address).
// Logs the request line
// and, where it applies, the invalid-timeout line. A stop on `st` aborts the
// request.
Result<VarMap> fetchHTTP(Engine& engine, const std::string& runId, const DataSource& source,
                         const VarMap& vars, const HttpOptions& options = {},
                         std::stop_token st = {});

// Errors: "missing address", the request checks, the transfer's errors and
// "HTTP error status: %d" (status 400 and above).
Status Action_http(const CallContext& call, const Action& action, const VarMap& params,
                   const HttpOptions& options = {});

class HttpTriggers final : public TriggerFamily {
 public:
  explicit HttpTriggers(HttpOptions options = {}) : options_(std::move(options)) {}
  // StartHTTPTriggers: one task per enabled "http" trigger.
  void start(Engine& engine) override;
  // StopHTTPTriggers: requests every task to stop, without waiting.
  void stop(Engine& engine) override;

  // The body of one trigger task.
  static void startHTTPTriggerLoop(Engine& engine, std::stop_token st, const DataSource& source,
                                   const HttpOptions& options);

 private:
  const HttpOptions options_;
  TaskSet http_trigger_tasks;  // by data source id
};

// The HTTP connector: the "http" trigger family, fetcher (with the get step's
// parameters) and action.
class HttpConnector final : public Connector {
 public:
  explicit HttpConnector(HttpOptions options = {}) : options_(std::move(options)) {}
  void install(Registry& registry) override;

 private:
  const HttpOptions options_;
};

}  // namespace tq
