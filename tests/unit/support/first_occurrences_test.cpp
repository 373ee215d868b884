#include "support/first_occurrences.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace node_lib {
namespace {

using Strings = std::vector<std::string>;

TEST(FirstOccurrences, SkipsBlanksAndExactRepeats) {
  struct Case {
    std::string value;
    bool taken;
    Strings after;
  };
  const std::vector<Case> cases = {
      {"flux", false, {"flux"}},
      {"", false, {"flux"}},
      {"  \t", false, {"flux"}},
      {"\xc2\xa0", false, {"flux"}},  // NBSP alone is blank too
      {"sdxl", true, {"flux", "sdxl"}},
      {" flux", true, {"flux", " flux"}},  // compared untrimmed
      {"Flux", true, {"flux", "Flux"}},
  };
  for (const auto& c : cases) {
    UniqueStrings list;
    ASSERT_TRUE(list.add("flux"));
    EXPECT_EQ(list.add(c.value), c.taken) << "[" << c.value << "]";
    EXPECT_EQ(list.take(), c.after) << "[" << c.value << "]";

    UniqueStrings owned;  // from strings, as callers that own them pass them
    owned.add(std::string("flux"));
    EXPECT_EQ(owned.add(std::string(c.value)), c.taken);
    EXPECT_EQ(owned.take(), c.after);
  }
}

TEST(FirstOccurrences, KeepsFirstOccurrencesInOrderAtAnySize) {
  // Enough entries for the list to grow through many blocks while the keys already taken are looked up.
  for (const std::size_t n : {std::size_t{1}, std::size_t{17}, std::size_t{5000}}) {
    UniqueStrings list;
    Strings expected;
    for (std::size_t round = 0; round < 3; ++round) {
      for (std::size_t i = 0; i < n; ++i) {
        // Short ids live inside the string object, long ones on the heap: both must stay found.
        const std::string id = (i % 2 ? "m-" : "image-a-long-model-id-beyond-any-inline-buffer-") + std::to_string(i);
        const bool taken = list.add(id);
        EXPECT_EQ(taken, round == 0) << id;
        if (round == 0) expected.push_back(id);
      }
    }
    EXPECT_EQ(list.take(), expected) << n;
    EXPECT_TRUE(list.take().empty()) << "nothing is left behind";
  }
}

TEST(FirstOccurrences, KeepTakesItemsAsTheyAre) {
  UniqueStrings list;
  list.keep("a");
  list.keep("a");
  list.keep(" ");
  EXPECT_FALSE(list.add("a"));
  EXPECT_FALSE(list.add(" "));
  EXPECT_TRUE(list.add("b"));
  EXPECT_TRUE(list.contains("a"));
  EXPECT_TRUE(list.contains(" "));
  EXPECT_FALSE(list.contains("c"));
  EXPECT_EQ(list.take(), (Strings{"a", "a", " ", "b"}));
}

struct Model {
  std::string id;
  std::optional<std::string> category;
  friend bool operator==(const Model&, const Model&) = default;
};
struct ModelId {
  std::string_view operator()(const Model& m) const { return m.id; }
};

TEST(FirstOccurrences, ItemsAreKeyedByTheirKeyAlone) {
  FirstOccurrences<Model, ModelId> list;
  EXPECT_TRUE(list.add({"a", "image"}));
  EXPECT_FALSE(list.add({"a", "video"}));  // the first one stays, category and all
  EXPECT_FALSE(list.add({"", std::nullopt}));
  EXPECT_FALSE(list.add({" \t", std::nullopt}));
  EXPECT_TRUE(list.add({" a", std::nullopt}));
  EXPECT_TRUE(list.add({"b", std::nullopt}));
  EXPECT_EQ(list.take(), (std::vector<Model>{{"a", "image"}, {" a", std::nullopt}, {"b", std::nullopt}}));
}

TEST(FirstOccurrences, CannotBeCopiedAndAMovedListKeepsItsKeys) {
  // A copy's key set would view into the original's items.
  EXPECT_FALSE(std::is_copy_constructible_v<UniqueStrings>);
  EXPECT_FALSE(std::is_copy_assignable_v<UniqueStrings>);

  auto moved = std::make_unique<UniqueStrings>();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(moved->add("model-" + std::to_string(i)));
  UniqueStrings list(std::move(*moved));
  moved.reset();  // the items the keys view into must have moved along, not gone with this one
  EXPECT_FALSE(list.add("model-7"));
  EXPECT_TRUE(list.add("model-100"));
  UniqueStrings assigned;
  assigned = std::move(list);
  EXPECT_TRUE(assigned.contains("model-100"));
  EXPECT_EQ(assigned.take().size(), 101u);
}

}  // namespace
}  // namespace node_lib
