#include "service/auth_validation.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace plintera::driver {
namespace {

const std::string kTextMessage =
    "Remote authentication requires an HTTPS URL without fragments/control bytes";
const std::string kHostMessage = "Authentication endpoint must be an HTTPS host without embedded credentials";

TEST(AuthValidationTest, EndpointUrlRules) {
  struct Accepted {
    std::string url;
    std::string host;
    std::string path;
    std::uint16_t port;
  };
  const Accepted accepted[] = {
      {"https://h", "h", "/", 443},
      {"https://host", "host", "/", 443},
      {"https://host/", "host", "/", 443},
      {"https://host:8443/a/b?x=1", "host", "/a/b?x=1", 8443},
      {"https://host?x=1", "host", "/?x=1", 443},
      {"https://host:443/api/auth/user/validate", "host", "/api/auth/user/validate", 443},
      {"https://host/a/../b", "host", "/a/../b", 443},
      {"https://127.0.0.1:65535/v", "127.0.0.1", "/v", 65535},
      {"https://[::1]:8443/v", "[::1]", "/v", 8443},
      {"https://host:00080/v", "host", "/v", 80},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.url);
    const Endpoint e = parse_endpoint(c.url);
    EXPECT_EQ(e.host, c.host);
    EXPECT_EQ(e.path, c.path);
    EXPECT_EQ(e.port, c.port);
  }

  struct Refused {
    std::string url;
    std::string message;
  };
  const Refused refused[] = {
      {"https://", kTextMessage},
      {"http://host/v", kTextMessage},
      {"HTTPS://host/v", kTextMessage},
      {"https://host/v#x", kTextMessage},
      {"https://host/a b", kTextMessage},
      {"https://host/\x01", kTextMessage},
      {"https://host/\x7f", kTextMessage},
      {"https://host/caf\xc3\xa9", kTextMessage},
      {"https://host/" + std::string(2049 - 13, 'a'), kTextMessage},
      {"https://user:password@host/v", kHostMessage},
      {"https://user@host/v", kHostMessage},
      {"https://:0/x", kHostMessage},
      {"https://:443/x", kHostMessage},
      {"https://host:0/x", kHostMessage},
      {"https://host:65536/x", kHostMessage},
      {"https://host:/x", kHostMessage},
      {"https://host:8x/x", kHostMessage},
      {"https:///path", kHostMessage},
      {"https://[::1/x", kHostMessage},
      {"https://[::1]x/x", kHostMessage},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.url);
    try {
      parse_endpoint(c.url);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    // make_validator checks the URL in both modes.
    EXPECT_THROW(make_validator(c.url, true), std::invalid_argument);
    EXPECT_THROW(make_validator(c.url, false), std::invalid_argument);
  }
  EXPECT_NO_THROW(validate_endpoint_text("https://host/" + std::string(2048 - 13, 'a')));
}

TEST(AuthValidationTest, ReplyRules) {
  struct Case {
    std::string name;
    unsigned status;
    std::string body;
    bool accepted;
    std::string user_id;
  };
  const std::string deep17 =
      R"({"code":200,"data":true,"x":)" + std::string(16, '[') + std::string(16, ']') + "}";
  const std::string deep16 =
      R"({"code":200,"data":true,"x":)" + std::string(15, '[') + std::string(15, ']') + "}";
  const std::string pad = R"({"code":200,"data":true,"p":")";
  const Case cases[] = {
      {"data true", 200, R"({"code":200,"data":true})", true, ""},
      {"user", 200, R"({"code":200,"data":{"active":true,"userId":"u1"}})", true, "u1"},
      {"any 2xx", 299, R"({"code":200,"data":true})", true, ""},
      {"extra keys ignored", 200,
       R"({"msg":"ok","code":200,"data":{"active":true,"userId":"u1","x":[1]},"m":1})", true, "u1"},
      {"duplicate other top-level key", 200, R"({"m":1,"m":2,"code":200,"data":true})", true, ""},
      {"deep duplicate not examined", 200, R"({"code":200,"data":true,"x":{"y":{"k":1,"k":2}}})", true, ""},
      {"depth 16", 200, deep16, true, ""},
      {"exactly 65536", 200, pad + std::string(65536 - pad.size() - 2, 'x') + "\"}", true, ""},
      {"status 199", 199, R"({"code":200,"data":true})", false, ""},
      {"status 204", 204, "", false, ""},
      {"status 301", 301, R"({"code":200,"data":true})", false, ""},
      {"status 500", 500, R"({"code":200,"data":true})", false, ""},
      {"empty body", 200, "", false, ""},
      {"65537 bytes", 200, pad + std::string(65537 - pad.size() - 2, 'x') + "\"}", false, ""},
      {"code string", 200, R"({"code":"200","data":true})", false, ""},
      {"code float", 200, R"({"code":200.0,"data":true})", false, ""},
      {"code 201", 200, R"({"code":201,"data":true})", false, ""},
      {"data false", 200, R"({"code":200,"data":false})", false, ""},
      {"no active", 200, R"({"code":200,"data":{"userId":"u1"}})", false, ""},
      {"active 1", 200, R"({"code":200,"data":{"active":1,"userId":"u1"}})", false, ""},
      {"active string", 200, R"({"code":200,"data":{"active":"true","userId":"u1"}})", false, ""},
      {"active false", 200, R"({"code":200,"data":{"active":false,"userId":"u1"}})", false, ""},
      {"empty user", 200, R"({"code":200,"data":{"active":true,"userId":""}})", false, ""},
      {"numeric user", 200, R"({"code":200,"data":{"active":true,"userId":7}})", false, ""},
      {"data string", 200, R"({"code":200,"data":"true"})", false, ""},
      {"data null", 200, R"({"code":200,"data":null})", false, ""},
      {"no data", 200, R"({"code":200})", false, ""},
      {"no code", 200, R"({"data":true})", false, ""},
      {"duplicate code", 200, R"({"code":200,"data":true,"code":200})", false, ""},
      {"duplicate data", 200, R"({"code":200,"data":false,"data":true})", false, ""},
      {"duplicate user id", 200, R"({"code":200,"data":{"active":true,"userId":"u1","userId":"u2"}})", false,
       ""},
      {"depth 17", 200, deep17, false, ""},
      {"unbalanced", 200, R"({"code":200,"data":true}])", false, ""},
      {"ends inside string", 200, R"({"code":200,"data":true,"x":"abc)", false, ""},
      {"final backslash", 200, R"({"code":200,"data":true,"x":"abc\)", false, ""},
      {"array", 200, R"([{"code":200,"data":true}])", false, ""},
      {"trailing text", 200, R"({"code":200,"data":true} x)", false, ""},
      {"comment", 200, R"({"code":200,/*c*/"data":true})", false, ""},
      {"bad utf8", 200, "{\"code\":200,\"data\":true,\"x\":\"\xff\"}", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string user = "stale";
    EXPECT_EQ(accepts_auth_response(c.status, c.body, &user), c.accepted);
    EXPECT_EQ(user, c.user_id);
    EXPECT_EQ(accepts_auth_response(c.status, c.body, nullptr), c.accepted);
  }
}

// A NUL byte does not end the body: the text after it is trailing text, so
// the body is not one JSON value and the reply accepts nothing.
TEST(AuthValidationTest, TextAfterANulByteIsTrailingText) {
  using namespace std::string_literals;
  const std::string bodies[] = {
      "{\"code\":200,\"data\":true}\0"s,
      "{\"code\":200,\"data\":true}\0{\"code\":401,\"data\":false}"s,
      "{\"code\":200,\"data\":{\"active\":true,\"userId\":\"u1\"}}\0x"s,
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.size());
    std::string user = "stale";
    EXPECT_FALSE(accepts_auth_response(200, body, &user));
    EXPECT_EQ(user, "");
  }
}

TEST(AuthValidationTest, BypassAndAdaptedValidators) {
  const AuthValidator bypass = make_validator("https://127.0.0.1:1/never-called", true);
  std::string user;
  EXPECT_TRUE(bypass("anything", user, {}));
  EXPECT_EQ(user, "");

  const AuthValidator adapted = adapt_validator([](const std::string& token) { return token == "yes"; });
  user = "kept";
  EXPECT_TRUE(adapted("yes", user, {}));
  EXPECT_EQ(user, "kept");
  EXPECT_FALSE(adapted("no", user, {}));
  try {
    adapt_validator({});
    ADD_FAILURE() << "adapted an empty check";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Missing authentication validator");
  }
}

}  // namespace
}  // namespace plintera::driver
