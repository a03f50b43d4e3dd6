/*
 * Keeps the newest bytes of one output stream and serves them in bounded windows addressed by
 * offsets in the whole stream. append() evicts from the front and counts what left; read()
 * subtracts that count to turn a stream offset into an index. Both hold the same mutex, so a read
 * never sees the counts and the bytes half updated.
 */
#include "desktop/src/terminal/terminal_output.h"

#include <algorithm>
#include <limits>

#include "desktop/src/workspace_fs/path_text.h"

namespace zarim {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

void TerminalOutputBuffer::append(std::string_view data) {
  std::lock_guard lock(mutex_);
  total_ = saturating_add(total_, data.size());
  if (data.size() >= kTerminalOutputCapacity) {
    // Only the newest capacity bytes of this piece can be kept.
    dropped_ = saturating_add(dropped_, bytes_.size() + (data.size() - kTerminalOutputCapacity));
    bytes_.clear();
    data.remove_prefix(data.size() - kTerminalOutputCapacity);
    truncated_ = true;
  } else if (bytes_.size() + data.size() > kTerminalOutputCapacity) {
    const std::size_t excess = bytes_.size() + data.size() - kTerminalOutputCapacity;
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(excess));
    dropped_ = saturating_add(dropped_, excess);
    truncated_ = true;
  }
  bytes_.insert(bytes_.end(), data.begin(), data.end());
}

TerminalOutputWindow TerminalOutputBuffer::read(std::uint64_t cursor) const {
  std::lock_guard lock(mutex_);
  const std::uint64_t start = std::min(std::max(cursor, dropped_), total_);
  // total_ is never below dropped_, so the clamp leaves start at or above dropped_ and this cannot
  // wrap.
  const std::uint64_t offset = start - dropped_;
  const std::uint64_t end = std::min<std::uint64_t>(saturating_add(offset, kTerminalReadWindow), bytes_.size());
  std::string raw(bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
                  bytes_.begin() + static_cast<std::ptrdiff_t>(end));
  TerminalOutputWindow window;
  window.output = utf8_lossy(raw);
  // Counts raw bytes, because replacement characters can change the length of output.
  window.cursor = start + (end - offset);
  window.truncated = cursor < dropped_ || truncated_;
  return window;
}

}  // namespace zarim
