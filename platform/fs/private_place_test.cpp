/*
 * Checks which places are refused and what the user is then told. The fixture's tests plant real
 * files, links and folders, pass them to check_private_place and hand its finding to
 * describe_private_place_refusal. Findings that are hard to bring about, such as a full disk or a
 * certain pair of users, are filled in by hand and go straight to the wording. Cases that need a
 * second owner run only as root.
 */
#include "platform/fs/private_place.h"
#include "platform/fs/private_place_words.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs/testing/sticky_folder.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;

// A uid no account and no other test uses.
constexpr uid_t kStranger = 47224;

// Each test gets a folder of its own to plant things in, so the user's real place in /tmp is not
// touched.
class PrivatePlace : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = folder_.path();
    ASSERT_FALSE(root_.empty()) << "no folder could be made in /tmp";
  }
  testing::StickyFolder folder_{"private-place"};
  fs::path root_;
};

// Each form a place can be planted in is refused, left as it was, and
// described with what stands there and who may remove it.
TEST_F(PrivatePlace, EachPlantedFormIsRefusedAndNamedWithWhatToDo) {
  const bool root = ::geteuid() == 0;
  const std::string me = account_of(::geteuid());
  // `plant` puts the thing at the path it is given, `fault` is the finding expected, and `words`
  // are pieces that must all appear in the message, in any order.
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void(const fs::path&)> plant;
    PrivatePlaceFault fault;
    std::vector<std::string> words;
  };
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  // The links' target is itself a private folder of this user, so a check that followed the link
  // would accept it.
  fs::permissions(elsewhere, fs::perms(0700));
  const std::string stranger = "uid " + std::to_string(kStranger);
  const std::vector<Case> cases = {
      {"link", false, [&](const fs::path& p) { fs::create_symlink(elsewhere, p); }, PrivatePlaceFault::kLink,
       {"is a symbolic link to " + elsewhere.string(), "link's owner: " + me, "remove it (rm ",
        "start the program again"}},
      {"strangers-link", true,
       [&](const fs::path& p) {
         fs::create_symlink(elsewhere, p);
         // lchown changes the owner of the link; chown would follow it and give away `elsewhere`.
         ASSERT_EQ(::lchown(p.c_str(), kStranger, kStranger), 0);
       },
       PrivatePlaceFault::kLink,
       {"symbolic link to " + elsewhere.string(), "link's owner: " + stranger, "another user may have made it",
        "look at it (ls -la ", "then remove it (rm "}},
      {"strangers-folder", true,
       [&](const fs::path& p) {
         fs::create_directory(p);
         // The mode is the right one, so the owner alone is the reason for the refusal.
         fs::permissions(p, fs::perms(0700));
         ASSERT_EQ(::chown(p.c_str(), kStranger, kStranger), 0);
       },
       PrivatePlaceFault::kOtherOwner,
       {"is a folder of " + stranger + " (mode 0700), not of this user, " + me, "look at it",
        "remove it (rm -r "}},
      {"file", false, [](const fs::path& p) { std::ofstream(p) << "planted"; }, PrivatePlaceFault::kNotFolder,
       {"is a file of " + me, "not a folder", "remove it (rm "}},
      {"fifo", false, [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       PrivatePlaceFault::kNotFolder, {"is a FIFO", "(mode 0600)", "not a folder"}},
      {"strangers-fifo", true,
       [](const fs::path& p) {
         // The umask may narrow this mode, so the expected words name none.
         ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0);
         ASSERT_EQ(::chown(p.c_str(), kStranger, kStranger), 0);
       },
       PrivatePlaceFault::kNotFolder, {"is a FIFO (named pipe) of " + stranger, "look at it", "remove it (rm "}},
      {"wide", false,
       [](const fs::path& p) {
         fs::create_directory(p);
         // Set explicitly, because the mode create_directory gives depends on the umask.
         fs::permissions(p, fs::perms(0755));
       },
       PrivatePlaceFault::kWrongMode, {"this user's folder but of mode 0755, not 0700", "remove it (rm -r "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    const fs::path place = root_ / c.name;
    // An ASSERT inside the lambda only leaves the lambda; this wrapper makes its failure end the
    // test too.
    ASSERT_NO_FATAL_FAILURE(c.plant(place));
    struct stat before {};
    // lstat, so that for a link the owner and mode compared are its own, as the finding reports
    // them.
    ASSERT_EQ(::lstat(place.c_str(), &before), 0);
    UniqueFd held;
    const PrivatePlaceFinding found = check_private_place(place.string(), held);
    EXPECT_FALSE(held);
    EXPECT_EQ(found.fault, c.fault);
    EXPECT_EQ(found.error, EPERM);
    EXPECT_EQ(found.owner, before.st_uid);
    // A second check over the same path also shows that the first one did not repair or remove
    // anything.
    EXPECT_EQ(open_private_place(place.string(), held), EPERM) << "the plain check refuses it alike";
    struct stat after {};
    ASSERT_EQ(::lstat(place.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode) << "left as it was";
    EXPECT_EQ(after.st_uid, before.st_uid);
    const std::string words = describe_private_place_refusal(place.string(), found);
    // The message opens with the path, so the pieces in `words` read as what is said about it.
    EXPECT_TRUE(words.starts_with(place.string() + " ")) << words;
    for (const auto& part : c.words) {
      EXPECT_NE(words.find(part), std::string::npos) << "«" << part << "» in: " << words;
    }
  }
}

// What another user planted: root, who may remove anything in /tmp, is told
// to look at it and remove it; an ordinary user to ask its owner or root.
TEST(PrivatePlaceWords, RootRemovesWhatAnotherUserPlantedAndAnOrdinaryUserAsks) {
  // Differs from both users the cases speak as, 0 and 1000, so what it owns is always another
  // user's.
  const uid_t planter = 47226;
  PrivatePlaceFinding link;
  link.fault = PrivatePlaceFault::kLink;
  link.error = EPERM;
  link.owner = planter;
  link.mode = S_IFLNK | 0777;
  link.link_target = "/home/other/catch";
  // Copied from `link` to keep its owner and error; the fault, mode and target are then changed to
  // those of a folder.
  PrivatePlaceFinding folder = link;
  folder.fault = PrivatePlaceFault::kOtherOwner;
  folder.mode = S_IFDIR | 0700;
  folder.link_target.clear();
  // Of the user's own but open to others: what they put there is theirs.
  PrivatePlaceFinding users_open = folder;
  // The user's own folder at mode 0777: a wrong mode, not another owner, though others may have
  // put files in it.
  users_open.fault = PrivatePlaceFault::kWrongMode;
  users_open.mode = S_IFDIR | 0777;
  users_open.owner = 1000;
  PrivatePlaceFinding roots_open = users_open;
  roots_open.owner = 0;
  struct Case {
    const char* name;
    // A reference to one of the findings above, which outlive the table.
    const PrivatePlaceFinding& finding;
    uid_t user;
    std::vector<std::string> words;
    // Pieces that must not appear, such as "sudo" for root or "ask them" when the folder is the
    // user's own.
    std::vector<std::string> never;
  };
  // The character after each path pins the end of the command, and the commands tell a link (rm)
  // from a folder (rm -r).
  const Case cases[] = {
      {"root, a link", link, 0,
       {"another user may have made it", "look at it (ls -la /tmp/zarim-0)", "then remove it (rm /tmp/zarim-0)"},
       {"ask them or root", "sudo"}},
      {"root, a folder", folder, 0, {"look at it (ls -la /tmp/zarim-0)", "remove it (rm -r /tmp/zarim-0)"},
       {"ask them or root", "sudo"}},
      {"a user, a link", link, 1000, {"ask them or root to remove it", "sudo rm /tmp/zarim-0,"}, {"look at it"}},
      {"a user, a folder", folder, 1000, {"ask them or root", "sudo rm -r /tmp/zarim-0,"}, {"look at it"}},
      {"a user, the user's open folder", users_open, 1000,
       {"remove it (rm -r /tmp/zarim-0;", "Permission denied", "sudo rm -r /tmp/zarim-0)"}, {"ask them"}},
      {"root, root's open folder", roots_open, 0, {"remove it (rm -r /tmp/zarim-0)"}, {"sudo", "ask them"}},
  };
  for (const auto& c : cases) {
    // The user is passed in, so both root's and an ordinary user's wording are checked whoever
    // runs the test.
    const std::string words = describe_private_place_refusal("/tmp/zarim-0", c.finding, c.user);
    for (const auto& part : c.words) EXPECT_NE(words.find(part), std::string::npos) << c.name << ": " << words;
    for (const auto& part : c.never) EXPECT_EQ(words.find(part), std::string::npos) << c.name << ": " << words;
  }
}

TEST_F(PrivatePlace, AMissingPlaceIsMadeAndAPlaceThatCannotBeMadeSaysWhy) {
  UniqueFd made;
  const auto found = check_private_place((root_ / "new").string(), made);
  EXPECT_EQ(found.fault, PrivatePlaceFault::kNone);
  EXPECT_EQ(found.error, 0);
  ASSERT_TRUE(made);
  struct stat held {}, named {};
  ASSERT_EQ(::fstat(made.get(), &held), 0);
  ASSERT_EQ(::stat((root_ / "new").c_str(), &named), 0);
  // `held` comes from the descriptor and `named` from the path; the same inode means both are the
  // same folder.
  EXPECT_EQ(held.st_ino, named.st_ino) << "the folder is held, not what led to it";
  // A place that is held has no refusal to describe, so the text is empty.
  EXPECT_TRUE(describe_private_place_refusal((root_ / "new").string(), found).empty());

  UniqueFd none;
  // mkdir makes one level only, so with "missing" absent it fails with ENOENT and nothing is made.
  const auto unmade = check_private_place((root_ / "missing" / "place").string(), none);
  EXPECT_FALSE(none);
  EXPECT_EQ(unmade.fault, PrivatePlaceFault::kNotMade);
  EXPECT_EQ(unmade.error, ENOENT);

  // A full /tmp is named as such, whichever step it stopped.
  struct Words {
    PrivatePlaceFault fault;
    std::string start;
  };
  // check_private_place itself never gives kFolderNotMade, so both findings are built here with
  // ENOSPC as their error.
  for (const Words& w : {Words{PrivatePlaceFault::kNotMade, "/tmp/zarim-9 could not be made ("},
                         Words{PrivatePlaceFault::kFolderNotMade, "no folder could be made in /tmp/zarim-9 ("}}) {
    PrivatePlaceFinding full;
    full.fault = w.fault;
    full.error = ENOSPC;
    const std::string words = describe_private_place_refusal("/tmp/zarim-9", full);
    // The expected start ends at the bracket, which leaves the text inside it open.
    EXPECT_TRUE(words.starts_with(w.start)) << words;
    EXPECT_NE(words.find("/tmp is full; free some space"), std::string::npos) << words;
  }
}

}  // namespace
}  // namespace zarim
