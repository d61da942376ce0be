#include "control/json_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tq {
namespace {

// Feeds `pieces` one after another and collects what comes out: each value's
// text, and "<malformed>" when the stream turned bad.
std::vector<std::string> frame(const std::vector<std::string>& pieces, size_t limit = SIZE_MAX) {
  JsonFramer framer;
  framer.setLimit(limit);
  std::vector<std::string> out;
  std::string text;
  for (const auto& piece : pieces) {
    framer.append(piece);
    for (;;) {
      auto next = framer.next(text);
      if (next == JsonFramer::Next::Value) {
        out.push_back(text);
        continue;
      }
      if (next == JsonFramer::Next::Malformed) {
        out.push_back("<malformed>");
        return out;
      }
      if (next == JsonFramer::Next::TooLarge) {
        out.push_back("<too large>");
        return out;
      }
      break;
    }
  }
  return out;
}

TEST(JsonFramer, RefusesAValueLongerThanTheLimitBeforeItEnds) {
  // Ten bytes fit, white space between values does not count; the eleventh
  // byte of an unfinished value is refused at once.
  EXPECT_EQ(frame({"  {\"a\":\"12\"}", "   {\"a\":", "\"12345"}, 10),
            (std::vector<std::string>{"{\"a\":\"12\"}", "<too large>"}));
  EXPECT_EQ(frame({"{\"a\":\"1234\"}"}, 10), std::vector<std::string>{"<too large>"});
  EXPECT_EQ(frame({"12345678901 "}, 10), std::vector<std::string>{"<too large>"});
}

TEST(JsonFramer, CutsValuesWhereverTheyStartAndEnd) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> want;
  } cases[] = {
      {{"{\"cmd\":\"ping\"}{\"cmd\":\"version\"}\n"},
       {"{\"cmd\":\"ping\"}", "{\"cmd\":\"version\"}"}},
      {{"{\n  \"cmd\":\n", "  \"ping\"\n}\n"}, {"{\n  \"cmd\":\n  \"ping\"\n}"}},
      {{"  \n\t{\"a\":[1,{\"b\":2}]}  "}, {"{\"a\":[1,{\"b\":2}]}"}},
      // Brackets and escaped quotes inside strings do not count.
      {{R"({"a":"}]\"{["})"}, {R"({"a":"}]\"{["})"}},
      {{R"({"a":"x\\"})"}, {R"({"a":"x\\"})"}},
      // Bare values end at white space or the next structural character.
      {{"5 [1]\"s\"true{}"}, {"5", "[1]", "\"s\"", "true", "{}"}},
      {{"12", "34 "}, {"1234"}},
      {{"-1e5\n"}, {"-1e5"}},
      // A number at the end of the input may go on in the next read.
      {{"{} 42"}, {"{}"}},
      // Garbage where a value must start.
      {{"{} } {}"}, {"{}", "<malformed>"}},
      {{"x"}, {"<malformed>"}},
      // Whether the framed text is JSON is the decoder's business.
      {{"{\"a\" 1}"}, {"{\"a\" 1}"}},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& p : c.pieces) joined += p;
    EXPECT_EQ(frame(c.pieces), c.want) << joined;
  }
}

TEST(JsonFramer, SameValuesWhateverTheReadSizes) {
  const std::string stream =
      "{\"secret\":\"s\\\"}\"}\n{\"cmd\":\"trigger\",\"vars\":{\"x\":[1,2,{\"y\":\"]\"}]}}\n7 ";
  const std::vector<std::string> want = {
      "{\"secret\":\"s\\\"}\"}", "{\"cmd\":\"trigger\",\"vars\":{\"x\":[1,2,{\"y\":\"]\"}]}}", "7"};
  for (size_t size = 1; size <= stream.size(); ++size) {
    std::vector<std::string> pieces;
    for (size_t i = 0; i < stream.size(); i += size) pieces.push_back(stream.substr(i, size));
    EXPECT_EQ(frame(pieces), want) << "read size " << size;
  }
}

TEST(JsonStreamReader, DecodesValuesThenReportsHowTheStreamEnded) {
  struct Case {
    std::string input;
    size_t values;
    JsonStreamReader::End end;
  } cases[] = {
      {"{\"a\":1}\n[2]\n", 2, JsonStreamReader::End::Closed},
      {"{\"a\":1}\n{\"a\" 1}\n{\"b\":2}", 1, JsonStreamReader::End::Malformed},
      {"{\"a\":1}\n{\"unfinished\":", 1, JsonStreamReader::End::Closed},
      {"tru ", 0, JsonStreamReader::End::Malformed},
  };
  for (const auto& c : cases) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(::write(sv[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ::close(sv[1]);
    JsonStreamReader reader(sv[0]);
    size_t values = 0;
    std::expected<Value, JsonStreamReader::End> v;
    while ((v = reader.next())) ++values;
    EXPECT_EQ(values, c.values) << c.input;
    EXPECT_EQ(v.error(), c.end) << c.input;
    ::close(sv[0]);
  }
}

}  // namespace
}  // namespace tq
