#include "bin/ferrylink/config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using ferrylink::ConnectionParameters;

const std::string kMinimal = "Type = \"UDP\"\nWebRTCMode = \"Accept\"\nICEServers = []\n";

TEST(ConnectionParameters, ReadsEveryKey) {
  auto p = ConnectionParameters::from_toml(R"(
Type = "UDP"
WebRTCMode = "Accept"
Address = "127.0.0.1"
Port = "5201"
Ordered = true
ConHost = false
Publish = true
PublishType = "ws"
PublishEndpoint = "wss://example.invalid/sig"
PublishAuthType = "Bearer"
PublishAuthUser = "token"
PublishAuthPass = "pass"
PeerAuthType = "PSK"
PeerPSK = "psk"
nsTimeout = 5
TimeoutCountMax = 0
PinnedCores = [0, 1, 70, 3, 9]
ICEListenAddressPort = "0.0.0.0:3478"
port = 7
Unknown = { nested = [1, "x"] }

[[ICEServers]]
URLs = ["stun:stun.example.invalid:3478"]

[[ICEServers]]
URLs = ["turn:turn.example.invalid"]
Username = "u"
Credential = "c"
Other = 1
)");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->type, "UDP");
  EXPECT_EQ(p->webrtc_mode, "Accept");
  EXPECT_EQ(p->address, "127.0.0.1");
  EXPECT_EQ(p->port, "5201");
  EXPECT_EQ(p->ordered, true);
  EXPECT_EQ(p->con_host, false);
  EXPECT_EQ(p->publish, true);
  EXPECT_EQ(p->publish_type, "ws");
  EXPECT_EQ(p->publish_auth_user, "token");
  EXPECT_EQ(p->peer_psk, "psk");
  EXPECT_EQ(p->ns_timeout, 5u);
  EXPECT_EQ(p->timeout_count_max, 0u);
  EXPECT_EQ(p->pinned_cores, (std::array<uint64_t, 4>{0, 1, 70, 3}));
  EXPECT_EQ(p->ice_listen_address_port, "0.0.0.0:3478");
  ASSERT_EQ(p->ice_servers.size(), 2u);
  EXPECT_EQ(p->ice_servers[0].urls, std::vector<std::string>{"stun:stun.example.invalid:3478"});
  EXPECT_FALSE(p->ice_servers[0].username.has_value());
  EXPECT_EQ(p->ice_servers[1].username, "u");
  EXPECT_EQ(p->ice_servers[1].credential, "c");
}

TEST(ConnectionParameters, AcceptedEdgeCases) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF" + kMinimal},
      {"inline tables", kMinimal.substr(0, kMinimal.size() - 16) +
                            "ICEServers = [{ URLs = [] }, { URLs = [\"stun:a\"], Credential = \"c\" }]\n"},
      {"array form", kMinimal.substr(0, kMinimal.size() - 16) + "ICEServers = [[[\"turn:a\"], \"u\", \"c\", \"extra\"]]\n"},
      {"lower-case port key skipped", kMinimal + "port = 5201\n"},
  };
  for (const auto& c : cases) {
    auto p = ConnectionParameters::from_toml(c.text);
    EXPECT_TRUE(p.has_value()) << c.name << ": " << (p ? "" : p.error().message());
  }
  auto arr = ConnectionParameters::from_toml(cases[2].text);
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(arr->ice_servers[0].username, "u");
  EXPECT_EQ(arr->ice_servers[0].credential, "c");
  EXPECT_FALSE(ConnectionParameters::from_toml(cases[3].text)->port.has_value());
}

TEST(ConnectionParameters, RefusalTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "missing field `Type`"},
      {"Type = \"UDP\"\nWebRTCMode = \"Accept\"\n", "missing field `ICEServers`"},
      {"Type = \"UDP\"\nICEServers = []\n", "missing field `WebRTCMode`"},
      {kMinimal + "Port = 5201\n",
       "invalid type: integer `5201`, expected a string for key `Port` at line 4 column 8"},
      {kMinimal + "TimeoutCountMax = -1\n",
       "invalid value: integer `-1`, expected u64 for key `TimeoutCountMax` at line 4 column 19"},
      {kMinimal + "PinnedCores = [1, 2]\n",
       "invalid length 2, expected an array of length 4 for key `PinnedCores` at line 4 column 15"},
      {kMinimal + "PinnedCores = [1, 2, -3, 4]\n",
       "invalid value: integer `-3`, expected u64 for key `PinnedCores[2]` at line 4 column 22"},
      {kMinimal + "Ordered = \"yes\"\n",
       "invalid type: string \"yes\", expected a boolean for key `Ordered` at line 4 column 11"},
      {kMinimal + "nsTimeout = 1.5\n",
       "invalid type: floating point `1.5`, expected u64 for key `nsTimeout` at line 4 column 13"},
      {"Type = \"UDP\"\nWebRTCMode = \"Accept\"\nICEServers = \"stun:a\"\n",
       "invalid type: string \"stun:a\", expected a sequence for key `ICEServers` at line 3 column 14"},
      {"Type = \"UDP\"\nWebRTCMode = \"Accept\"\nICEServers = [1]\n",
       "invalid type: integer `1`, expected struct ICEServer for key `ICEServers[0]` at line 3 column 15"},
      {"Type = \"UDP\"\nWebRTCMode = \"Accept\"\nICEServers = [{ Username = \"u\" }]\n",
       "missing field `URLs` for key `ICEServers[0]` at line 3 column 15"},
      {"Type = \"UDP\"\nWebRTCMode = \"Accept\"\nICEServers = [[[\"stun:a\"], \"u\"]]\n",
       "invalid length 2, expected struct ICEServer with 3 elements for key `ICEServers[0]` at line 3 column 15"},
      {"Type = \"UDP\"\nWebRTCMode = \"Accept\"\nICEServers = [{ URLs = \"stun:a\" }]\n",
       "invalid type: string \"stun:a\", expected a sequence for key `ICEServers[0].URLs` at line 3 column 24"},
      // The first bad value in document order decides.
      {"Port = 1\nType = 2\nWebRTCMode = \"Accept\"\nICEServers = []\n",
       "invalid type: integer `1`, expected a string for key `Port` at line 1 column 8"},
  };
  for (const auto& c : cases) {
    auto p = ConnectionParameters::from_toml(c.text);
    ASSERT_FALSE(p.has_value()) << c.text;
    EXPECT_EQ(p.error().message(), c.error) << c.text;
  }
  // Syntax errors, a repeated key among them, carry the parser's own text and a position.
  for (std::string text : {kMinimal + "Type = \"TCP\"\n", kMinimal + "[[ICEServers]]\nURLs = []\nURLs = []\n",
                           std::string("Type = ")}) {
    auto p = ConnectionParameters::from_toml(text);
    ASSERT_FALSE(p.has_value()) << text;
    EXPECT_NE(p.error().message().find(" at line "), std::string::npos) << p.error().message();
  }
}

TEST(ConnectionParameters, MaskedFormHidesEverySecret) {
  auto p = ConnectionParameters::from_toml(R"(
Type = "UDP"
WebRTCMode = "Accept"
PublishEndpoint = "wss://alice:s3cret-url@signal.example.invalid:8443/path?x=1"
PublishAuthUser = "bearer-token-1"
PublishAuthPass = "s3cret-pass"
PeerPSK = "s3cret\"psk"
ICEServers = [[["turn:turn.example.invalid"], "user", "s3cret-array"], { URLs = ["turn:b"], Username = "v", Credential = "s3cret-table" }]
)");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  std::string m = p->masked();
  for (const char* secret : {"s3cret", "bearer-token-1", "alice"}) {
    EXPECT_EQ(m.find(secret), std::string::npos) << secret << " in\n" << m;
  }
  EXPECT_NE(m.find("PublishEndpoint = \"wss://********@signal.example.invalid:8443/path?x=1\""), std::string::npos) << m;
  EXPECT_NE(m.find("Type = \"UDP\""), std::string::npos);
  EXPECT_NE(m.find("Username = \"user\""), std::string::npos);
}

TEST(ConnectionParameters, UrlCredentialMask) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"ws://host/p", "ws://host/p"},
      {"ws://u:p@host/p@x", "ws://********@host/p@x"},
      {"wss://u@h", "wss://********@h"},
      {"u:p@h", "********@h"},
  };
  for (const auto& c : cases) EXPECT_EQ(ferrylink::mask_url_credentials(c.in), c.out);
}

}  // namespace

namespace {

TEST(ConnectionParameters, ShippedExamplesAreValid) {
  for (const char* name : {"ferrylink.toml", "ferrylink-ws.toml"}) {
    std::ifstream in(std::string(FL_SOURCE_DIR) + "/examples/" + name);
    std::stringstream text;
    text << in.rdbuf();
    auto p = ConnectionParameters::from_toml(text.str());
    ASSERT_TRUE(p.has_value()) << name << ": " << p.error().message();
    EXPECT_EQ(p->webrtc_mode, "Accept");
  }
}

}  // namespace
