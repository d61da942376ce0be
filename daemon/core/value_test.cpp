#include "core/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace tq {
namespace {

TEST(Value, EqualityComparesKindAndValue) {
  EXPECT_EQ(Value(7.0), Value(7.0));
  EXPECT_NE(Value(7.0), Value::native(7));
  EXPECT_NE(Value::native(7), Value::int64(7));
  EXPECT_EQ(Value::int64(7), Value::int64(7));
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
