#pragma once
// A fresh folder under /tmp of /tmp's own mode (01777: every user may make a
// name in it, only a name's owner and root may remove one), where a test
// plants what another user would; removed, with all it holds, when the object
// goes. Empty path() when it could not be made.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace zarim::testing {

class StickyFolder {
 public:
  explicit StickyFolder(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    std::error_code ec;
    path_ = std::filesystem::canonical(pattern, ec);
    if (ec) {
      std::filesystem::remove(pattern, ec);
      path_.clear();
    } else if (::chmod(path_.c_str(), 01777) != 0) {
      remove();
    }
  }
  ~StickyFolder() { remove(); }
  StickyFolder(const StickyFolder&) = delete;
  StickyFolder& operator=(const StickyFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  void remove() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    path_.clear();
  }

  std::filesystem::path path_;
};

}  // namespace zarim::testing
