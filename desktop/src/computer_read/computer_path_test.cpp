// The computer-path grammar and the protection tests.

#include "desktop/src/computer_read/computer_path.h"

#include <gtest/gtest.h>

namespace zarim {
namespace {

// The cursor mark cuts "home/src/lib/" from "+200". The relative text keeps its trailing slash
// while the base text loses it, and the cursor's plus sign is dropped.
TEST(ComputerPath, ParsesRootRelativePathAndCursor) {
  auto p = parse_computer_path("computer://home/src/lib/?offset=+200");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->root_name, "home");
  EXPECT_EQ(p->relative_text, "src/lib/");
  EXPECT_EQ(p->cursor, 200u);
  EXPECT_EQ(p->base_text, "computer://home/src/lib");

  // No slash follows the root name, so the relative text stays empty and the cursor keeps its
  // default of 0.
  auto bare = parse_computer_path("computer://root");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->root_name, "root");
  EXPECT_EQ(bare->relative_text, "");
  EXPECT_EQ(bare->cursor, 0u);
  EXPECT_EQ(bare->base_text, "computer://root");

  // Only "?offset=" marks a cursor; the base text still ends at the first "?".
  auto question = parse_computer_path("computer://home/a?b");
  ASSERT_TRUE(question.ok());
  EXPECT_EQ(question->relative_text, "a?b");
  EXPECT_EQ(question->base_text, "computer://home/a");
}

// The first path has 16 + 1010 = 1026 bytes, just over the limit of 1024. The cursor "100001" has
// an allowed length and fails by its value, while "+" is empty once the sign is gone.
TEST(ComputerPath, RefusesBadPathsAndCursors) {
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {"computer://home/" + std::string(1010, 'a'), "Computer path is too long."},
      {"Computer://home", "Use a returned computer:// path."},
      {"/home/user", "Use a returned computer:// path."},
      {"computer://home?offset=", "Invalid directory cursor."},
      {"computer://home?offset=-1", "Invalid directory cursor."},
      {"computer://home?offset=5 ", "Invalid directory cursor."},
      {"computer://home?offset=100001", "Invalid directory cursor."},
      {"computer://home?offset=+", "Invalid directory cursor."},
      {"computer://home?offset=1e3", "Invalid directory cursor."},
  };
  for (const auto& c : cases) {
    auto p = parse_computer_path(c.path);
    // Stops here on an accepted path, since error() is read next. The streamed path tells which
    // row failed.
    ASSERT_FALSE(p.ok()) << c.path;
    EXPECT_EQ(p.error().code, "invalid_computer_path") << c.path;
    EXPECT_EQ(p.error().message, c.message) << c.path;
  }
  // The largest cursor accepted; together with the refused 100001 it pins the limit from both
  // sides.
  EXPECT_EQ(parse_computer_path("computer://home?offset=100000")->cursor, 100000u);
  EXPECT_EQ(parse_computer_path("computer://home?offset=+5")->cursor, 5u);
}

// The protected directory is given with a trailing slash and the first path without one, so
// equality has to survive that difference.
TEST(ComputerPath, TheDataDirectoryIsProtectedInAnyCaseAndUnderTheDataVolume) {
  const std::filesystem::path data = "/Users/Ann/Library/Application Support/ai.zarim.code/";
  EXPECT_TRUE(is_within_protected_path("/Users/Ann/Library/Application Support/ai.zarim.code", data));
  EXPECT_TRUE(is_within_protected_path("/users/ann/library/application support/AI.ZARIM.CODE/x", data));
  EXPECT_TRUE(is_within_protected_path("/System/Volumes/Data/Users/Ann/Library/Application Support/ai.zarim.code",
                                       data));
  // Shares the whole directory text and differs by one more byte, so only the slash check keeps it
  // out.
  EXPECT_FALSE(is_within_protected_path("/Users/Ann/Library/Application Support/ai.zarim.code2", data));
  // Protection runs downwards: the parent of the protected directory stays open.
  EXPECT_FALSE(is_within_protected_path("/Users/Ann/Library/Application Support", data));
}

TEST(ComputerPath, SystemTreesAndHomeCredentialStoresAreProtected) {
  const std::optional<std::filesystem::path> home = "/home/ann";
  // "credentials.toml" needs an entry of its own, because after "credentials" comes a dot and not
  // a slash.
  for (const char* p : {"/proc", "/proc/self/environ", "/sys/kernel", "/dev/sda", "/run/user/1000",
                        "/home/ann/.aws", "/home/ann/.aws/credentials", "/home/ann/.git-credentials",
                        "/home/ann/.docker/config.json", "/home/ann/.kube/config", "/home/ann/.config/gh/hosts.yml",
                        "/home/ann/.cargo/credentials", "/home/ann/.cargo/credentials.toml",
                        "/home/ann/.local/share/keyrings/login.keyring"})
    EXPECT_TRUE(is_system_or_credential_path(p, home)) << p;
  // These sit next to protected names. ".docker" is open since just its config.json is listed, and
  // bob's ".aws" is open since the entries hang on the given home.
  for (const char* p : {"/", "/home", "/process", "/devices", "/runner", "/home/ann/.awsome", "/home/ann/.docker",
                        "/home/ann/.config", "/home/ann/.cargo/registry", "/home/bob/.aws"})
    EXPECT_FALSE(is_system_or_credential_path(p, home)) << p;
  // The same path is refused above; without a home it passes.
  EXPECT_FALSE(is_system_or_credential_path("/home/ann/.aws", std::nullopt));
}

}  // namespace
}  // namespace zarim
