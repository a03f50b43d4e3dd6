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

// A second mount is named as the place it is, with what it shows; a working
// directory a mask lies over says so, and what to open instead.
TEST(RunViews, TheRefusalsOfASecondPlaceAndOfAHiddenFolderSayWhy) {
  const SharedPlace whole{"/tmp", "/tmp", "/srv/tmp"};
  EXPECT_THAT(shared_place_refusal("/srv/tmp", whole),
              HasSubstr("/srv/tmp is the machine's shared folder /tmp, mounted again there, which every confined run"));
  EXPECT_THAT(shared_place_refusal("/srv", whole),
              HasSubstr("/srv holds the machine's shared folder /tmp, mounted again at /srv/tmp"));
  const SharedPlace part{"/tmp", "/tmp/tmux-1000", "/srv/tmux"};
  EXPECT_THAT(shared_place_refusal("/srv/tmux", part),
              HasSubstr("/srv/tmux is /tmp/tmux-1000 of the machine's shared folder /tmp, mounted again there"));
  const std::string at = hidden_place_refusal("/tmp/.X11-unix", "/tmp/.X11-unix");
  EXPECT_THAT(at, HasSubstr("/tmp/.X11-unix: it is /tmp/.X11-unix, which every confined run sees only as an empty"));
  const std::string in = hidden_place_refusal("/run/user/1000/project", "/run/user/1000");
  EXPECT_THAT(in, HasSubstr("/run/user/1000/project: it lies in /run/user/1000,"));
  EXPECT_THAT(in, HasSubstr("Open a folder elsewhere as the workspace"));
}

}  // namespace
}  // namespace zarim
