/*
 * Checks the conversions around an API call: request options read from JSON and written back, base
 * URLs built from the configured domains, and the tests applied to content types and header text.
 * Reading either yields a record or an error whose exact wording the cases pin, so a change of
 * wording in the reader has to be made here too. Writing is compared as compact text, which fixes
 * the key order as well as the values. The tests share no state and can run in any order.
 */
#include "api/records.h"

#include <gtest/gtest.h>

#include "config/domains.h"

namespace melvra::api {
namespace {

using nlohmann::json;

// An unknown key such as "unlisted" is skipped rather than refused. The method keeps the case it
// was given, so "post" stays lower case at this stage.
TEST(ApiRequestOptions, ReadsEveryField) {
  const auto options = read_request_options(json::parse(R"({
    "url": "/track/42/stream", "method": "post", "body": {"a": [1, 2]}, "bytes": [0, 127, 255],
    "headers": {"X-Request-Id": "abc"}, "needs_auth": true, "platform": "vk", "kind": "media",
    "unlisted": 1})"));
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->url, "/track/42/stream");
  EXPECT_EQ(options->method, "post");
  EXPECT_EQ(options->body, json::parse(R"({"a": [1, 2]})"));
  EXPECT_EQ(options->bytes, (std::vector<std::uint8_t>{0, 127, 255}));
  EXPECT_EQ(options->headers, (std::map<std::string, std::string>{{"X-Request-Id", "abc"}}));
  EXPECT_EQ(options->needs_auth, true);
  EXPECT_EQ(options->platform, "vk");
  EXPECT_EQ(options->target(), ApiTarget::media);

  // A null body reads the same as a missing one, and without "kind" the target falls back to the
  // backend. The url needs no leading slash to be accepted.
  const auto minimal = read_request_options(json::parse(R"({"url": "users/me", "method": "GET", "body": null})"));
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->target(), ApiTarget::backend);
  EXPECT_FALSE(minimal->body);
  EXPECT_FALSE(minimal->bytes);
  EXPECT_FALSE(minimal->headers);
}

TEST(ApiRequestOptions, RefusesWithTheReadersMessages) {
  // Byte values fail in two ways: whole numbers outside 0 to 255, such as 256 and -1, are invalid
  // values, while 1.5 is an invalid type. Base64 text is not taken for bytes, and "kind" is
  // matched with its case, so "MEDIA" is unknown.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"method": "GET"})", "missing field `url`"},
      {R"({"url": "/x"})", "missing field `method`"},
      {R"({"url": 5, "method": "GET"})", "invalid type: integer `5`, expected a string"},
      {R"({"url": "/x", "method": "GET", "bytes": [1, 256]})", "invalid value: integer `256`, expected u8"},
      {R"({"url": "/x", "method": "GET", "bytes": [-1]})", "invalid value: integer `-1`, expected u8"},
      {R"({"url": "/x", "method": "GET", "bytes": [1.5]})", "invalid type: floating point `1.5`, expected u8"},
      {R"({"url": "/x", "method": "GET", "bytes": "AAE="})", "invalid type: string \"AAE=\", expected a sequence"},
      {R"({"url": "/x", "method": "GET", "headers": {"a": 1}})", "invalid type: integer `1`, expected a string"},
      {R"({"url": "/x", "method": "GET", "kind": "MEDIA"})", "unknown variant `MEDIA`, expected `backend` or `media`"},
      {R"({"url": "/x", "method": "GET", "needs_auth": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"("GET /x")", "invalid type: string \"GET /x\", expected struct ApiRequestOptions"},
  };
  for (const auto& [input, error] : cases) {
    // The inputs are well-formed JSON, so a failure here comes from the reader and not from the
    // parser.
    const auto options = read_request_options(json::parse(input));
    ASSERT_FALSE(options) << input;
    EXPECT_EQ(options.error(), error) << input;
  }
}

TEST(ApiRequestOptions, WrittenInFieldOrderAndReadBack) {
  ApiRequestOptions options;
  options.url = "/x";
  options.method = "PATCH";
  // The keys are given as z, a on purpose: nlohmann::json keeps object keys sorted, so the body is
  // written as a, z while the record's own fields keep their declared order. The header map sorts
  // its names in the same way.
  options.body = json::parse(R"({"z": 1, "a": 2})");
  options.bytes = std::vector<std::uint8_t>{1, 2};
  options.headers = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}};
  options.needs_auth = false;
  options.platform = "yandex";
  options.kind = ApiTarget::media;
  const auto written = to_json(options);
  std::vector<std::string> keys;
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "method", "body", "bytes", "headers", "needs_auth", "platform",
                                            "kind"}));
  EXPECT_EQ(written.dump(),
            R"({"url":"/x","method":"PATCH","body":{"a":2,"z":1},"bytes":[1,2],"headers":{"a":"1","b":"2"},)"
            R"("needs_auth":false,"platform":"yandex","kind":"media"})");
  // Going through the dumped text shows that nothing is lost on the wire, including needs_auth set
  // to false, which must come back as false and not as absent.
  EXPECT_EQ(read_request_options(json::parse(written.dump())), options);

  // Absent fields are left out; the target is always named.
  ApiRequestOptions bare;
  bare.url = "u";
  bare.method = "GET";
  EXPECT_EQ(to_json(bare).dump(), R"({"url":"u","method":"GET","kind":"backend"})");
}

TEST(BaseUrl, HttpsOnThePrimaryDomainsHosts) {
  const std::string primary(config::domains::primary_domain());
  // The whole string is compared, so a trailing slash or a port added to the base URL would fail
  // here.
  EXPECT_EQ(base_url(ApiTarget::backend), "https://" + std::string(config::domains::api_label()) + "." + primary);
  EXPECT_EQ(base_url(ApiTarget::media), "https://" + std::string(config::domains::media_label()) + "." + primary);
  EXPECT_EQ(config::domains::realtime_host(primary), "grpc." + primary);
}

TEST(ContentType, ClassesAndProtobufTest) {
  struct Case {
    std::optional<std::string_view> type;
    std::string_view klass;
    bool protobuf;
  };
  // Case, surrounding blanks and parameters after the semicolon do not matter, but the media type
  // must match as a whole: "application/x-protobuffer" is not protobuf. A missing type is
  // "unknown", whereas an empty one is "other".
  const Case cases[] = {
      {std::nullopt, "unknown", false},
      {"application/x-protobuf", "proto", true},
      {"APPLICATION/X-PROTOBUF; charset=binary", "proto", true},
      {"  application/x-protobuf  ;v=1", "proto", true},
      {"application/x-protobuffer", "other", false},
      {"application/json", "json", false},
      {"Application/JSON;charset=utf-8", "json", false},
      {"application/problem+json", "json", false},
      {"application/problem+JSON", "other", false},  // the suffix is exact
      {"text/html", "other", false},
      {"", "other", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_class(c.type), c.klass) << c.type.value_or("<none>");
    // The protobuf test takes a plain string, so the case without a type is left out of it.
    if (c.type) {
      EXPECT_EQ(is_protobuf_content_type(*c.type), c.protobuf) << *c.type;
    }
  }
}

TEST(HeaderText, OnlyVisibleAscii) {
  // A tab passes along with the printable characters; a byte above 0x7F, a carriage return and DEL
  // (0x7F) each make the whole text unreadable.
  EXPECT_EQ(visible_ascii("text/plain;\tq=1"), "text/plain;\tq=1");
  EXPECT_FALSE(visible_ascii("caf\xc3\xa9"));
  EXPECT_FALSE(visible_ascii("a\rb"));
  EXPECT_FALSE(visible_ascii("a\x7f"));
}

}  // namespace
}  // namespace melvra::api
