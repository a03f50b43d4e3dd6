/*
 * Drives the output buffer through its limits: eviction by many small pieces, one oversized piece,
 * and reads before, inside and past the kept range. Expected cursors are offsets in the whole
 * stream, so they keep growing after bytes have been dropped. Each test fills a buffer of its own
 * on a single thread.
 */
#include "desktop/src/terminal/terminal_output.h"

#include <gtest/gtest.h>

#include <string>

namespace zarim {
namespace {

// Distinct bytes per MiB, so a window shows where it starts.
std::string mib_of(char c) { return std::string(1'048'576, c); }

TEST(TerminalOutput, ThreeMebibytesKeepTheNewestTwoAndReadInWindows) {
  TerminalOutputBuffer buffer;
  for (char c : {'a', 'b', 'c'}) {
    const std::string mib = mib_of(c);
    // 3,145,728 bytes arrive and 2,097,152 are kept, so the first 1,048,576, all the a's, are
    // gone. The first window then ends at 1,048,576 + 131,072 = 1,179,648.
    for (std::size_t at = 0; at < mib.size(); at += 16'384) buffer.append(std::string_view(mib).substr(at, 16'384));
  }
  TerminalOutputWindow first = buffer.read(0);
  EXPECT_EQ(first.output, std::string(kTerminalReadWindow, 'b'));  // stream offset 1,048,576
  EXPECT_EQ(first.cursor, 1'179'648u);
  EXPECT_TRUE(first.truncated);
  // Reading on from the cursor: nothing lost, yet still reported truncated.
  TerminalOutputWindow next = buffer.read(first.cursor);
  EXPECT_EQ(next.cursor, 1'179'648u + kTerminalReadWindow);
  EXPECT_TRUE(next.truncated);
  TerminalOutputWindow beyond = buffer.read(10'000'000);
  EXPECT_EQ(beyond.output, "");
  EXPECT_EQ(beyond.cursor, 3'145'728u);
  TerminalOutputWindow last = buffer.read(3'145'728u - 5);
  EXPECT_EQ(last.output, "ccccc");
  EXPECT_EQ(last.cursor, 3'145'728u);
}

TEST(TerminalOutput, SmallOutputIsNotTruncatedAndSplitCharactersAreReplaced) {
  TerminalOutputBuffer buffer;
  EXPECT_EQ(buffer.read(0).cursor, 0u);
  // The two bytes of one character arrive in separate pieces and join again, because decoding
  // happens on reading.
  buffer.append("h\xC3");
  buffer.append("\xA9llo");
  TerminalOutputWindow all = buffer.read(0);
  EXPECT_EQ(all.output, "h\xC3\xA9llo");
  EXPECT_EQ(all.cursor, 6u);
  EXPECT_FALSE(all.truncated);
  // A window that starts inside a character shows a replacement character.
  EXPECT_EQ(buffer.read(2).output, "\xEF\xBF\xBDllo");
}

TEST(TerminalOutput, OnePieceLargerThanTheBufferKeepsItsTail) {
  TerminalOutputBuffer buffer;
  buffer.append("x");
  std::string big(kTerminalOutputCapacity + 10, 'y');
  big.back() = 'z';
  buffer.append(big);
  TerminalOutputWindow w = buffer.read(0);
  EXPECT_TRUE(w.truncated);
  // The x and the ten oldest bytes of big are dropped, 11 in all, so the window starts at 11.
  EXPECT_EQ(w.cursor, 11u + kTerminalReadWindow);
  TerminalOutputWindow end = buffer.read(kTerminalOutputCapacity + 10);
  EXPECT_EQ(end.output, "z");
}

}  // namespace
}  // namespace zarim
