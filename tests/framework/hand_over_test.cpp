// The message a later start hands to the running instance: every byte of
// its arguments and folder arrives, today's messages still read, and
// anything else is refused with the reader's words, never thrown.
#include "framework/plugins/hand_over.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace melvra::fw::plugins {
namespace {

using namespace std::string_literals;

bool operator==(const HandOver& a, const HandOver& b) { return a.args == b.args && a.cwd == b.cwd; }

TEST(HandOver, CarriesAnyBytesAndKeepsTextAsText) {
  const HandOver cases[] = {
      {{"/usr/bin/melvra", "melvra://track/7"}, "/home/me"},
      {{"melvra", "/tmp/bad\377.melvrapreset", "", "a\0b"s, "\xc3\xa9t\xc3\xa9", "\xed\xa0\x80"}, "/tmp/bad\376"},
      {{}, ""},
  };
  for (const auto& sent : cases) {
    const auto read = read_hand_over(write_hand_over(sent));
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(*read == sent) << write_hand_over(sent);
  }
  // UTF-8 goes as plain strings: the form every earlier start wrote.
  EXPECT_EQ(write_hand_over({{"melvra", "x.melvrapreset"}, "/"}), R"({"args":["melvra","x.melvrapreset"],"cwd":"/"})");
  EXPECT_EQ(write_hand_over({{"a\377"}, "/"}), R"({"args":[{"bytes":"Yf8="}],"cwd":"/"})");
  const auto earlier = read_hand_over(R"({"cwd":"/home/me","args":["/usr/bin/melvra","x.melvraplaylist"],"extra":1})");
  ASSERT_TRUE(earlier) << earlier.error();
  EXPECT_TRUE(*earlier == (HandOver{{"/usr/bin/melvra", "x.melvraplaylist"}, "/home/me"}));
}

TEST(HandOver, AnythingElseIsRefusedWithAReason) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"args":[],"cwd":7})", "invalid type: integer `7`, expected a string or {\"bytes\": base64}"},
      {R"({"args":"melvra","cwd":"/"})", "invalid type: string \"melvra\", expected a sequence"},
      {R"({"args":[null],"cwd":"/"})", "invalid type: null, expected a string or {\"bytes\": base64}"},
      {R"({"args":[{"bytes":"not base64!"}],"cwd":"/"})",
       "invalid value: a string that is not base64, expected a base64 string"},
      {R"({"args":[{"bytes":7}],"cwd":"/"})", "invalid type: integer `7`, expected a base64 string"},
      {R"({"args":[{"bytes":"AA==","more":1}],"cwd":"/"})",
       "invalid type: map, expected a string or {\"bytes\": base64}"},
      {R"({"args":[]})", "missing field `cwd`"},
      {R"({"args":[],"cwd":"/","cwd":"/x"})", ""},  // a repeated key keeps its last value
      {"[[], \"/\", 1]", "invalid length 3, expected struct HandOver with 2 elements"},
      {"{\"args\":[\"a\xff\"],\"cwd\":\"/\"}", "the message is not JSON"},
      {"", "the message is not JSON"},
      {"[[[[", "the message is not JSON"},
  };
  for (const auto& [message, reason] : cases) {
    const auto read = read_hand_over(message);
    if (reason.empty()) {
      EXPECT_TRUE(read) << message;
    } else {
      ASSERT_FALSE(read) << message;
      EXPECT_EQ(read.error(), reason) << message;
    }
  }
}

}  // namespace
}  // namespace melvra::fw::plugins
