// One HTTP exchange over libcurl, as the HTTP source, trigger and action make
// it.
//
// Each call uses a fresh transfer handle: no connection is shared between
// requests. What is sent:
//   - the method as given (a token of RFC 9110; anything else is refused
//     before a request is made); HEAD asks for no body;
//   - "User-Agent: trellquind/1.0", "Content-Type" only when one is given (no
//     form type is ever added), never "Expect: 100-continue";
//   - basic authentication when a user name is given;
//   - the body when one is attached (an attached empty body is sent with
//     "Content-Length: 0").
// Redirects (301, 302, 303, 307, 308 with a Location) are followed here, at
// most 10, to http and https only. 301/302/303 turn every method other than
// GET and HEAD into GET without a body; 307/308 keep method and body.
// Credentials go only to the scheme, host and port of the first URL. Proxies
// come from the usual environment variables (libcurl's own handling).
// TLS peers are verified against the system store and the extra CA file
// unless `insecure` is set.
//
// libcurl is loaded by the first request or URL check (curl_library.h); when
// it cannot be, checkUrl and performHttp fail with the load error.
//
// Thread-safety: any number of requests may run at once from any threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tq {

// The largest response a request reads by default (HttpRequest::maxBody):
// 4 MiB holds the answers of the web APIs a phone polls (a weather forecast,
// a feed, a device's status: tens to hundreds of KiB) with room to spare,
// while one answer, with the variables made from it, stays within about
// 20 MiB of memory.
inline constexpr size_t kDefaultBodyBudget = 4u << 20;

struct HttpRequest {
  std::string method;  // already checked with checkMethod
  std::string url;
  std::optional<std::string> body;  // attached when set
  std::string contentType;          // header left out when empty
  std::string username;             // basic authentication when non-empty
  std::string password;
  std::chrono::nanoseconds timeout{0};  // zero or negative: no limit
  bool insecure = false;
  // Trusted certificates: the extra CA file (PEM) together with the system
  // store's folder, or without an extra file the system store's bundle alone
  // (one file loads several times faster than the folder), or its folder
  // when there is no bundle.
  std::string caFile;
  std::string caPath;
  std::string caBundle;
  bool readBody = true;  // false: the body is not kept
  // The most bytes of one response's body, and of its header lines, that
  // are read (of every redirect too): a body announced larger is refused
  // before it is read, one that runs past it is cut off there, kept or not.
  size_t maxBody = kDefaultBodyBudget;
  // Called when maxBody stopped a response: what it stopped ("header" or
  // "body"), the size announced or read before the read stopped, the limit.
  std::function<void(std::string_view what, uint64_t size, uint64_t limit)> onOverBudget;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Whether `method` is an HTTP token; the error names it.
Status checkMethod(std::string_view method);

// Whether `url` parses as an absolute URL; the error is the parser's.
Status checkUrl(const std::string& url);

// Whether `contentType` can go into a header (no CR or LF).
Status checkContentType(std::string_view contentType);

// `url` with the password of its user information replaced by "xxxxx", for
// logs; unchanged when it has none or does not parse.
std::string redactUrl(const std::string& url);

// Sends `req` and returns the final response. Errors are the transfer's
// (connection, TLS, time limit, redirect refusals) and, for an answer over
// maxBody, "METHOD "URL": body of N bytes is over the limit of L bytes" (or
// "header of N bytes ..."). A stop
// request on `st` aborts the transfer at once with the error "request
// cancelled".
Result<HttpResponse> performHttp(const HttpRequest& req, std::stop_token st = {});

// The error text of a transfer that a stop request aborted.
inline constexpr std::string_view kRequestCancelled = "request cancelled";

}  // namespace tq
