// GUIDs: random, version 4, fields in the byte order of their text form.
#include "ksp/guid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

TEST(GuidTest, RandomVersion4GuidsDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    ksp::Guid g{};
    ASSERT_EQ(ksp::CreateGuid(&g), 0);
    // Version 4 sits in the top nibble of data3 and the variant in data4[0]
    // only when the fields take the bytes in big-endian order.
    EXPECT_EQ(g.data3 >> 12, 4);
    EXPECT_EQ(g.data4[0] & 0xC0, 0x80);
    seen.insert(std::string(reinterpret_cast<const char*>(&g), sizeof g));
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_LT(ksp::CreateGuid(nullptr), 0);
}

}  // namespace
