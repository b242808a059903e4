// Share URLs → records → tunnel documents, and every refusal on the way.
#include "integrations/share_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace melvra::integrations {
namespace {

using json = nlohmann::json;

// The whole file for a REALITY link: key order, indentation, number and
// boolean forms, and that neither the fragment nor unknown parameters leak in.
TEST(ShareUrlDocument, VlessRealityFileText) {
  const auto doc = build_vless_config(
      "vless://0b7c1a2e-1111-4222-8333-444455556666@edge.example.net:8443/x"
      "?security=reality&pbk=PUBKEY&sid=ab12&sni=www.example.com&type=tcp&flow=x#My%20Server");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(serialize_tunnel_config(*doc), R"({
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "listen_port": 10808,
      "sniff": true,
      "tag": "socks-in",
      "type": "socks"
    }
  ],
  "log": {
    "level": "info",
    "timestamp": true
  },
  "outbounds": [
    {
      "packet_encoding": "xudp",
      "server": "edge.example.net",
      "server_port": 8443,
      "tag": "vless-out",
      "tls": {
        "enabled": true,
        "reality": {
          "enabled": true,
          "public_key": "PUBKEY",
          "short_id": "ab12"
        },
        "server_name": "www.example.com",
        "utls": {
          "enabled": true,
          "fingerprint": "chrome"
        }
      },
      "type": "vless",
      "uuid": "0b7c1a2e-1111-4222-8333-444455556666"
    },
    {
      "tag": "direct-out",
      "type": "direct"
    }
  ]
})");
}

TEST(ShareUrlDocument, TrojanWebSocketFileText) {
  const auto doc = build_trojan_config("trojan://s3cret@198.51.100.7:2083?type=ws&path=%2Fws%3Fed%3D2048&host=cdn.example.org");
  ASSERT_TRUE(doc) << doc.error();
  const std::string text = serialize_tunnel_config(*doc);
  const std::string outbound = R"(    {
      "password": "s3cret",
      "server": "198.51.100.7",
      "server_port": 2083,
      "tag": "trojan-out",
      "tls": {
        "enabled": true,
        "server_name": "198.51.100.7",
        "utls": {
          "enabled": true,
          "fingerprint": "chrome"
        }
      },
      "transport": {
        "headers": {
          "Host": "cdn.example.org"
        },
        "path": "/ws?ed=2048",
        "type": "ws"
      },
      "type": "trojan"
    },
)";
  EXPECT_NE(text.find(outbound), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
}

TEST(ShareUrlDocument, ShadowsocksOutboundAndFrame) {
  const auto doc = build_shadowsocks_config("ss://aes-256-gcm:pa55@[2001:db8::1]:9000#name");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ((*doc)["outbounds"][0], json::parse(R"({"method":"aes-256-gcm","password":"pa55",
      "server":"[2001:db8::1]","server_port":9000,"tag":"ss-out","type":"shadowsocks"})"));
  EXPECT_EQ((*doc)["outbounds"][1], json::parse(R"({"tag":"direct-out","type":"direct"})"));
  EXPECT_EQ((*doc)["outbounds"].size(), 2u);
  EXPECT_EQ(doc->size(), 3u);
}

// Non-ASCII stays UTF-8 in the file; quotes and backslashes are escaped.
TEST(ShareUrlDocument, TextEscapesOnlyWhatJsonRequires) {
  const auto doc = build_shadowsocks_config("ss://chacha20-ietf-poly1305:%D0%BF%22%5C@h.example");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_NE(serialize_tunnel_config(*doc).find(R"("password": "п\"\\")"), std::string::npos);
}

struct VlessCase {
  const char* url;
  VlessLink want;
};

TEST(ShareUrlParse, VlessRecords) {
  const std::vector<VlessCase> cases = {
      // No port: 443; fingerprint defaults to chrome.
      {"vless://id@example.com", {"id", "example.com", 443, "", "", "", "chrome", ""}},
      // Brackets stay on IPv6 hosts; the address is written in its short form.
      {"vless://id@[2001:DB8:0:0::1]:1", {"id", "[2001:db8::1]", 1, "", "", "", "chrome", ""}},
      // Last occurrence wins; names are case-sensitive; "+" is a space; escapes decode.
      {"vless://id@h:80?sni=a&SNI=b&sni=c&fp=fire+fox&sid=%41%42",
       {"id", "h", 80, "c", "", "AB", "fire fox", ""}},
      // An empty value is still a value: it replaces the default.
      {"vless://id@h?fp=&security=tls", {"id", "h", 443, "", "", "", "", "tls"}},
      // Escapes in the user part are decoded; the host keeps its written case.
      {"vless://a%2Db@Host.Example", {"a-b", "Host.Example", 443, "", "", "", "chrome", ""}},
      // Invalid UTF-8 in the query becomes U+FFFD.
      {"vless://id@h?sni=%FF", {"id", "h", 443, "\xEF\xBF\xBD", "", "", "chrome", ""}},
  };
  for (const auto& c : cases) {
    const auto got = parse_vless_url(c.url);
    ASSERT_TRUE(got) << c.url << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.url;
  }
}

// Which TLS object a VLESS link gets: none, plain, or with REALITY.
TEST(ShareUrlDocument, VlessTlsCases) {
  struct Case {
    const char* query;
    const char* tls;  // nullptr: no tls key at all
  };
  const Case cases[] = {
      {"", nullptr},
      {"?type=ws&fp=safari", nullptr},
      {"?sni=s.example",
       R"({"enabled":true,"server_name":"s.example","utls":{"enabled":true,"fingerprint":"chrome"}})"},
      {"?security=none",
       R"({"enabled":true,"server_name":"","utls":{"enabled":true,"fingerprint":"chrome"}})"},
      {"?pbk=K&fp=ios",
       R"({"enabled":true,"reality":{"enabled":true,"public_key":"K","short_id":""},"server_name":"",
           "utls":{"enabled":true,"fingerprint":"ios"}})"},
      {"?security=reality&sid=01",
       R"({"enabled":true,"reality":{"enabled":true,"public_key":"","short_id":"01"},"server_name":"",
           "utls":{"enabled":true,"fingerprint":"chrome"}})"},
      // "Reality" is not "reality", but a non-empty security still means TLS.
      {"?security=Reality",
       R"({"enabled":true,"server_name":"","utls":{"enabled":true,"fingerprint":"chrome"}})"},
  };
  for (const auto& c : cases) {
    const std::string url = std::string("vless://id@h.example") + c.query;
    const auto doc = build_vless_config(url);
    ASSERT_TRUE(doc) << url << ": " << doc.error();
    const json& out = (*doc)["outbounds"][0];
    if (c.tls == nullptr) {
      EXPECT_FALSE(out.contains("tls")) << url;
    } else {
      EXPECT_EQ(out.at("tls"), json::parse(c.tls)) << url;
    }
  }
}

TEST(ShareUrlParse, TrojanTransportCases) {
  struct Case {
    const char* url;
    const char* server_name;
    const char* transport;  // nullptr: no transport key
  };
  const Case cases[] = {
      {"trojan://pw@t.example", "t.example", nullptr},
      {"trojan://pw@t.example?sni=front.example&type=grpc&path=/p&host=x", "front.example", nullptr},
      {"trojan://pw@t.example?type=ws", "t.example", R"({"type":"ws"})"},
      {"trojan://pw@t.example?type=ws&path=/only", "t.example", R"({"path":"/only","type":"ws"})"},
      {"trojan://pw@t.example?type=ws&host=h", "t.example", R"({"headers":{"Host":"h"},"type":"ws"})"},
      {"trojan://pw@t.example?type=WS&path=/p", "t.example", nullptr},
  };
  for (const auto& c : cases) {
    const auto doc = build_trojan_config(c.url);
    ASSERT_TRUE(doc) << c.url << ": " << doc.error();
    const json& out = (*doc)["outbounds"][0];
    EXPECT_EQ(out["tls"]["server_name"], c.server_name) << c.url;
    EXPECT_EQ(out["server_port"], 443) << c.url;
    if (c.transport == nullptr) {
      EXPECT_FALSE(out.contains("transport")) << c.url;
    } else {
      EXPECT_EQ(out.at("transport"), json::parse(c.transport)) << c.url;
    }
  }
}

TEST(ShareUrlParse, TrojanPasswordEscapesAreDecoded) {
  const auto link = parse_trojan_url("trojan://p%40ss%3Aw%25rd@h.example:8443?fp=edge");
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(link->password, "p@ss:w%rd");
  EXPECT_EQ(link->port, 8443);
  EXPECT_EQ(link->fp, "edge");
}

TEST(ShareUrlParse, ShadowsocksCredentials) {
  struct Case {
    const char* url;
    const char* method;
    const char* password;
    std::uint16_t port;
  };
  const Case cases[] = {
      // Method and password written out: used as they are.
      {"ss://aes-128-gcm:pw@h.example", "aes-128-gcm", "pw", 8388},
      // base64("aes-128-gcm:abc:def"), standard alphabet, "=" written as %3D by the URL rules.
      {"ss://YWVzLTEyOC1nY206YWJjOmRlZg%3D%3D@h.example:1", "aes-128-gcm", "abc:def", 1},
      // Same decoded when the link writes the padding bare.
      {"ss://YWVzLTEyOC1nY206YWJjOmRlZg==@h.example:1", "aes-128-gcm", "abc:def", 1},
      // base64("m:>?>?") in both alphabets.
      // A raw "/" would end the authority, so the standard alphabet's "/" comes escaped.
      {"ss://bTo+Pz4%2F@h.example", "m", ">?>?", 8388},
      {"ss://bTo-Pz4_@h.example", "m", ">?>?", 8388},
      // An empty password falls back to decoding the user part.
      {"ss://bTpw:@h.example", "m", "p", 8388},
      // Bytes that are not UTF-8 after decoding become U+FFFD: base64("m:\xff").
      {"ss://bTr%2F@h.example", "m", "\xEF\xBF\xBD", 8388},
  };
  for (const auto& c : cases) {
    const auto link = parse_shadowsocks_url(c.url);
    ASSERT_TRUE(link) << c.url << ": " << link.error();
    EXPECT_EQ(link->method, c.method) << c.url;
    EXPECT_EQ(link->password, c.password) << c.url;
    EXPECT_EQ(link->port, c.port) << c.url;
  }
}

TEST(ShareUrlErrors, EveryText) {
  struct Case {
    std::expected<json, std::string> (*build)(std::string_view);
    const char* url;
    const char* error;
  };
  const Case cases[] = {
      {build_vless_config, "vless://id@h.example:65536", "Invalid VLESS URL: invalid port number"},
      {build_vless_config, "vless://id@h.example:44x", "Invalid VLESS URL: invalid port number"},
      {build_vless_config, "no scheme here", "Invalid VLESS URL: relative URL without a base"},
      {build_vless_config, "vless://id@[::1", "Invalid VLESS URL: invalid IPv6 address"},
      {build_vless_config, "vless://id@[::g]:80", "Invalid VLESS URL: invalid IPv6 address"},
      {build_vless_config, "vless://id@[::1]:70000", "Invalid VLESS URL: invalid port number"},
      {build_vless_config, "vless://id@a b.example:80", "Invalid VLESS URL: invalid domain character"},
      {build_vless_config, "vless://id@:443", "Invalid VLESS URL: empty host"},
      {build_trojan_config, "trojan://pw@h:99999", "Invalid Trojan URL: invalid port number"},
      {build_shadowsocks_config, "ss://m:p@h:100000", "Invalid SS URL: invalid port number"},
      {build_vless_config, "trojan://id@h.example", "Not a VLESS URL"},
      {build_vless_config, "https://id@h.example", "Not a VLESS URL"},
      {build_trojan_config, "vless://pw@h.example", "Not a Trojan URL"},
      {build_shadowsocks_config, "ssr://m:p@h.example", "Not a Shadowsocks URL"},
      {build_vless_config, "vless:id@h.example", "Missing host"},
      {build_vless_config, "vless://id@", "Invalid VLESS URL: empty host"},
      {build_trojan_config, "trojan:///path", "Missing host"},
      {build_shadowsocks_config, "ss:", "Missing host"},
      {build_shadowsocks_config, "ss://h.example", "Invalid Shadowsocks userinfo format (missing colon)"},
      {build_shadowsocks_config, "ss://bWV0aG9k@h.example", "Invalid Shadowsocks userinfo format (missing colon)"},
      // base64("aes-256-gcm:pass") without its padding: 22 characters.
      {build_shadowsocks_config, "ss://YWVzLTI1Ni1nY206cGFzcw@h.example",
       "Failed to base64 decode userinfo: invalid length 22 (not a multiple of four)"},
      // "YR==": the last symbol carries bits that the padding says are unused.
      {build_shadowsocks_config, "ss://YR%3D%3D@h.example",
       "Failed to base64 decode userinfo: invalid last symbol at offset 1 (non-zero trailing bits)"},
      // Mixed alphabets: each decoding fails; the URL-safe one's reason is reported.
      {build_shadowsocks_config, "ss://bT+-@h.example", "Failed to base64 decode userinfo: invalid byte 0x2B at offset 2"},
      // An empty password is "not present": the method alone is not base64.
      {build_shadowsocks_config, "ss://aes-128-gcm:@h.example",
       "Failed to base64 decode userinfo: invalid length 11 (not a multiple of four)"},
  };
  for (const auto& c : cases) {
    const auto got = c.build(c.url);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error(), c.error) << c.url;
  }
}

TEST(ShareUrlBase64, StrictDecoding) {
  struct Case {
    const char* text;
    bool url_safe;
    const char* want;   // nullptr: must fail
    const char* error;  // when failing
  };
  const Case cases[] = {
      {"", false, "", nullptr},
      {"YQ==", false, "a", nullptr},
      {"YWI=", false, "ab", nullptr},
      {"YWJj", false, "abc", nullptr},
      {"__8=", true, "\xFF\xFF", nullptr},
      {"__8=", false, nullptr, "invalid byte 0x5F at offset 0"},
      {"YQ=", false, nullptr, "invalid length 3 (not a multiple of four)"},
      {"Y===", false, nullptr, "invalid padding at offset 1"},
      {"YQ=A", false, nullptr, "invalid padding at offset 2"},
      {"YWJ=", false, nullptr, "invalid last symbol at offset 2 (non-zero trailing bits)"},
      {"YWI =", false, nullptr, "invalid length 5 (not a multiple of four)"},
  };
  for (const auto& c : cases) {
    const auto got = decode_base64_strict(c.text, c.url_safe);
    if (c.want != nullptr) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.error) << c.text;
    }
  }
}

// Log lines get the server, never the credentials or the query.
TEST(ShareUrlLog, KeepsOnlySchemeHostPort) {
  EXPECT_EQ(share_url_for_log("vless://uuid-secret@h.example?pbk=k#n"), "vless://h.example:443");
  EXPECT_EQ(share_url_for_log("trojan://pw@[::1]:8443"), "trojan://[::1]:8443");
  EXPECT_EQ(share_url_for_log("ss://m:secret@h.example"), "ss://h.example:8388");
  EXPECT_EQ(share_url_for_log("http://user:pw@proxy.example"), "http://proxy.example:80");
  EXPECT_EQ(share_url_for_log("vless://secret@h:70000"), "<invalid url>");
}

}  // namespace
}  // namespace melvra::integrations
