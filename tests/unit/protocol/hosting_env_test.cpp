/*
 * Checks how a hosting declaration is read from two environment variables, a kind and an optional
 * label. Each table row supplies raw values through a callback in place of the process environment
 * and expects an error text, a declaration, or nothing declared. Values are trimmed first and the
 * kind is judged before the label, so a row with two bad values reports the kind.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "protocol/inventory.hpp"
#include "support/env.hpp"

namespace node_lib::protocol {
namespace {

constexpr const char* kKindError = "OSTREL_NODE_HOSTING_KIND must be workstation, runpod, other, or unknown";
constexpr const char* kLabelError =
    "OSTREL_NODE_HOSTING_LABEL must be at most 80 characters without control characters";

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Case {
  const char* name;
  // Raw values before trimming; nullopt means the variable is not set, which has the same outcome
  // as a blank value.
  std::optional<std::string> kind;
  std::optional<std::string> label;
  // Exactly one of these describes the outcome: an error text, a declaration, or neither (none declared).
  std::optional<std::string> error;
  std::optional<DeclaredHosting> declared;
};

TEST(DeclaredHostingFromEnv, Cases) {
  const DeclaredHosting runpod{HostingKind::runpod, HostingSource::owner_declared, std::nullopt};
  const std::string long80 = repeat("\xC3\xA9", 80);  // 80 characters, 160 bytes
  // Trimming covers Unicode white space, so U+3000 or U+0085 at the ends vanishes, while a control
  // character left inside is refused. The limit counts characters, not bytes: 160 bytes of
  // two-byte letters pass, and one more x fails. The literals with \x7f and \x85 before a b are
  // split because b is a hex digit and would be read into the escape.
  const Case cases[] = {
      {"neither set", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"both blank", " \t", "\n", std::nullopt, std::nullopt},
      {"runpod with spaces, no label", "  runpod ", std::nullopt, std::nullopt, runpod},
      {"every kind: workstation", "workstation", "", std::nullopt,
       DeclaredHosting{HostingKind::workstation, HostingSource::owner_declared, std::nullopt}},
      {"every kind: other", "other", "rack 4", std::nullopt,
       DeclaredHosting{HostingKind::other, HostingSource::owner_declared, "rack 4"}},
      {"every kind: unknown", "unknown", std::nullopt, std::nullopt,
       DeclaredHosting{HostingKind::unknown, HostingSource::owner_declared, std::nullopt}},
      {"capital W", "Workstation", std::nullopt, kKindError, std::nullopt},
      {"only the label", std::nullopt, "my box", kKindError, std::nullopt},
      {"80 two-byte characters", "runpod", long80, std::nullopt,
       DeclaredHosting{HostingKind::runpod, HostingSource::owner_declared, long80}},
      {"81 characters", "runpod", long80 + "x", kLabelError, std::nullopt},
      {"tab inside", "runpod", "a\tb", kLabelError, std::nullopt},
      {"line break inside", "runpod", "a\nb", kLabelError, std::nullopt},
      {"breaks and unicode spaces at the ends are trimmed", "runpod", "\t\xE3\x80\x80 pod 7 \n\xC2\x85", std::nullopt,
       DeclaredHosting{HostingKind::runpod, HostingSource::owner_declared, "pod 7"}},
      {"U+0085 inside", "runpod", "a\xC2\x85" "b", kLabelError, std::nullopt},
      {"DEL inside", "runpod", "a\x7f" "b", kLabelError, std::nullopt},
      {"label of spaces only", "other", "     ", std::nullopt,
       DeclaredHosting{HostingKind::other, HostingSource::owner_declared, std::nullopt}},
      {"bad kind and long label: the kind wins", "cloud", repeat("x", 200), kKindError, std::nullopt},
      {"kind that is not UTF-8 counts as empty", "runpod\xFF", std::nullopt, std::nullopt, std::nullopt},
      {"label that is not UTF-8 counts as empty", "runpod", "\xC0\xAF", std::nullopt, runpod},
  };
  for (const Case& c : cases) {
    const env::Env env([&](std::string_view name) -> std::optional<std::string> {
      if (name == "OSTREL_NODE_HOSTING_KIND") return c.kind;
      if (name == "OSTREL_NODE_HOSTING_LABEL") return c.label;
      // Asking for a third variable fails the test but does not stop it, so the outcome is still
      // compared.
      ADD_FAILURE() << "unexpected variable " << name;
      return std::nullopt;
    });
    const auto got = declared_hosting_from_env(env);
    if (c.error) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), *c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    // The decoded value is itself optional, so a row with neither error nor declaration requires
    // it to be empty.
    EXPECT_EQ(*got, c.declared) << c.name;
  }
}

// Reads the given table; variables it does not name are unset.
TEST(DeclaredHostingFromEnv, ReadsTheGivenEnvironment) {
  const auto got = declared_hosting_from_env(
      env::Env::from({{"OSTREL_NODE_HOSTING_KIND", " workstation "}, {"OSTREL_NODE_HOSTING_LABEL", "desk"}}));
  ASSERT_TRUE(got.ok());
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*got, (DeclaredHosting{HostingKind::workstation, HostingSource::owner_declared, "desk"}));
}

}  // namespace
}  // namespace node_lib::protocol
