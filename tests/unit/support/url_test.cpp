// The URL parser: what each written form serialises to, or the text of its failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/url.hpp"

namespace {

using namespace node_lib;

struct Case {
  const char* input;
  const char* want;  // the serialised URL, or the failure text
  bool ok;
};

// Parses each input (relative to `base` when given) and checks the outcome.
void expect_parses(const std::vector<Case>& cases, const url::Url* base = nullptr) {
  for (const Case& c : cases) {
    Result<url::Url> got = base != nullptr ? url::parse(c.input, *base) : url::parse(c.input);
    if (c.ok) {
      ASSERT_TRUE(got) << c.input << ": " << got.error().message();
      EXPECT_EQ(got->href(), c.want) << c.input;
      // The written form reads back as itself.
      Result<url::Url> again = url::parse(got->href());
      ASSERT_TRUE(again) << got->href();
      EXPECT_EQ(*again, *got) << c.input;
    } else {
      ASSERT_FALSE(got) << c.input << " gave " << got->href();
      EXPECT_EQ(got.error().message(), c.want) << c.input;
    }
  }
}

TEST(Url, RelayUrlsAUserMightWrite) {
  expect_parses({
      {"wss://bücher.example/agent", "wss://xn--bcher-kva.example/agent", true},
      {"wss:relay.example.com/agent", "wss://relay.example.com/agent", true},
      {"ws://relay.example.com:abc/", "invalid port number", false},
      {"WSS://Relay.Example.COM/", "wss://relay.example.com/", true},
      {"ws://0x7f.1/", "ws://127.0.0.1/", true},
      {"ws://[0:0:0:0:0:0:0:1]/", "ws://[::1]/", true},
      {"wss://relay.example/agent?x=1#frag", "wss://relay.example/agent?x=1#frag", true},
      {"http://relay.example", "http://relay.example/", true},
      {"  wss://relay.example/agent \n", "wss://relay.example/agent", true},
      {"ws://rel\tay.exa\nmple/ag\rent", "ws://relay.example/agent", true},
      {"ws:\\\\relay.example\\agent\\x", "ws://relay.example/agent/x", true},
      {"wss:///relay.example", "wss://relay.example/", true},
      {"https://relay.example/a/./b/../c/%2e%2E/d", "https://relay.example/a/d", true},
      {"https://relay.example/a b/\"q\"/{x}^", "https://relay.example/a%20b/%22q%22/%7Bx%7D%5E", true},
      {"https://relay.example/?q=a b'c#f g", "https://relay.example/?q=a%20b%27c#f%20g", true},
      {"https://relay.example/é", "https://relay.example/%C3%A9", true},
  });
}

TEST(Url, SchemeFailures) {
  expect_parses({
      {"", "relative URL without a base", false},
      {"/agent", "relative URL without a base", false},
      {"relay.example/agent", "relative URL without a base", false},
      {"1ws://relay.example/", "relative URL without a base", false},
      {"ftp://relay.example/", "unsupported URL scheme \"ftp\"", false},
      {"MAILTO:someone@relay.example", "unsupported URL scheme \"mailto\"", false},
      {"relay.example:8080/agent", "unsupported URL scheme \"relay.example\"", false},
  });
  EXPECT_EQ(url::scheme_of(" WS+x:rest"), "ws+x");
  EXPECT_EQ(url::scheme_of("/agent"), std::nullopt);
}

TEST(Url, UserInformationIsKept) {
  expect_parses({
      {"wss://user:pw@relay.example/agent", "wss://user:pw@relay.example/agent", true},
      {"wss://us er:p@ss@relay.example/", "wss://us%20er:p%40ss@relay.example/", true},
      {"wss://a:b:c@relay.example/", "wss://a:b%3Ac@relay.example/", true},
      {"wss://user:@relay.example/", "wss://user@relay.example/", true},
      {"wss://:pw@relay.example/", "wss://:pw@relay.example/", true},
      {"wss://@relay.example/", "wss://relay.example/", true},
      {"wss://usér@relay.example/", "wss://us%C3%A9r@relay.example/", true},
      {"wss://user@/agent", "empty host", false},
      {"wss://user:pw@:443/agent", "empty host", false},
  });
}

TEST(Url, Ports) {
  expect_parses({
      {"ws://h:0/", "ws://h:0/", true},
      {"ws://h:65535/", "ws://h:65535/", true},
      {"ws://h:65536/", "invalid port number", false},
      {"ws://h:99999999999999999999/", "invalid port number", false},
      {"ws://h:/", "ws://h/", true},
      {"ws://h:", "ws://h/", true},
      {"ws://h:80/", "ws://h/", true},
      {"wss://h:443/", "wss://h/", true},
      {"ws://h:443/", "ws://h:443/", true},
      {"wss://h:80/", "wss://h:80/", true},
      {"ws://h:0080/", "ws://h/", true},
      {"ws://h:000000000000000000008080/", "ws://h:8080/", true},
      {"ws://h:8080:9/", "invalid port number", false},
      {"ws://h: 80/", "invalid port number", false},
      {"ws://h:-1/", "invalid port number", false},
      {"ws://h:0x50/", "invalid port number", false},
      {"ws://:80/", "empty host", false},
      {"ws://", "empty host", false},
      {"ws:///", "empty host", false},
      {"ws://?x", "empty host", false},
  });
}

TEST(Url, PercentEncodedHosts) {
  expect_parses({
      {"ws://%72elay.example/", "ws://relay.example/", true},
      {"ws://RELAY%2Eexample/", "ws://relay.example/", true},
      {"ws://b%C3%BCcher.example/", "ws://xn--bcher-kva.example/", true},
      {"ws://%30x7f.1/", "ws://127.0.0.1/", true},
      {"ws://re%25lay/", "invalid domain character", false},
      {"ws://a%2Fb/", "invalid domain character", false},
      {"ws://a%00b/", "invalid domain character", false},
      {"ws://a%20b/", "invalid domain character", false},
      {"ws://%zz/", "invalid domain character", false},
      {"ws://%C3%28/", "invalid international domain name", false},
  });
}

TEST(Url, ForbiddenHostCodePoints) {
  expect_parses({
      {"ws://a b/", "invalid domain character", false},
      {"ws://a<b/", "invalid domain character", false},
      {"ws://a>b/", "invalid domain character", false},
      {"ws://a^b/", "invalid domain character", false},
      {"ws://a|b/", "invalid domain character", false},
      {"ws://a[b/", "invalid domain character", false},
      {"ws://a]b/", "invalid domain character", false},
      {"ws://a\x01" "b/", "invalid domain character", false},
      {"ws://a\x7f" "b/", "invalid domain character", false},
      {"ws://bü cher/", "invalid domain character", false},
      {"ws://bü%7Ccher/", "invalid domain character", false},
      // "\" ends the host and "#" starts the fragment: neither is part of it.
      {"ws://a\\b", "ws://a/b", true},
      {"ws://a#b", "ws://a/#b", true},
      {"ws://a_b-c.example/", "ws://a_b-c.example/", true},
  });
}

TEST(Url, InternationalDomainNames) {
  expect_parses({
      {"wss://BÜCHER\xEF\xBC\x8E" "Example/agent", "wss://xn--bcher-kva.example/agent", true},  // U+FF0E
      {"wss://bücher\xE3\x80\x82" "example/", "wss://xn--bcher-kva.example/", true},           // U+3002
      {"wss://bücher\xEF\xBD\xA1" "example/", "wss://xn--bcher-kva.example/", true},           // U+FF61
      {"wss://\xEF\xBD\x92\xEF\xBD\x85\xEF\xBD\x8C\xEF\xBD\x81\xEF\xBD\x99.example/", "wss://relay.example/", true},
      {"wss://XN--BCHER-KVA.example/", "wss://xn--bcher-kva.example/", true},
      {"wss://bu\xCC\x88" "cher.example/", "wss://xn--bcher-kva.example/", true},  // u + combining diaeresis
      {"wss://faß.example/", "wss://xn--fa-hia.example/", true},                  // non-transitional
      {"wss://\xE2\x98\x83.example/", "wss://xn--n3h.example/", true},  // U+2603
      {"wss://xn--n3h.example/", "wss://xn--n3h.example/", true},
      {"wss://a\xC2\xAD" "b.bücher/", "wss://ab.xn--bcher-kva/", true},  // soft hyphen maps to nothing
      {"wss://bücher./", "wss://xn--bcher-kva./", true},
      {"wss://xn--a.example/", "invalid international domain name", false},
      {"wss://\xC2\xAD/", "invalid international domain name", false},
      {"wss://a\xE2\x80\x8D" "b.example/", "invalid international domain name", false},  // ZWJ out of context
      {"wss://\xEF\xBF\xBD.example/", "invalid international domain name", false},
  });
}

TEST(Url, Ipv4) {
  expect_parses({
      {"ws://127.0.0.1/", "ws://127.0.0.1/", true},
      {"ws://0x7F.0.0.1/", "ws://127.0.0.1/", true},
      {"ws://0177.0.0.1/", "ws://127.0.0.1/", true},
      {"ws://2130706433/", "ws://127.0.0.1/", true},
      {"ws://127.1/", "ws://127.0.0.1/", true},
      {"ws://127.0.1/", "ws://127.0.0.1/", true},
      {"ws://0x7f000001/", "ws://127.0.0.1/", true},
      {"ws://4294967295/", "ws://255.255.255.255/", true},
      {"ws://127.0.0.1./", "ws://127.0.0.1/", true},
      {"ws://0x/", "ws://0.0.0.0/", true},
      {"ws://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/", "ws://127.0.0.1/", true},  // full-width digits
      {"ws://1.2.3.4.5/", "invalid IPv4 address", false},
      {"ws://1.2.3.4.5./", "invalid IPv4 address", false},
      {"ws://256.0.0.1/", "invalid IPv4 address", false},
      {"ws://1.2.3.256/", "invalid IPv4 address", false},
      {"ws://1.2.65536/", "invalid IPv4 address", false},
      {"ws://4294967296/", "invalid IPv4 address", false},
      {"ws://0x100000000/", "invalid IPv4 address", false},
      {"ws://09.0.0.1/", "invalid IPv4 address", false},
      {"ws://1..2/", "invalid IPv4 address", false},
      {"ws://relay.0x/", "invalid IPv4 address", false},
      {"ws://relay.1/", "invalid IPv4 address", false},
      // Not ending in a number: a domain.
      {"ws://1.2.3.relay/", "ws://1.2.3.relay/", true},
      {"ws://0x7g.1.relay/", "ws://0x7g.1.relay/", true},
  });
}

TEST(Url, Ipv6) {
  expect_parses({
      {"ws://[::1]:8080/", "ws://[::1]:8080/", true},
      {"ws://[0:0:0:0:0:0:0:0]/", "ws://[::]/", true},
      {"ws://[2001:DB8:0:0:1:0:0:1]/", "ws://[2001:db8::1:0:0:1]/", true},
      {"ws://[2001:db8:0:1:1:1:1:1]/", "ws://[2001:db8:0:1:1:1:1:1]/", true},
      {"ws://[1:0:0:2::3:0]/", "ws://[1::2:0:0:3:0]/", true},
      {"ws://[0001:0002::000a]/", "ws://[1:2::a]/", true},
      {"ws://[::ffff:127.0.0.1]/", "ws://[::ffff:7f00:1]/", true},
      {"ws://[::127.0.0.1]/", "ws://[::7f00:1]/", true},
      {"ws://[1:2:3:4:5:6:1.2.3.4]/", "ws://[1:2:3:4:5:6:102:304]/", true},
      {"ws://[::ffff:127.0.0.1.5]/", "invalid IPv6 address", false},
      {"ws://[::ffff:127.0.0]/", "invalid IPv6 address", false},
      {"ws://[::ffff:127.0.0.01]/", "invalid IPv6 address", false},
      {"ws://[::ffff:256.0.0.1]/", "invalid IPv6 address", false},
      {"ws://[1:2:3:4:5:6:7:1.2.3.4]/", "invalid IPv6 address", false},
      {"ws://[1:2:3:4:5:6:7]/", "invalid IPv6 address", false},
      {"ws://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address", false},
      {"ws://[1::2::3]/", "invalid IPv6 address", false},
      {"ws://[:1]/", "invalid IPv6 address", false},
      {"ws://[1:]/", "invalid IPv6 address", false},
      {"ws://[12345::]/", "invalid IPv6 address", false},
      {"ws://[g::]/", "invalid IPv6 address", false},
      {"ws://[]/", "invalid IPv6 address", false},
      {"ws://[::1/", "invalid IPv6 address", false},
      {"ws://[::1]x/", "invalid IPv6 address", false},
      {"ws://[::1]:x/", "invalid port number", false},
  });
}

TEST(Url, PartsForConnecting) {
  struct PartCase {
    const char* input;
    const char* hostname;
    std::uint16_t port;
    const char* host_and_port;
    const char* target;
  };
  const PartCase cases[] = {
      {"wss://Relay.Example/agent?x=1#f", "relay.example", 443, "relay.example", "/agent?x=1"},
      {"ws://0x7f.1:8080", "127.0.0.1", 8080, "127.0.0.1:8080", "/"},
      {"http://[0:0::1]:80/a", "::1", 80, "[::1]", "/a"},
      {"https://h:80/?", "h", 80, "h:80", "/?"},
  };
  for (const PartCase& c : cases) {
    Result<url::Url> u = url::parse(c.input);
    ASSERT_TRUE(u) << c.input;
    EXPECT_EQ(u->hostname(), c.hostname) << c.input;
    EXPECT_EQ(u->port_or_default(), c.port) << c.input;
    EXPECT_EQ(u->host_and_port(), c.host_and_port) << c.input;
    EXPECT_EQ(u->target(), c.target) << c.input;
  }
}

TEST(Url, RelativeToABase) {
  Result<url::Url> base = url::parse("https://user:pw@relay.example:8443/api/fleet/list?x=1#top");
  ASSERT_TRUE(base);
  const std::vector<Case> cases = {
      {"/moved", "https://user:pw@relay.example:8443/moved", true},
      {"next", "https://user:pw@relay.example:8443/api/fleet/next", true},
      {"../up?y", "https://user:pw@relay.example:8443/api/up?y", true},
      {"?y=2", "https://user:pw@relay.example:8443/api/fleet/list?y=2", true},
      {"#frag", "https://user:pw@relay.example:8443/api/fleet/list?x=1#frag", true},
      {"", "https://user:pw@relay.example:8443/api/fleet/list?x=1", true},
      {"//Other.Example/x", "https://other.example/x", true},
      {"\\\\other.example\\x", "https://other.example/x", true},
      {"https:elsewhere", "https://user:pw@relay.example:8443/api/fleet/elsewhere", true},
      {"http:elsewhere", "http://elsewhere/", true},
      {"HTTP://0x7f.1:80/", "http://127.0.0.1/", true},
      {"//other.example:99999/", "invalid port number", false},
      {"ftp://other.example/", "unsupported URL scheme \"ftp\"", false},
  };
  expect_parses(cases, &*base);
}

TEST(Url, SchemeAndPathSetters) {
  struct SetCase {
    const char* input;
    const char* scheme;
    const char* path;
    const char* want;
  };
  const SetCase cases[] = {
      {"ws://h:443/agent", "http", "/api/fleet", "http://h:443/api/fleet"},
      {"wss://h:443/agent", "https", "/api/fleet", "https://h/api/fleet"},
      {"wss://h:80/agent", "https", "/api/fleet", "https://h:80/api/fleet"},
      {"ws://h:8080/agent", "http", "api/fleet", "http://h:8080/api/fleet"},
      {"ws://h/agent", "http", "/a?b#c/./d/e/..", "http://h/a%3Fb%23c/d/"},
      {"ws://h/agent", "http", "", "http://h/"},
  };
  for (const SetCase& c : cases) {
    Result<url::Url> u = url::parse(c.input);
    ASSERT_TRUE(u) << c.input;
    ASSERT_TRUE(u->set_scheme(c.scheme)) << c.input;
    u->set_path(c.path);
    EXPECT_EQ(u->href(), c.want) << c.input;
  }
  Result<url::Url> u = url::parse("ws://h/");
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->set_scheme("ftp"));
  EXPECT_EQ(u->href(), "ws://h/");
}

}  // namespace
