// Semantic versions (major.minor.patch, optional pre-release and build metadata), strictly read:
// no leading zeros in numbers, no empty identifiers, no surrounding text.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace node_lib::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated identifiers, empty for a release
  std::string build;  // dot-separated identifiers, empty when absent
};

std::optional<Version> parse(std::string_view text);

// Precedence: numbers, then pre-release (a pre-release ranks below its release; identifiers
// compared numerically or byte-wise, numeric below alphanumeric, more identifiers above fewer).
std::strong_ordering compare_precedence(const Version& a, const Version& b);

// Precedence, then build metadata to break a remaining tie (compared like pre-release identifiers,
// absent below present), so that only identical versions are equal.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace node_lib::semver
