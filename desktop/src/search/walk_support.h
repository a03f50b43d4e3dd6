#pragma once
// Small pieces shared by the scan and the search walk.

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "desktop/src/workspace_fs/relative_path.h"

namespace zarim {

// The "/"-joined bytes of the entries of one directory, built in one buffer.
class EntryPathBuilder {
 public:
  explicit EntryPathBuilder(std::string_view directory_bytes) : buffer_(directory_bytes) {
    if (!buffer_.empty()) buffer_ += '/';
    prefix_ = buffer_.size();
  }
  std::string_view path_of(std::string_view name) {
    buffer_.resize(prefix_);
    buffer_ += name;
    return buffer_;
  }

 private:
  std::string buffer_;
  std::size_t prefix_ = 0;
};

// The sensitive-path policy for an entry of a directory that is itself not
// sensitive (a walk never enters a sensitive directory, and scopes are
// refused when sensitive): only the entry's own name can make its path
// sensitive, so the name alone is checked.
class EntrySensitivity {
 public:
  EntrySensitivity() { single_.components.resize(1); }
  bool is_sensitive(std::string_view name) {
    single_.components[0].assign(name);
    return is_sensitive_path(single_);
  }

 private:
  RelativePath single_;
};

// Counts the objects alive that hold one: a directory of a parallel walk
// keeps its handle open while any of its files waits in the pipeline or a
// read-ahead, and the walk bounds how many such handles are open at once.
class HeldCount {
 public:
  explicit HeldCount(std::atomic<std::size_t>* count = nullptr) : count_(count) {
    if (count_ != nullptr) count_->fetch_add(1, std::memory_order_relaxed);
  }
  ~HeldCount() {
    if (count_ != nullptr) count_->fetch_sub(1, std::memory_order_relaxed);
  }
  HeldCount(const HeldCount&) = delete;
  HeldCount& operator=(const HeldCount&) = delete;

 private:
  std::atomic<std::size_t>* count_;
};

// Directories of a parallel walk whose handles may be open at once for the
// files in its pipeline (those on the walk's own path and of the read-ahead
// included): at the bound the walk merges the oldest outstanding files until
// some are released, before it enters another directory. Far below the usual
// limit of 1024 descriptors.
inline constexpr std::size_t kMaxHeldDirectories = 256;

// Makes room below kMaxHeldDirectories; false when a merge stopped the
// pipeline.
template <class Pipeline>
bool make_room_for_directory(Pipeline& pipeline, const std::atomic<std::size_t>& held) {
  if (held.load(std::memory_order_relaxed) < kMaxHeldDirectories) return true;
  return pipeline.merge_while(
      [&held] { return held.load(std::memory_order_relaxed) >= kMaxHeldDirectories; });
}

}  // namespace zarim
