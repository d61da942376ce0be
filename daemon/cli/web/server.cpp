/*
 * Serves the web page and its JSON API over HTTP, passing questions on to the daemon.
 * WebServer::start opens the listening socket, builds an Impl and starts the library, which runs a
 * thread per connection and calls Impl::access. onRequest judges a request on its first call,
 * gathers the body on later ones and answers on the last through get or post; an Exchange carries
 * the state between them. Streamed answers are objects that their response owns. The connection
 * threads share one Impl, whose destructor signals the eventfd and stops the hub before it stops
 * the library.
 */
#include "cli/web/server.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/client.h"
#include "cli/web/assets.h"
#include "cli/web/daemon_link.h"
#include "cli/web/flow_shapes.h"
#include "cli/web/hub.h"
#include "cli/web/microhttpd.h"
#include "core/json.h"
#include "core/sys.h"

namespace tq::web {

namespace {

using namespace std::chrono_literals;

// Nothing loads unless its kind is listed here, and the listed kinds come from this server only.
// The browser would block an inline script or style, or a file from another host, so the page's
// code has to arrive as an asset.
constexpr std::string_view kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; manifest-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// The largest request body taken (a trigger's or a flow's variables).
constexpr size_t kMaxBody = 64 * 1024;
// How long a question to the daemon may take; a reload waits for the load.
constexpr auto kAskTimeout = 10s;
constexpr auto kReloadTimeout = 120s;
// A stream that carries nothing for this long gets a line that keeps it
// open and shows whether the page is still there.
constexpr auto kKeepAlive = 20s;

// The marker in index.html that the token replaces.
constexpr std::string_view kTokenMarker = "@TOKEN@";

// A missing key and a null value look alike to the caller. The reference points into the map or at
// a static null, so it must not be used after the map is gone.
const Value& at(const VarMap& m, std::string_view key) {
  static const Value kNull;
  auto it = m.find(key);
  return it == m.end() ? kNull : it->second;
}

size_t count(const Value& v) {
  if (auto u = v.unsignedInteger()) return static_cast<size_t>(*u);
  if (auto i = v.signedInteger(); i && *i > 0) return static_cast<size_t>(*i);
  if (v.kind() == Kind::Float64 && v.asFloat64() > 0) return static_cast<size_t>(v.asFloat64());
  return 0;
}

std::string errorJson(std::string_view error) {
  std::string out = "{\"ok\":false,\"error\":";
  appendJsonString(out, error);
  out += "}";
  return out;
}

// Copies as much of `text` from `offset` as fits into `buf`.
ssize_t copyOut(const std::string& text, size_t& offset, char* buf, size_t max) {
  // With 20000 bytes of text and a max of 16384, the first call copies 16384 and the next the
  // remaining 3616. That brings offset to the text's size, which tells the reader to fetch more.
  size_t n = std::min(max, text.size() - offset);
  std::memcpy(buf, text.data() + offset, n);
  offset += n;
  return static_cast<ssize_t>(n);
}

// A page following the hub's events.
struct EventStream {
  std::unique_ptr<Hub::Feed> feed;
  std::string text = "retry: 2000\n\n";
  size_t offset = 0;

  ssize_t read(char* buf, size_t max) {
    // The text in hand goes out whole before the feed is asked again. The first text is the retry
    // line, which sets the browser's reconnect delay to 2000 ms.
    while (offset == text.size()) {
      auto next = feed->next(kKeepAlive);
      if (!next) return MHD_CONTENT_READER_END_OF_STREAM;
      // An empty string stands for a wait that brought no event. A line starting with a colon is a
      // comment in an event stream, so the browser drops it while the connection still sees
      // traffic.
      text = next->empty() ? std::string(": still here\n\n") : std::move(*next);
      offset = 0;
    }
    return copyOut(text, offset, buf, max);
  }
};

// A run followed to its end: the daemon's messages, one JSON line each.
struct RunStream {
  std::unique_ptr<DaemonLink> link;
  int stopFd = -1;
  size_t runs = 0;
  size_t ended = 0;
  bool done = false;
  std::string text;
  size_t offset = 0;

  ssize_t read(char* buf, size_t max) {
    while (offset == text.size()) {
      if (done) return MHD_CONTENT_READER_END_OF_STREAM;
      Value v;
      switch (link->next(v, stopFd, kKeepAlive)) {
        case DaemonLink::Read::Value: {
          if (!v.isMap()) continue;
          const Value& type = at(v.asMap(), "type");
          if (!type.isString()) continue;
          // With runs at 2, the first run_end makes ended 1 and the stream goes on; the second
          // sets done. The message itself is still sent, since done is looked at only once text
          // has gone out.
          if (type.asString() == "run_end" && ++ended >= runs) done = true;
          text = encodeJson(v) + "\n";
          break;
        }
        case DaemonLink::Read::TimedOut:
          text = "\n";
          break;
        case DaemonLink::Read::Woken:
          return MHD_CONTENT_READER_END_OF_STREAM;
        case DaemonLink::Read::Closed:
          text =
              "{\"error\":\"the daemon closed the connection before the run ended\","
              "\"type\":\"closed\"}\n";
          done = true;
          break;
      }
      offset = 0;
    }
    return copyOut(text, offset, buf, max);
  }
};

template <typename Stream>
ssize_t readStream(void* cls, uint64_t, char* buf, size_t max) {
  return static_cast<Stream*>(cls)->read(buf, max);
}

// MHD calls this when the last reference to the response is gone, which ends the stream's life and
// with it the feed or the link it owns.
template <typename Stream>
void freeStream(void* cls) {
  delete static_cast<Stream*>(cls);
}

// What the server keeps between the calls MHD makes for one request.
struct Exchange {
  Verdict verdict;
  std::string body;
  bool tooLarge = false;
};

}  // namespace

// Members are built in this order: rules and hub read settings, so settings must stay ahead of
// them. They are destroyed after the destructor's body, once the library's threads have ended.
struct WebServer::Impl {
  Settings settings;
  RequestRules rules;
  const MicroHttpd& mhd;
  UniqueFd stop{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  Hub hub;
  std::string page;  // index.html with the token in it
  MHD_Daemon* daemon = nullptr;

  Impl(Settings s, const MicroHttpd& m)
      : settings(std::move(s)),
        rules(settings.listen.authority(), settings.listen.port, settings.token),
        mhd(m),
        hub(settings.options) {
    if (const Asset* index = findAsset("/index.html")) {
      page = std::string(index->body);
      if (size_t at = page.find(kTokenMarker); at != std::string::npos) {
        page.replace(at, kTokenMarker.size(), settings.token);
      }
    }
  }

  ~Impl() {
    // stop_daemon waits for the connection threads, which may be blocked on the daemon or on the
    // hub's events. The eventfd is the descriptor that waits on the daemon are given, so it is
    // signalled first, and the hub is stopped next. With stop_daemon ahead of them, shutdown could
    // hang on an open stream.
    uint64_t one = 1;
    (void)!::write(stop.get(), &one, sizeof one);
    hub.stop();
    if (daemon) mhd.stop_daemon(daemon);
  }

  // --- Responses ----------------------------------------------------------

  MHD_Result send(MHD_Connection* c, unsigned status, MHD_Response* r,
                  std::string_view contentType) {
    if (!r) return MHD_NO;
    auto header = [&](const char* name, std::string_view value) {
      mhd.add_response_header(r, name, std::string(value).c_str());
    };
    header("Content-Type", contentType);
    header("Content-Security-Policy", kPolicy);
    header("X-Content-Type-Options", "nosniff");
    header("X-Frame-Options", "DENY");
    header("Referrer-Policy", "no-referrer");
    header("Cross-Origin-Opener-Policy", "same-origin");
    header("Cross-Origin-Resource-Policy", "same-origin");
    header("Cache-Control", "no-store");
    MHD_Result ret = mhd.queue_response(c, status, r);
    // A queued response holds its own reference, so this drops ours; if queueing failed, it frees
    // the response and any stream it owns.
    mhd.destroy_response(r);
    return ret;
  }

  MHD_Response* buffer(std::string_view body, bool persistent = false) {
    // Persistent bytes are not copied and must outlive the response. That holds for page, which is
    // not changed after construction, while formatted text and JSON are temporaries and need the
    // copy.
    return mhd.create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()),
        persistent ? MHD_RESPMEM_PERSISTENT : MHD_RESPMEM_MUST_COPY);
  }

  MHD_Result sendJson(MHD_Connection* c, unsigned status, const std::string& json) {
    return send(c, status, buffer(json), "application/json");
  }

  MHD_Result sendAnswer(MHD_Connection* c, const std::expected<VarMap, std::string>& answer) {
    // A failed question is still HTTP 200; the page learns of it from "ok":false in the body.
    return sendJson(c, 200, answer ? encodeJson(Value(*answer)) : errorJson(answer.error()));
  }

  MHD_Result refuse(MHD_Connection* c, const Verdict& v, std::string_view path) {
    MHD_Response* r = buffer(fmt::format("{}\n", v.error));
    if (r && v.status == 405) {
      mhd.add_response_header(r, "Allow",
                              routeKind(path) == RouteKind::Change ? "POST" : "GET, HEAD");
    }
    return send(c, v.status, r, "text/plain; charset=utf-8");
  }

  // --- The daemon ---------------------------------------------------------

  std::expected<VarMap, std::string> askDaemon(const SocketRequest& request,
                                               std::chrono::milliseconds timeout = kAskTimeout) {
    // Each question opens a link of its own, so connection threads asking at once do not share
    // one. The stop descriptor goes along so that shutdown can cut the wait short.
    auto link = DaemonLink::open(settings.options);
    if (!link) return std::unexpected(link.error());
    return (*link)->ask(request, stop.get(), timeout);
  }

  // --- Routes -------------------------------------------------------------

  const char* header(MHD_Connection* c, const char* name) {
    return mhd.lookup_connection_value(c, MHD_HEADER_KIND, name);
  }
  std::string argument(MHD_Connection* c, const char* name) {
    const char* v = mhd.lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, name);
    return v ? v : "";
  }

  MHD_Result get(MHD_Connection* c, std::string_view path, const Verdict& verdict) {
    if (path == "/") {
      MHD_Response* r = buffer(page, true);
      if (r && verdict.setCookie) {
        mhd.add_response_header(r, "Set-Cookie", rules.cookie().c_str());
      }
      return send(c, 200, r, "text/html; charset=utf-8");
    }
    if (path == "/api/events") return events(c);
    if (path == "/api/trace") {
      SocketRequest request = cli::request("trace");
      request.run = argument(c, "run");
      auto answer = askDaemon(request);
      if (answer) {
        // Flow shapes are an extra to the trace: when they cannot be had, the trace still goes
        // out, with "flows_error" in place of "flows".
        auto shapes = flowShapes(settings.options);
        if (shapes) {
          answer->insert_or_assign("flows", std::move(*shapes));
        } else {
          answer->insert_or_assign("flows_error", Value(shapes.error().message));
        }
      }
      return sendAnswer(c, answer);
    }
    if (path == "/api/why")
      return sendAnswer(c, askDaemon(cli::request("why", argument(c, "trigger"))));
    if (path == "/api/flows") {
      auto shapes = flowShapes(settings.options);
      if (!shapes) return sendJson(c, 200, errorJson(shapes.error().message));
      return sendJson(c, 200, encodeJson(Value(VarMap{{"ok", Value(true)}, {"flows", *shapes}})));
    }
    const Asset* asset = findAsset(path);
    if (!asset) return refuse(c, {404, "not found"}, path);
    return send(c, 200, buffer(asset->body, true), asset->contentType);
  }

  MHD_Result events(MHD_Connection* c) {
    auto* stream = new EventStream{hub.follow()};
    MHD_Response* r = mhd.create_response_from_callback(
        MHD_SIZE_UNKNOWN, 16 * 1024, &readStream<EventStream>, stream, &freeStream<EventStream>);
    // Until the response exists the stream is ours to delete; afterwards freeStream does it, even
    // when queueing fails in send.
    if (!r) {
      delete stream;
      return MHD_NO;
    }
    return send(c, 200, r, "text/event-stream");
  }

  // The body of a POST as a JSON object; nullopt after answering 400.
  std::optional<VarMap> bodyObject(MHD_Connection* c, const std::string& body, MHD_Result& sent) {
    // An empty body counts as {}, so a POST without one is taken as having no fields.
    auto v = decodeJson(body.empty() ? std::string_view("{}") : std::string_view(body),
                        {.keepIntegers = true});
    if (v && v->isMap()) return v->asMap();
    sent = sendJson(c, 400, errorJson("the body must be a JSON object"));
    return std::nullopt;
  }

  MHD_Result post(MHD_Connection* c, std::string_view path, const std::string& body) {
    if (path == "/api/reload") {
      auto answer = askDaemon(cli::request("reload"), kReloadTimeout);
      hub.refreshSoon();
      return sendAnswer(c, answer);
    }
    MHD_Result sent = MHD_NO;
    auto object = bodyObject(c, body, sent);
    if (!object) return sent;
    const Value& vars = at(*object, "vars");
    if (!vars.isNull() && !vars.isMap()) {
      return sendJson(c, 400, errorJson("\"vars\" must be a JSON object"));
    }
    const VarMap noVars;
    const VarMap& given = vars.isMap() ? vars.asMap() : noVars;
    auto text = [&](std::string_view key) {
      const Value& v = at(*object, key);
      return v.isString() ? v.asString() : std::string();
    };
    if (path == "/api/trigger") {
      auto answer = askDaemon(cli::request("trigger", text("trigger"), {}, given));
      hub.refreshSoon();
      return sendAnswer(c, answer);
    }
    return run(c, text("flow"), given);
  }

  // Starts the flow through "follow_flow" and streams what the daemon sends
  // about the run until it ends.
  MHD_Result run(MHD_Connection* c, const std::string& flow, const VarMap& vars) {
    auto link = DaemonLink::open(settings.options);
    if (!link) return sendJson(c, 200, errorJson(link.error()));
    auto answer =
        (*link)->ask(cli::request("follow_flow", {}, flow, vars), stop.get(), kAskTimeout);
    hub.refreshSoon();
    if (!answer) return sendJson(c, 200, errorJson(answer.error()));
    auto* stream = new RunStream;
    // The link that asked is handed to the stream, because the run's messages come over that same
    // connection.
    stream->link = std::move(*link);
    stream->stopFd = stop.get();
    stream->runs = 1;
    if (const Value& data = at(*answer, "data"); data.isMap()) {
      if (const Value& r = at(data.asMap(), "run"); r.isMap()) {
        // data.run.runs says how many run_end messages to expect; a missing, zero or negative
        // number becomes 1, so the stream waits for at least one.
        stream->runs = std::max<size_t>(1, count(at(r.asMap(), "runs")));
      }
    }
    stream->text = encodeJson(Value(*answer)) + "\n";
    MHD_Response* r = mhd.create_response_from_callback(
        MHD_SIZE_UNKNOWN, 16 * 1024, &readStream<RunStream>, stream, &freeStream<RunStream>);
    if (!r) {
      delete stream;
      return MHD_NO;
    }
    return send(c, 200, r, "application/x-ndjson");
  }

  // --- MHD's calls --------------------------------------------------------

  MHD_Result onRequest(MHD_Connection* c, const char* url, const char* method, const char* upload,
                       size_t* uploadSize, void** context) {
    auto* exchange = static_cast<Exchange*>(*context);
    const std::string_view path = url ? url : "";
    if (!exchange) {
      exchange = new Exchange;
      *context = exchange;
      auto value = [](const char* v) { return v ? std::string_view(v) : std::string_view(); };
      RequestFacts facts{value(method),
                         path,
                         value(header(c, "Host")),
                         value(header(c, "Origin")),
                         value(header(c, "Cookie")),
                         value(mhd.lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "token")),
                         value(header(c, std::string(kTokenHeader).c_str()))};
      exchange->verdict = rules.judge(facts);
      // A refusal goes out at once; the rest of the request is not read,
      // and the connection closes after it.
      if (exchange->verdict.status != 200) return refuse(c, exchange->verdict, path);
      // Answered on the last call, once the request has been read whole:
      // the connection then stays open for the next one.
      return MHD_YES;
    }
    if (*uploadSize > 0) {
      // With 60000 bytes held, a chunk of 8192 would make 68192, above 65536, so it is dropped.
      // The rest of the body is still taken in, by setting uploadSize to 0 each time, and the 413
      // goes out on the last call.
      if (exchange->body.size() + *uploadSize > kMaxBody) {
        exchange->tooLarge = true;
      } else {
        exchange->body.append(upload, *uploadSize);
      }
      *uploadSize = 0;
      return MHD_YES;
    }
    // After judge, a method other than POST can only be GET or HEAD, and a POST can only be for a
    // Change route.
    if (std::string_view(method) != "POST") return get(c, path, exchange->verdict);
    if (exchange->tooLarge) {
      return sendJson(c, 413, errorJson(fmt::format("the body is larger than {} bytes", kMaxBody)));
    }
    return post(c, path, exchange->body);
  }

  static MHD_Result access(void* cls, MHD_Connection* c, const char* url, const char* method,
                           const char*, const char* upload, size_t* uploadSize, void** context) {
    return static_cast<Impl*>(cls)->onRequest(c, url, method, upload, uploadSize, context);
  }

  static void completed(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
    delete static_cast<Exchange*>(*context);
    *context = nullptr;
  }
};

namespace {

Result<UniqueFd> listenOn(const ListenAddress& address) {
  const int family = address.addr.ss_family;
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Reads errno, so it has to run right after the failing call.
  auto failed = [&] {
    return fail(fmt::format("cannot listen on {}: {}", address.authority(), errnoText(errno)));
  };
  if (!fd) return failed();
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Keeps an IPv6 socket to IPv6 alone, whatever the system's default, so "[::]:8088" does not
  // take IPv4 connections as well.
  if (family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address.addr), address.length) != 0 ||
      ::listen(fd.get(), 64) != 0) {
    return failed();
  }
  return fd;
}

uint16_t boundPort(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

}  // namespace

Result<std::unique_ptr<WebServer>> WebServer::start(Settings settings) {
  auto mhd = microHttpd();
  if (!mhd) return std::unexpected(mhd.error());
  auto fd = listenOn(settings.listen);
  if (!fd) return std::unexpected(fd.error());
  settings.listen.port = boundPort(fd->get());
  auto impl = std::make_unique<Impl>(std::move(settings), **mhd);
  // The library keeps the raw Impl pointer, which stays valid when the unique_ptr is moved. A
  // thread per connection lets one handler block on the daemon without holding up the others. The
  // streams' keep-alive of 20 seconds stays under the connection timeout of 60.
  impl->daemon = (*mhd)->start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL | MHD_USE_ITC,
      0, nullptr, nullptr, &Impl::access, impl.get(),  //
      MHD_OPTION_LISTEN_SOCKET, fd->get(),             //
      MHD_OPTION_CONNECTION_LIMIT, 32u,                //
      MHD_OPTION_CONNECTION_TIMEOUT, 60u,              //
      MHD_OPTION_STRICT_FOR_CLIENT, 1,                 //
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::completed, nullptr, MHD_OPTION_END);
  if (!impl->daemon) return fail("cannot start the HTTP server");
  fd->release();  // the library closes it when it stops
  return std::unique_ptr<WebServer>(new WebServer(std::move(impl)));
}

WebServer::WebServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defaulted here, where Impl is complete, as unique_ptr needs it to be; it runs the shutdown in
// ~Impl.
WebServer::~WebServer() = default;

std::string WebServer::url() const {
  return fmt::format("http://{}/?token={}", impl_->settings.listen.authority(),
                     impl_->settings.token);
}

}  // namespace tq::web
