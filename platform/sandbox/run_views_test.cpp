#include "platform/sandbox/run_views.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zarim {
namespace {

using ::testing::HasSubstr;

// Which shared folder a path given to a run would show whole: the folders
// themselves and those that hold them, never what lies beneath or beside.
TEST(RunViews, AFolderThatIsOrHoldsASharedOneIsNamed) {
  const struct {
    const char* path;
    std::optional<std::string> folder;
  } cases[] = {
      {"/", "/tmp"},
      {"/tmp", "/tmp"},
      {"/run", "/run"},
      {"/dev", "/dev/shm"},
      {"/dev/shm", "/dev/shm"},
      {"/tmp/project", std::nullopt},
      {"/run/user", std::nullopt},
      {"/dev/shm/project", std::nullopt},
      {"/tmpfolder", std::nullopt},
      {"/var/tmp", std::nullopt},
      {"/home/user/project", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(shared_folder_shown_by(c.path), c.folder) << c.path;
}

TEST(RunViews, TheRefusalSaysWhyAndWhatToOpenInstead) {
  EXPECT_THAT(shared_folder_refusal("/tmp", "/tmp"), HasSubstr("/tmp is the machine's shared folder /tmp"));
  const std::string held = shared_folder_refusal("/dev", "/dev/shm");
  EXPECT_THAT(held, HasSubstr("/dev holds the machine's shared folder /dev/shm"));
  EXPECT_THAT(held, HasSubstr("Open a folder inside it as the workspace"));
}

}  // namespace
}  // namespace zarim
