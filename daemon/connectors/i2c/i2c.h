// The I2C bus through the kernel's i2c-dev interface: the "i2c" data source
// (fetchI2C: reads a block from one register of one device) and the "i2c"
// action (Action_i2c: writes a sequence of register values, with pauses, to
// one device). Both use bus 0 and combined transfers (I2C_RDWR), opening the
// bus device for each call and closing it on every path.
//
// Thread-safety: any number of calls may run at once; nothing is held between
// calls and no lock orders the traffic (the kernel serialises each transfer,
// but the writes of one sequence can interleave with other transfers).
#pragma once

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/sys.h"
#include "core/value.h"
#include "engine/connector.h"

namespace tq {

struct I2COptions {
  // The bus device; "%d" stands for the bus number.
  std::string devicePattern = "/dev/i2c-%d";
};

// The bus the source and the action use.
inline constexpr int kI2CBus = 0;

// The kernel refuses longer messages; longer reads are refused before any
// buffer is made.
inline constexpr long kI2CMaxLength = 8192;

// One part of a combined transfer.
struct I2CMessage {
  uint16_t address = 0;
  bool read = false;          // true: the device sends; false: the host writes
  std::vector<uint8_t> data;  // the bytes to write, or the room for those read
};

// Issues I2C_RDWR on `fd`: 0 on success, -1 with errno set on failure. Tests
// put a recorder in place of the kernel.
using I2CRdwrCall = std::function<int(int fd, struct i2c_rdwr_ioctl_data* request)>;
int kernelI2CRdwr(int fd, struct i2c_rdwr_ioctl_data* request);

class I2CBus {
 public:
  explicit I2CBus(I2COptions options = {}, I2CRdwrCall rdwr = kernelI2CRdwr)
      : options_(std::move(options)), rdwr_(std::move(rdwr)) {}

  std::string devicePath(int bus) const;

  // Opens the bus device read-write. Error: "open PATH: REASON".
  Result<UniqueFd> i2cOpen(int bus) const;
  // One combined transfer; read buffers are filled in place. Errors:
  //   "i2c message %d has empty buffer" (nothing is sent)
  //   "I2C_RDWR ioctl on fd %d: REASON"
  Status i2cTransferFd(int fd, std::vector<I2CMessage>& messages) const;
  // Opens, transfers, closes.
  Status i2cTransfer(int bus, std::vector<I2CMessage>& messages) const;
  // Writes the register number (its lowest 8 bits), then reads `length`
  // bytes (below 1 reads 1) in one transfer. A length above kI2CMaxLength is
  // refused: "read length %d is above the limit of 8192 bytes".
  Result<std::vector<uint8_t>> i2cReadRegister(int bus, long address, long reg, long length) const;
  // One write of two bytes: the lowest 8 bits of `reg`, then of `value`.
  Status i2cWriteRegisterFd(int fd, long address, long reg, long value) const;

 private:
  I2COptions options_;
  I2CRdwrCall rdwr_;
};

// The variable `name` as a number (numbers, and texts holding one), its
// fraction dropped; out-of-range numbers saturate and NaN gives 0. `def` when
// the variable is absent or not a number.
long intParam(const VarMap& vars, std::string_view name, long def);

// A 64-bit signed integer: "0x"/"0X" and hexadecimal digits (single
// underscores may separate them), or decimal with an optional sign (010 is
// ten). White space around it is ignored. Errors: `parsing "X": invalid
// syntax`, `parsing "X": value out of range`.
Result<int64_t> parseIntFlexible(std::string_view text);

// One entry of a write sequence.
struct I2CSeqItem {
  bool isPause = false;
  int64_t reg = 0;       // write entries
  int64_t value = 0;     // write entries
  Duration duration{0};  // pause entries
};

// "0x01=0x80, pause=10ms, 0x02=0x1f": entries separated by commas, each
// key=value (split at the first "="); the key "pause" (any case) takes a
// duration. Errors:
//   "invalid sequence entry %q: expected key=value"
//   "invalid pause duration %q: REASON"
//   "invalid register %q: REASON", "invalid value %q: REASON"
//   "empty sequence"
Result<std::vector<I2CSeqItem>> parseI2CSequence(std::string_view text);

// The "i2c" fetcher: i2c_address, register and length from `params` (default:
// the source's fields); returns bytes (list of integers) and value (the
// bytes as one big-endian 64-bit signed number, keeping the last 8).
Result<VarMap> fetchI2C(const I2CBus& bus, const CallContext& call, const DataSource& source,
                        const VarMap& params);

// The "i2c" action: the `sequence` parameter when it is a non-empty text,
// else the action's, written to i2c_address (parameter, else the action's).
// Stops at the first failed write; earlier writes stay. Errors: "i2c action
// requires a sequence", the parser's, the open's and the transfer's.
Status Action_i2c(const I2CBus& bus, const CallContext& call, const Action& action,
                  const VarMap& params);

// The I2C connector: the "i2c" fetcher (with the get step's parameters) and
// action.
class I2CConnector final : public Connector {
 public:
  explicit I2CConnector(I2COptions options = {}, I2CRdwrCall rdwr = kernelI2CRdwr)
      : bus_(std::move(options), std::move(rdwr)) {}
  void install(Registry& registry) override;

 private:
  I2CBus bus_;
};

}  // namespace tq
