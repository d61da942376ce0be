// Memory of parsed values per byte of JSON text: for each shape of input, a
// text of about SIZE MiB is generated and read with decodeJson (and with
// parsePayload, the path of a trigger's "json" payload), each in a fresh
// child process so that its peak resident size (VmHWM) belongs to that one
// parse. Prints, per shape, the median over RUNS children of
//
//   kept   resident bytes the parsed value holds, per byte of text
//   peak   the most the parse added to the resident size, per byte of text
//          (the text itself not counted: a connector holds it anyway)
//
//   value_memory_bench [SIZE_MIB] [RUNS]      (defaults 16 and 5)
//
// The allocator is set up as the daemon sets it up (main.cpp).
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/value.h"
#include "shaping/payload.h"

namespace {

using namespace tq;

long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

void resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

struct Shape {
  const char* name;
  std::string head;     // before the elements
  std::string element;  // one element, written `count` times with commas
  std::string tail;
};

std::string generate(const Shape& s, size_t bytes) {
  const size_t count = (bytes - s.head.size() - s.tail.size()) / (s.element.size() + 1);
  std::string text;
  text.reserve(s.head.size() + count * (s.element.size() + 1) + s.tail.size());
  text += s.head;
  for (size_t i = 0; i < count; ++i) {
    if (i) text.push_back(',');
    text += s.element;
  }
  text += s.tail;
  return text;
}

struct Sample {
  double kept = 0;
  double peak = 0;
};

// Runs `parse` on the shape's text in a child; the child reports its figures
// through a pipe.
Sample measure(const Shape& s, size_t bytes, const std::function<bool(const std::string&)>& parse) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    std::string text;
    if (s.element.empty()) {
      // One big string.
      text = s.head + std::string(bytes - s.head.size() - s.tail.size(), 'a') + s.tail;
    } else {
      text = generate(s, bytes);
    }
    const long before = statusKb("VmRSS");
    resetPeak();
    const bool ok = parse(text);
    const long after = statusKb("VmRSS");
    const long peak = statusKb("VmHWM");
    Sample r;
    r.kept = ok ? double(after - before) * 1024 / double(text.size()) : -1;
    r.peak = ok ? double(peak - before) * 1024 / double(text.size()) : -1;
    if (write(fds[1], &r, sizeof r) != sizeof r) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  Sample r;
  if (read(fds[0], &r, sizeof r) != sizeof r) r = {-1, -1};
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const size_t bytes = mib << 20;

  const std::vector<Shape> shapes = {
      {"numbers [0,0,...]", "{\"a\":[", "0", "]}"},
      {"numbers [21.5,...]", "{\"a\":[", "21.5", "]}"},
      {"numbers [1234567.891,...]", "{\"a\":[", "1234567.891", "]}"},
      {"strings [\"\",...]", "{\"a\":[", "\"\"", "]}"},
      {"strings [\"ab\",...]", "{\"a\":[", "\"ab\"", "]}"},
      {"strings [\"abcdefghijklmnop\",...]", "{\"a\":[", "\"abcdefghijklmnop\"", "]}"},
      {"one string {\"a\":\"aaa...\"}", "{\"a\":\"", "", "\"}"},
      {"objects [{},...]", "{\"a\":[", "{}", "]}"},
      {"objects [{\"k\":0},...]", "{\"a\":[", "{\"k\":0}", "]}"},
      {"objects [{\"id\":7,\"name\":\"kitchen\",\"t\":21.5},...]", "{\"a\":[",
       "{\"id\":7,\"name\":\"kitchen\",\"t\":21.5}", "]}"},
      {"lists [[0],...]", "{\"a\":[", "[0]", "]}"},
  };

  std::printf("sizeof(Value) %zu, sizeof(std::string) %zu; input %zu MiB, median of %d runs\n",
              sizeof(Value), sizeof(std::string), mib, runs);
  std::printf("%-50s %12s %12s %12s %12s\n", "shape", "decode kept", "decode peak", "payload kept",
              "payload peak");
  for (const Shape& s : shapes) {
    std::vector<double> dk, dp, pk, pp;
    for (int i = 0; i < runs; ++i) {
      // The parsed value is kept alive until the figures are read.
      static Value keepValue;
      static VarMap keepMap;
      Sample d = measure(s, bytes, [](const std::string& t) {
        auto v = decodeJson(t);
        if (!v) return false;
        keepValue = std::move(*v);
        return true;
      });
      Sample p = measure(s, bytes, [](const std::string& t) {
        auto v = parsePayload("json", t, "", "");
        if (!v) return false;
        keepMap = std::move(*v);
        return true;
      });
      dk.push_back(d.kept);
      dp.push_back(d.peak);
      pk.push_back(p.kept);
      pp.push_back(p.peak);
    }
    std::printf("%-50s %12.2f %12.2f %12.2f %12.2f\n", s.name, median(dk), median(dp), median(pk),
                median(pp));
  }
  return 0;
}
