/*
 * Turns register reads and register-write sequences into I2C_RDWR requests. A fetch takes its
 * numbers from the variables through intParam, sends the register number and the block read as one
 * request, then folds the bytes into a list and an integer. An action parses its whole text before
 * it opens the device, then sends one two-byte write per entry over a single descriptor, sleeping
 * for the pauses between them. Both paths meet in i2cTransferFd, which checks the messages and
 * gives the kernel pointers into the caller's buffers. Failures come back as error values, and
 * fetchI2C and Action_i2c log them with the run id.
 */
#include "connectors/i2c/i2c.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <thread>

#include "core/log.h"
#include "core/text.h"
#include "shaping/value_path.h"

namespace tq {

namespace {

// `d` without its fraction, clamped to the range of long; NaN gives 0.
long saturatingTrunc(double d) {
  // NaN compares false with both limits below, so without this line it would reach the cast, which
  // is undefined for it.
  if (std::isnan(d)) return 0;
  // With a 64-bit long this is 2^63. max() is 2^63 - 1, which a double cannot hold, so the upper
  // test is >= against the power itself. -2^63 is exactly min() and may pass through the cast,
  // hence the strict < below.
  static const double limit = std::ldexp(1.0, std::numeric_limits<long>::digits);
  if (d >= limit) return std::numeric_limits<long>::max();
  if (d < -limit) return std::numeric_limits<long>::min();
  return static_cast<long>(d);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view bytesView(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// A successful I2C_RDWR returns the number of messages carried out, which is reduced to 0 here.
// errno is left alone on failure because i2cTransferFd reads it for its error text.
int kernelI2CRdwr(int fd, struct i2c_rdwr_ioctl_data* request) {
  return ::ioctl(fd, I2C_RDWR, request) < 0 ? -1 : 0;
}

// Replaces just the first "%d" by plain text search, not by printf rules, so any other percent
// sign stays as it is. A pattern without "%d" names the same device for every bus number.
std::string I2CBus::devicePath(int bus) const {
  std::string path = options_.devicePattern;
  if (auto at = path.find("%d"); at != std::string::npos) {
    path.replace(at, 2, std::to_string(bus));
  }
  return path;
}

Result<UniqueFd> I2CBus::i2cOpen(int bus) const {
  const std::string path = devicePath(bus);
  // O_CLOEXEC keeps the descriptor from leaking into programs the process executes while a
  // transfer or a pause is under way.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return fail(fmt::format("open {}: {}", path, errnoText(errno)));
  return fd;
}

// Builds one kernel descriptor per message and issues them together. The checks run over the whole
// list before the ioctl, so a bad message in any position means that none is sent.
Status I2CBus::i2cTransferFd(int fd, std::vector<I2CMessage>& messages) const {
  std::vector<struct i2c_msg> wire(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    I2CMessage& m = messages[i];
    if (m.data.empty()) return fail(fmt::format("i2c message {} has empty buffer", i));
    if (m.data.size() > static_cast<size_t>(kI2CMaxLength)) {
      return fail(fmt::format("i2c message {} is longer than {} bytes", i, kI2CMaxLength));
    }
    wire[i].addr = m.address;
    wire[i].flags = m.read ? I2C_M_RD : 0;
    // Cannot lose bits: the check above limits the size to 8192, which fits in 16 bits.
    wire[i].len = static_cast<__u16>(m.data.size());
    // Points into the caller's vector, so the kernel places read bytes straight into `messages`.
    // The data vectors must not be resized between here and the ioctl.
    wire[i].buf = m.data.data();
  }
  struct i2c_rdwr_ioctl_data request {};
  request.msgs = wire.data();
  request.nmsgs = static_cast<__u32>(wire.size());
  if (rdwr_(fd, &request) < 0) {
    return fail(fmt::format("I2C_RDWR ioctl on fd {}: {}", fd, errnoText(errno)));
  }
  return {};
}

// The descriptor belongs to this scope, so it must stay in `fd` until the transfer has returned.
Status I2CBus::i2cTransfer(int bus, std::vector<I2CMessage>& messages) const {
  auto fd = i2cOpen(bus);
  if (!fd) return std::unexpected(fd.error());
  return i2cTransferFd(fd->get(), messages);
}

Result<std::vector<uint8_t>> I2CBus::i2cReadRegister(int bus, long address, long reg,
                                                     long length) const {
  if (length < 1) length = 1;
  if (length > kI2CMaxLength) {
    return fail(
        fmt::format("read length {} is above the limit of {} bytes", length, kI2CMaxLength));
  }
  // The write sets the device's register and the read follows in the same request, joined by a
  // repeated start. Two separate transfers would let another user of the bus select a different
  // register in between.
  std::vector<I2CMessage> messages(2);
  messages[0] = {static_cast<uint16_t>(address), false, {static_cast<uint8_t>(reg)}};
  messages[1] = {static_cast<uint16_t>(address), true,
                 std::vector<uint8_t>(static_cast<size_t>(length))};
  if (auto st = i2cTransfer(bus, messages); !st) return std::unexpected(st.error());
  // The buffer is an element of a local vector, which a return does not move by itself; without
  // std::move the bytes would be copied.
  return std::move(messages[1].data);
}

// Register and value travel in one message, so the device sees them as a single write. The caller
// supplies the descriptor, which lets a sequence reuse one open device.
Status I2CBus::i2cWriteRegisterFd(int fd, long address, long reg, long value) const {
  std::vector<I2CMessage> messages(1);
  messages[0] = {static_cast<uint16_t>(address),
                 false,
                 {static_cast<uint8_t>(reg), static_cast<uint8_t>(value)}};
  return i2cTransferFd(fd, messages);
}

// Integers take the way through double too, so above 2^53 the low digits may be rounded. The text
// " 12.75 " becomes 12.75 and then 12, while "abc" gives `def`.
long intParam(const VarMap& vars, std::string_view name, long def) {
  auto it = vars.find(std::string(name));
  if (it == vars.end()) return def;
  std::optional<double> d = toFloat64(it->second);
  if (!d) return def;
  return saturatingTrunc(*d);
}

Result<int64_t> parseIntFlexible(std::string_view text) {
  const std::string_view s = trimSpace(text);
  // Both errors quote the trimmed text, so an input of two spaces is reported as "".
  auto syntax = [&] { return fail(fmt::format("parsing {}: invalid syntax", quote(s))); };
  auto range = [&] { return fail(fmt::format("parsing {}: value out of range", quote(s))); };
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

  // The prefix counts at the very front only. "-0x10" therefore goes to the decimal branch and
  // fails there at the x.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    // An underscore may follow the prefix or a digit, and must be followed
    // by a digit.
    bool underscoreOk = true;
    bool anyDigit = false;
    bool overflow = false;
    uint64_t v = 0;
    for (char c : s.substr(2)) {
      if (c == '_') {
        if (!underscoreOk) return syntax();
        underscoreOk = false;
        continue;
      }
      const int d = hexDigit(c);
      if (d < 0) return syntax();
      underscoreOk = true;
      anyDigit = true;
      // v * 16 + d fits exactly when v is at most (kMax - d) / 16. For 0x8000000000000000 v is
      // 2^59 before the last digit and the bound is 2^59 - 1, so the flag is set. The loop still
      // goes on, because a bad character later in the text must be reported as a syntax error and
      // not as a range error.
      if (v > (kMax - static_cast<uint64_t>(d)) / 16) overflow = true;
      if (!overflow) v = v * 16 + static_cast<uint64_t>(d);
    }
    // Refuses a bare "0x", and a trailing underscore, which leaves underscoreOk false.
    if (!anyDigit || !underscoreOk) return syntax();
    if (overflow) return range();
    return static_cast<int64_t>(v);
  }

  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return syntax();
  // The negative side reaches one further: 9223372036854775808 is out of range alone but valid
  // after a minus sign.
  const uint64_t limit = negative ? kMax + 1 : kMax;
  bool overflow = false;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return syntax();
    const auto d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return range();
  // The magnitude 2^63 has no positive int64_t to negate, so min() is returned directly.
  if (negative)
    return v == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

// Works through the text comma by comma and stops at the first bad entry, returning its error
// instead of the items read so far.
Result<std::vector<I2CSeqItem>> parseI2CSequence(std::string_view text) {
  std::vector<I2CSeqItem> items;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    // At the last entry `comma` is npos; the count is then far too large and substr cuts it at the
    // end of the text.
    const std::string_view entry = trimSpace(text.substr(start, comma - start));
    // Blank entries are skipped, so doubled or trailing commas are harmless. A text of nothing
    // else ends as "empty sequence".
    if (!entry.empty()) {
      const size_t eq = entry.find('=');
      if (eq == std::string_view::npos) {
        return fail(fmt::format("invalid sequence entry {}: expected key=value", quote(entry)));
      }
      const std::string_view key = trimSpace(entry.substr(0, eq));
      const std::string_view value = trimSpace(entry.substr(eq + 1));
      I2CSeqItem item;
      if (equalFoldAscii(key, "pause")) {
        auto d = parseDuration(value);
        if (!d) {
          return fail(
              fmt::format("invalid pause duration {}: {}", quote(value), d.error().message));
        }
        item.isPause = true;
        item.duration = *d;
      } else {
        auto reg = parseIntFlexible(key);
        if (!reg) {
          return fail(fmt::format("invalid register {}: {}", quote(key), reg.error().message));
        }
        auto val = parseIntFlexible(value);
        if (!val) {
          return fail(fmt::format("invalid value {}: {}", quote(value), val.error().message));
        }
        item.reg = *reg;
        item.value = *val;
      }
      items.push_back(item);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (items.empty()) return fail("empty sequence");
  return items;
}

Result<VarMap> fetchI2C(const I2CBus& bus, const CallContext& call, const DataSource& source,
                        const VarMap& params) {
  const long address = intParam(params, "i2c_address", source.I2CAddress);
  const long reg = intParam(params, "register", source.Register);
  long length = intParam(params, "length", source.Length);
  // i2cReadRegister raises the length as well; doing it here makes the failure log show the length
  // that was asked of the bus.
  if (length < 1) length = 1;
  auto bytes = bus.i2cReadRegister(kI2CBus, address, reg, length);
  if (!bytes) {
    logf("[{}] fetchI2C - bus {} addr 0x{:02x} reg 0x{:02x} len {}: {}", call.runId, kI2CBus,
         address, reg, length, bytes.error().message);
    return std::unexpected(bytes.error());
  }
  logf("[{}] fetchI2C - bus {} addr 0x{:02x} reg 0x{:02x}: {}", call.runId, kI2CBus, address, reg,
       spacedHex(bytesView(*bytes)));
  List list;
  list.reserve(bytes->size());
  uint64_t value = 0;
  for (uint8_t b : *bytes) {
    list.push_back(Value::native(b));
    // The first byte ends up highest: 0x01, 0x2c gives 1 * 256 + 44 = 300. With more than eight
    // bytes the earliest are shifted out of the unsigned value.
    value = (value << 8) | b;
  }
  VarMap out;
  out.emplace("bytes", Value(std::move(list)));
  out.emplace("value", Value::int64(static_cast<int64_t>(value)));
  return out;
}

Status Action_i2c(const I2CBus& bus, const CallContext& call, const Action& action,
                  const VarMap& params) {
  const std::string& runId = call.runId;
  const long address = intParam(params, "i2c_address", action.I2CAddress);
  std::string text = action.Sequence;
  if (auto it = params.find("sequence");
      it != params.end() && it->second.isString() && !it->second.asString().empty()) {
    text = it->second.asString();
  }
  if (text.empty()) {
    Error e("i2c action requires a sequence");
    logf("[{}] Action_i2c - {}", runId, e.message);
    return std::unexpected(e);
  }
  // Parsing the whole text before opening the bus means that a mistake in the last entry stops the
  // first write too.
  auto items = parseI2CSequence(text);
  if (!items) {
    logf("[{}] Action_i2c - invalid sequence {}: {}", runId, quote(text), items.error().message);
    return std::unexpected(items.error());
  }
  auto fd = bus.i2cOpen(kI2CBus);
  if (!fd) {
    logf("[{}] Action_i2c - {}", runId, fd.error().message);
    return std::unexpected(fd.error());
  }
  for (const I2CSeqItem& item : *items) {
    if (item.isPause) {
      // A pause of zero or less does not sleep, but is still logged.
      if (item.duration > Duration::zero()) std::this_thread::sleep_for(item.duration);
      logf("[{}] Action_i2c - pause {}", runId, formatDuration(item.duration));
      continue;
    }
    // The log shows the register and value as given, while the wire carries the lowest 8 bits of
    // each.
    if (auto st = bus.i2cWriteRegisterFd(fd->get(), address, static_cast<long>(item.reg),
                                         static_cast<long>(item.value));
        !st) {
      logf("[{}] Action_i2c - bus {} addr 0x{:02x} reg 0x{:02x} = 0x{:02x}: {}", runId, kI2CBus,
           address, item.reg, item.value, st.error().message);
      return st;
    }
    logf("[{}] Action_i2c - bus {} addr 0x{:02x} reg 0x{:02x} = 0x{:02x}", runId, kI2CBus, address,
         item.reg, item.value);
  }
  return {};
}

namespace {

constexpr FieldInfo kI2CSourceFields[] = {
    {"i2c_address", "the 7-bit device address (the step parameter i2c_address overrides it)"},
    {"register", "the register to read (the step parameter register overrides it)"},
    {"length", "the bytes to read, at least 1 (the step parameter length overrides it)"},
};
constexpr FieldInfo kI2CActionFields[] = {
    {"i2c_address", "the 7-bit device address"},
    {"sequence",
     "register=value writes and pause=duration waits, separated by commas, such as \"0x01=0x80, "
     "pause=10ms, 0x02=0\""},
};
constexpr FieldInfo kI2CActionParams[] = {
    {"i2c_address", "replaces the action's address when it is a number"},
    {"sequence", "replaces the action's sequence when it is a non-empty text"},
};

}  // namespace

// Fetcher and action share the name "i2c" and are told apart by their kind. The callbacks hold
// `this` and use bus_, so the connector must live as long as they can be called.
void I2CConnector::install(Registry& registry) {
  registry.describe({.name = "i2c",
                     .kind = TypeKind::DataSource,
                     .readable = true,
                     .description = "reads registers of a device on I2C bus 0",
                     .fields = kI2CSourceFields});
  registry.describe({.name = "i2c",
                     .kind = TypeKind::Action,
                     .description = "writes registers of a device on I2C bus 0",
                     .fields = kI2CActionFields,
                     .params = kI2CActionParams});
  registry.addFetcher(
      "i2c",
      [this](const CallContext& call, const DataSource& source, const VarMap& params) {
        return fetchI2C(bus_, call, source, params);
      },
      FetchParams::Expanded);
  registry.addAction("i2c",
                     [this](const CallContext& call, const Action& action, const VarMap& params) {
                       return Action_i2c(bus_, call, action, params);
                     });
}

}  // namespace tq
