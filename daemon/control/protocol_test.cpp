/*
 * Checks the JSON forms of requests and responses and the secret comparison, without opening a
 * socket. Encoders are compared with exact strings, so key order, escapes and the final line feed
 * all count. Decoders are fed JSON literals parsed by the common decoder, both well-formed records
 * and ones with a field of the wrong kind.
 */
#include "control/protocol.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/json.h"

namespace tq {
namespace {

// A failed expectation does not end the test, so an empty map is returned to go on with. That map
// decodes without error, so a mistyped literal among the refused cases fails there too.
VarMap object(std::string_view json) {
  auto v = decodeJson(json);
  EXPECT_TRUE(v && v->isMap()) << json;
  return v && v->isMap() ? v->asMap() : VarMap{};
}

TEST(SocketResponse, KeepsRecordOrderLeavesOutEmptyFieldsAndEscapes) {
  SocketResponse full;
  full.ok = false;
  full.error = "a<b>&c";
  // The keys are given out of order on purpose: the output must have "a" before "z", and 1.0 must
  // appear as 1.
  full.states = VarMap{{"z", Value(1.0)}, {"a", Value("<x>")}};
  full.data["rec"] = VarMap{{"k", Value(true)}};
  // An empty record inside data must survive as {}, unlike an empty field of the response itself.
  full.data["empty"] = VarMap{};

  SocketResponse nan;
  nan.ok = true;
  nan.states = VarMap{{"bad", Value(std::nan(""))}};

  struct Case {
    SocketResponse response;
    std::string want;
  } cases[] = {
      {SocketResponse{}, "{\"ok\":false}\n"},
      {full,
       "{\"ok\":false,\"error\":\"a\\u003cb\\u003e\\u0026c\","
       "\"states\":{\"a\":\"\\u003cx\\u003e\",\"z\":1},"
       "\"data\":{\"empty\":{},\"rec\":{\"k\":true}}}\n"},
      // A value JSON cannot carry still leaves a well-formed answer.
      {nan, "{\"ok\":true,\"states\":{\"bad\":null}}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeSocketResponse(c.response), c.want);
}

TEST(SocketRequest, DecodesFieldsAndRefusesWrongKinds) {
  // The null flow must act like an absent one, and the unknown key "extra" must not disturb the
  // rest.
  auto r = decodeSocketRequest(
      object(R"({"cmd":"trigger","trigger":"t1","vars":{"x":1},"flow":null,"extra":5})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cmd, "trigger");
  EXPECT_EQ(r->trigger, "t1");
  EXPECT_EQ(r->flow, "");
  EXPECT_EQ(r->vars, (VarMap{{"x", Value(1.0)}}));
  EXPECT_FALSE(r->allowedRunAs);

  // Absent and null lists stay absent (written as null); [] stays an empty list.
  auto empty = decodeSocketRequest(object(R"({"allowed_run_as":[]})"));
  // Both the result and the list inside it are checked, because the next line dereferences both.
  ASSERT_TRUE(empty && empty->allowedRunAs);
  EXPECT_TRUE(empty->allowedRunAs->empty());
  auto null = decodeSocketRequest(object(R"({"allowed_run_as":null})"));
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->allowedRunAs);
  auto names = decodeSocketRequest(object(R"({"allowed_run_as":["alice","bob"]})"));
  ASSERT_TRUE(names && names->allowedRunAs);
  EXPECT_EQ(*names->allowedRunAs, (std::vector<std::string>{"alice", "bob"}));

  // Each text holds one wrong kind. The last starts with a valid name, so it fails only if
  // elements after the first are checked as well.
  for (std::string_view bad :
       {R"({"cmd":5})", R"({"vars":[1]})", R"({"vars":"x"})", R"({"trigger":{}})",
        R"({"allowed_run_as":"alice"})", R"({"allowed_run_as":["alice",1]})"}) {
    EXPECT_FALSE(decodeSocketRequest(object(bad))) << bad;
  }
}

// Secret, trigger and run stay empty and must not appear. The second encoding adds vars, given as
// b, a and expected sorted as a, b.
TEST(SocketRequest, EncodesLikeTheFlowClientSendsIt) {
  SocketRequest r;
  r.cmd = "execute_flow";
  r.flow = "f<1>";
  EXPECT_EQ(encodeSocketRequest(r), "{\"cmd\":\"execute_flow\",\"flow\":\"f\\u003c1\\u003e\"}\n");
  r.vars = VarMap{{"b", Value("x")}, {"a", Value(2.5)}};
  EXPECT_EQ(encodeSocketRequest(r),
            "{\"cmd\":\"execute_flow\",\"flow\":\"f\\u003c1\\u003e\",\"vars\":{\"a\":2.5,\"b\":"
            "\"x\"}}\n");
}

// The parsed values are dereferenced unchecked, so the literals here must be valid JSON; only
// their shape may be wrong.
TEST(SocketResponse, DecodesWhatTheDaemonWrites) {
  auto ok = decodeSocketResponse(*decodeJson(R"({"ok":true,"data":{"system":{"pong":true}}})"));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->ok);
  EXPECT_EQ(ok->data.at("system"), (VarMap{{"pong", Value(true)}}));
  auto refused = decodeSocketResponse(*decodeJson(R"({"ok":false,"error":"missing flow"})"));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->error, "missing flow");
  // These cover a response that is no object, a wrong kind for ok and for error, and a data record
  // that is a number.
  for (std::string_view bad : {R"([true])", R"({"ok":"yes"})", R"({"ok":true,"error":3})",
                               R"({"ok":true,"data":{"x":1}})"}) {
    EXPECT_FALSE(decodeSocketResponse(*decodeJson(bad))) << bad;
  }
}

// The near misses differ in the last byte, or are one byte short or long. The explicit length 3
// keeps the zero byte and the "b" after it, which a plain literal would lose.
TEST(SecretMatches, OnlyTheExactNonEmptySecret) {
  struct Case {
    std::string configured, given;
    bool want;
  } cases[] = {
      {"s3cret", "s3cret", true},
      {"s3cret", "s3creT", false},
      {"s3cret", "s3cre", false},
      {"s3cret", "s3crets", false},
      {"s3cret", "", false},
      {"", "", false},
      {"", "anything", false},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
      {std::string("a\0b", 3), "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(secretMatches(c.configured, c.given), c.want)
        << "configured=" << c.configured << " given=" << c.given;
  }
}

}  // namespace
}  // namespace tq
