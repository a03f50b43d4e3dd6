/*
 * Checks what the page is told at its start by giving page_start_facts hand-built findings and
 * comparing the answer with whole JSON objects. A table pairs each finding with the exact members
 * its problem calls for, so a member too many fails as surely as one that is missing. The paths
 * are plain text and the test makes no files.
 */
#include "desktop/src/state/start_facts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/fs/private_place_words.h"

namespace zarim {
namespace {

// The page is told the runner's own path and, only when the place was
// refused, what stands there: each problem with the members its words need.
TEST(PageStartFacts, NameTheRunnerAndOnlyTheMembersAPlacesProblemNeeds) {
  const std::filesystem::path runner = "/opt/zarim build/desktop/app/zarim-browser-runner";
  // Without a finding the privatePlace member stays in the answer as null; it is not left out.
  const Json held = page_start_facts(runner, "/tmp/zarim-7", {});
  EXPECT_EQ(held, (Json{{"runnerPath", runner.string()}, {"privatePlace", nullptr}}));
  EXPECT_EQ(page_start_facts(std::nullopt, "/tmp/zarim-7", {})["runnerPath"], nullptr);

  PrivatePlaceFinding link;
  link.fault = PrivatePlaceFault::kLink;
  link.error = EPERM;
  link.owner = 47225;
  // File type and permission bits share one value, as in st_mode: S_IFLNK comes out as kind "link"
  // and 0777 as mode "0777".
  link.mode = S_IFLNK | 0777;
  link.link_target = "/home/other/catch";
  PrivatePlaceFinding wide;
  wide.fault = PrivatePlaceFault::kWrongMode;
  wide.error = EPERM;
  // The test's own user, so ownedByUser is true whoever runs it.
  wide.owner = ::geteuid();
  wide.mode = S_IFDIR | 0755;
  PrivatePlaceFinding fifo;
  fifo.fault = PrivatePlaceFault::kNotFolder;
  fifo.error = EPERM;
  fifo.owner = 47225;
  fifo.mode = S_IFIFO | 0600;
  PrivatePlaceFinding full;
  full.fault = PrivatePlaceFault::kNotMade;
  // Owner and mode stay unset, and the expected answer names only the error.
  full.error = ENOSPC;
  PrivatePlaceFinding no_folder;
  no_folder.fault = PrivatePlaceFault::kFolderNotMade;
  no_folder.error = ENOSPC;
  struct Case {
    const char* name;
    PrivatePlaceFinding finding;
    Json expected;
  };
  const Case cases[] = {
      {"link", link,
       Json{{"path", "/tmp/zarim-7"}, {"problem", "link"}, {"owner", "uid 47225"}, {"ownedByUser", false},
            {"userIsRoot", ::geteuid() == 0}, {"mode", "0777"}, {"kind", "link"}, {"linkTarget", "/home/other/catch"}}},
      {"wide", wide,
       Json{{"path", "/tmp/zarim-7"}, {"problem", "wrong_mode"}, {"owner", account_of(::geteuid())},
            {"ownedByUser", true}, {"userIsRoot", ::geteuid() == 0}, {"mode", "0755"}, {"kind", "folder"}}},
      {"fifo", fifo,
       Json{{"path", "/tmp/zarim-7"}, {"problem", "not_folder"}, {"owner", "uid 47225"}, {"ownedByUser", false},
            {"userIsRoot", ::geteuid() == 0}, {"mode", "0600"}, {"kind", "fifo"}}},
      {"full", full, Json{{"path", "/tmp/zarim-7"}, {"problem", "not_made"}, {"error", "ENOSPC"}}},
      {"no folder", no_folder, Json{{"path", "/tmp/zarim-7"}, {"problem", "folder_not_made"}, {"error", "ENOSPC"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_start_facts(runner, "/tmp/zarim-7", c.finding)["privatePlace"], c.expected) << c.name;
  }
}

}  // namespace
}  // namespace zarim
