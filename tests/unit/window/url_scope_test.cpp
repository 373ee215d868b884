// The opener's scope: mailto, tel, http and https, scheme in any letter case; nothing else.
#include "window/url_scope.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace node_lib::window {
namespace {

TEST(UrlScope, AllowsTheFourSchemesOnly) {
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://pellmark.example/device?code=ABCD-EFGH", true},
      {"http://localhost:8080/x", true},
      {"mailto:someone@example.com", true},
      {"tel:+15551234567", true},
      {"HTTPS://Example.COM/Path", true},
      {"HtTp://example.com", true},
      {"MAILTO:a@b.c", true},
      {"Tel:123", true},
      {"https://", true},
      {"mailto:", true},
      {"file:///etc/passwd", false},
      {"FILE:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,hi", false},
      {"ftp://example.com", false},
      {"ostrel://localhost/index.html", false},
      {"https:example.com", false},   // not the http(s)://* form
      {"http:/example.com", false},
      {"httpsx://example.com", false},
      {"xhttps://example.com", false},
      {" https://example.com", false},  // no valid scheme
      {"//example.com", false},
      {"example.com", false},
      {"", false},
      {":", false},
      {"https://example.com/\nSet-Cookie: x", false},  // control characters
      {std::string("https://example.com/\0x", 22), false},
      {"https://example.com/\x7f", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(opener_allows(c.url), c.allowed) << c.url;
  }
}

TEST(UrlScope, GlobMatchesAnyRunAndTheRestExactly) {
  const std::array<shell::OpenerPattern, 2> scope{{{"https://*.example.com/*"}, {"tel:1*9"}}};
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://a.example.com/", true},
      {"HTTPS://a.b.example.com/x/y", true},
      {"https://example.com/", false},
      {"https://a.example.org/", false},
      {"https://A.EXAMPLE.COM/", false},  // only the scheme ignores case
      {"tel:19", true},
      {"tel:1239", true},
      {"tel:12390", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(opener_allows(c.url, scope), c.allowed) << c.url;
  }
  // An empty scope refuses even a URL that the first pattern above accepts.
  EXPECT_FALSE(opener_allows("https://a.example.com/", {}));
}

}  // namespace
}  // namespace node_lib::window
