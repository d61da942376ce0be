// The HTTP source's handling of whatever a server answers: status lines and
// headers (libcurl's reading of them and the redirects the client follows),
// bodies against the source's size limit, and the body's extraction in each
// format. A server on loopback answers every connection with the input;
// every request, a redirect to any host included, reaches it through the
// proxy setting, so nothing leaves the machine.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "config/loader.h"
#include "connectors/http/http_source.h"
#include "core/json.h"
#include "core/log.h"
#include "engine/engine.h"

namespace {

class Server {
 public:
  Server() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    std::thread([this] { serve(); }).detach();
  }
  int port() const { return port_; }
  void answer(std::string response) {
    std::lock_guard lock(mu_);
    response_ = std::move(response);
  }

 private:
  void serve() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The request: up to its blank line, or what came within 200 ms.
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      std::string response;
      {
        std::lock_guard lock(mu_);
        response = response_;
      }
      size_t off = 0;
      while (off < response.size()) {
        ssize_t n = ::send(fd, response.data() + off, response.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string response_;
};

struct Fixture {
  Fixture() {
    tq::setLogSink([](std::string_view) {});
    const std::string proxy = "http://127.0.0.1:" + std::to_string(server.port());
    ::setenv("http_proxy", proxy.c_str(), 1);
    ::setenv("https_proxy", proxy.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
  }
  Server server;
  tq::Engine engine;
};

std::string jsonText(std::string_view s) {
  std::string out;
  tq::appendJsonString(out, s);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fx = new Fixture();
  static const char* const kFormats[] = {"json", "", "conf", "regex", "split", "raw", "xml"};
  FuzzedDataProvider in(data, size);
  const std::string format = in.PickValueInArray(kFormats);
  const std::string parameter = in.ConsumeRandomLengthString(32);
  const int maxSize = in.ConsumeIntegralInRange<int>(0, 1 << 16);
  fx->server.answer(in.ConsumeRemainingBytesAsString());
  auto doc = tq::decodeJson(
      R"([{"id": "h", "type": "http", "enabled": true,
      "address": "http://127.0.0.1:)" +
          std::to_string(fx->server.port()) + R"(/p", "timeout": "2s", "max_size": )" +
          std::to_string(maxSize) + R"(, "format": )" + jsonText(format) + R"(, "pattern": )" +
          jsonText(parameter) + R"(, "delimiter": )" + jsonText(parameter) + "}]",
      {.keepIntegers = true});
  if (!doc) return 0;
  auto sources = tq::decodeDataSources(*doc);
  if (!sources || sources->empty()) return 0;
  (void)tq::fetchHTTP(fx->engine, "run", sources->front(), {});
  return 0;
}
