/*
 * Tests the parsers, the number conversion, the fetcher and the action without I2C hardware. The
 * fixture puts an empty regular file where the bus device would be, so opening and closing are
 * real in each transfer that goes through a bus. FakeBus then takes the place of the ioctl,
 * records what would go on the wire and supplies replies or errors; a bus built without it reaches
 * the kernel, which refuses the file. Many tests compare both the recorded messages and the
 * captured log lines. Recordings pile up within one test, so later checks look at the last call or
 * count from an earlier size.
 */
#include "connectors/i2c/i2c.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <mutex>

#include "core/log.h"
#include "core/text.h"
#include "engine/engine.h"
#include "testing/temp_dir.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tq {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The sizes follow from alignment. Three 16-bit fields take 6 bytes, padding brings the pointer to
// offset 8, and the pointer adds 8 or 4 bytes: 16 or 12 in all. The request is a pointer and a
// 32-bit count, padded to 16 bytes on 64-bit machines and 8 on 32-bit ones.
TEST(I2CLayout, IsTheKernelStructuresOfThisArchitecture) {
#if defined(__x86_64__) || defined(__aarch64__)
  constexpr size_t msg = 16, request = 16;
#elif defined(__arm__) || defined(__i386__)
  constexpr size_t msg = 12, request = 8;
#else
  // GTEST_SKIP returns from the test, so the zeros below are there to let the expectations
  // compile.
  GTEST_SKIP() << "no expected layout for this architecture";
  constexpr size_t msg = 0, request = 0;
#endif
  EXPECT_EQ(sizeof(struct i2c_msg), msg);
  EXPECT_EQ(offsetof(struct i2c_msg, addr), 0u);
  EXPECT_EQ(offsetof(struct i2c_msg, flags), 2u);
  EXPECT_EQ(offsetof(struct i2c_msg, len), 4u);
  EXPECT_EQ(offsetof(struct i2c_msg, buf), 8u);
  EXPECT_EQ(sizeof(struct i2c_rdwr_ioctl_data), request);
  EXPECT_EQ(I2C_RDWR, 0x0707);
  EXPECT_EQ(I2C_M_RD, 0x0001);
}

TEST(ParseIntFlexible, HexadecimalOrDecimal) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The last cases sit on the edges of the range: the largest value in decimal and in hexadecimal,
  // and the smallest, whose magnitude is one more than the largest. "010" proves that a leading
  // zero does not mean octal.
  struct Case {
    const char* text;
    int64_t want;
  } ok[] = {
      {"0x1f", 31},
      {"0X1F", 31},
      {" \t0x80\n", 128},
      {"0x1_f", 31},
      {"0x_1f", 31},
      {"0xdead_beef", 0xdeadbeef},
      {"010", 10},
      {"255", 255},
      {"+7", 7},
      {"-5", -5},
      {"0", 0},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"0x7fffffffffffffff", kMax},
  };
  for (const auto& c : ok) {
    auto got = parseIntFlexible(c.text);
    // Has to be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(got) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Whole messages are compared, so these cases also fix the choice between syntax and range
  // errors and the quoting of the trimmed text. The three range cases are each exactly one past a
  // limit.
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"0b101", "parsing \"0b101\": invalid syntax"},
      {"", "parsing \"\": invalid syntax"},
      {"  ", "parsing \"\": invalid syntax"},
      {"0x", "parsing \"0x\": invalid syntax"},
      {"0x1__f", "parsing \"0x1__f\": invalid syntax"},
      {"0x1f_", "parsing \"0x1f_\": invalid syntax"},
      {"0xg", "parsing \"0xg\": invalid syntax"},
      {"1_000", "parsing \"1_000\": invalid syntax"},
      {"-0x10", "parsing \"-0x10\": invalid syntax"},
      {"1.5", "parsing \"1.5\": invalid syntax"},
      {"- 1", "parsing \"- 1\": invalid syntax"},
      {"9223372036854775808", "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", "parsing \"-9223372036854775809\": value out of range"},
      {"0x8000000000000000", "parsing \"0x8000000000000000\": value out of range"},
  };
  for (const auto& c : bad) {
    auto got = parseIntFlexible(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message, c.error) << c.text;
  }
}

// The text has seven pieces between commas, one of them blank, which leaves six items. The mix of
// "pause", "PAUSE" and "Pause" covers the match without regard to case.
TEST(ParseI2CSequence, EntriesInOrder) {
  auto items = parseI2CSequence(" 0x10=0x01, pause=50ms,, 0x11 = 255 ,PAUSE=1s,010=-1,Pause=0");
  ASSERT_TRUE(items) << items.error().message;
  ASSERT_EQ(items->size(), 6u);
  const auto write = [](const I2CSeqItem& i, int64_t reg, int64_t value) {
    return !i.isPause && i.reg == reg && i.value == value;
  };
  const auto pause = [](const I2CSeqItem& i, Duration d) { return i.isPause && i.duration == d; };
  EXPECT_TRUE(write((*items)[0], 0x10, 0x01));
  EXPECT_TRUE(pause((*items)[1], 50ms));
  EXPECT_TRUE(write((*items)[2], 0x11, 255));
  EXPECT_TRUE(pause((*items)[3], 1s));
  // The parser keeps -1 as a signed number; cutting it to a byte is left to i2cWriteRegisterFd.
  EXPECT_TRUE(write((*items)[4], 10, -1));
  // Zero is accepted as a duration without a unit, whereas "pause=10" below is refused for lacking
  // one.
  EXPECT_TRUE(pause((*items)[5], 0s));

  // The messages are nested: the outer part says which half of the entry failed, the inner part is
  // the reason from the number or duration parser. "0x01 = 0x02=3" shows the split at the first
  // equals sign, with the rest left in the value.
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"0x01=0x80, 0x02", "invalid sequence entry \"0x02\": expected key=value"},
      {"pause=abc", "invalid pause duration \"abc\": invalid duration \"abc\""},
      {"pause=10", "invalid pause duration \"10\": missing unit in duration \"10\""},
      {"0b1=1", "invalid register \"0b1\": parsing \"0b1\": invalid syntax"},
      {"=1", "invalid register \"\": parsing \"\": invalid syntax"},
      {"1=", "invalid value \"\": parsing \"\": invalid syntax"},
      {"0x01 = 0x02=3", "invalid value \"0x02=3\": parsing \"0x02=3\": invalid syntax"},
      {"1=99999999999999999999",
       "invalid value \"99999999999999999999\": parsing \"99999999999999999999\": value out of "
       "range"},
      {" , ,, ", "empty sequence"},
      {"", "empty sequence"},
  };
  for (const auto& c : bad) {
    auto got = parseI2CSequence(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message, c.error) << c.text;
  }
}

// The default 99 is not the wanted number of any convertible case, so a 99 shows that the fallback
// was taken. Booleans and null count as no number, while NaN is a number and gives 0. 1e30 lies
// beyond a long and saturates, as does the text "+Inf".
TEST(IntParam, NumbersAndNumericTextsWithoutFractionElseTheDefault) {
  constexpr long kMax = std::numeric_limits<long>::max();
  constexpr long kMin = std::numeric_limits<long>::min();
  struct Case {
    const char* name;
    Value value;
    long want;
  } cases[] = {
      {"float", Value(5.0), 5},        {"fraction", Value(7.9), 7},
      {"negative", Value(-2.5), -2},   {"text", Value(" 12.75 "), 12},
      {"native", Value::native(3), 3}, {"int64", Value::int64(-4), -4},
      {"word", Value("abc"), 99},      {"bool", Value(true), 99},
      {"null", Value(), 99},           {"huge", Value(1e30), kMax},
      {"tiny", Value(-1e30), kMin},    {"inf", Value("+Inf"), kMax},
      {"nan", Value(std::nan("")), 0}, {"nantext", Value("NaN"), 0},
  };
  for (const auto& c : cases) {
    VarMap vars{{c.name, c.value}};
    EXPECT_EQ(intParam(vars, c.name, 99), c.want) << c.name;
  }
  EXPECT_EQ(intParam({}, "absent", 42), 42);
}

// What one I2C_RDWR call carried.
struct WireMessage {
  uint16_t addr;
  uint16_t flags;
  uint16_t len;
  std::vector<uint8_t> data;  // what was written (writes only)
  // Compares every field. For reads `data` stays empty, so an expected read is written with its
  // length alone.
  friend bool operator==(const WireMessage&, const WireMessage&) = default;
};

// One whole request with its time of arrival. The steady clock is used because a test subtracts
// two of these times to measure a pause, and a change of the system time must not disturb that.
struct WireCall {
  std::vector<WireMessage> messages;
  std::chrono::steady_clock::time_point at;
};

// Stands where the kernel would: records every transfer, fills read buffers
// from `replies`, and fails the calls listed in `failures` (index -> errno).
class FakeBus {
 public:
  // The returned function holds `this`, so the FakeBus must outlive each I2CBus built from it. In
  // the fixture it is a member, and the buses are locals of the test body.
  I2CRdwrCall call() {
    return [this](int, struct i2c_rdwr_ioctl_data* request) {
      std::lock_guard lock(mu_);
      WireCall c{{}, std::chrono::steady_clock::now()};
      for (__u32 i = 0; i < request->nmsgs; ++i) {
        const struct i2c_msg& m = request->msgs[i];
        WireMessage w{m.addr, m.flags, m.len, {}};
        if (m.flags & I2C_M_RD) {
          // Bytes past the end of `replies` read as 0xee, so a test that set too few gets a
          // visible filler instead of zeros.
          for (__u16 j = 0; j < m.len; ++j) m.buf[j] = j < replies.size() ? replies[j] : 0xee;
        } else {
          // The written bytes are copied, because the message buffers belong to the caller and are
          // gone once the transfer has returned.
          w.data.assign(m.buf, m.buf + m.len);
        }
        c.messages.push_back(std::move(w));
      }
      // Recorded before the failure lookup, so a failed call is counted as well and its index is
      // the new size minus one.
      calls_.push_back(std::move(c));
      if (auto f = failures.find(calls_.size() - 1); f != failures.end()) {
        // i2cTransferFd builds its message from errno, just as after a real ioctl.
        errno = f->second;
        return -1;
      }
      return 0;
    };
  }
  // Returns a copy made under the lock. A reference into the result of one call() must not be kept
  // past the full expression.
  std::vector<WireCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Tests assign this and `failures` directly, without the mutex, so both should be set before the
  // transfers that use them.
  std::vector<uint8_t> replies;
  // Indexes count from 0 over the life of the object: {1, EREMOTEIO} fails the second transfer and
  // lets the first pass.
  std::map<size_t, int> failures;

 private:
  // Mutable so that the const calls() can lock it.
  mutable std::mutex mu_;
  std::vector<WireCall> calls_;
};

// A regular file stands in for the bus device: it opens, and the real
// ioctl on it fails.
class I2CFixture : public ::testing::Test {
 protected:
  // The file name has to match what devicePath makes of the pattern for bus 0, otherwise the open
  // would fail before a transfer is tried.
  I2CFixture() {
    device_ = dir_.write("i2c-0", "");
    options_.devicePattern = dir_.str() + "/i2c-%d";
  }
  // Only the ioctl is replaced; i2cOpen still opens the file in dir_, so removing that file breaks
  // this bus as well.
  I2CBus fakeBus() { return I2CBus(options_, fake_.call()); }

  TempDir dir_;
  std::string device_;
  I2COptions options_;
  FakeBus fake_;
  LogCapture log_;
  Engine engine_;
};

DataSource sensor(int32_t address, int32_t reg, int32_t length) {
  return {.ID = "sensor", .Type = "i2c", .I2CAddress = address, .Register = reg, .Length = length};
}

TEST_F(I2CFixture, FetchWritesTheRegisterThenReadsTheBlock) {
  const I2CBus bus = fakeBus();
  fake_.replies = {0x01, 0x2c};
  auto got = fetchI2C(bus, callFor(engine_, "7"), sensor(0x48, 0x05, 2), {});
  ASSERT_TRUE(got) << got.error().message;
  // Comparing the whole map also catches an extra key. The value is 0x01 * 256 + 0x2c = 300.
  EXPECT_EQ(Value(*got), mapValue({{"bytes", Value(List{Value::native(1), Value::native(44)})},
                                   {"value", Value::int64(300)}}));
  EXPECT_TRUE(log_.contains("[7] fetchI2C - bus 0 addr 0x48 reg 0x05: 01 2c"));
  // One call with two messages shows that the register write and the read were combined, not sent
  // as two transfers.
  ASSERT_EQ(fake_.calls().size(), 1u);
  EXPECT_EQ(fake_.calls()[0].messages,
            (std::vector<WireMessage>{{0x48, 0, 1, {0x05}}, {0x48, I2C_M_RD, 2, {}}}));
}

TEST_F(I2CFixture, FetchTakesRequestVariablesAndShapesTheValue) {
  const I2CBus bus = fakeBus();
  fake_.replies = {0x80, 1, 2, 3, 4, 5, 6, 7, 8};
  // `read` is the expected second message, and its address also serves for the first. In
  // "variables" the address comes from the text "33" and the bytes 0x80, 1, 2 make 0x800102. In
  // "not numbers" the text "reg" falls back to the source's register 0x05, while -4 is a number
  // and is raised to 1. In "nine" the leading 0x80 is shifted out, so the value is positive again.
  struct Case {
    const char* name;
    VarMap params;
    WireMessage read;
    uint8_t reg;
    int64_t value;
  } cases[] = {
      // length 0 (and below) reads one byte
      {"length 0", {}, {0x48, I2C_M_RD, 1, {}}, 0x05, 0x80},
      {"variables",
       {{"register", Value(9.0)}, {"i2c_address", Value("33")}, {"length", Value(3.0)}},
       {33, I2C_M_RD, 3, {}},
       9,
       0x800102},
      {"not numbers",
       {{"register", Value("reg")}, {"length", Value(-4.0)}},
       {0x48, I2C_M_RD, 1, {}},
       0x05,
       0x80},
      // eight bytes with the top bit set are negative; nine keep the last eight
      {"eight",
       {{"length", Value(8.0)}},
       {0x48, I2C_M_RD, 8, {}},
       0x05,
       static_cast<int64_t>(0x8001020304050607ull)},
      {"nine", {{"length", Value(9.0)}}, {0x48, I2C_M_RD, 9, {}}, 0x05, 0x0102030405060708},
  };
  for (const auto& c : cases) {
    // The cases share one fake bus, so each counts from the size it finds.
    const size_t before = fake_.calls().size();
    auto got = fetchI2C(bus, callFor(engine_, "1"), sensor(0x48, 0x05, 0), c.params);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(got->at("value"), Value::int64(c.value)) << c.name;
    EXPECT_EQ(got->at("bytes").asList().size(), c.read.len) << c.name;
    ASSERT_EQ(fake_.calls().size(), before + 1) << c.name;
    // Has to be a copy: calls() returns a temporary vector, and a reference into it would dangle
    // after this line.
    const auto m = fake_.calls().back().messages;
    ASSERT_EQ(m.size(), 2u) << c.name;
    EXPECT_EQ(m[0], (WireMessage{c.read.addr, 0, 1, {c.reg}})) << c.name;
    EXPECT_EQ(m[1], c.read) << c.name;
  }
}

TEST_F(I2CFixture, FetchFailuresAreLoggedAndReturned) {
  const I2CBus bus = fakeBus();
  // Too long: refused before anything is sent.
  auto tooLong = fetchI2C(bus, callFor(engine_, "2"), sensor(0x48, 0x05, 9000), {});
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message, "read length 9000 is above the limit of 8192 bytes");
  EXPECT_TRUE(
      log_.contains("[2] fetchI2C - bus 0 addr 0x48 reg 0x05 len 9000: read length 9000 "
                    "is above the limit of 8192 bytes"));
  EXPECT_TRUE(fake_.calls().empty());
  // 1e30 saturates to the largest long, which is above the limit, so the request is refused like
  // any other that is too long.
  EXPECT_FALSE(
      fetchI2C(bus, callFor(engine_, "2"), sensor(0x48, 0x05, 1), {{"length", Value(1e30)}}));
  EXPECT_TRUE(fake_.calls().empty());

  // The kernel's answer on a file that is no bus device.
  const I2CBus real(options_);
  auto notBus = fetchI2C(real, callFor(engine_, "3"), sensor(0x1ff, 0x05, 2), {});
  ASSERT_FALSE(notBus);
  EXPECT_TRUE(notBus.error().message.starts_with("I2C_RDWR ioctl on fd "))
      << notBus.error().message;
  // A regular file normally answers with ENOTTY; the text of ENOSYS is accepted too.
  EXPECT_TRUE(notBus.error().message.ends_with(": Inappropriate ioctl for device") ||
              notBus.error().message.ends_with(": Function not implemented"))
      << notBus.error().message;
  EXPECT_TRUE(
      log_.contains("[3] fetchI2C - bus 0 addr 0x1ff reg 0x05 len 2: " + notBus.error().message));

  // No bus device at all.
  std::filesystem::remove(device_);
  // This part comes last because the transfers above need the file that has just been removed.
  auto missing = fetchI2C(real, callFor(engine_, "4"), sensor(0x48, 0x05, 2), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open " + device_ + ": No such file or directory");
  EXPECT_TRUE(log_.contains("[4] fetchI2C - bus 0 addr 0x48 reg 0x05 len 2: open " + device_ +
                            ": No such file or directory"));
}

// The first message is valid and the second is not, which shows that the list is checked as a
// whole before sending. Descriptor 3 is never used, since the check fails first.
TEST_F(I2CFixture, TransferRefusesEmptyBuffersBeforeSending) {
  const I2CBus bus = fakeBus();
  std::vector<I2CMessage> messages = {{0x10, false, {1}}, {0x10, true, {}}};
  auto st = bus.i2cTransferFd(3, messages);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "i2c message 1 has empty buffer");
  EXPECT_TRUE(fake_.calls().empty());
}

// The default address 0x20 differs from the 0x48 that the fetch tests mostly use, so a mix-up of
// the two would show.
Action i2cAction(std::string sequence, int32_t address = 0x20) {
  return {.ID = "leds", .Type = "i2c", .I2CAddress = address, .Sequence = std::move(sequence)};
}

TEST_F(I2CFixture, ActionWritesTheSequenceInOrderWithPauses) {
  const I2CBus bus = fakeBus();
  auto st =
      Action_i2c(bus, callFor(engine_, "5"), i2cAction("0x10=0x01, pause=50ms, 0x11 = 255"), {});
  ASSERT_TRUE(st) << st.error().message;
  const auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].messages, (std::vector<WireMessage>{{0x20, 0, 2, {0x10, 0x01}}}));
  EXPECT_EQ(calls[1].messages, (std::vector<WireMessage>{{0x20, 0, 2, {0x11, 0xff}}}));
  // Only a lower bound is checked: sleep_for waits at least the given time, but a busy machine may
  // take longer.
  EXPECT_GE(calls[1].at - calls[0].at, 50ms);
  const std::vector<std::string> want = {
      "[5] Action_i2c - bus 0 addr 0x20 reg 0x10 = 0x01",
      "[5] Action_i2c - pause 50ms",
      "[5] Action_i2c - bus 0 addr 0x20 reg 0x11 = 0xff",
  };
  // The complete list is compared, which fixes the order of the lines and allows no additional
  // ones.
  EXPECT_EQ(log_.lines(), want);

  // Variables choose the address and the sequence; numbers above a byte are
  // cut to their lowest 8 bits on the wire but logged as given.
  log_.clear();
  // 0x1ff is 511 and its lowest 8 bits are 0xff, for the register as for the value. Multiplying
  // 0x21 by 1.0 makes the address a floating-point variable.
  ASSERT_TRUE(Action_i2c(bus, callFor(engine_, "6"), i2cAction("0x01=0x01"),
                         {{"i2c_address", Value(0x21 * 1.0)}, {"sequence", Value("0x1ff=0x1ff")}}));
  EXPECT_EQ(fake_.calls().back().messages, (std::vector<WireMessage>{{0x21, 0, 2, {0xff, 0xff}}}));
  EXPECT_TRUE(log_.contains("[6] Action_i2c - bus 0 addr 0x21 reg 0x1ff = 0x1ff"));
  // An empty or non-text variable leaves the action's sequence.
  for (const Value& v : {Value(""), Value(5.0)}) {
    ASSERT_TRUE(Action_i2c(bus, callFor(engine_, "6"), i2cAction("0x02=0x03"), {{"sequence", v}}));
    EXPECT_EQ(fake_.calls().back().messages, (std::vector<WireMessage>{{0x20, 0, 2, {2, 3}}}));
  }
}

TEST_F(I2CFixture, ADeviceThatDoesNotAnswerStopsTheSequence) {
  const I2CBus bus = fakeBus();
  // Index 1 is the write 3=4, so one write succeeds before the failure, and the pause and 5=6 come
  // after it.
  fake_.failures = {{1, EREMOTEIO}};
  auto st = Action_i2c(bus, callFor(engine_, "8"), i2cAction("1=2, 3=4, pause=1ms, 5=6"), {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("I2C_RDWR ioctl on fd "));
  EXPECT_TRUE(st.error().message.ends_with(": Remote I/O error")) << st.error().message;
  EXPECT_EQ(fake_.calls().size(), 2u);  // the write after the failure is not run
  // The first write has its normal line and the second carries the error. No line for the pause
  // shows that the loop ended at the failure.
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                "[8] Action_i2c - bus 0 addr 0x20 reg 0x01 = 0x02",
                "[8] Action_i2c - bus 0 addr 0x20 reg 0x03 = 0x04: " + st.error().message,
            }));

  // The same through the kernel on a file that is no bus device.
  log_.clear();
  // Here the very first write fails, so there is a single line and nothing for 3=4.
  const I2CBus real(options_);
  auto notBus = Action_i2c(real, callFor(engine_, "9"), i2cAction("1=2, 3=4"), {});
  ASSERT_FALSE(notBus);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"[9] Action_i2c - bus 0 addr 0x20 reg 0x01 = "
                                                    "0x02: " +
                                                    notBus.error().message}));
}

// The table covers the failures found before the device is opened: no text at all, an entry that
// does not parse, and a text of blanks and commas.
TEST_F(I2CFixture, ActionErrorsBeforeAnythingIsSent) {
  const I2CBus bus = fakeBus();
  struct Case {
    Action action;
    const char* error;
    const char* line;
  } cases[] = {
      {i2cAction(""), "i2c action requires a sequence",
       "[3] Action_i2c - i2c action requires a sequence"},
      {i2cAction("0x01"), "invalid sequence entry \"0x01\": expected key=value",
       "[3] Action_i2c - invalid sequence \"0x01\": invalid sequence entry \"0x01\": expected "
       "key=value"},
      {i2cAction(" , "), "empty sequence",
       "[3] Action_i2c - invalid sequence \" , \": empty sequence"},
  };
  for (const auto& c : cases) {
    log_.clear();
    auto st = Action_i2c(bus, callFor(engine_, "3"), c.action, {});
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().message, c.error);
    // Exactly one line is expected, so an error must not be logged a second time on its way up.
    EXPECT_EQ(log_.lines(), std::vector<std::string>{c.line});
  }
  EXPECT_TRUE(fake_.calls().empty());

  log_.clear();
  std::filesystem::remove(device_);
  // The sequence is valid this time, so the action gets as far as the open, which fails because
  // the file is gone.
  auto st = Action_i2c(bus, callFor(engine_, "4"), i2cAction("1=2"), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "open " + device_ + ": No such file or directory");
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"[4] Action_i2c - " + st.error().message});
}

// The directory iterator has a descriptor of its own open while it counts. Each count includes it,
// so it cancels out when two counts are compared.
size_t openDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// Runs the fetch and the action once with a transfer that succeeds and once with one that fails,
// as an early return is where a descriptor could be left open. The results are dropped on purpose;
// the count alone matters.
TEST_F(I2CFixture, TheBusDeviceIsClosedOnEveryPath) {
  const I2CBus fake = fakeBus();
  const I2CBus real(options_);
  fake_.replies = {1};
  const size_t before = openDescriptors();
  (void)fetchI2C(fake, callFor(engine_, "1"), sensor(1, 2, 1), {});
  (void)fetchI2C(real, callFor(engine_, "1"), sensor(1, 2, 1), {});
  (void)Action_i2c(fake, callFor(engine_, "1"), i2cAction("1=2"), {});
  (void)Action_i2c(real, callFor(engine_, "1"), i2cAction("1=2"), {});
  EXPECT_EQ(openDescriptors(), before);
}

// Goes through a real Engine instead of calling fetchI2C directly, so it covers the registrations
// made by install, including the step parameters reaching the fetcher.
TEST_F(I2CFixture, ConnectorInstallsTheFetcherWithStepParametersAndTheAction) {
  Engine engine;
  engine.addConnector(std::make_unique<I2CConnector>(options_, fake_.call()));
  DataSource s = sensor(0x48, 0x00, 2);
  // Copies `value` to `raw`. The check below then expects `raw` alone, so the fetched `bytes` and
  // `value` are not part of the final result.
  s.Transformations = {{.Type = "copy", .In = "value", .Out = "raw"}};
  DataSourceTable sources;
  sources.emplace(s.ID, s);
  ActionTable actions;
  actions.emplace("leds", i2cAction("0x01=0x02"));
  engine.setTables(std::move(sources), std::move(actions), {}, {});
  fake_.replies = {0x12, 0x34};

  // The parameter 7 takes the place of the source's register 0x00, which the first recorded
  // message confirms. The replies 0x12, 0x34 combine to 0x1234.
  FetchResult r = engine.FetchData("1", "sensor", {{"register", Value(7.0)}});
  ASSERT_FALSE(r.error) << r.error->message;
  EXPECT_EQ(Value(*r.result), mapValue({{"raw", Value::int64(0x1234)}}));
  EXPECT_EQ(fake_.calls().back().messages[0], (WireMessage{0x48, 0, 1, {7}}));

  // The entry "0x01=0x02" should arrive as one write of the bytes 1 and 2 to the action's own
  // address.
  ASSERT_TRUE(engine.RunAction("2", "leds", {}, "s", "f"));
  EXPECT_EQ(fake_.calls().back().messages, (std::vector<WireMessage>{{0x20, 0, 2, {1, 2}}}));
}

}  // namespace
}  // namespace tq
