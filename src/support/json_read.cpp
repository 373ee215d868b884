/*
 * Turns parsed JSON values into typed C++ values and checks an object's members against the fields
 * a caller asks for. The scalar readers test the kind before they write, and report a mismatch as
 * a Fault holding a text and a position. An ObjectReader lists and indexes the members once; a
 * field call then goes through `take` and `lookup`, and its faults gather in `fault_at` and
 * `missing` instead of ending the read. `finish` has to come last, since it picks the one fault to
 * report.
 */
#include "support/json_read.hpp"

#include <cmath>
#include <limits>

#include "support/json_untyped.hpp"

namespace node_lib::json {

namespace {

bool is_container(Value v) { return v.is_array() || v.is_object(); }

// A streaming reader stops after a scalar it has read, but before an array or object it refuses.
Position fault_position(Value v) { return is_container(v) ? v.before() : v.end(); }

// The range is tested in the 64-bit type before narrowing: 300 for a u8 is refused because 300 >
// 255, where a bare cast would store 44. `out` is written only on success.
template <class I>
Outcome read_integer(Value v, I& out, std::string_view expectation) {
  switch (v.kind()) {
    case Kind::unsigned_integer: {
      const std::uint64_t u = v.as_unsigned();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return invalid_value(v, expectation);
      out = static_cast<I>(u);
      return std::nullopt;
    }
    case Kind::signed_integer: {
      const std::int64_t s = v.as_signed();
      if constexpr (std::is_unsigned_v<I>) {
        return invalid_value(v, expectation);
      } else {
        // Only the lower bound is tested, so this branch counts on signed_integer carrying
        // negative numbers: an i8 takes -128 and refuses -129.
        if (s < static_cast<std::int64_t>(std::numeric_limits<I>::min())) return invalid_value(v, expectation);
        out = static_cast<I>(s);
        return std::nullopt;
      }
    }
    default:
      return invalid_type(v, expectation);
  }
}

}  // namespace

Fault invalid_type(Value found, std::string_view expectation) {
  std::string message = "invalid type: " + found.describe() + ", expected ";
  message += expectation;
  return Fault{std::move(message), fault_position(found)};
}

Fault invalid_value(Value found, std::string_view expectation) {
  std::string message = "invalid value: " + found.describe() + ", expected ";
  message += expectation;
  return Fault{std::move(message), fault_position(found)};
}

Fault missing_field(std::string_view key, Position at) {
  std::string message = "missing field `";
  message += key;
  message += '`';
  return Fault{std::move(message), at};
}

Fault duplicate_field(std::string_view key, Position at) {
  std::string message = "duplicate field `";
  message += key;
  message += '`';
  return Fault{std::move(message), at};
}

// A `found` that is not a string leaves the name between the backticks empty.
Fault unknown_variant(Value found, const std::string_view* names, std::size_t count) {
  std::string message = "unknown variant `";
  if (found.is_string()) message += found.as_string();
  message += '`';
  if (count == 0) {
    message += ", there are no variants";
  } else {
    message += ", expected one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i != 0) message += ", ";
      message += '`';
      message += names[i];
      message += '`';
    }
  }
  return Fault{std::move(message), found.end()};
}

Fault unknown_variant(Value found, std::initializer_list<std::string_view> names) {
  return unknown_variant(found, names.begin(), names.size());
}

Outcome read_value(Value v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, expect::kString);
  out.assign(v.as_string());
  return std::nullopt;
}

Outcome read_value(Value v, bool& out) {
  if (!v.is_bool()) return invalid_type(v, expect::kBoolean);
  out = v.as_bool();
  return std::nullopt;
}

Outcome read_value(Value v, std::uint8_t& out) { return read_integer(v, out, "u8"); }
Outcome read_value(Value v, std::uint16_t& out) { return read_integer(v, out, "u16"); }
Outcome read_value(Value v, std::uint32_t& out) { return read_integer(v, out, "u32"); }
Outcome read_value(Value v, std::uint64_t& out) { return read_integer(v, out, "u64"); }
Outcome read_value(Value v, std::int8_t& out) { return read_integer(v, out, "i8"); }
Outcome read_value(Value v, std::int16_t& out) { return read_integer(v, out, "i16"); }
Outcome read_value(Value v, std::int32_t& out) { return read_integer(v, out, "i32"); }
Outcome read_value(Value v, std::int64_t& out) { return read_integer(v, out, "i64"); }

Outcome read_value(Value v, float& out) {
  if (!v.is_number()) return invalid_type(v, "f32");
  const double d = v.as_double();
  // Beyond the float range the nearest value is infinity (converting it directly is undefined).
  constexpr double kOverflow = 0x1.ffffffp127;
  // The limit lies halfway between the largest float, 0x1.fffffep127, and 2^128. A tie rounds to
  // even, which here means infinity, hence >=; anything between the largest float and the limit
  // still rounds down to that float.
  if (std::fabs(d) >= kOverflow) {
    out = std::signbit(d) ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  } else {
    out = static_cast<float>(d);
  }
  return std::nullopt;
}

Outcome read_value(Value v, double& out) {
  if (!v.is_number()) return invalid_type(v, "f64");
  out = v.as_double();
  return std::nullopt;
}

Outcome read_value(Value v, nlohmann::json& out) {
  out = to_untyped(v);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------
// ObjectReader

namespace {
// FNV-1a: keys are short, and a mismatch is then mostly told by one integer comparison.
std::uint32_t key_hash(std::string_view key) {
  std::uint32_t h = 2166136261u;
  // The product wraps modulo 2^32. The cast keeps bytes above 127 from being sign-extended where
  // char is signed.
  for (const char c : key) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}
}  // namespace

ObjectReader::ObjectReader(Value value, std::string_view expectation)
    : value_(value), expectation_(expectation), is_object_(value.is_object()) {
  if (!is_object_) return;
  members_.reserve(value.size());
  for (const Member& m : value.members()) members_.push_back(m);
  // `hashes_` has room for kLinearLimit entries, so a larger object must take the sorted index and
  // return before the loop below: 16 members are hashed, 17 are sorted.
  if (members_.size() > kLinearLimit) {
    sorted_.resize(members_.size());
    for (std::uint32_t i = 0; i < sorted_.size(); ++i) sorted_[i] = i;
    // Stable, and the indices start out ascending, so equal keys stay in document order; `lookup`
    // relies on that to tell the first occurrence from the second.
    std::stable_sort(sorted_.begin(), sorted_.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return members_[a].key < members_[b].key; });
    return;
  }
  distinct_keys_ = true;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    hashes_[i] = key_hash(members_[i].key);
    // Compares hashes, not keys: two different keys that share a hash also clear the flag, which
    // costs only the slower search and never a wrong answer.
    for (std::size_t j = 0; j < i && distinct_keys_; ++j) distinct_keys_ = hashes_[j] != hashes_[i];
  }
}

// Has three searches, one for each index the constructor may have left. The first moves `cursor_`
// although the method is const, so even `has` changes where the next search starts.
std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>> ObjectReader::lookup(
    std::string_view key) const {
  std::optional<std::uint32_t> first;
  std::optional<std::uint32_t> second;
  if (sorted_.empty() && distinct_keys_) {
    const std::uint32_t h = key_hash(key);
    const auto n = static_cast<std::uint32_t>(members_.size());
    // One lap over the members from the cursor: with n = 3 and cursor_ = 2 the order is 2, 0, 1.
    // The hash only rules members out; the key comparison decides.
    for (std::uint32_t step = 0; step < n; ++step) {
      const std::uint32_t i = cursor_ + step < n ? cursor_ + step : cursor_ + step - n;
      if (hashes_[i] != h || members_[i].key != key) continue;
      cursor_ = i + 1 < n ? i + 1 : 0;
      return {i, std::nullopt};
    }
  } else if (sorted_.empty()) {
    // Some hash repeats here, so the scan goes on past the first match to find a duplicate, and
    // stops at the second since a third would change nothing.
    const std::uint32_t h = key_hash(key);
    for (std::uint32_t i = 0; i < members_.size(); ++i) {
      if (hashes_[i] != h || members_[i].key != key) continue;
      if (!first) {
        first = i;
      } else {
        second = i;
        break;
      }
    }
  } else {
    // Lands on the earliest of any equal keys, so a duplicate can only be the next entry.
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), key,
                               [&](std::uint32_t index, std::string_view k) { return members_[index].key < k; });
    if (it != sorted_.end() && members_[*it].key == key) {
      first = *it;
      if (++it != sorted_.end() && members_[*it].key == key) second = *it;
    }
  }
  return {first, second};
}

// Keeps the fault with the lowest member index, whatever the order of the calls: a fault at member
// 5 gives way to a later one at member 2. At the same index the earlier record stays.
void ObjectReader::fault_at(std::uint32_t index, Fault fault) {
  if (fault_ && index >= fault_index_) return;
  fault_ = std::move(fault);
  fault_index_ = index;
}

void ObjectReader::missing(std::string_view key) {
  // Kept apart from `fault_`, as an absent field has no member index to compare.
  if (!missing_) missing_ = missing_field(key, value_.end());
}

ObjectReader::Taken ObjectReader::take(std::string_view key) {
  Taken t;
  // Neither absent nor a value: the field calls then apply no default and record nothing missing,
  // and `finish` reports the wrong type.
  if (!is_object_) return t;
  const auto [first, second] = lookup(key);
  if (!first) {
    t.absent = true;
    return t;
  }
  // Recorded before the first occurrence is read, yet it does not hide a fault there: with
  // {"a":true,"a":1} read as a string, the duplicate is noted at index 1, then the invalid type at
  // index 0 replaces it.
  if (second && matters(*second)) fault_at(*second, duplicate_field(key, members_[*second].key_end));
  // When an earlier member has already failed, the value is left out and the caller skips reading
  // it, since its fault could not be reported.
  if (matters(*first)) {
    t.value = members_[*first].value;
    t.index = *first;
  }
  return t;
}

bool ObjectReader::has(std::string_view key) const { return is_object_ && lookup(key).first.has_value(); }

Outcome ObjectReader::finish() const {
  if (!is_object_) return invalid_type(value_, expectation_);
  // A member's fault outranks a missing field even if the call for the missing field came first.
  if (fault_) return fault_;
  if (missing_) return missing_;
  return std::nullopt;
}

Status ObjectReader::finish(Positions policy) const {
  if (Outcome fault = finish()) return fault->error(policy);
  return {};
}

}  // namespace node_lib::json
