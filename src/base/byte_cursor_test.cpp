#include "base/byte_cursor.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvale {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One pull of each kind; the value read as a number (bytes: their count), and what is left.
enum class Pull { kU8, kLe16, kLe32, kBytes3 };

std::optional<std::uint64_t> pull(ByteCursor& in, Pull what) {
  switch (what) {
    case Pull::kU8:
      return in.u8();
    case Pull::kLe16:
      return in.le16();
    case Pull::kLe32:
      return in.le32();
    case Pull::kBytes3:
      if (const auto front = in.bytes(3)) return front->size();
      return std::nullopt;
  }
  return std::nullopt;
}

TEST(ByteCursor, PullsLittleEndianFieldsInOrder) {
  const Bytes bytes = {0x01, 0x34, 0x12, 0x78, 0x56, 0x34, 0xF2, 0xAA, 0xBB};
  ByteCursor in(bytes);
  EXPECT_EQ(in.u8(), 0x01u);
  EXPECT_EQ(in.le16(), 0x1234u);
  EXPECT_EQ(in.le32(), 0xF2345678u);  // the top bit set stays unsigned
  EXPECT_EQ(in.left(), 2u);
  const auto tail = in.bytes(2);
  ASSERT_TRUE(tail);
  EXPECT_EQ(Bytes(tail->begin(), tail->end()), (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(tail->data(), bytes.data() + 7);  // a view into the input, not a copy
  EXPECT_TRUE(in.empty());
  EXPECT_EQ(in.bytes(0)->size(), 0u);  // nothing asked for is always there
}

TEST(ByteCursor, PullPastTheEndFailsAndEndsTheCursor) {
  struct Case {
    const char* name;
    Pull pull;
    std::size_t needs;
  } cases[] = {
      {"u8", Pull::kU8, 1},
      {"le16", Pull::kLe16, 2},
      {"le32", Pull::kLe32, 4},
      {"bytes(3)", Pull::kBytes3, 3},
  };
  const Bytes data = {0x11, 0x22, 0x33, 0x44};
  for (const Case& c : cases) {
    ByteCursor exact(ByteCursor::Bytes(data).first(c.needs));
    EXPECT_TRUE(pull(exact, c.pull)) << c.name;
    EXPECT_TRUE(exact.empty()) << c.name;

    ByteCursor shy(ByteCursor::Bytes(data).first(c.needs - 1));
    EXPECT_FALSE(pull(shy, c.pull)) << c.name;
    // The bytes that were left are not handed out afterwards: no later field can be read from
    // the place where the cut one should have been.
    EXPECT_TRUE(shy.empty()) << c.name;
    EXPECT_FALSE(shy.u8()) << c.name;
  }
}

}  // namespace
}  // namespace korvale
