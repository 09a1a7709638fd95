/*
 * Tests that SharedList edits (Modified, With, Appended) return new lists and leave the source and
 * its copies unchanged. They also check that an out-of-range edit returns the same storage without
 * calling the edit function, and that empty lists compare equal however they were built.
 */
#include "internal/core/shared_list.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pylar::core {
namespace {

TEST(SharedListTest, EditsBuildNewListsAndLeaveTheOldOneAlone) {
  const SharedList<std::string> old{"a", "b", "c"};
  // A plain copy shares storage with the source; after every edit below, both still read a, b, c.
  const SharedList<std::string> copy = old;
  ASSERT_TRUE(copy.SharesStorageWith(old));

  const auto modified = old.Modified(1, [](std::string& s) { s += "!"; });
  const auto replaced = old.With(2, "z");
  const auto appended = old.Appended("d");

  EXPECT_EQ(old.ToVector(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(copy.ToVector(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(modified.ToVector(), (std::vector<std::string>{"a", "b!", "c"}));
  EXPECT_EQ(replaced.ToVector(), (std::vector<std::string>{"a", "b", "z"}));
  EXPECT_EQ(appended.ToVector(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_FALSE(modified.SharesStorageWith(old));
  EXPECT_FALSE(appended.SharesStorageWith(old));
}

TEST(SharedListTest, OutOfRangeEditChangesNothing) {
  const SharedList<int> list{1, 2};
  bool called = false;
  // Index 2 equals the size, so it is out of range: the edit function is not called and the result
  // shares the original storage, just as At(2) gives nullptr.
  const auto same = list.Modified(2, [&called](int&) { called = true; });
  EXPECT_FALSE(called);
  EXPECT_TRUE(same.SharesStorageWith(list));
  EXPECT_EQ(list.At(2), nullptr);
  ASSERT_NE(list.At(1), nullptr);
  EXPECT_EQ(*list.At(1), 2);
}

TEST(SharedListTest, EmptyListsAreEqualAndAppendable) {
  const SharedList<int> none;
  // A list built from an empty vector must equal a default-constructed one.
  const SharedList<int> from_empty_vector{std::vector<int>{}};
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none, from_empty_vector);
  EXPECT_EQ(none.begin(), none.end());

  const auto one = none.Appended(7);
  EXPECT_TRUE(none.empty());
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], 7);
  EXPECT_EQ(one, (SharedList<int>{7}));
  EXPECT_NE(one, (SharedList<int>{8}));
}

}  // namespace
}  // namespace pylar::core
