#include "app/runtime_config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace melvra::app {
namespace {

using nlohmann::json;

// A configuration with every optional field given.
json full_document() {
  return json::parse(R"({
    "window": {"minimizetotray": true, "autolaunch": false, "maximized_scale": 125, "default_scale": 100},
    "overlay": {"mode": "compact", "position": "top_right", "opacity": 0.8, "size": 1, "w": 320, "h": 120.5},
    "routing": {
      "platforms": {
        "alpha": {"use_proxy": true, "token": "t-1", "oauth": "o-1"},
        "Beta": {"use_proxy": false, "token": null},
        "\u00fcber": {"use_proxy": false}
      },
      "proxy": {"url": "socks5://127.0.0.1:1080", "stream_delivery": "direct", "proxy_mode": "all"}
    },
    "language": "en",
    "discord": true,
    "zapret": "auto"
  })");
}

TEST(RuntimeConfig, ReadsEveryField) {
  const auto config = read_configuration(full_document());
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->window, (window::Configuration{true, false, 125, 100}));
  EXPECT_EQ(config->overlay, (modules::overlay::Configuration{"compact", "top_right", 0.8, 1.0, 320.0, 120.5}));
  EXPECT_EQ(config->routing.proxy, (api::Proxy{"socks5://127.0.0.1:1080", "direct", "all"}));
  EXPECT_EQ(config->language, "en");
  EXPECT_TRUE(config->discord);
  EXPECT_EQ(config->zapret, "auto");

  // Platforms in byte order of their names.
  std::vector<std::string> names;
  for (const auto& [name, platform] : config->routing.platforms) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Beta", "alpha", "\u00fcber"}));
  EXPECT_EQ(config->routing.platforms.at("alpha"), (api::Platform{true, "t-1", "o-1"}));
  EXPECT_EQ(config->routing.platforms.at("Beta"), (api::Platform{false, std::nullopt, std::nullopt}));
}

// One change to the full document: a value at a JSON pointer, or its removal.
struct Change {
  const char* pointer;
  std::optional<json> value;  // empty removes the key
};

struct Case {
  const char* name;
  std::vector<Change> changes;
  const char* error;  // nullptr when the document is accepted
};

json changed(const std::vector<Change>& changes) {
  json document = full_document();
  for (const auto& [pointer, value] : changes) {
    const json::json_pointer at(pointer);
    if (value) document[at] = *value;
    else document[at.parent_pointer()].erase(at.back());
  }
  return document;
}

TEST(RuntimeConfig, AcceptedAndRefusedDocuments) {
  const Case cases[] = {
      {"zapret absent", {{"/zapret", std::nullopt}}, nullptr},
      {"zapret null", {{"/zapret", json(nullptr)}}, nullptr},
      {"scale as float", {{"/window/maximized_scale", json::parse("120.0")}},
       "invalid type: floating point `120.0`, expected u32"},
      {"negative scale", {{"/window/maximized_scale", json::parse("-5")}},
       "invalid value: integer `-5`, expected u32"},
      {"scale out of range", {{"/window/maximized_scale", json::parse("4294967296")}},
       "invalid value: integer `4294967296`, expected u32"},
      {"large scale", {{"/window/maximized_scale", json::parse("500")}}, nullptr},
      {"window as array", {{"/window", json::parse("[true,false,100,100]")}}, nullptr},
      {"window array too short", {{"/window", json::parse("[true,false,100]")}},
       "invalid length 3, expected struct Configuration with 4 elements"},
      {"window array too long", {{"/window", json::parse("[true,false,100,100,1]")}},
       "invalid length 5, expected struct Configuration with 4 elements"},
      {"window missing", {{"/window", std::nullopt}}, "missing field `window`"},
      {"overlay without size, w, h",
       {{"/overlay/size", std::nullopt}, {"/overlay/w", std::nullopt}, {"/overlay/h", json(nullptr)}},
       nullptr},
      {"overlay without opacity", {{"/overlay/opacity", std::nullopt}}, "missing field `opacity`"},
      {"window missing, overlay wrong", {{"/window", std::nullopt}, {"/overlay/opacity", json("x")}},
       R"(invalid type: string "x", expected f64)"},
      {"no platforms", {{"/routing/platforms", json::object()}}, nullptr},
      {"platforms as array", {{"/routing/platforms", json::array()}}, "invalid type: sequence, expected a map"},
      {"platform not a record", {{"/routing/platforms/alpha", json(5)}},
       "invalid type: integer `5`, expected struct Platform"},
      {"platform without use_proxy", {{"/routing/platforms/alpha/use_proxy", std::nullopt}},
       "missing field `use_proxy`"},
      {"platform without token and oauth",
       {{"/routing/platforms/alpha/token", std::nullopt}, {"/routing/platforms/alpha/oauth", std::nullopt}},
       nullptr},
      {"proxy without url", {{"/routing/proxy/url", std::nullopt}}, nullptr},
      {"proxy without proxy_mode", {{"/routing/proxy/proxy_mode", std::nullopt}}, "missing field `proxy_mode`"},
      {"routing without proxy", {{"/routing/proxy", std::nullopt}}, "missing field `proxy`"},
      {"extra keys everywhere",
       {{"/extra", json(1)},
        {"/window/extra", json::array()},
        {"/overlay/extra", json("x")},
        {"/routing/extra", json(nullptr)},
        {"/routing/proxy/extra", json::object()},
        {"/routing/platforms/alpha/extra", json(false)}},
       nullptr},
      {"language not text", {{"/language", json(5)}}, "invalid type: integer `5`, expected a string"},
      {"discord as text", {{"/discord", json("true")}}, R"(invalid type: string "true", expected a boolean)"},
      {"zapret not text", {{"/zapret", json(false)}}, "invalid type: boolean `false`, expected a string"},
      {"configuration not a record", {{"", json("x")}}, R"(invalid type: string "x", expected struct Configuration)"},
  };
  for (const auto& c : cases) {
    const auto config = read_configuration(changed(c.changes));
    if (c.error == nullptr) EXPECT_TRUE(config.has_value()) << c.name << ": " << config.error();
    else EXPECT_EQ(config ? std::string("accepted") : config.error(), c.error) << c.name;
  }
}

TEST(RuntimeConfig, NestedArrayFormReadsLikeObjects) {
  const auto as_arrays = json::parse(R"([
    [true, false, 125, 100],
    ["compact", "top_right", 0.8, 1, 320, 120.5],
    [
      {"alpha": [true, "t-1", "o-1"], "Beta": [false, null, null], "\u00fcber": {"use_proxy": false}},
      ["socks5://127.0.0.1:1080", "direct", "all"]
    ],
    "en",
    true,
    "auto"
  ])");
  const auto from_arrays = read_configuration(as_arrays);
  const auto from_objects = read_configuration(full_document());
  ASSERT_TRUE(from_arrays.has_value()) << from_arrays.error();
  ASSERT_TRUE(from_objects.has_value());
  EXPECT_EQ(*from_arrays, *from_objects);

  // The array form needs every element, optional ones included.
  auto short_overlay = as_arrays;
  short_overlay[1].erase(5);
  EXPECT_EQ(read_configuration(short_overlay).error(),
            "invalid length 5, expected struct Configuration with 6 elements");
  auto short_top = as_arrays;
  short_top.erase(5);
  EXPECT_EQ(read_configuration(short_top).error(), "invalid length 5, expected struct Configuration with 6 elements");
}

}  // namespace
}  // namespace melvra::app
