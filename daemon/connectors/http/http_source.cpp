/*
 * Connects the HTTP client to the engine as a data source, a polling trigger and an action.
 * fetchHTTP and Action_http expand the configured templates, check the result, fill an HttpRequest
 * and hand it to performHttp; fetchHTTP then parses the answer into variables, while Action_http
 * looks only at the status. HttpTriggers runs one task per enabled trigger source, and each task
 * calls fetchHTTP repeatedly and routes what it gets into the engine. HttpConnector::install
 * registers all three under the name "http".
 */
#include "connectors/http/http_source.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "connectors/http/http_client.h"
#include "core/duration.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/budget.h"
#include "engine/dispatch.h"
#include "shaping/payload.h"
#include "shaping/payload_cost.h"
#include "shaping/template.h"

namespace tq {

namespace {

using namespace std::chrono_literals;

// The log text in timeLimit and the field descriptions further down repeat this figure as "10s",
// so they have to change with it.
constexpr Duration kDefaultTimeout = 10s;
// The shortest pause after a failed poll. An interval of 2s is stretched to 5s after a failure,
// while one of 60s stays as it is.
constexpr Duration kMinRetry = 5s;

std::string upperAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The time limit of one request; `who` names the caller in the log line.
Duration timeLimit(const std::string& runId, const std::string& timeout, std::string_view who) {
  // A bad timeout does not stop the request: it is logged and the default applies. A value that
  // parses is returned unchanged, and performHttp takes zero or less as no limit.
  if (timeout.empty()) return kDefaultTimeout;
  auto parsed = parseDuration(timeout);
  if (!parsed) {
    logf("[{}] {} - invalid timeout '{}', defaulting to 10s: {}", runId, who, timeout,
         parsed.error().message);
    return kDefaultTimeout;
  }
  return *parsed;
}

// The budget of a source's or action's answers.
size_t bodyBudget(int32_t maxSize) {
  // Zero and negative sizes mean that none was configured and select the default.
  return maxSize > 0 ? static_cast<size_t>(maxSize) : kDefaultBodyBudget;
}

// The checks made before a request exists.
Status checkRequest(const std::string& method, const std::string& url,
                    const std::string& contentType) {
  // The two text checks come first because checkUrl may have to load libcurl; a bad method or
  // content type is reported without that.
  if (auto ok = checkMethod(method); !ok) return ok;
  if (auto ok = checkContentType(contentType); !ok) return ok;
  return checkUrl(url);
}

}  // namespace

Result<VarMap> fetchHTTP(Engine& engine, const std::string& runId, const DataSource& source,
                         const VarMap& vars, const HttpOptions& options, std::stop_token st) {
  // The address is expanded before it is tested, so a template that yields nothing is refused like
  // a missing address.
  const std::string url = expandByTemplate(source.Address, vars);
  if (url.empty()) return fail(fmt::format("http source '{}' requires an address", source.ID));

  HttpRequest req;
  // Upper case matters beyond looks: the client compares with "GET" and "HEAD" exactly to choose
  // how the transfer is set up.
  req.method = source.Method.empty() ? "GET" : upperAscii(source.Method);
  req.url = url;
  if (!source.Payload.empty()) {
    std::string body = expandByTemplate(source.Payload, vars);
    // A payload that expands to nothing leaves the body unset, so no empty body is attached to the
    // request.
    if (!body.empty()) req.body = std::move(body);
  }
  if (auto ok = checkRequest(req.method, url, source.ContentType); !ok) {
    return std::unexpected(ok.error());
  }
  req.contentType = source.ContentType;
  req.username = source.Username;
  req.password = source.Password;
  req.timeout = timeLimit(runId, source.Timeout, "fetchHTTP");
  req.insecure = source.Insecure;
  req.caFile = engine.options().extraCaFile;
  req.caPath = options.systemCaPath;
  req.caBundle = options.systemCaBundle;
  req.maxBody = bodyBudget(source.MaxSize);
  // Capturing by reference works because performHttp calls this only while it runs, within this
  // function's scope.
  req.onOverBudget = [&](std::string_view what, uint64_t size, uint64_t limit) {
    refuseOverBudget(engine.observer(), "http", source.ID, what, size, limit);
  };

  logf("[{}] fetchHTTP - timeout {}, method: {}, content-type: {}, url: {}", runId,
       static_cast<int64_t>(req.timeout.count()), req.method, source.ContentType,
       cutText(redactUrl(url)));

  auto resp = performHttp(req, st);
  if (!resp) return std::unexpected(resp.error());
  // Only 2xx answers hold data to parse. A redirect status that arrives here had no Location to
  // follow, and it fails like any other status.
  if (resp->status < 200 || resp->status > 299) {
    return fail(fmt::format("http error, status code: {}", resp->status));
  }
  // What the body's variables would take is known before they are made.
  const uint64_t cost = payloadCost(source.Format, resp->body, source.Delimiter);
  // A second limit, derived from the body's: an answer small enough to read can still take far
  // more room as variables. Testing before parsePayload means an answer over it is never expanded
  // in memory.
  if (const size_t limit = decodedLimit(req.maxBody); cost > limit) {
    refuseOverBudget(engine.observer(), "http", source.ID, "decoded body", cost, limit);
    return fail(fmt::format("decoded body of {} bytes is over the limit of {} bytes", cost, limit));
  }
  auto parsed = parsePayload(source.Format, resp->body, source.Pattern, source.Delimiter,
                             source.PatternRegex.get());
  if (!parsed) {
    // Names the address as configured, before template expansion.
    return fail(fmt::format("parse error from {}: {}", source.Address, parsed.error().message));
  }
  return parsed;
}

Status Action_http(const CallContext& call, const Action& action, const VarMap& params,
                   const HttpOptions& options) {
  const std::string& runId = call.runId;
  const std::string url = expandByTemplate(action.Address, params);
  const std::string body =
      action.Payload.empty() ? std::string() : expandByTemplate(action.Payload, params);
  if (url.empty()) {
    Error err("missing address");
    logf("[{}] Action_http - {}", runId, err.message);
    return std::unexpected(err);
  }

  HttpRequest req;
  // The method is passed on as written, without the upper-casing that fetchHTTP does.
  req.method = action.Method.empty() ? "GET" : action.Method;
  req.url = url;
  // The body is always attached; a GET or HEAD without one is sent without
  // a length.
  if (!body.empty() || (req.method != "GET" && req.method != "HEAD")) req.body = body;
  if (auto ok = checkRequest(req.method, url, action.ContentType); !ok) {
    logf("[{}] Action_http - init error: {}", runId, cutText(ok.error().message));
    return ok;
  }
  req.contentType = action.ContentType;
  req.username = action.Username;
  req.password = action.Password;
  req.timeout = timeLimit(runId, action.Timeout, "Action_http");
  req.insecure = action.Insecure;
  req.caFile = call.engine.options().extraCaFile;
  req.caPath = options.systemCaPath;
  req.caBundle = options.systemCaBundle;
  // Only the status matters to an action. The client then cuts off the final body instead of
  // reading it, and maxBody still limits headers and redirect bodies.
  req.readBody = false;
  req.maxBody = bodyBudget(action.MaxSize);
  req.onOverBudget = [&](std::string_view what, uint64_t size, uint64_t limit) {
    refuseOverBudget(call.engine.observer(), "http", action.ID, what, size, limit);
  };

  // No stop token is passed, so a stop request cannot abort an action's transfer; its time limit
  // is what bounds it.
  auto resp = performHttp(req);
  if (!resp) {
    logf("[{}] Action_http - error: {}", runId, cutText(resp.error().message));
    return std::unexpected(resp.error());
  }
  logf("[{}] Action_http - payload: {}", runId, cutText(body));
  logf("[{}] Action_http - {} {} -> {}", runId, action.Method, cutText(redactUrl(url)),
       resp->status);
  // Wider than fetchHTTP's test: a 304, for example, counts as success here because no data is
  // expected from it.
  if (resp->status >= 400) return fail(fmt::format("HTTP error status: {}", resp->status));
  return {};
}

void HttpTriggers::start(Engine& engine) {
  for (const auto& [id, source] : *engine.dataSources()) {
    if (!source.Enabled || !source.Trigger || source.Type != "http") continue;
    // Each task gets its own copy of the source and the options, so it does not depend on the map
    // walked here. The engine is held by reference and has to outlive the tasks.
    logf("StartHTTPTriggers - launching loop for: {}", id);
    auto started = http_trigger_tasks.start(
        id, [&engine, copy = source, options = options_](std::stop_token st) {
          startHTTPTriggerLoop(engine, st, copy, options);
        });
    // A source that cannot be started is recorded as not running, and the loop goes on with the
    // others.
    if (!started) {
      logf("StartHTTPTriggers - cannot start '{}': {}", id, started.error().message);
      engine.observer().setRunning(FamilyId::HTTP, id, false);
      engine.observer().reportError(id, "cannot start: " + started.error().message);
    }
  }
}

void HttpTriggers::stop(Engine&) {
  // The names are logged before stopAll(), while the tasks are still listed.
  for (const std::string& id : http_trigger_tasks.keys()) {
    logf("StopHTTPTriggers - stopping '{}'", id);
  }
  http_trigger_tasks.stopAll();
}

// Polls one source until its stop token fires. A failed poll is reported and retried after a
// pause, so an unreachable server does not end the trigger.
void HttpTriggers::startHTTPTriggerLoop(Engine& engine, std::stop_token st,
                                        const DataSource& source, const HttpOptions& options) {
  Duration interval = Duration::zero();
  // A missing or unreadable interval leaves zero. The next request then follows a success at once,
  // while failures still wait kMinRetry.
  if (auto parsed = parseDuration(source.Interval)) interval = *parsed;

  // One route serves the loops of all sources: its callback captures nothing and receives the
  // source as an argument.
  static const TriggerRoute route{
      TriggerRoute::Untransformed::Event, nullptr,
      [](const std::string& runId, const DataSource& t) {
        logf("[{}] startHTTPTriggerLoop - '{}' transformations failed, skipping", runId, t.ID);
      },
      nullptr};
  // The trigger's entry in the engine's records. A task asked to stop
  // reports nothing: its successor may already run under the same id.
  auto report = [&](bool running, const std::string& error) {
    if (st.stop_requested()) return;
    Observer& o = engine.observer();
    o.setRunning(FamilyId::HTTP, source.ID, running);
    if (!error.empty()) o.reportError(source.ID, error);
  };
  // Marks the trigger as running before the first request, which may take as long as its time
  // limit.
  report(true, {});

  while (true) {
    if (st.stop_requested()) {
      logf("startHTTPTriggerLoop - shutting down: {}", source.ID);
      return;
    }
    // Read again for each poll, so templates in the address and payload follow the current states.
    // The run id is new each time too, which tells the polls apart in the log.
    const VarMap states = engine.GetStates();
    const std::string runId = Engine::NewRunID();
    auto result = fetchHTTP(engine, runId, source, states, options, st);
    if (!result) {
      // Both conditions are needed to call this a shutdown. A real failure that happens to
      // coincide with a stop is still logged below, though report() then stays silent.
      if (st.stop_requested() && result.error().message == kRequestCancelled) {
        // The stop aborted the request in flight.
        logf("startHTTPTriggerLoop - shutting down: {}", source.ID);
        return;
      }
      logf("[{}] startHTTPTriggerLoop - '{}' request failed: {}", runId, source.ID,
           cutText(result.error().message));
      // Still reported as running, because the loop carries on; only the error text is new.
      report(true, "request failed: " + cutText(result.error().message));
      if (!sleepFor(st, std::max(interval, kMinRetry))) return;
      continue;
    }
    routeTriggerEvent(engine, runId, source, std::move(*result), route);
    // The pause starts after the event has been routed. With an interval of 60s and 2s spent on
    // request and routing, polls start about 62s apart.
    if (interval > Duration::zero() && !sleepFor(st, interval)) return;
  }
}

namespace {

constexpr FieldInfo kHttpSourceFields[] = {
    {"address", "the URL", true, true},
    {"method", "the request method; empty: GET"},
    {"payload", "the request body", false, true},
    {"content_type", "the Content-Type header"},
    {"username", "basic authentication's user, when not empty"},
    {"password", "basic authentication's password"},
    {"timeout", "the time limit of one request; default 10s"},
    {"insecure", "true: the server's certificate is not verified"},
    {"format", "how the answer is read (json, raw, regex, csv, lines, ...)"},
    {"pattern", "the regular expression of the \"regex\" format"},
    {"delimiter", "the separator of the \"csv\" format"},
    {"interval", "trigger: the pause between polls"},
};
// The names depend on the answer and its format, so a wildcard stands in for a fixed list.
constexpr VariableInfo kHttpVariables[] = {
    {"*", "what the answer holds, read by format"},
};
constexpr FieldInfo kHttpActionFields[] = {
    {"address", "the URL", true, true},
    {"method", "the request method; empty: GET"},
    {"payload", "the request body", false, true},
    {"content_type", "the Content-Type header"},
    {"username", "basic authentication's user, when not empty"},
    {"password", "basic authentication's password"},
    {"timeout", "the time limit of the request; default 10s"},
    {"insecure", "true: the server's certificate is not verified"},
};

}  // namespace

void HttpConnector::install(Registry& registry) {
  // The name "http" is described twice, and the kind tells the data source from the action.
  registry.describe({.name = "http",
                     .kind = TypeKind::DataSource,
                     .readable = true,
                     .trigger = true,
                     .description = "requests a URL and reads the answer; as a trigger, polls it",
                     .fields = kHttpSourceFields,
                     .variables = kHttpVariables});
  registry.describe({.name = "http",
                     .kind = TypeKind::Action,
                     .description = "sends an HTTP request",
                     .fields = kHttpActionFields});
  // The registry takes ownership of the trigger family, which gets its own options.
  registry.setFamily(FamilyId::HTTP, std::make_unique<HttpTriggers>(options_));
  registry.addFetcher(
      "http",
      [options = options_](const CallContext& call, const DataSource& source,
                           const VarMap& params) {
        // Without a stop token, a fetch made this way runs until it finishes or meets its time
        // limit; only the trigger loop passes one.
        return fetchHTTP(call.engine, call.runId, source, params, options);
      },
      FetchParams::Expanded);
  registry.addAction("http", [options = options_](const CallContext& call, const Action& action,
                                                  const VarMap& params) {
    return Action_http(call, action, params, options);
  });
}

}  // namespace tq
