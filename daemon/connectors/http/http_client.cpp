#include "connectors/http/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "core/text.h"

namespace tq {

namespace {

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;
using CurlText = std::unique_ptr<char, CurlFree>;

constexpr int kMaxRedirects = 10;

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

Result<UrlPtr> parseUrl(const std::string& url) {
  UrlPtr u(curl_url());
  if (!u) return fail("out of memory");
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return fail(fmt::format("parse {}: {}", quote(url), curl_url_strerror(rc)));
  return u;
}

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return {};
  CurlText owned(out);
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

Origin originOf(CURLU* u) {
  Origin o{lowerAscii(urlPart(u, CURLUPART_SCHEME)), lowerAscii(urlPart(u, CURLUPART_HOST)),
           urlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  return o;
}

struct Sink {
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
  if (sink->checked) return true;
  sink->checked = true;
  long status = 0;
  curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
  if (!sink->keep && !isRedirect(status)) return true;
  curl_off_t announced = -1;
  curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced <= 0) return true;
  if (static_cast<uint64_t>(announced) > sink->limit) {
    sink->inHeaders = false;
    sink->overflow = true;
    sink->overflowSize = static_cast<uint64_t>(announced);
    return false;
  }
  if (!isRedirect(status)) sink->body.reserve(static_cast<size_t>(announced));
  return true;
}

size_t writeHeader(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (!sink->take(sink->headerRead, len)) return 0;
  // The blank line ends a response's header lines; an interim (1xx)
  // response's are followed by the final one's.
  if (len <= 2 && (len == 0 || data[0] == '\r' || data[0] == '\n')) {
    long status = 0;
    curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && !announcedFits(sink)) return 0;
  }
  return len;
}

size_t writeBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  sink->inHeaders = false;
  long status = 0;
  curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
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
  CURLM* multi;
  void operator()() const noexcept { curl_multi_wakeup(multi); }
};

// One hop of a request.
struct Hop {
  std::string method;
  std::string url;
  const std::string* body = nullptr;  // attached when set
  bool sendCredentials = true;
};

void configure(CURL* easy, const HttpRequest& req, const Hop& hop, curl_slist* headers, Sink& sink,
               char* errbuf) {
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "trellquind/1.0");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, writeHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &sink);

  if (hop.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (hop.method == "GET" && !hop.body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    if (hop.body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(hop.body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, hop.body->data());
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  if (!req.username.empty() && hop.sendCredentials) {
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(easy, CURLOPT_USERNAME, req.username.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, req.password.c_str());
  }

  // Which certificates are loaded: libcurl loads them again for every
  // transfer, so nothing is loaded that is not needed.
  const char* caInfo = nullptr;
  const char* caPath = nullptr;
  if (req.insecure) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (!req.caFile.empty()) {
    caInfo = req.caFile.c_str();
    if (!req.caPath.empty()) caPath = req.caPath.c_str();
  } else if (!req.caBundle.empty() && ::access(req.caBundle.c_str(), R_OK) == 0) {
    caInfo = req.caBundle.c_str();
  } else if (!req.caPath.empty()) {
    caPath = req.caPath.c_str();
  }
  curl_easy_setopt(easy, CURLOPT_CAINFO, caInfo);
  curl_easy_setopt(easy, CURLOPT_CAPATH, caPath);
}

std::string transferError(const Hop& hop, CURLcode code, const char* errbuf) {
  const std::string detail = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(code);
  return fmt::format("{} {}: {}", hop.method, quote(redactUrl(hop.url)), detail);
}

}  // namespace

Status checkMethod(std::string_view method) {
  bool ok = !method.empty();
  for (char c : method) ok = ok && isTokenChar(c);
  if (!ok) return fail(fmt::format("invalid method {}", quote(method)));
  return {};
}

Status checkUrl(const std::string& url) {
  auto u = parseUrl(url);
  if (!u) return std::unexpected(u.error());
  return {};
}

Status checkContentType(std::string_view contentType) {
  if (contentType.find_first_of("\r\n") != std::string_view::npos) {
    return fail(fmt::format("invalid content type {}: contains CR or LF", quote(contentType)));
  }
  return {};
}

std::string redactUrl(const std::string& url) {
  auto u = parseUrl(url);
  if (!u) return url;
  if (urlPart(u->get(), CURLUPART_PASSWORD).empty()) return url;
  if (curl_url_set(u->get(), CURLUPART_PASSWORD, "xxxxx", 0) != CURLUE_OK) return url;
  const std::string out = urlPart(u->get(), CURLUPART_URL);
  return out.empty() ? url : out;
}

Result<HttpResponse> performHttp(const HttpRequest& req, std::stop_token st) {
  auto first = parseUrl(req.url);
  if (!first) return std::unexpected(first.error());
  const Origin origin = originOf(first->get());

  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  if (!easy || !multi) return fail("cannot create an HTTP transfer");

  curl_slist* raw = nullptr;
  raw = curl_slist_append(raw, "Expect:");
  const std::string contentType =
      req.contentType.empty() ? "Content-Type:" : "Content-Type: " + req.contentType;
  raw = curl_slist_append(raw, contentType.c_str());
  std::unique_ptr<curl_slist, ListFree> headers(raw);
  if (!headers) return fail("out of memory");

  // Declared after the multi handle: destroyed first, so no wake-up reaches
  // a handle that is gone.
  std::optional<std::stop_callback<Wake>> onStop;
  if (st.stop_possible()) onStop.emplace(st, Wake{multi.get()});

  using SteadyClock = std::chrono::steady_clock;
  const bool limited = req.timeout > std::chrono::nanoseconds::zero();
  const auto deadline = SteadyClock::now() + (limited ? req.timeout : std::chrono::nanoseconds(0));

  Hop hop{req.method, req.url, req.body ? &*req.body : nullptr, true};
  for (int redirects = 0;; ++redirects) {
    Sink sink;
    sink.easy = easy.get();
    sink.keep = req.readBody;
    sink.limit = req.maxBody;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_reset(easy.get());
    configure(easy.get(), req, hop, headers.get(), sink, errbuf);
    if (limited) {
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
      if (curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, ms) != CURLE_OK) {
        return fail(fmt::format("{} {}: cannot set a time limit of {} ms", hop.method,
                                quote(redactUrl(hop.url)), ms));
      }
    }

    if (curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK) {
      return fail("cannot start an HTTP transfer");
    }
    CURLcode code = CURLE_OK;
    bool cancelled = false;
    int running = 1;
    while (true) {
      if (st.stop_requested()) {
        cancelled = true;
        break;
      }
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(multi.get(), easy.get());
        return fail(fmt::format("{} {}: {}", hop.method, quote(redactUrl(hop.url)),
                                curl_multi_strerror(mc)));
      }
      if (running == 0) break;
      mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(multi.get(), easy.get());
        return fail(fmt::format("{} {}: {}", hop.method, quote(redactUrl(hop.url)),
                                curl_multi_strerror(mc)));
      }
    }
    if (!cancelled) {
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy.get()) code = msg->data.result;
      }
    }
    curl_multi_remove_handle(multi.get(), easy.get());
    if (cancelled) return fail(std::string(kRequestCancelled));

    if (sink.overflow) {
      const std::string_view what = sink.inHeaders ? "header" : "body";
      if (req.onOverBudget) req.onOverBudget(what, sink.overflowSize, req.maxBody);
      return fail(fmt::format("{} {}: {} of {} bytes is over the limit of {} bytes", hop.method,
                              quote(redactUrl(hop.url)), what, sink.overflowSize, req.maxBody));
    }
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && sink.leftUnread)) {
      return fail(transferError(hop, code, errbuf));
    }

    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    const char* location = nullptr;
    curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &location);
    if (!isRedirect(status) || !location) {
      return HttpResponse{status, std::move(sink.body)};
    }

    // Follow the redirect.
    const std::string next(location);
    if (redirects + 1 > kMaxRedirects) {
      return fail(fmt::format("{} {}: stopped after {} redirects", hop.method,
                              quote(redactUrl(hop.url)), kMaxRedirects));
    }
    auto nextUrl = parseUrl(next);
    if (!nextUrl) return std::unexpected(nextUrl.error());
    const Origin to = originOf(nextUrl->get());
    if (to.scheme != "http" && to.scheme != "https") {
      return fail(fmt::format("{} {}: redirect to {} refused: only http and https are followed",
                              hop.method, quote(redactUrl(hop.url)), quote(redactUrl(next))));
    }
    if (to != origin) hop.sendCredentials = false;
    if (status != 307 && status != 308 && hop.method != "GET" && hop.method != "HEAD") {
      hop.method = "GET";
      hop.body = nullptr;
    } else if (status != 307 && status != 308) {
      hop.body = nullptr;
    }
    hop.url = next;
  }
}

}  // namespace tq
