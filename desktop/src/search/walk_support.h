#pragma once
// Small pieces shared by the scan and the search walk.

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

}  // namespace zarim
