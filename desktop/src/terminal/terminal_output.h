#pragma once
// The kept output of one terminal session: the newest 2 MiB of the stream,
// read from byte cursors (offsets in the whole stream, 0 its first byte).
// Invariant: total = dropped + bytes.size().

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace zarim {

inline constexpr std::size_t kTerminalOutputCapacity = 2'097'152;
inline constexpr std::size_t kTerminalReadWindow = 131'072;

struct TerminalOutputWindow {
  std::string output;  // lossy UTF-8 of the window's bytes
  std::uint64_t cursor = 0;  // just past the window
  bool truncated = false;
};

class TerminalOutputBuffer {
 public:
  // Appends what the reader read; the oldest bytes beyond 2 MiB leave.
  void append(std::string_view data);
  // At most 128 KiB from max(cursor, dropped), clamped to the end.
  TerminalOutputWindow read(std::uint64_t cursor) const;

 private:
  mutable std::mutex mutex_;
  std::deque<char> bytes_;
  std::uint64_t dropped_ = 0;
  std::uint64_t total_ = 0;
  bool truncated_ = false;  // sticky once anything was dropped
};

}  // namespace zarim
