#include "connectors/dbus/dbus_common.h"

#include <errno.h>
#include <fmt/format.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "core/sys.h"
#include "core/text.h"
#include "engine/engine.h"

namespace tq {

BusConnection::~BusConnection() {
  if (bus_) sd_bus_flush_close_unref(bus_);
}

BusConnection& BusConnection::operator=(BusConnection&& o) noexcept {
  if (this != &o) {
    if (bus_) sd_bus_flush_close_unref(bus_);
    bus_ = o.bus_;
    o.bus_ = nullptr;
  }
  return *this;
}

std::string busErrorText(const sd_bus_error* e) {
  if (!e) return "unknown error";
  if (e->message && *e->message) return e->message;
  if (e->name) return e->name;
  return "unknown error";
}

std::string busErrorText(int r, const sd_bus_error* e) {
  if (e && sd_bus_error_is_set(e)) return busErrorText(e);
  return errnoText(r < 0 ? -r : r);
}

namespace {

// %XX escapes of a D-Bus address value.
std::optional<std::string> unescapeAddressValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out.push_back(v[i]);
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (i + 2 >= v.size()) return std::nullopt;
    const int hi = hex(v[i + 1]);
    const int lo = hex(v[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

struct UnixAddress {
  sockaddr_un sa{};
  socklen_t len = 0;
  std::string display;  // the path, or @name for an abstract socket
};

// A single "unix:path=..." or "unix:abstract=..." address (other keys such
// as guid= are ignored).
Result<UnixAddress> parseUnixAddress(const std::string& address) {
  auto refuse = [&] {
    return fail(
        fmt::format("unsupported bus address {} (only unix:path= and unix:abstract= are allowed)",
                    quote(address)));
  };
  constexpr std::string_view kPrefix = "unix:";
  if (address.compare(0, kPrefix.size(), kPrefix) != 0 || address.find(';') != std::string::npos) {
    return refuse();
  }
  std::optional<std::string> path;
  std::optional<std::string> abstract;
  std::string_view rest = std::string_view(address).substr(kPrefix.size());
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view pair = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return refuse();
    auto value = unescapeAddressValue(pair.substr(eq + 1));
    if (!value) return refuse();
    const std::string_view key = pair.substr(0, eq);
    if (key == "path") {
      path = std::move(*value);
    } else if (key == "abstract") {
      abstract = std::move(*value);
    } else if (key != "guid") {
      return refuse();
    }
  }
  if (path.has_value() == abstract.has_value()) return refuse();
  UnixAddress ua;
  ua.sa.sun_family = AF_UNIX;
  const std::string& name = path ? *path : *abstract;
  const size_t room = sizeof(ua.sa.sun_path) - 1;
  ua.display = path ? *path : "@" + *abstract;
  if (name.empty() || name.size() > room) return refuse();
  if (path) {
    std::memcpy(ua.sa.sun_path, name.data(), name.size());
    ua.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  } else {
    ua.sa.sun_path[0] = '\0';
    std::memcpy(ua.sa.sun_path + 1, name.data(), name.size());
    ua.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  }
  return ua;
}

// Switches the calling thread's (not the process's) effective ids and
// supplementary groups to `as` for its lifetime; the raw system calls act on
// one thread only, unlike the libc wrappers.
class ThreadIdentity {
 public:
  static Result<std::unique_ptr<ThreadIdentity>> become(const BusIdentity& as) {
    auto t = std::unique_ptr<ThreadIdentity>(new ThreadIdentity());
    t->uid_ = geteuid();
    t->gid_ = getegid();
    const int n = ::getgroups(0, nullptr);
    if (n < 0) return fail("getgroups: " + errnoText(errno));
    t->groups_.resize(static_cast<size_t>(n));
    if (n > 0 && ::getgroups(n, t->groups_.data()) < 0) {
      return fail("getgroups: " + errnoText(errno));
    }
    const gid_t only = as.gid;
    if (::syscall(SYS_setgroups, 1, &only) != 0) {
      return fail(fmt::format("cannot act as user {}: {}", as.uid, errnoText(errno)));
    }
    t->groupsChanged_ = true;
    if (::syscall(SYS_setresgid, -1, as.gid, -1) != 0) {
      return fail(fmt::format("cannot act as user {}: {}", as.uid, errnoText(errno)));
    }
    t->gidChanged_ = true;
    if (::syscall(SYS_setresuid, -1, as.uid, -1) != 0) {
      return fail(fmt::format("cannot act as user {}: {}", as.uid, errnoText(errno)));
    }
    t->uidChanged_ = true;
    return t;
  }

  ~ThreadIdentity() {
    // Going back can only fail if the process lost its saved ids, which it
    // never gives up; a failure here would leave the thread as the user.
    if (uidChanged_ && ::syscall(SYS_setresuid, -1, uid_, -1) != 0) std::abort();
    if (gidChanged_ && ::syscall(SYS_setresgid, -1, gid_, -1) != 0) std::abort();
    if (groupsChanged_ && ::syscall(SYS_setgroups, groups_.size(), groups_.data()) != 0) {
      std::abort();
    }
  }

 private:
  ThreadIdentity() = default;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::vector<gid_t> groups_;
  bool groupsChanged_ = false;
  bool gidChanged_ = false;
  bool uidChanged_ = false;
};

Result<UniqueFd> connectSocket(const UnixAddress& ua, const std::optional<BusIdentity>& as) {
  std::unique_ptr<ThreadIdentity> identity;
  if (as && (as->uid != geteuid() || as->gid != getegid())) {
    auto became = ThreadIdentity::become(*as);
    if (!became) return std::unexpected(became.error());
    identity = std::move(*became);
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail("socket: " + errnoText(errno));
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&ua.sa), ua.len);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return fail(fmt::format("dial unix {}: {}", ua.display, errnoText(errno)));
  return fd;
}

}  // namespace

Result<BusConnection> openBusAddress(const std::string& address,
                                     const std::optional<BusIdentity>& as) {
  auto ua = parseUnixAddress(address);
  if (!ua) return std::unexpected(ua.error());
  auto fd = connectSocket(*ua, as);
  if (!fd) return std::unexpected(fd.error());
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  if (r < 0) return fail(errnoText(-r));
  BusConnection bus(raw);
  const int sock = fd->release();
  r = sd_bus_set_fd(raw, sock, sock);
  if (r < 0) {
    ::close(sock);
    return fail(errnoText(-r));
  }
  if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
  if (r >= 0) r = sd_bus_negotiate_fds(raw, 0);
  if (r >= 0) r = sd_bus_start(raw);
  if (r < 0) return fail(errnoText(-r));
  // Authentication and Hello: wait for the bus to give the connection its
  // name, so a refusal shows here and not in the first call.
  const char* unique = nullptr;
  r = sd_bus_get_unique_name(raw, &unique);
  if (r < 0) return fail(errnoText(-r));
  return bus;
}

Result<BusConnection> connectToDBus(Engine& engine, const DBusOptions& options,
                                    const std::string& busName) {
  if (busName == "system") return openBusAddress(options.systemBusAddress, std::nullopt);
  const Session session = engine.session();
  std::optional<BusIdentity> owner;
  if (session.SessionUser) {
    owner = BusIdentity{session.SessionUser->uid, session.SessionUser->gid};
  }
  std::string address = busName;
  if (busName == "session" || busName.empty()) {
    if (session.UID.empty()) {
      sd_bus* raw = nullptr;
      const int r = sd_bus_open_user(&raw);
      if (r < 0) return fail(errnoText(-r));
      BusConnection bus(raw);
      const char* unique = nullptr;
      if (int r2 = sd_bus_get_unique_name(raw, &unique); r2 < 0) return fail(errnoText(-r2));
      return bus;
    }
    address = options.sessionBusPattern;
    if (auto at = address.find("%s"); at != std::string::npos) {
      address.replace(at, 2, session.UID);
    }
  }
  return openBusAddress(address, owner);
}

Result<BusConnection> BusPool::take(Engine& engine, const DBusOptions& options,
                                    const std::string& busName, std::string& key) {
  key = busName == "system" ? busName : busName + "\n" + engine.session().UID;
  for (;;) {
    BusConnection bus;
    {
      std::lock_guard lock(mu_);
      auto it = idle_.find(key);
      if (it == idle_.end() || it->second.empty()) break;
      bus = std::move(it->second.back());
      it->second.pop_back();
    }
    // Whatever arrived meanwhile (the bus's greeting, its end) is read now:
    // a connection the bus has closed shows as closed and is dropped.
    while (sd_bus_process(bus.get(), nullptr) > 0) {
    }
    if (sd_bus_is_open(bus.get()) > 0) return bus;
  }
  return connectToDBus(engine, options, busName);
}

void BusPool::give(const std::string& key, BusConnection bus) {
  if (!bus || sd_bus_is_open(bus.get()) <= 0) return;
  std::lock_guard lock(mu_);
  auto& idle = idle_[key];
  if (idle.size() < kMaxIdle) idle.push_back(std::move(bus));
}

// --- Values ----------------------------------------------------------------

std::optional<std::string> dbusSignature(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return std::nullopt;
    case Kind::Bool:
      return "b";
    case Kind::Float64:
    case Kind::Float32:
      return "d";
    case Kind::Int8:
    case Kind::Int16:
      return "n";
    case Kind::Int32:
      return "i";
    case Kind::Int64:
    case Kind::Int:
      return "x";
    case Kind::Uint8:
      return "y";
    case Kind::Uint16:
      return "q";
    case Kind::Uint32:
      return "u";
    case Kind::Uint64:
      return "t";
    case Kind::String:
      return "s";
    case Kind::ObjectPath:
      return "o";
    case Kind::Signature:
      return "g";
    case Kind::Variant:
      return "v";
    case Kind::List:
      for (const Value& e : v.asList()) {
        if (!dbusSignature(e)) return std::nullopt;
      }
      return "av";
    case Kind::Map:
      for (const auto& [k, e] : v.asMap()) {
        if (!dbusSignature(e)) return std::nullopt;
      }
      return "a{sv}";
    case Kind::StringMap:
      return "a{ss}";
    case Kind::Array:
      return "a" + v.asArray().elementSignature;
    case Kind::Dict: {
      const DBusDict& d = v.asDict();
      return "a{" + d.keySignature + d.valueSignature + "}";
    }
  }
  return std::nullopt;
}

namespace {

Status appendErr(int r) {
  if (r < 0) return fail(errnoText(-r));
  return {};
}

// Appends `v` as the D-Bus type `sig` (a single complete type).
Status appendAs(sd_bus_message* m, const Value& v, std::string_view sig);

Status appendVariant(sd_bus_message* m, const Value& held) {
  auto sig = dbusSignature(held);
  if (!sig) return fail(fmt::format("value {} has no D-Bus type", defaultText(held)));
  int r = sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, sig->c_str());
  if (r < 0) return appendErr(r);
  if (auto st = appendAs(m, held, *sig); !st) return st;
  return appendErr(sd_bus_message_close_container(m));
}

Status appendAs(sd_bus_message* m, const Value& v, std::string_view /*sig*/) {
  switch (v.kind()) {
    case Kind::Null:
      return fail("value <nil> has no D-Bus type");
    case Kind::Bool: {
      int b = v.asBool() ? 1 : 0;
      return appendErr(sd_bus_message_append_basic(m, 'b', &b));
    }
    case Kind::Float64: {
      double d = v.asFloat64();
      return appendErr(sd_bus_message_append_basic(m, 'd', &d));
    }
    case Kind::Float32: {
      double d = v.asFloat32();
      return appendErr(sd_bus_message_append_basic(m, 'd', &d));
    }
    case Kind::Int8:
    case Kind::Int16: {
      int16_t i = static_cast<int16_t>(*v.signedInteger());
      return appendErr(sd_bus_message_append_basic(m, 'n', &i));
    }
    case Kind::Int32: {
      int32_t i = static_cast<int32_t>(*v.signedInteger());
      return appendErr(sd_bus_message_append_basic(m, 'i', &i));
    }
    case Kind::Int64:
    case Kind::Int: {
      int64_t i = *v.signedInteger();
      return appendErr(sd_bus_message_append_basic(m, 'x', &i));
    }
    case Kind::Uint8: {
      uint8_t i = static_cast<uint8_t>(*v.unsignedInteger());
      return appendErr(sd_bus_message_append_basic(m, 'y', &i));
    }
    case Kind::Uint16: {
      uint16_t i = static_cast<uint16_t>(*v.unsignedInteger());
      return appendErr(sd_bus_message_append_basic(m, 'q', &i));
    }
    case Kind::Uint32: {
      uint32_t i = static_cast<uint32_t>(*v.unsignedInteger());
      return appendErr(sd_bus_message_append_basic(m, 'u', &i));
    }
    case Kind::Uint64: {
      uint64_t i = *v.unsignedInteger();
      return appendErr(sd_bus_message_append_basic(m, 't', &i));
    }
    case Kind::String:
      return appendErr(sd_bus_message_append_basic(m, 's', v.asString().c_str()));
    case Kind::ObjectPath:
      return appendErr(sd_bus_message_append_basic(m, 'o', v.asString().c_str()));
    case Kind::Signature:
      return appendErr(sd_bus_message_append_basic(m, 'g', v.asString().c_str()));
    case Kind::Variant:
      return appendVariant(m, v.asVariant());
    case Kind::List: {
      int r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "v");
      if (r < 0) return appendErr(r);
      for (const Value& e : v.asList()) {
        if (auto st = appendVariant(m, e); !st) return st;
      }
      return appendErr(sd_bus_message_close_container(m));
    }
    case Kind::Map: {
      int r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
      if (r < 0) return appendErr(r);
      for (const auto& [k, e] : v.asMap()) {
        r = sd_bus_message_open_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv");
        if (r >= 0) r = sd_bus_message_append_basic(m, 's', k.c_str());
        if (r < 0) return appendErr(r);
        if (auto st = appendVariant(m, e); !st) return st;
        if (r = sd_bus_message_close_container(m); r < 0) return appendErr(r);
      }
      return appendErr(sd_bus_message_close_container(m));
    }
    case Kind::StringMap: {
      int r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{ss}");
      for (const auto& [k, e] : v.asStringMap()) {
        if (r >= 0) r = sd_bus_message_append(m, "{ss}", k.c_str(), e.c_str());
      }
      if (r >= 0) r = sd_bus_message_close_container(m);
      return appendErr(r);
    }
    case Kind::Array: {
      const DBusArray& a = v.asArray();
      int r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, a.elementSignature.c_str());
      if (r < 0) return appendErr(r);
      for (const Value& e : a.items) {
        if (auto st = appendAs(m, e, a.elementSignature); !st) return st;
      }
      return appendErr(sd_bus_message_close_container(m));
    }
    case Kind::Dict: {
      const DBusDict& d = v.asDict();
      const std::string entry = d.keySignature + d.valueSignature;
      int r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, ("{" + entry + "}").c_str());
      if (r < 0) return appendErr(r);
      for (const auto& [k, e] : d.entries) {
        r = sd_bus_message_open_container(m, SD_BUS_TYPE_DICT_ENTRY, entry.c_str());
        if (r < 0) return appendErr(r);
        if (auto st = appendAs(m, k, d.keySignature); !st) return st;
        if (auto st = appendAs(m, e, d.valueSignature); !st) return st;
        if (r = sd_bus_message_close_container(m); r < 0) return appendErr(r);
      }
      return appendErr(sd_bus_message_close_container(m));
    }
  }
  return fail("unsupported value");
}

}  // namespace

Status appendValue(sd_bus_message* m, const Value& v) {
  auto sig = dbusSignature(v);
  if (!sig) return fail(fmt::format("value {} has no D-Bus type", defaultText(v)));
  return appendAs(m, v, *sig);
}

Result<Value> readValue(sd_bus_message* m) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r < 0) return fail(errnoText(-r));
  if (r == 0) return fail("no more values in message");
  auto basic = [&](auto& out) -> Status {
    int rr = sd_bus_message_read_basic(m, type, &out);
    if (rr < 0) return fail(errnoText(-rr));
    return {};
  };
  switch (type) {
    case 'y': {
      uint8_t x = 0;
      if (auto st = basic(x); !st) return std::unexpected(st.error());
      return Value::uint8(x);
    }
    case 'b': {
      int x = 0;
      if (auto st = basic(x); !st) return std::unexpected(st.error());
      return Value(x != 0);
    }
    case 'n': {
      int16_t x = 0;
      if (auto st = basic(x); !st) return std::unexpected(st.error());
      return Value::int16(x);
    }
    case 'q': {
      uint16_t x = 0;
      if (auto st = basic(x); !st) return std::unexpected(st.error());
      return Value::uint16(x);
    }
    case 'i':
    case 'h': {
      int32_t x = 0;
      if (auto st = basic(x); !st) return std::unexpected(st.error());
      return Value::int32(x);
    }
    case 'u': {
      uint32_t x = 0;
      if (auto st = basic(x); !st) return std::unexpected(st.error());
      return Value::uint32(x);
    }
    case 'x': {
      int64_t x = 0;
      if (auto st = basic(x); !st) return std::unexpected(st.error());
      return Value::int64(x);
    }
    case 't': {
      uint64_t x = 0;
      if (auto st = basic(x); !st) return std::unexpected(st.error());
      return Value::uint64(x);
    }
    case 'd': {
      double x = 0;
      if (auto st = basic(x); !st) return std::unexpected(st.error());
      return Value(x);
    }
    case 's':
    case 'o':
    case 'g': {
      const char* x = nullptr;
      if (auto st = basic(x); !st) return std::unexpected(st.error());
      std::string text = x ? x : "";
      if (type == 'o') return Value::objectPath(std::move(text));
      if (type == 'g') return Value::signature(std::move(text));
      return Value(std::move(text));
    }
    case 'v': {
      r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents);
      if (r < 0) return fail(errnoText(-r));
      auto held = readValue(m);
      if (!held) return held;
      r = sd_bus_message_exit_container(m);
      if (r < 0) return fail(errnoText(-r));
      return Value::variant(std::move(*held));
    }
    case 'r': {
      r = sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, contents);
      if (r < 0) return fail(errnoText(-r));
      List members;
      for (;;) {
        r = sd_bus_message_peek_type(m, nullptr, nullptr);
        if (r < 0) return fail(errnoText(-r));
        if (r == 0) break;
        auto e = readValue(m);
        if (!e) return e;
        members.push_back(std::move(*e));
      }
      r = sd_bus_message_exit_container(m);
      if (r < 0) return fail(errnoText(-r));
      return Value(std::move(members));
    }
    case 'a': {
      const std::string elem = contents ? contents : "";
      r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, contents);
      if (r < 0) return fail(errnoText(-r));
      const bool isDict = !elem.empty() && elem.front() == '{';
      List items;
      std::vector<std::pair<Value, Value>> entries;
      for (;;) {
        r = sd_bus_message_peek_type(m, nullptr, nullptr);
        if (r < 0) return fail(errnoText(-r));
        if (r == 0) break;
        if (isDict) {
          const std::string inner = elem.substr(1, elem.size() - 2);
          r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, inner.c_str());
          if (r < 0) return fail(errnoText(-r));
          auto k = readValue(m);
          if (!k) return k;
          auto e = readValue(m);
          if (!e) return e;
          r = sd_bus_message_exit_container(m);
          if (r < 0) return fail(errnoText(-r));
          entries.emplace_back(std::move(*k), std::move(*e));
        } else {
          auto e = readValue(m);
          if (!e) return e;
          items.push_back(std::move(*e));
        }
      }
      r = sd_bus_message_exit_container(m);
      if (r < 0) return fail(errnoText(-r));
      if (isDict) {
        // {KV}: the key is one basic type character.
        const std::string inner = elem.substr(1, elem.size() - 2);
        return Value::dict(inner.substr(0, 1), inner.substr(1), std::move(entries));
      }
      return Value::array(elem, std::move(items));
    }
    default:
      return fail(fmt::format("unsupported D-Bus type {}", quote(std::string(1, type))));
  }
}

Result<List> readBody(sd_bus_message* m) {
  List out;
  for (;;) {
    int r = sd_bus_message_peek_type(m, nullptr, nullptr);
    if (r < 0) return fail(errnoText(-r));
    if (r == 0) return out;
    auto v = readValue(m);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
}

Result<sd_bus_message*> callMethod(sd_bus* bus, const std::string& destination,
                                   const std::string& path, const std::string& fullMethod,
                                   const List& args, uint64_t timeoutUsec) {
  const size_t dot = fullMethod.rfind('.');
  const std::string iface = dot == std::string::npos ? std::string() : fullMethod.substr(0, dot);
  const std::string member = dot == std::string::npos ? fullMethod : fullMethod.substr(dot + 1);
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus, &m, destination.c_str(), path.c_str(),
                                         iface.empty() ? nullptr : iface.c_str(), member.c_str());
  if (r < 0) return fail(errnoText(-r));
  struct Unref {
    sd_bus_message* m;
    ~Unref() { sd_bus_message_unref(m); }
  } unref{m};
  for (const Value& a : args) {
    if (auto st = appendValue(m, a); !st) return std::unexpected(st.error());
  }
  if (timeoutUsec == 0) return fail(errnoText(ETIMEDOUT));
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call(bus, m, timeoutUsec, &err, &reply);
  if (r < 0) {
    std::string text = busErrorText(r, &err);
    sd_bus_error_free(&err);
    return fail(std::move(text));
  }
  sd_bus_error_free(&err);
  return reply;
}

// --- Signals ---------------------------------------------------------------

namespace {

// Messages the library makes up itself (the Disconnected notice) come from
// this path; they are not signals of the bus.
constexpr std::string_view kLocalPath = "/org/freedesktop/DBus/Local";

uint64_t monotonicUsec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

SignalQueue::~SignalQueue() { sd_bus_slot_unref(slot_); }

int SignalQueue::onMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<SignalQueue*>(userdata);
  if (!sd_bus_message_is_signal(m, nullptr, nullptr)) return 0;
  const char* path = sd_bus_message_get_path(m);
  if (path && std::string_view(path) == kLocalPath) return 0;
  ReceivedSignal s;
  const char* sender = sd_bus_message_get_sender(m);
  const char* iface = sd_bus_message_get_interface(m);
  const char* member = sd_bus_message_get_member(m);
  s.sender = sender ? sender : "";
  s.path = path ? path : "";
  s.name = std::string(iface ? iface : "") + "." + (member ? member : "");
  if (auto body = readBody(m)) s.body = std::move(*body);
  self->received_.push_back(std::move(s));
  return 0;
}

Status SignalQueue::attach(sd_bus* bus) {
  bus_ = bus;
  // Dispatched with no filter in place, these go nowhere.
  for (uint64_t queued = 0; sd_bus_get_n_queued_read(bus, &queued) >= 0 && queued > 0;) {
    if (sd_bus_process(bus, nullptr) < 0) break;
  }
  if (int r = sd_bus_add_filter(bus, &slot_, &SignalQueue::onMessage, this); r < 0) {
    return fail(errnoText(-r));
  }
  return {};
}

SignalQueue::Next SignalQueue::next(ReceivedSignal& out, std::stop_token st,
                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  StopWaker waker(st);
  for (;;) {
    if (!received_.empty()) {
      out = std::move(received_.front());
      received_.pop_front();
      return Next::Signal;
    }
    if (st.stop_requested()) return Next::Stopped;
    const int r = sd_bus_process(bus_, nullptr);
    if (!received_.empty()) continue;
    if (r < 0 || sd_bus_is_open(bus_) <= 0) return Next::Closed;
    if (r > 0) continue;
    int timeoutMs = -1;
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return Next::TimedOut;
      timeoutMs = static_cast<int>(
          std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 60000));
    }
    uint64_t until = 0;
    if (sd_bus_get_timeout(bus_, &until) > 0 && until != UINT64_MAX) {
      const uint64_t now = monotonicUsec();
      const int busMs =
          until <= now ? 0
                       : static_cast<int>(std::min<uint64_t>((until - now + 999) / 1000, 60000));
      if (timeoutMs < 0 || busMs < timeoutMs) timeoutMs = busMs;
    }
    const int events = sd_bus_get_events(bus_);
    pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(events < 0 ? POLLIN : events), 0},
                     {waker.fd(), POLLIN, 0}};
    if (::poll(fds, waker.fd() >= 0 ? 2 : 1, timeoutMs) < 0 && errno != EINTR) {
      return Next::Closed;
    }
  }
}

}  // namespace tq
