/*
 * Runs an HTTP exchange to its final response on a libcurl easy handle driven through a private
 * multi handle, so that a stop request can interrupt the wait. performHttp loops over hops: each
 * gets a new Sink, configure() sets the options again, and the multi loop feeds writeHeader and
 * writeBody, which count bytes against the limit and end the transfer by returning 0. The Sink is
 * judged before libcurl's own result code. Redirects are followed here and not by libcurl, so
 * credentials, method and body are settled again for each hop.
 */
#include "connectors/http/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "connectors/http/curl_library.h"
#include "core/text.h"

namespace tq {

namespace {

// Deleters of libcurl's objects, through the loaded library.
struct EasyFree {
  const CurlLibrary* api;
  void operator()(CURL* c) const { api->easy_cleanup(c); }
};
struct MultiFree {
  const CurlLibrary* api;
  void operator()(CURLM* m) const { api->multi_cleanup(m); }
};
struct ListFree {
  const CurlLibrary* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};
struct UrlFree {
  const CurlLibrary* api;
  void operator()(CURLU* u) const { api->url_cleanup(u); }
};
struct CurlFree {
  const CurlLibrary* api;
  void operator()(char* p) const { api->free(p); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;
using CurlText = std::unique_ptr<char, CurlFree>;

// One call makes at most 11 requests: the first one and ten redirected ones.
constexpr int kMaxRedirects = 10;

// The statuses that are followed when a Location comes with them. Others in the 3xx range, such as
// 304, count as final responses.
bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

Result<UrlPtr> parseUrl(const CurlLibrary& api, const std::string& url) {
  UrlPtr u(api.url(), UrlFree{&api});
  if (!u) return fail("out of memory");
  const CURLUcode rc = api.url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return fail(fmt::format("parse {}: {}", quote(url), api.url_strerror(rc)));
  return u;
}

// Returns a copy of one part of the URL, or an empty string when the part is absent or cannot be
// read; callers cannot tell these apart. The text libcurl hands out is its own allocation and goes
// back through curl_free.
std::string urlPart(const CurlLibrary& api, CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (api.url_get(u, part, &out, flags) != CURLUE_OK || !out) return {};
  CurlText owned(out, CurlFree{&api});
  return std::string(owned.get());
}

std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Scheme, host and port (the default one when none is written): where
// credentials may go.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

Origin originOf(const CurlLibrary& api, CURLU* u) {
  Origin o{lowerAscii(urlPart(api, u, CURLUPART_SCHEME)),
           lowerAscii(urlPart(api, u, CURLUPART_HOST)),
           urlPart(api, u, CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  return o;
}

// What the two callbacks share during one hop. performHttp makes a new one for each hop, so the
// counts and flags start from zero, and reads overflow, leftUnread and body once the transfer has
// ended.
struct Sink {
  const CurlLibrary* api = nullptr;
  CURL* easy = nullptr;
  bool keep = true;       // keep the body of a final response
  size_t limit = 0;       // the most bytes of a response's header lines, and of its body
  size_t headerRead = 0;  // bytes of this response's header lines read so far
  size_t read = 0;        // bytes of its body read so far
  bool checked = false;   // the announced length was compared with the limit
  bool overflow = false;  // the limit stopped the response
  uint64_t overflowSize = 0;
  bool inHeaders = true;    // what the limit stopped
  bool leftUnread = false;  // a final body that is not wanted was cut short
  std::string body;

  // Counts `len` more bytes; false (and the overflow noted) past the limit.
  bool take(size_t& count, size_t len) {
    // The count includes the piece that crosses the limit. With a limit of 10, pieces of 8 and 4
    // bytes give 12, so overflowSize is 12 and not the full size of the response; exactly 10 bytes
    // still pass.
    count += len;
    if (count <= limit) return true;
    overflow = true;
    overflowSize = count;
    return false;
  }
};

// Whether the length a response announces fits; notes the overflow when
// not. A final body that is not read, and one announced by nobody, pass.
bool announcedFits(Sink* sink) {
  // Both callbacks come here, and the comparison is made once per hop: normally at the blank line
  // after the headers, before any body byte arrives.
  if (sink->checked) return true;
  sink->checked = true;
  long status = 0;
  sink->api->easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
  if (!sink->keep && !isRedirect(status)) return true;
  // Stays at -1 when the server announces no length; such a body is limited by the counting in
  // take() instead.
  curl_off_t announced = -1;
  sink->api->easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced <= 0) return true;
  if (static_cast<uint64_t>(announced) > sink->limit) {
    // Set by hand because this usually runs from writeHeader, where the flag still says header
    // although the body is what is too large.
    sink->inHeaders = false;
    sink->overflow = true;
    sink->overflowSize = static_cast<uint64_t>(announced);
    return false;
  }
  // Reserving what the server announced is bounded, since the comparison above has already held it
  // to the limit. A redirect's body is never stored, so it needs no room.
  if (!isRedirect(status)) sink->body.reserve(static_cast<size_t>(announced));
  return true;
}

// libcurl calls this once per header line. Returning anything other than the length given makes
// libcurl end the transfer with a write error, which performHttp then explains from the Sink.
size_t writeHeader(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (!sink->take(sink->headerRead, len)) return 0;
  // The blank line ends a response's header lines; an interim (1xx)
  // response's are followed by the final one's.
  if (len <= 2 && (len == 0 || data[0] == '\r' || data[0] == '\n')) {
    long status = 0;
    sink->api->easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
    // The status test keeps an interim response from using up the single length check: after a 100
    // the final response's length is still to come.
    if (status >= 200 && !announcedFits(sink)) return 0;
  }
  return len;
}

// Receives the body in pieces. It ends the transfer by returning 0 in three cases: a final body
// nobody wants, an announced length over the limit, or a count that runs over it.
size_t writeBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  sink->inHeaders = false;
  long status = 0;
  sink->api->easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
  const bool redirect = isRedirect(status);
  if (!sink->keep && !redirect) {
    // A final body that nobody reads ends the transfer here.
    sink->leftUnread = true;
    return 0;
  }
  if (!announcedFits(sink)) return 0;
  if (!sink->take(sink->read, len)) return 0;
  // The body of a redirect is drained so the hop completes.
  if (!redirect) sink->body.append(data, len);
  return len;
}

// Wakes a multi handle's poll when the stop is requested.
struct Wake {
  const CurlLibrary* api;
  CURLM* multi;
  void operator()() const noexcept { api->multi_wakeup(multi); }
};

// One hop of a request.
struct Hop {
  std::string method;
  std::string url;
  // Points into the caller's HttpRequest, which has to outlive the transfer because libcurl does
  // not copy the bytes.
  const std::string* body = nullptr;  // attached when set
  bool sendCredentials = true;
};

// Sets every option of one hop but the time limit. It expects a handle that was just reset:
// credentials or a body from an earlier hop are not cleared here, only left unset. headers, sink
// and errbuf are kept by pointer and must stay alive until the transfer is over.
void configure(const CurlLibrary& api, CURL* easy, const HttpRequest& req, const Hop& hop,
               curl_slist* headers, Sink& sink, char* errbuf) {
  api.easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, which is needed when transfers run on
  // several threads.
  api.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
  api.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A redirect comes back as an ordinary response, and performHttp decides what to do with it.
  api.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  api.easy_setopt(easy, CURLOPT_USERAGENT, "trellquind/1.0");
  api.easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  api.easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeBody);
  api.easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  api.easy_setopt(easy, CURLOPT_HEADERFUNCTION, writeHeader);
  api.easy_setopt(easy, CURLOPT_HEADERDATA, &sink);

  // NOBODY also tells libcurl not to wait for a body. Sending HEAD only as a custom method name
  // would leave it waiting for the announced bytes.
  if (hop.method == "HEAD") {
    api.easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (hop.method == "GET" && !hop.body) {
    api.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    if (hop.body) {
      // The size is given explicitly so that a body with zero bytes in it is sent whole, and an
      // empty one is sent with length 0.
      api.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
      api.easy_setopt(easy, CURLOPT_POSTFIELDS, hop.body->data());
    } else {
      api.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    // Replaces only the verb. POSTFIELDS above makes the transfer a POST and HTTPGET makes it a
    // GET, so a PUT with a body is a POST renamed, and a DELETE without one is a GET renamed.
    api.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  if (!req.username.empty() && hop.sendCredentials) {
    api.easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    api.easy_setopt(easy, CURLOPT_USERNAME, req.username.c_str());
    api.easy_setopt(easy, CURLOPT_PASSWORD, req.password.c_str());
  }

  // Which certificates are loaded: libcurl loads them again for every
  // transfer, so nothing is loaded that is not needed.
  const char* caInfo = nullptr;
  const char* caPath = nullptr;
  if (req.insecure) {
    api.easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    api.easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (!req.caFile.empty()) {
    // An extra file does not replace the system store: the folder is passed along with it. The
    // bundle is not used here, since CAINFO takes a single file.
    caInfo = req.caFile.c_str();
    if (!req.caPath.empty()) caPath = req.caPath.c_str();
  } else if (!req.caBundle.empty() && ::access(req.caBundle.c_str(), R_OK) == 0) {
    caInfo = req.caBundle.c_str();
  } else if (!req.caPath.empty()) {
    caPath = req.caPath.c_str();
  }
  // Both are set even when null, so that the choice made above replaces the default locations
  // built into libcurl.
  api.easy_setopt(easy, CURLOPT_CAINFO, caInfo);
  api.easy_setopt(easy, CURLOPT_CAPATH, caPath);
}

std::string transferError(const CurlLibrary& api, const Hop& hop, CURLcode code,
                          const char* errbuf) {
  // libcurl writes to the buffer only when it has more to say; while it is empty, the general text
  // for the code is used.
  const std::string detail = errbuf[0] ? std::string(errbuf) : api.easy_strerror(code);
  return fmt::format("{} {}: {}", hop.method, quote(redactUrl(hop.url)), detail);
}

// redactUrl without libcurl: the password between "SCHEME://USER:" and the
// authority's last "@" is replaced, so a log never shows it.
std::string redactByHand(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t start = scheme + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.rfind('@', end);
  if (at == std::string::npos || at < start) return url;
  // The first colon ends the user name; later ones belong to the password. A colon after the "@"
  // only introduces the port, which the next test rules out.
  const size_t colon = url.find(':', start);
  if (colon >= at || colon + 1 == at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

}  // namespace

Status checkMethod(std::string_view method) {
  bool ok = !method.empty();
  // The method is written into the request line as it stands, so a space or a line break in it
  // would change the request. An empty one is refused too.
  for (char c : method) ok = ok && isTokenChar(c);
  if (!ok) return fail(fmt::format("invalid method {}", quote(method)));
  return {};
}

Status checkUrl(const std::string& url) {
  auto api = curlLibrary();
  if (!api) return std::unexpected(api.error());
  auto u = parseUrl(**api, url);
  if (!u) return std::unexpected(u.error());
  return {};
}

Status checkContentType(std::string_view contentType) {
  // A line break would end the header and start another one.
  if (contentType.find_first_of("\r\n") != std::string_view::npos) {
    return fail(fmt::format("invalid content type {}: contains CR or LF", quote(contentType)));
  }
  return {};
}

std::string redactUrl(const std::string& url) {
  auto api = curlLibrary();
  // Error texts and log lines call this, so it has to work when the library could not be loaded as
  // well.
  if (!api) return redactByHand(url);
  auto u = parseUrl(**api, url);
  if (!u) return url;
  // Returning early keeps a URL without a password exactly as written, where rebuilding it from
  // its parts could alter its spelling.
  if (urlPart(**api, u->get(), CURLUPART_PASSWORD).empty()) return url;
  if ((*api)->url_set(u->get(), CURLUPART_PASSWORD, "xxxxx", 0) != CURLUE_OK) return url;
  const std::string out = urlPart(**api, u->get(), CURLUPART_URL);
  return out.empty() ? url : out;
}

Result<HttpResponse> performHttp(const HttpRequest& req, std::stop_token st) {
  auto loaded = curlLibrary();
  if (!loaded) return std::unexpected(loaded.error());
  const CurlLibrary& api = **loaded;
  auto first = parseUrl(api, req.url);
  if (!first) return std::unexpected(first.error());
  // Taken from the first URL and never updated: later hops are compared with this origin and not
  // with the hop before them.
  const Origin origin = originOf(api, first->get());

  std::unique_ptr<CURL, EasyFree> easy(api.easy_init(), EasyFree{&api});
  std::unique_ptr<CURLM, MultiFree> multi(api.multi_init(), MultiFree{&api});
  if (!easy || !multi) return fail("cannot create an HTTP transfer");

  curl_slist* raw = nullptr;
  // A header name with nothing after the colon tells libcurl to leave that header out. The empty
  // Content-Type below works the same way and suppresses the form type libcurl would add to a
  // body.
  raw = api.slist_append(raw, "Expect:");
  const std::string contentType =
      req.contentType.empty() ? "Content-Type:" : "Content-Type: " + req.contentType;
  raw = api.slist_append(raw, contentType.c_str());
  std::unique_ptr<curl_slist, ListFree> headers(raw, ListFree{&api});
  if (!headers) return fail("out of memory");

  // Declared after the multi handle: destroyed first, so no wake-up reaches
  // a handle that is gone.
  std::optional<std::stop_callback<Wake>> onStop;
  // If the stop was requested already, the callback runs right here, and the loop below sees the
  // request before it transfers anything.
  if (st.stop_possible()) onStop.emplace(st, Wake{&api, multi.get()});

  using SteadyClock = std::chrono::steady_clock;
  const bool limited = req.timeout > std::chrono::nanoseconds::zero();
  // One deadline covers the whole call. With a limit of 10 s and a first hop that took 7 s, the
  // redirected request gets the remaining 3 s.
  const auto deadline = SteadyClock::now() + (limited ? req.timeout : std::chrono::nanoseconds(0));

  Hop hop{req.method, req.url, req.body ? &*req.body : nullptr, true};
  for (int redirects = 0;; ++redirects) {
    Sink sink;
    sink.api = &api;
    sink.easy = easy.get();
    sink.keep = req.readBody;
    sink.limit = req.maxBody;
    char errbuf[CURL_ERROR_SIZE] = {};
    // The reset drops the options of the previous hop, among them credentials, body and pointers
    // to its Sink and error buffer, which no longer exist.
    api.easy_reset(easy.get());
    configure(api, easy.get(), req, hop, headers.get(), sink, errbuf);
    if (limited) {
      // Rounded up so that 0.3 ms left becomes 1 ms: a value of 0 would tell libcurl that there is
      // no limit at all.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) {
        return fail(fmt::format("{} {}: time limit of {} ms exceeded", hop.method,
                                quote(redactUrl(hop.url)),
                                std::chrono::ceil<std::chrono::milliseconds>(req.timeout).count()));
      }
      // curl reads the limit as a long, 32 bits on the device: a limit over
      // 24 days is clamped there, not wrapped into a negative that curl
      // refuses (which would leave the transfer without any limit).
      const long ms =
          static_cast<long>(std::min<int64_t>(left.count(), std::numeric_limits<long>::max()));
      if (api.easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, ms) != CURLE_OK) {
        return fail(fmt::format("{} {}: cannot set a time limit of {} ms", hop.method,
                                quote(redactUrl(hop.url)), ms));
      }
    }

    if (api.multi_add_handle(multi.get(), easy.get()) != CURLM_OK) {
      return fail("cannot start an HTTP transfer");
    }
    CURLcode code = CURLE_OK;
    bool cancelled = false;
    int running = 1;
    while (true) {
      // Checked before every step. A wake-up sent between this test and the poll is not lost,
      // because libcurl remembers it and the next poll returns at once.
      if (st.stop_requested()) {
        cancelled = true;
        break;
      }
      CURLMcode mc = api.multi_perform(multi.get(), &running);
      if (mc != CURLM_OK) {
        api.multi_remove_handle(multi.get(), easy.get());
        return fail(fmt::format("{} {}: {}", hop.method, quote(redactUrl(hop.url)),
                                api.multi_strerror(mc)));
      }
      if (running == 0) break;
      // Waits for socket activity, a wake-up or one second at most; libcurl shortens the wait
      // itself when one of its own timers is due earlier.
      mc = api.multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        api.multi_remove_handle(multi.get(), easy.get());
        return fail(fmt::format("{} {}: {}", hop.method, quote(redactUrl(hop.url)),
                                api.multi_strerror(mc)));
      }
    }
    if (!cancelled) {
      int queued = 0;
      // The message belongs to the multi handle and does not survive removing the easy handle, so
      // the result is copied out first.
      while (CURLMsg* msg = api.multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy.get()) code = msg->data.result;
      }
    }
    api.multi_remove_handle(multi.get(), easy.get());
    if (cancelled) return fail(std::string(kRequestCancelled));

    // Comes before the result code because a callback that stops at the limit also shows up as a
    // write error, which would hide the reason.
    if (sink.overflow) {
      const std::string_view what = sink.inHeaders ? "header" : "body";
      if (req.onOverBudget) req.onOverBudget(what, sink.overflowSize, req.maxBody);
      return fail(fmt::format("{} {}: {} of {} bytes is over the limit of {} bytes", hop.method,
                              quote(redactUrl(hop.url)), what, sink.overflowSize, req.maxBody));
    }
    // A write error is expected when writeBody cut off an unwanted body; the status is known by
    // then and the response counts as complete.
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && sink.leftUnread)) {
      return fail(transferError(api, hop, code, errbuf));
    }

    long status = 0;
    api.easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    const char* location = nullptr;
    // libcurl gives the Location already resolved against the current URL, so a relative "/b"
    // arrives as an absolute one. It is null when the response names no target.
    api.easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &location);
    if (!isRedirect(status) || !location) {
      return HttpResponse{status, std::move(sink.body)};
    }

    // Follow the redirect.
    const std::string next(location);
    if (redirects + 1 > kMaxRedirects) {
      return fail(fmt::format("{} {}: stopped after {} redirects", hop.method,
                              quote(redactUrl(hop.url)), kMaxRedirects));
    }
    auto nextUrl = parseUrl(api, next);
    if (!nextUrl) return std::unexpected(nextUrl.error());
    const Origin to = originOf(api, nextUrl->get());
    if (to.scheme != "http" && to.scheme != "https") {
      return fail(fmt::format("{} {}: redirect to {} refused: only http and https are followed",
                              hop.method, quote(redactUrl(hop.url)), quote(redactUrl(next))));
    }
    // Once off, this stays off, even if a later redirect leads back to the first origin.
    if (to != origin) hop.sendCredentials = false;
    if (status != 307 && status != 308 && hop.method != "GET" && hop.method != "HEAD") {
      hop.method = "GET";
      hop.body = nullptr;
    } else if (status != 307 && status != 308) {
      // A GET or HEAD keeps its method, but a body attached to it is not sent again.
      hop.body = nullptr;
    }
    hop.url = next;
  }
}

}  // namespace tq
