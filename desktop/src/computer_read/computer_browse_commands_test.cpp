// read_computer_path through the IPC driver: the roots, directory pages and
// cursors, protected paths and links, text reads, and a closed workspace;
// the listing deadline with a stepped clock.

#include <unistd.h>

#include <fstream>
#include <set>

#include "desktop/src/computer_read/computer_browse.h"
#include "desktop/src/workspaces/testing/command_fixture.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using testing::Reply;

class ComputerBrowseTest : public testing::WorkspaceCommandsTest {
 protected:
  void SetUp() override {
    WorkspaceCommandsTest::SetUp();
    Reply task = call("open_computer_task", Json{{"taskId", "task-0001"}});
    ASSERT_TRUE(task.ok) << task.line;
    workspace_ = task.value["data"]["locations"][0]["workspaceId"];
    home_dir_ = fs::canonical(home_.home());
  }

  Reply read(const std::string& path, const std::string& kind = "list") {
    return call("read_computer_path", Json{{"workspaceId", workspace_}, {"path", path}, {"kind", kind}});
  }

  std::string error_of(const std::string& path, const std::string& kind = "list") {
    Reply r = read(path, kind);
    EXPECT_FALSE(r.ok) << path;
    return r.value["code"].get<std::string>() + ": " + r.value["message"].get<std::string>();
  }

  static Json entry_named(const Json& page, const std::string& name) {
    for (const Json& e : page["files"])
      if (e["name"] == name) return e;
    return Json();
  }

  std::string workspace_;
  fs::path home_dir_;
};

TEST_F(ComputerBrowseTest, TheRootsListingNamesHomeThenRoot) {
  Reply r = read("computer://");
  ASSERT_TRUE(r.ok) << r.line;
  EXPECT_EQ(json_dump(r.value["data"]),
            R"({"files":[{"access":"read_only","kind":"directory","name":"home","path":"computer://home",)"
            R"("writeAccess":"approval_or_full_access"},{"access":"read_only","kind":"directory","name":"root",)"
            R"("path":"computer://root","writeAccess":"approval_or_full_access"}],"path":"computer://","truncated":false})");
  EXPECT_EQ(r.value["audit"]["action"], "read_computer_path");
  EXPECT_EQ(r.value["audit"]["workspaceId"], workspace_);
  EXPECT_EQ(r.value["audit"]["details"]["readOnly"], true);
  // The disk's own root lists like any folder; the kernel's trees are marked.
  Reply disk = read("computer://root/");
  ASSERT_TRUE(disk.ok) << disk.line;
  EXPECT_EQ(disk.value["data"]["path"], "computer://root");
  EXPECT_EQ(entry_named(disk.value["data"], "proc")["access"], "protected");
  EXPECT_EQ(entry_named(disk.value["data"], "tmp")["kind"], "directory");
  EXPECT_EQ(entry_named(disk.value["data"], "tmp")["path"], "computer://root/tmp");
  EXPECT_EQ(error_of("computer://", "text"),
            "computer_location_unavailable: This local disk or home folder is unavailable.");
}

TEST_F(ComputerBrowseTest, AFolderIsListedInPagesOf200) {
  fs::create_directories(home_dir_ / "many");
  for (int i = 0; i < 449; ++i) std::ofstream(home_dir_ / "many" / ("f" + std::to_string(i)));
  fs::create_directory(home_dir_ / "many" / "sub");

  std::string path = "computer://home/many/";
  std::vector<std::size_t> sizes;
  std::set<std::string> names;
  while (true) {
    Reply r = read(path);
    ASSERT_TRUE(r.ok) << r.line;
    const Json& page = r.value["data"];
    sizes.push_back(page["files"].size());
    EXPECT_EQ(page["path"], "computer://home/many");
    EXPECT_EQ(page["pagination"], "best_effort_live_directory");
    EXPECT_EQ(page["contentsRead"], false);
    for (const Json& e : page["files"]) {
      names.insert(e["name"].get<std::string>());
      EXPECT_EQ(e["path"], "computer://home/many/" + e["name"].get<std::string>());
      EXPECT_EQ(e["kind"], e["name"] == "sub" ? "directory" : "file");
      EXPECT_EQ(e["access"], "read_only_os_permission_not_checked");
    }
    if (page["nextPath"].is_null()) {
      EXPECT_EQ(page["truncated"], false);
      break;
    }
    EXPECT_EQ(page["truncated"], true);
    path = page["nextPath"];
    EXPECT_EQ(path, "computer://home/many?offset=" + std::to_string(200 * sizes.size()));
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50}));
  EXPECT_EQ(names.size(), 450u);

  // A leading "+" is a cursor; the rest are not.
  Reply plus = read("computer://home/many?offset=+449");
  ASSERT_TRUE(plus.ok) << plus.line;
  EXPECT_EQ(plus.value["data"]["files"].size(), 1u);
  for (const char* cursor : {"", "-1", "5 ", "100001"})
    EXPECT_EQ(error_of(std::string("computer://home/many?offset=") + cursor),
              "invalid_computer_path: Invalid directory cursor.")
        << cursor;
}

TEST_F(ComputerBrowseTest, ProtectedPathsAreRefusedAndMarked) {
  const std::string protected_message =
      "computer_path_protected: This path is protected; do not bypass protection with another tool.";
  fs::create_directories(home_dir_ / ".ssh");
  fs::create_directories(home_dir_ / ".aws");
  for (const std::string& path :
       {std::string("computer://home/Library/Application Support/ai.zarim.code"),
        std::string("computer://home/LIBRARY/application support/AI.Zarim.Code/operation-receipts"),
        "computer://root" + home_dir_.string() + "/Library/Application Support/ai.zarim.code",
        std::string("computer://home/.ssh"), std::string("computer://home/.aws"),
        std::string("computer://root/proc/self/environ")})
    EXPECT_EQ(error_of(path, path.ends_with("environ") ? "text" : "list"), protected_message) << path;

  Reply support = read("computer://home/Library/Application Support");
  ASSERT_TRUE(support.ok) << support.line;
  EXPECT_EQ(entry_named(support.value["data"], "ai.zarim.code")["access"], "protected");

  ASSERT_EQ(symlink("/etc", (home_dir_ / "link").c_str()), 0);
  Reply home = read("computer://home");
  ASSERT_TRUE(home.ok) << home.line;
  EXPECT_EQ(json_dump(entry_named(home.value["data"], "link")),
            R"({"access":"protected","kind":"file","name":"link","path":"computer://home/link",)"
            R"("writeAccess":"approval_or_full_access"})");
  EXPECT_EQ(entry_named(home.value["data"], ".ssh")["access"], "protected");
  EXPECT_EQ(entry_named(home.value["data"], ".aws")["access"], "protected");
  EXPECT_EQ(entry_named(home.value["data"], "Library")["access"], "read_only_os_permission_not_checked");
  EXPECT_EQ(read("computer://home/link/").value["code"], "reparse_point_or_directory_rejected");
  EXPECT_EQ(read("computer://home/link/hostname", "text").value["code"], "reparse_point_or_directory_rejected");
  EXPECT_EQ(read("computer://root/proc").value["code"], "computer_path_protected");
}

TEST_F(ComputerBrowseTest, BadPathsAreRefused) {
  EXPECT_EQ(error_of("computer://home/" + std::string(1010, 'a')), "invalid_computer_path: Computer path is too long.");
  EXPECT_EQ(error_of("file:///etc"), "invalid_computer_path: Use a returned computer:// path.");
  EXPECT_EQ(error_of("computer://disk/etc"),
            "computer_location_unavailable: This local disk or home folder is unavailable.");
  EXPECT_EQ(read("computer://home/../etc").value["code"], "path_traversal_rejected");
  std::ofstream(home_dir_ / "a.txt") << "x";
  EXPECT_EQ(error_of("computer://home/a.txt?offset=0", "text"),
            "invalid_computer_path: A directory cursor cannot be used to read a file.");
}

TEST_F(ComputerBrowseTest, ATextReadIsCappedAndCarriesTheRequestPath) {
  std::ofstream(home_dir_ / "long.txt") << std::string(100000, 'x');
  Reply r = read("computer://home/long.txt", "text");
  ASSERT_TRUE(r.ok) << r.line.substr(0, 300);
  const Json& file = r.value["data"];
  std::vector<std::string> keys;
  for (auto& [k, v] : file.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"content", "encoding", "modifiedAt", "path", "sha256", "sizeBytes",
                                            "truncated"}));
  EXPECT_EQ(file["content"].get<std::string>().size(), 65536u);
  EXPECT_EQ(file["truncated"], true);
  EXPECT_EQ(file["sizeBytes"], 100000);
  EXPECT_EQ(file["path"], "computer://home/long.txt");
}

TEST_F(ComputerBrowseTest, AClosedWorkspaceIsRefusedWithoutAudit) {
  ASSERT_TRUE(call("close_computer_task", Json{{"taskId", "task-0001"}}).ok);
  const std::size_t before = audit_count();
  EXPECT_EQ(error_of("computer://"), "workspace_not_open: The workspace is not open in this application session.");
  EXPECT_EQ(audit_count(), before);
}

TEST_F(ComputerBrowseTest, TheListingDeadlineEndsAPageOrRefusesTheSkip) {
  fs::create_directories(home_dir_ / "few");
  for (int i = 0; i < 5; ++i) std::ofstream(home_dir_ / "few" / std::to_string(i));
  auto root = open_root_directory(home_dir_);
  ASSERT_TRUE(root.ok());
  auto workspace = require_open_workspace(*state().open_workspaces, workspace_);
  ASSERT_TRUE(workspace.ok());
  WorkspaceSession session = computer_root_session(*workspace, *root);
  ComputerReadContext context;
  context.protected_dir = home_.app_data_dir();
  // Every look at the clock is one second later.
  auto t = std::make_shared<std::chrono::steady_clock::time_point>();
  context.now = [t] { return *t += std::chrono::seconds(1); };
  RelativePath few;
  few.components = {"few"};

  auto page = list_computer_directory_page(session, few, "computer://home/few", 0, context);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ((*page)["files"].size(), 1u);
  EXPECT_EQ((*page)["truncated"], true);
  EXPECT_EQ((*page)["nextPath"], "computer://home/few?offset=1");

  auto skipped = list_computer_directory_page(session, few, "computer://home/few", 3, context);
  ASSERT_FALSE(skipped.ok());
  EXPECT_EQ(skipped.error(), new_api_error("computer_browse_timeout",
                                           "Directory changed or is too large; choose a narrower folder."));
}

}  // namespace
}  // namespace zarim
