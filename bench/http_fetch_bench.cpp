// Latency of one HTTP source fetch (a new transfer and connection each time,
// JSON extraction included) against the loopback HTTP peer, with and without
// TLS. Reports the median and the 99th percentile.
//
//   http_fetch_bench [fetches]      (default 500; peer settings from
//                                    TQ_SERVICES_ENV, see scripts/services.d/http.sh)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "connectors/http/curl_library.h"
#include "connectors/http/http_source.h"
#include "core/log.h"
#include "testing/services.h"

namespace {

using namespace tq;
using Steady = std::chrono::steady_clock;

void run(Engine& engine, const std::string& label, const std::string& url, int n,
         const HttpOptions& options = {}) {
  DataSource s;
  s.ID = "bench";
  s.Type = "http";
  s.Address = url;
  s.Format = "json";
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n + 10; ++i) {
    const auto start = Steady::now();
    auto r = fetchHTTP(engine, "1", s, {}, options);
    const double took = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    if (!r) {
      std::fprintf(stderr, "%s: %s\n", label.c_str(), r.error().message.c_str());
      std::exit(1);
    }
    if (i >= 10) ms.push_back(took);  // the first ten warm up
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  const double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  std::printf("%-16s fetches: %d  median: %.3f ms  p99: %.3f ms\n", label.c_str(), n, median, p99);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 500;
  auto http = testing::serviceSetting("TQ_HTTP_URL");
  auto https = testing::serviceSetting("TQ_HTTPS_URL");
  auto ca = testing::serviceSetting("TQ_TEST_CA");
  if (!http || !https || !ca) {
    std::fprintf(stderr, "the HTTP peer is not running (TQ_SERVICES_ENV)\n");
    return 2;
  }
  // Loaded before the clock runs: the figures are of requests alone.
  if (auto curl = curlLibrary(); !curl) {
    std::fprintf(stderr, "%s\n", curl.error().message.c_str());
    return 2;
  }
  setLogSink([](std::string_view) {});
  {
    EngineOptions options;
    options.extraCaFile = *ca;
    Engine engine(options);
    run(engine, "http", *http + "/json", n);
    // As with -ca-file: the extra file and the system store's folder.
    run(engine, "https, -ca-file", *https + "/json", n);
  }
  {
    // As without -ca-file: the system store's bundle (here with the test CA
    // appended, so the peer is trusted).
    const std::string bundle = "/tmp/http_fetch_bench_bundle.pem";
    {
      std::ofstream out(bundle, std::ios::binary | std::ios::trunc);
      out << std::ifstream(HttpOptions{}.systemCaBundle, std::ios::binary).rdbuf();
      out << std::ifstream(*ca, std::ios::binary).rdbuf();
    }
    Engine engine;
    HttpOptions options;
    options.systemCaBundle = bundle;
    run(engine, "https, bundle", *https + "/json", n, options);
    std::remove(bundle.c_str());
  }
}
