/*
 * Pins down what the Value class promises: kind-strict equality, exact storage at the limits of
 * each number format, copy-on-write sharing, moves that leave null behind, and destruction of very
 * deep nesting. The edge values are chosen around the 64-bit word a Value is packed into, so a
 * change to that layout should be checked against them first. The sharing tests compare addresses
 * as well as contents, because a needless copy would still compare equal. The last test copies one
 * value from several threads at once.
 */
#include "core/value.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <climits>
#include <cmath>
#include <thread>
#include <variant>

namespace tq {
namespace {

TEST(Value, EqualityComparesKindAndValue) {
  EXPECT_EQ(Value(7.0), Value(7.0));
  EXPECT_NE(Value(7.0), Value::native(7));
  EXPECT_NE(Value::native(7), Value::int64(7));
  EXPECT_EQ(Value::int64(7), Value::int64(7));
  // This goes through two separate values; the NaN loop further down also compares one object with
  // itself, which a shortcut for identical words would get wrong.
  EXPECT_NE(Value(std::nan("")), Value(std::nan("")));
  EXPECT_EQ(Value(), Value());
  EXPECT_NE(Value(), Value(false));
  EXPECT_EQ(Value("a"), Value(std::string("a")));
  EXPECT_NE(Value("/a"), Value::objectPath("/a"));
  EXPECT_EQ(Value(List{Value(1.0), Value("x")}), Value(List{Value(1.0), Value("x")}));
  EXPECT_NE(Value(List{Value(1.0)}), Value(List{Value::native(1)}));
  EXPECT_EQ(mapValue({{"a", Value(1.0)}}), mapValue({{"a", Value(1.0)}}));
  EXPECT_NE(mapValue({{"a", Value(1.0)}}), mapValue({{"a", Value(2.0)}}));
  EXPECT_EQ(Value::variant(Value("x")), Value::variant(Value("x")));
}

TEST(Value, NativeIntegerIsItsOwnKind) {
  EXPECT_EQ(Value::native(3).kind(), Kind::Int);
  EXPECT_EQ(Value::int64(3).kind(), Kind::Int64);
  EXPECT_EQ(Value::native(-5).signedInteger(), -5);
  EXPECT_EQ(Value::uint16(5).unsignedInteger(), 5u);
  EXPECT_FALSE(Value::uint16(5).signedInteger());
  EXPECT_TRUE(Value::uint8(1).isInteger());
  EXPECT_FALSE(Value(1.0).isInteger());
}

// Every kind keeps its value at the edges of its range: numbers that fit in
// the value itself and those that need a box of their own.
TEST(Value, KeepsEveryKindAtTheEdgesOfItsRange) {
  // An inline int64 has 48 bits with sign, so it spans -2^47 to 2^47 - 1. The list takes both ends
  // and the first value beyond each, where storage changes to a box.
  constexpr int64_t k47 = int64_t{1} << 47;
  for (int64_t i : {int64_t{0}, int64_t{-1}, k47 - 1, -k47, k47, -k47 - 1, INT64_MAX, INT64_MIN}) {
    EXPECT_EQ(Value::int64(i).asInt64(), i);
    EXPECT_EQ(Value::int64(i).kind(), Kind::Int64);
    EXPECT_EQ(Value::int64(i).signedInteger(), i);
    EXPECT_EQ(Value::int64(i), Value::int64(i));
    // Flipping the lowest bit gives a neighbour without overflow: INT64_MAX ^ 1 is INT64_MAX - 1,
    // while adding 1 would be undefined.
    EXPECT_NE(Value::int64(i), Value::int64(i ^ 1));
  }
  for (long i : {0L, -1L, LONG_MAX, LONG_MIN}) {
    EXPECT_EQ(Value::native(i).asNative(), i);
    EXPECT_EQ(Value::native(i).kind(), Kind::Int);
  }
  // Without a sign, all 48 bits count: 2^48 - 1 is the last uint64 kept inline and 2^48 the first
  // that needs a box.
  for (uint64_t u : {uint64_t{0}, (uint64_t{1} << 48) - 1, uint64_t{1} << 48, UINT64_MAX}) {
    EXPECT_EQ(Value::uint64(u).unsignedInteger(), u);
    EXPECT_EQ(Value::uint64(u).kind(), Kind::Uint64);
  }
  EXPECT_EQ(Value::int8(-128).signedInteger(), -128);
  EXPECT_EQ(Value::int16(-32768).signedInteger(), -32768);
  EXPECT_EQ(Value::int32(INT32_MIN).signedInteger(), INT32_MIN);
  EXPECT_EQ(Value::uint8(255).unsignedInteger(), 255u);
  EXPECT_EQ(Value::uint32(UINT32_MAX).unsignedInteger(), UINT32_MAX);
  EXPECT_EQ(Value::int32(-1).kind(), Kind::Int32);
  // Both words end in the same 32 bits, 0xffffffff; only the kind in bits 32-39 tells them apart.
  EXPECT_NE(Value::int32(-1), Value::uint32(UINT32_MAX));

  for (double d : {0.0, -0.0, 1.5, -1e300, 5e-324, double{INFINITY}, -double{INFINITY}, DBL_MAX}) {
    EXPECT_EQ(Value(d).kind(), Kind::Float64);
    // Compares bit patterns, because 0.0 == -0.0 would hide a lost sign.
    EXPECT_EQ(std::bit_cast<uint64_t>(Value(d).asFloat64()), std::bit_cast<uint64_t>(d));
  }
  EXPECT_EQ(Value(0.0), Value(-0.0));
  // NaNs of any sign and payload stay floats that equal nothing.
  for (uint64_t bits : {0x7ff8000000000000u, 0xfff8000000000000u, 0xffffffffffffffffu,
                        0xfff0000000000001u, 0x7ff0000000000001u}) {
    // Patterns such as 0xffffffffffffffff have all 13 tag bits set. Stored as they are, they would
    // read as a tagged word and not as a float, so the constructor replaces each NaN with
    // 0x7ff8000000000000.
    Value nan(std::bit_cast<double>(bits));
    EXPECT_EQ(nan.kind(), Kind::Float64);
    EXPECT_TRUE(std::isnan(nan.asFloat64()));
    EXPECT_NE(nan, nan);
  }
  EXPECT_EQ(Value::float32(-0.5f).asFloat32(), -0.5f);
  // The two zeros differ in their stored bits, so float32 equality has to compare as floats, not
  // as words.
  EXPECT_EQ(Value::float32(0.0f), Value::float32(-0.0f));
  EXPECT_NE(Value::float32(NAN), Value::float32(NAN));
  EXPECT_TRUE(Value(true).asBool());
  EXPECT_FALSE(Value(false).asBool());
  EXPECT_THROW((void)Value(1.0).asString(), std::bad_variant_access);
  EXPECT_THROW((void)Value("x").asFloat64(), std::bad_variant_access);
  EXPECT_THROW((void)Value::int64(1).asNative(), std::bad_variant_access);
}

TEST(Value, EmptyAndOneByteValuesAreSharedButStillCopiedOnWrite) {
  for (std::string s : {std::string(), std::string("a"), std::string(1, '\0'), std::string("\xff"),
                        std::string("ab")}) {
    Value v(s);
    EXPECT_EQ(v.asString(), s);
    EXPECT_EQ(Value(std::string_view(s)), v);
  }
  EXPECT_EQ(&Value("").asString(), &Value(std::string()).asString());
  Value a{List{}};
  Value b{List{}};
  // The empty list is one box for the whole process. Writing into it in place would make every
  // other empty list show the new element.
  b.mutableList().push_back(Value(1.0));
  EXPECT_TRUE(a.asList().empty());
  EXPECT_TRUE(Value(List{}).asList().empty());
  Value m{VarMap{}};
  m.mutableMap()["k"] = Value("v");
  EXPECT_TRUE(Value(VarMap{}).asMap().empty());
  EXPECT_EQ(m.asMap().size(), 1u);
}

TEST(Value, CopiesShareAndChangesDoNotShowThrough) {
  Value a(List{Value(1.0)});
  Value b = a;
  EXPECT_EQ(&a.asList(), &b.asList());
  b.mutableList().push_back(Value(2.0));
  EXPECT_EQ(a.asList().size(), 1u);
  EXPECT_EQ(b.asList().size(), 2u);

  Value m = mapValue({{"k", Value("v")}});
  Value n = m;
  n.mutableMap()["k"] = Value("w");
  EXPECT_EQ(m.asMap().at("k"), Value("v"));
  EXPECT_EQ(n.asMap().at("k"), Value("w"));
}

TEST(Value, MovedFromValueIsNull) {
  Value a("text");
  Value b = std::move(a);
  EXPECT_TRUE(a.isNull());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b, Value("text"));
}

TEST(Value, DestroysDeepNestingWithoutRecursion) {
  Value v;
  // Cycles through list, map and variant so that each kind of container is met while unwinding.
  // Once a statement ends, the new container is the sole owner of the level below, so the final
  // assignment really frees all 200000 levels.
  for (int i = 0; i < 200000; ++i) {
    if (i % 3 == 0) {
      v = Value(List{std::move(v)});
    } else if (i % 3 == 1) {
      v = Value(VarMap{{"k", std::move(v)}});
    } else {
      v = Value::variant(std::move(v));
    }
  }
  v = Value();  // would overflow the stack if each level recursed
  SUCCEED();
}

TEST(Value, CopiesCrossThreads) {
  Value shared = mapValue({{"list", Value(List{Value(1.0), Value(2.0)})}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The capture by value gives each thread its own Value, but all of them point at one box. The
    // loop thus exercises the atomic count, and each write must clone the map first.
    threads.emplace_back([shared] {
      for (int i = 0; i < 10000; ++i) {
        Value c = shared;
        c.mutableMap()["n"] = Value(static_cast<double>(i));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared.asMap().size(), 1u);
}

}  // namespace
}  // namespace tq
