/*
 * Tests three reply helpers. parse_json accepts only a single JSON object within a size and
 * nesting limit, with no duplicate keys at any level. message_value pulls an optional, bounded
 * "message" string out of a reply. valid_utf8 judges raw byte strings.
 */
#include "toolpath/toolpath_reply.h"

#include <gtest/gtest.h>

#include <string>

namespace plintera::driver::toolpath {
namespace {

// nested(2) gives "[[]]": depth arrays, each inside the last.
std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// An empty result means the text was accepted.
std::string parse_error(const std::string& text) {
  try {
    parse_json(text);
    return "";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

TEST(ToolpathParseJson, RefusalsAndAcceptance) {
  const std::string size = "Toolpath JSON response is empty or too large";
  const std::string object = "Toolpath JSON must be an object without duplicate fields";
  const std::string malformed = "Malformed toolpath JSON";
  const std::string nesting = "Toolpath JSON nesting exceeds limit";
  // Exactly 262144 bytes: 6 for the opening {"a":", 262136 x characters, and 2 for the closing
  // quote and brace. The case that adds one trailing space goes over the limit.
  const std::string big_ok = "{\"a\":\"" + std::string(262144 - 8, 'x') + "\"}";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", size},
      {big_ok, ""},
      {big_ok + " ", size},
      {"[1,2]", object},
      {"{} {}", object},
      {"{}x", object},
      {std::string("{\"a\":1}\0{\"a\":2}", 15), object},  // the parser stops at a NUL byte
      {"42", object},
      {"{\"a\":1,\"a\":2}", object},
      {"{\"a\":1,\"b\":{\"a\":1,\"b\":2},\"c\":{\"a\":3,\"b\":4}}", ""},
      {"{\"x\":[{\"k\":1},{\"k\":2}]}", ""},
      {"{\"o\":{\"k\":1,\"k\":1}}", object},
      {"}", malformed},
      {"{", malformed},
      {"{\"a\":\"unterminated}", malformed},
      {"{\"a\":\"[[[{{{\\\"]]]\"}", ""},
      {"{\"a\":" + nested(23) + "}", ""},
      {"{\"a\":" + nested(24) + "}", nesting},
      {"{\"a\":tru}", object},
  };
  // The nesting cases show that 23 arrays inside the object pass and 24 fail, and that brackets
  // inside a string do not count. Repeated keys are refused inside a nested object but allowed
  // across sibling objects.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(parse_error(c.text), c.error);
  }
}

TEST(ToolpathMessageValue, BoundedUtf8Text) {
  // A reply without "message", or one that is not an object, yields an empty string rather than an
  // error. 2048 bytes is the longest message accepted.
  EXPECT_EQ(message_value(nlohmann::json::parse(R"({"a":1})")), "");
  EXPECT_EQ(message_value(nlohmann::json::array()), "");
  EXPECT_EQ(message_value({{"message", std::string(2048, 'm')}}), std::string(2048, 'm'));
  struct Case {
    nlohmann::json reply;
    const char* error;
  } cases[] = {
      {{{"message", std::string(2049, 'm')}}, "Toolpath response message exceeds limit or is invalid UTF-8"},
      {nlohmann::json::parse(R"({"message":"a\u0000b"})"),
       "Toolpath response message exceeds limit or is invalid UTF-8"},
      {{{"message", 5}}, "Toolpath response message is invalid"},
      {{{"message", nullptr}}, "Toolpath response message is invalid"},
  };
  for (const auto& c : cases) {
    // The replace handler lets dump print replies whose strings are not valid UTF-8 without
    // throwing.
    SCOPED_TRACE(c.reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).substr(0, 60));
    try {
      message_value(c.reply);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(ToolpathValidUtf8, Sequences) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"G1 X1", true},
      {"\xE5\x88\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {std::string("a\0b", 3), false},
      {"\xC0\x80", false},
      {"\xC1\xBF", false},
      {"\xE0\x9F\xBF", false},
      {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false},
      {"\xF5\x80\x80\x80", false},
      {"\xE2\x82", false},
      {"\x80", false},
      {"\xC3\x28", false},
  };
  for (const auto& c : cases) {
    // PrintToString shows the bytes escaped, so a failing case stays readable.
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    // The empty string counts as valid, while a NUL byte is refused even though UTF-8 allows it.
    EXPECT_EQ(valid_utf8(c.bytes), c.valid);
  }
}

}  // namespace
}  // namespace plintera::driver::toolpath
