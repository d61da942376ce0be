// D-Bus value conversion: a value tree of every kind (with declared array
// and dictionary signatures that may not fit their items, object paths and
// signatures that may not be valid) is appended to a message; what is
// accepted must read back, and reading is stable: the value read, appended
// and read again, is the same. Configured arguments (a type name and a
// value) go through ResolveDBusArg first.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "connectors/dbus/dbus_args.h"
#include "connectors/dbus/dbus_common.h"
#include "core/json.h"

namespace {

// A bus that is never connected: messages need one that has started.
sd_bus* bus() {
  static sd_bus* b = [] {
    int fds[2];
    sd_bus* made = nullptr;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0 || sd_bus_new(&made) < 0 ||
        sd_bus_set_fd(made, fds[0], fds[0]) < 0 || sd_bus_start(made) < 0) {
      std::abort();
    }
    return made;
  }();
  return b;
}

const char* const kSignatures[] = {"s",    "i",     "y",  "v",  "o",    "g", "b", "d", "t",
                                   "(is)", "a{sv}", "as", "ai", "{sv}", "a", "(", "h", ""};

std::string signatureFrom(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return in.PickValueInArray(kSignatures);
  return in.ConsumeRandomLengthString(8);
}

tq::Value make(FuzzedDataProvider& in, int depth) {
  const int kinds = depth >= 4 ? 16 : 22;
  switch (in.ConsumeIntegralInRange<int>(0, kinds - 1)) {
    case 0:
      return tq::Value();
    case 1:
      return tq::Value(in.ConsumeBool());
    case 2: {
      double d = in.ConsumeFloatingPoint<double>();
      return tq::Value(std::isnan(d) ? 0.0 : d);
    }
    case 3: {
      float f = in.ConsumeFloatingPoint<float>();
      return tq::Value::float32(std::isnan(f) ? 0.0f : f);
    }
    case 4:
      return tq::Value::int8(in.ConsumeIntegral<int8_t>());
    case 5:
      return tq::Value::int16(in.ConsumeIntegral<int16_t>());
    case 6:
      return tq::Value::int32(in.ConsumeIntegral<int32_t>());
    case 7:
      return tq::Value::int64(in.ConsumeIntegral<int64_t>());
    case 8:
      return tq::Value::native(in.ConsumeIntegral<long>());
    case 9:
      return tq::Value::uint8(in.ConsumeIntegral<uint8_t>());
    case 10:
      return tq::Value::uint16(in.ConsumeIntegral<uint16_t>());
    case 11:
      return tq::Value::uint32(in.ConsumeIntegral<uint32_t>());
    case 12:
      return tq::Value::uint64(in.ConsumeIntegral<uint64_t>());
    case 13:
      return tq::Value(in.ConsumeRandomLengthString(32));
    case 14:
      return tq::Value::objectPath(in.ConsumeBool() ? "/org/example/a_1"
                                                    : in.ConsumeRandomLengthString(16));
    case 15:
      return tq::Value::signature(signatureFrom(in));
    case 16:
      return tq::Value::variant(make(in, depth + 1));
    case 17: {
      tq::List items;
      for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) {
        items.push_back(make(in, depth + 1));
      }
      return tq::Value(std::move(items));
    }
    case 18: {
      tq::VarMap map;
      for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) {
        std::string key = in.ConsumeRandomLengthString(8);
        map.insert_or_assign(std::move(key), make(in, depth + 1));
      }
      return tq::Value(std::move(map));
    }
    case 19: {
      tq::StringMap map;
      for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) {
        std::string key = in.ConsumeRandomLengthString(8);
        map.insert_or_assign(std::move(key), in.ConsumeRandomLengthString(8));
      }
      return tq::Value(std::move(map));
    }
    case 20: {
      std::string sig = signatureFrom(in);
      tq::List items;
      for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) {
        items.push_back(make(in, depth + 1));
      }
      return tq::Value::array(std::move(sig), std::move(items));
    }
    default: {
      std::string key = signatureFrom(in);
      std::string value = signatureFrom(in);
      std::vector<std::pair<tq::Value, tq::Value>> entries;
      for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) {
        tq::Value k = make(in, depth + 1);
        entries.emplace_back(std::move(k), make(in, depth + 1));
      }
      return tq::Value::dict(std::move(key), std::move(value), std::move(entries));
    }
  }
}

// Appends `args` to a new message and reads them back; nullopt when the
// message refused them.
std::optional<tq::List> roundTrip(const tq::List& args) {
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_signal(bus(), &m, "/a", "a.b", "c") < 0) std::abort();
  for (const tq::Value& v : args) {
    if (!tq::appendValue(m, v)) {
      sd_bus_message_unref(m);
      return std::nullopt;
    }
  }
  if (sd_bus_message_seal(m, 1, 0) < 0) {
    sd_bus_message_unref(m);
    return std::nullopt;
  }
  if (sd_bus_message_rewind(m, 1) < 0) std::abort();
  auto body = tq::readBody(m);
  sd_bus_message_unref(m);
  // What a message accepted reads back whole.
  if (!body) std::abort();
  if (body->size() != args.size()) std::abort();
  return *body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  tq::List args;
  for (int n = in.ConsumeIntegralInRange<int>(1, 4); n > 0; --n) {
    if (in.ConsumeBool()) {
      // A configured argument: a type name and a value from JSON text.
      static const char* const kTypes[] = {"s",  "string", "i",   "int",  "int32",
                                           "u",  "uint32", "b",   "bool", "boolean",
                                           "as", "a{sv}",  "v:i", "v:as", "x"};
      std::string type =
          in.ConsumeBool() ? in.PickValueInArray(kTypes) : in.ConsumeRandomLengthString(8);
      auto value = tq::decodeJson(in.ConsumeRandomLengthString(64));
      args.push_back(tq::ResolveDBusArg(type, value ? *value : tq::Value()));
    } else {
      args.push_back(make(in, 0));
    }
  }
  auto first = roundTrip(args);
  if (!first) return 0;
  auto second = roundTrip(*first);
  if (!second || *second != *first) std::abort();
  return 0;
}
