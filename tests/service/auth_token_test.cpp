/*
 * Tests the token helpers: the syntax check of raw tokens, the numbering of Origin values into
 * classes, strict base64url decoding of JWT parts, parsing a part into one JSON object, and the
 * identity string taken from an accepted token. JWTs are built with the local encoder b64url and
 * jwt, so the expected results do not rely on the decoder being tested. Each test walks a table of
 * cases under SCOPED_TRACE. Refused decoder and parser inputs must throw std::invalid_argument
 * with the exact message given.
 */
#include "service/auth_token.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace plintera::driver {
namespace {

// Canonical unpadded base64url, written independently of the decoder.
std::string b64url(std::string_view bytes) {
  // Indices 62 and 63 are '-' and '_', and no padding character is ever written, as the decoder
  // requires.
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Each full group of three bytes packs into 24 bits and yields four 6-bit indices taken from the
  // top. For example "ABC" is 0x414243, which gives indices 16, 20, 9 and 3, so "QUJD".
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  // One leftover byte yields two characters, its eight bits followed by four zero bits: "A" gives
  // 010000 010000, which is "QQ".
  if (bytes.size() - i == 1) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    const unsigned v =
        (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

// The default signature "sig" encodes to "c2ln", the same third part the service tests use.
std::string jwt(std::string_view header, std::string_view payload, std::string_view signature = "sig") {
  return b64url(header) + "." + b64url(payload) + "." + b64url(signature);
}

const std::string kHs256 = R"({"alg":"HS256","typ":"JWT"})";

TEST(AuthTokenTest, TokenSyntax) {
  struct Case {
    std::string token;
    bool valid;
  };
  // The cases show that 8192 bytes is the longest token accepted. Inner and surrounding spaces
  // pass when the token has other text, and every printable ASCII sign passes. Empty or blank
  // tokens, tabs, DEL, bytes from 0x80 upward (so UTF-8 too), NUL and CR/LF are refused.
  const Case cases[] = {
      {"a", true},
      {std::string(8192, 'x'), true},
      {std::string(8193, 'x'), false},
      {"", false},
      {"   ", false},
      {" a ", true},
      {"Bearer abc.def", true},
      {"~!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}", true},
      {"a\tb", false},
      {"\t", false},
      {"a\x7f", false},
      {"a\x80", false},
      {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
      {"a\r\nX-Injected: 1", false},
  };
  for (const auto& c : cases) {
    // The trace is cut to 40 characters so the 8192-byte cases do not flood the output.
    SCOPED_TRACE(c.token.substr(0, 40));
    EXPECT_EQ(valid_auth_token(c.token), c.valid);
  }
}

TEST(AuthTokenTest, OriginClasses) {
  const std::string web = "https://" + std::string(kWebApplicationHost);
  const std::string service = "https://" + std::string(kServiceHost);
  struct Case {
    std::string origin;
    int expected;
  };
  const Case cases[] = {
      {"", 1},
      {web, 2},
      {web + "/", 0},
      {web + ":443", 0},
      {"http://" + std::string(kWebApplicationHost), 0},
      {"HTTPS://" + std::string(kWebApplicationHost), 0},
      {service, 3},
      {service + "/", 0},
      {"http://localhost", 3},
      {"https://localhost", 3},
      {"http://127.0.0.1", 3},
      {"https://127.0.0.1:65535", 3},
      {"http://localhost:0080", 3},
      {"http://localhost:0", 3},
      {"http://localhost:3000", 3},
      {"http://localhost:65536", 0},
      {"http://localhost:4294967296", 0},
      {"http://localhost:99999999999999999999", 0},
      {"http://localhost:", 0},
      {"http://localhost:+80", 0},
      {"http://localhost:-1", 0},
      {"http://localhost:80/x", 0},
      {"http://localhost:80 ", 0},
      {"http://localhost/", 0},
      {"http://localhost:3000/app", 0},
      {"http://LOCALHOST", 0},
      {"http://127.0.0.1.example", 0},
      {"http://localhost.example", 0},
      {"http://[::1]", 0},
      {"http://[::1]:80", 0},
      {"http://", 0},
      {"https://", 0},
      {"ws://localhost", 0},
      {"null", 0},
      {" http://localhost", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(classify_auth_origin(c.origin), c.expected);
  }
}

TEST(AuthTokenTest, CanonicalBase64url) {
  EXPECT_EQ(decode_jwt_part("QQ"), "A");
  EXPECT_EQ(decode_jwt_part("QUI"), "AB");
  EXPECT_EQ(decode_jwt_part("QUJD"), "ABC");
  // The characters '-', '_' and '8' are indices 62, 63 and 60, so 111110 111111 111100 decodes to
  // 0xfb 0xff plus two zero bits.
  EXPECT_EQ(decode_jwt_part("-_8"), std::string("\xfb\xff", 2));
  // A round trip through the local encoder shows that NUL and 0xff bytes survive decoding.
  EXPECT_EQ(decode_jwt_part(b64url(std::string("\x00\xff\x10", 3))), std::string("\x00\xff\x10", 3));

  struct Case {
    std::string part;
    std::string message;
  };
  // A length of 1 mod 4, padding, '+', '/', a space or non-ASCII is invalid. "QR" is noncanonical
  // because R (010001) leaves nonzero bits after a single byte. "QUJ" and "QUK" are noncanonical
  // because J and K leave nonzero low bits after two bytes.
  const Case refused[] = {
      {"", "Invalid JWT encoding"},         {"Q", "Invalid JWT encoding"},
      {"QUJDR", "Invalid JWT encoding"},    {"QQ==", "Invalid JWT encoding"},
      {"QQ=", "Invalid JWT encoding"},      {"+/8", "Invalid JWT encoding"},
      {"QU I", "Invalid JWT encoding"},     {"QU\xc3\xa9", "Invalid JWT encoding"},
      {"QR", "Noncanonical JWT encoding"},  {"QUJ", "Noncanonical JWT encoding"},
      {"QUK", "Noncanonical JWT encoding"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.part);
    try {
      decode_jwt_part(c.part);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message.c_str());
    }
  }
}

TEST(AuthTokenTest, JwtObjectRules) {
  // The same key in different objects, or in different array elements, is allowed; only a repeat
  // inside one object is refused.
  EXPECT_EQ(jwt_object(b64url(R"({"x":{"k":1},"y":{"k":2}})"))["y"]["k"], 2);
  EXPECT_EQ(jwt_object(b64url(R"({"a":[{"k":1},{"k":2}]})"))["a"][1]["k"], 2);
  EXPECT_EQ(jwt_object(b64url(R"({"s":"]}\"["})"))["s"], "]}\"[");

  // One object wrapping 15 arrays is nesting depth 16 and is accepted. The cases below with 17
  // levels, either 17 bare arrays or the object plus 16, are refused as "Deep JWT JSON".
  std::string deep16 = R"({"a":)" + std::string(15, '[') + std::string(15, ']') + "}";
  EXPECT_NO_THROW(jwt_object(b64url(deep16)));

  struct Case {
    std::string json;
    std::string message;
  };
  // Unbalanced brackets give "Invalid JWT JSON". Duplicate keys, a top-level value that is not an
  // object, trailing text or a second value, comments, an unterminated string and invalid UTF-8
  // all give "Ambiguous JWT JSON".
  const Case refused[] = {
      {R"({"sub":"a","sub":"b"})", "Ambiguous JWT JSON"},
      {R"({"x":{"k":1,"k":2}})", "Ambiguous JWT JSON"},
      {R"({"x":[{"k":1,"k":2}]})", "Ambiguous JWT JSON"},
      {std::string(17, '[') + std::string(17, ']'), "Deep JWT JSON"},
      {R"({"a":)" + std::string(16, '[') + std::string(16, ']') + "}", "Deep JWT JSON"},
      {"]", "Invalid JWT JSON"},
      {"{}}", "Invalid JWT JSON"},
      {"[1,2]", "Ambiguous JWT JSON"},
      {"\"text\"", "Ambiguous JWT JSON"},
      {"7", "Ambiguous JWT JSON"},
      {R"({"a":1} x)", "Ambiguous JWT JSON"},
      {R"({"a":1}{"b":2})", "Ambiguous JWT JSON"},
      {R"({"a":1 /* c */})", "Ambiguous JWT JSON"},
      {R"({"a":"unterminated})", "Ambiguous JWT JSON"},
      {"{\"a\":\"\xff\"}", "Ambiguous JWT JSON"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.json);
    try {
      jwt_object(b64url(c.json));
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message.c_str());
    }
  }
}

// A NUL byte is text like any other: what follows it is trailing text, so
// the part is not one JSON value and no identity comes from it.
TEST(AuthTokenTest, TextAfterANulByteIsTrailingText) {
  using namespace std::string_literals;
  const std::string parts[] = {
      "{\"sub\":\"u\"}\0"s,
      "{\"sub\":\"u\"}\0junk"s,
      "{\"sub\":\"u\"}\0{\"sub\":\"admin\"}"s,
  };
  for (const auto& part : parts) {
    // The size is traced instead of the text because each part holds a NUL byte.
    SCOPED_TRACE(part.size());
    try {
      jwt_object(b64url(part));
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Ambiguous JWT JSON");
    }
  }
  // A second object hidden after a NUL in the payload, or a crit header hidden after a NUL in the
  // header, leaves the whole token without an identity.
  EXPECT_EQ(accepted_token_identity(jwt(kHs256, "{\"sub\":\"u\"}\0{\"sub\":\"admin\"}"s)), "");
  EXPECT_EQ(accepted_token_identity(jwt("{\"alg\":\"HS256\"}\0{\"crit\":[\"exp\"]}"s, R"({"sub":"u"})")), "");
}

TEST(AuthTokenTest, IdentityOfAcceptedTokens) {
  struct Case {
    std::string name;
    std::string token;
    std::string identity;
  };
  // The identity is a JSON array of iss, sub and aud, with null for an absent iss or aud and the
  // aud strings sorted and deduplicated, so here it lists "app" before "web".
  const std::string payload = R"({"iss":"issuer-a","sub":"user-42","aud":["web","app"]})";
  // The cases show that "Bearer " and "bearer " are stripped but "BEARER " is not. Any alg string
  // passes except "none", lowercase names and non-strings, and a crit or b64 header refuses. sub
  // must be a nonempty string of at most 2048 bytes with no control bytes or DEL. A present iss
  // must be a nonempty string. aud must be a string or a nonempty array of strings. The token
  // needs exactly three nonempty canonical parts within the length limit.
  const Case cases[] = {
      {"full", jwt(kHs256, payload), R"(["issuer-a","user-42",["app","web"]])"},
      {"bearer", "Bearer " + jwt(kHs256, payload), R"(["issuer-a","user-42",["app","web"]])"},
      {"lower bearer", "bearer " + jwt(kHs256, payload), R"(["issuer-a","user-42",["app","web"]])"},
      {"capital BEARER", "BEARER " + jwt(kHs256, payload), ""},
      {"sub only", jwt(kHs256, R"({"sub":"user-42"})"), R"([null,"user-42",null])"},
      {"string aud", jwt(kHs256, R"({"sub":"u","aud":"web"})"), R"([null,"u",["web"]])"},
      {"aud dedup", jwt(kHs256, R"({"sub":"u","aud":["b","a","b"]})"), R"([null,"u",["a","b"]])"},
      {"utf8 claims", jwt(R"({"alg":"EdDSA"})", "{\"sub\":\"J\xc3\xbcrgen\"}"),
       "[null,\"J\xc3\xbcrgen\",null]"},
      {"escaped slash kept plain", jwt(kHs256, R"({"sub":"a\/b"})"), R"([null,"a/b",null])"},
      {"other claims ignored", jwt(kHs256, R"({"sub":"u","exp":1,"nested":{"x":[1]}})"),
       R"([null,"u",null])"},
      {"every algorithm ES512", jwt(R"({"alg":"ES512"})", R"({"sub":"u"})"), R"([null,"u",null])"},
      {"alg none", jwt(R"({"alg":"none"})", R"({"sub":"u"})"), ""},
      {"alg lower case", jwt(R"({"alg":"hs256"})", R"({"sub":"u"})"), ""},
      {"alg not a string", jwt(R"({"alg":256})", R"({"sub":"u"})"), ""},
      {"no alg", jwt(R"({"typ":"JWT"})", R"({"sub":"u"})"), ""},
      {"crit header", jwt(R"({"alg":"HS256","crit":["exp"]})", R"({"sub":"u"})"), ""},
      {"b64 header", jwt(R"({"alg":"HS256","b64":false})", R"({"sub":"u"})"), ""},
      {"no sub", jwt(kHs256, R"({"iss":"i"})"), ""},
      {"empty sub", jwt(kHs256, R"({"sub":""})"), ""},
      {"numeric sub", jwt(kHs256, R"({"sub":42})"), ""},
      {"control byte in sub", jwt(kHs256, R"({"sub":"a\u0001"})"), ""},
      {"DEL in sub", jwt(kHs256, "{\"sub\":\"a\x7f\"}"), ""},
      {"sub of 2048", jwt(kHs256, R"({"sub":")" + std::string(2048, 's') + "\"}"),
       "[null,\"" + std::string(2048, 's') + "\",null]"},
      {"sub of 2049", jwt(kHs256, R"({"sub":")" + std::string(2049, 's') + "\"}"), ""},
      {"bad iss", jwt(kHs256, R"({"sub":"u","iss":""})"), ""},
      {"null iss", jwt(kHs256, R"({"sub":"u","iss":null})"), ""},
      {"empty aud", jwt(kHs256, R"({"sub":"u","aud":[]})"), ""},
      {"aud element number", jwt(kHs256, R"({"sub":"u","aud":["a",1]})"), ""},
      {"aud object", jwt(kHs256, R"({"sub":"u","aud":{}})"), ""},
      {"duplicate sub", jwt(kHs256, R"({"sub":"a","sub":"b"})"), ""},
      {"four parts", jwt(kHs256, R"({"sub":"u"})") + ".c2ln", ""},
      {"empty signature", b64url(kHs256) + "." + b64url(R"({"sub":"u"})") + ".", ""},
      {"empty payload", b64url(kHs256) + "..c2ln", ""},
      {"leading dot", "." + b64url(R"({"sub":"u"})") + ".c2ln", ""},
      {"noncanonical signature", b64url(kHs256) + "." + b64url(R"({"sub":"u"})") + ".QR", ""},
      {"not a jwt", "opaque-token", ""},
      {"bearer only", "Bearer ", ""},
      {"too long", jwt(kHs256, R"({"sub":"u"})", std::string(8192, 's')), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(accepted_token_identity(c.token), c.identity);
  }

  // 65 distinct audiences give no identity, while 64 copies of one are accepted and fold to a
  // single "a".
  std::string many = R"({"sub":"u","aud":[)";
  for (int i = 0; i < 65; ++i) many += (i ? ",\"a" : "\"a") + std::to_string(i) + "\"";
  EXPECT_EQ(accepted_token_identity(jwt(kHs256, many + "]}")), "");
  std::string sixty_four = R"({"sub":"u","aud":[)";
  for (int i = 0; i < 64; ++i) sixty_four += std::string(i ? "," : "") + "\"a\"";
  EXPECT_EQ(accepted_token_identity(jwt(kHs256, sixty_four + "]}")), R"([null,"u",["a"]])");
}

}  // namespace
}  // namespace plintera::driver
