#pragma once
// A fresh folder under /tmp of /tmp's own mode (01777: every user may make a
// name in it, only a name's owner and root may remove one), where a test
// plants what another user would; removed, with all it holds, when the object
// goes, or after a stopped test with the next sweep (a suite folder,
// platform/test_machine/suite_folder.h). Empty path() when it could not be
// made.

#include <filesystem>
#include <string_view>

#include "platform/test_machine/suite_folder.h"

namespace zarim::testing {

class StickyFolder {
 public:
  explicit StickyFolder(std::string_view kind) : folder_(kind, "/tmp", 01777) {}

  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  SuiteFolder folder_;
};

}  // namespace zarim::testing
