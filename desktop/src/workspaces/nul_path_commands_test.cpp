// A NUL inside a workspace path, through every command that takes one: the
// text after the NUL never hides the name before it. Cut at the NUL, these
// names would be ".env", "id_rsa" and "a.txt" (a file the request did not
// name); a NUL alone would be the empty path.

#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/src/file_mutations/testing/mutation_fixture.h"

namespace zarim {
namespace {

using testing::Reply;

// Both markers start with "ZARIM_", so one search of a reply line finds a leak of either file.
// Both also contain "SECRET", which is what the two search commands below look for.
constexpr const char* kEnvSecret = "ZARIM_ENV_SECRET_7f3a";
constexpr const char* kKeySecret = "ZARIM_KEY_SECRET_91c2";

// Gives each test an opened repository in which .env, id_rsa and a.txt each exist in three
// different versions: committed, staged and in the work tree.
class NulPathCommands : public testing::FileMutationTest {
 protected:
  void SetUp() override {
    FileMutationTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // git steps would run on a half-built fixture.
    if (HasFatalFailure()) return;
    // Tracked, then changed in the work tree and in the index: every git
    // command would have something of them to show.
    for (const auto& [name, secret] : {std::pair{".env", kEnvSecret}, {"id_rsa", kKeySecret}, {"a.txt", "a"}}) {
      write_repo(name, std::string(secret) + " first\n");
    }
    // --force adds the files even when an ignore rule, such as a user's global one for .env, would
    // keep them out.
    repo_.git({"add", "--force", ".env", "id_rsa", "a.txt"});
    repo_.git({"commit", "--quiet", "-m", "secrets"});
    for (const char* name : {".env", "id_rsa", "a.txt"}) {
      // The names are compared as std::string because == on two const char* would compare
      // addresses, not text.
      const std::string secret = std::string(name) == ".env" ? kEnvSecret : std::string(name) == "id_rsa" ? kKeySecret : "a";
      // The order matters: write, stage, then write again. For a.txt this leaves "a first" in
      // HEAD, "a staged" in the index and "a worktree" on disk, so both the staged and the
      // unstaged diff have something to show.
      write_repo(name, secret + " staged\n");
      repo_.git({"add", "--force", name});
      write_repo(name, secret + " worktree\n");
    }
    repo_id_ = pick(repo_.path())["id"].get<std::string>();
  }

  void write_repo(const std::string& name, const std::string& text) {
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the next git command runs. An existing file is replaced, not appended to.
    std::ofstream(repo_.path() / name, std::ios::binary) << text;
  }

  std::string repo_id_;
};

// The label tells cases apart in failure messages, since git_diff and git_inspect each appear
// twice with different arguments.
struct CommandCase {
  std::string label;
  std::string command;
  // The request around the path under test.
  std::function<Json(const std::string& path)> request;
};

// Sends each of the four names through every case and expects the same path error each time, with
// no file text and no dialog. The checks after the loop then cover side effects of all the calls
// together.
TEST_F(NulPathCommands, EveryPathTakingCommandRefusesTheName) {
  // Built by count because a literal "\0" would convert to an empty string. ".env" + nul + "x" is
  // therefore six bytes long, with the NUL kept inside.
  const std::string nul(1, '\0');
  const std::vector<std::string> names = {".env" + nul + "x", "id_rsa" + nul + ".pub", "a.txt" + nul + "zzz", nul};
  int operation = 0;
  // The counter is raised before use, so the ids run from op-nul-1000000001 upward and no two
  // requests share one.
  auto op = [&] { return "op-nul-" + std::to_string(1000000000 + ++operation); };
  // Has the length and alphabet of a SHA-256 in hex, so the hash is not malformed and the path
  // remains the odd part of the request.
  const std::string sha(64, 'a');
  // The member name is a parameter because the artifact import carries its data in "contentBase64"
  // while the other two writers use "content".
  auto write = [&](const char* member, const char* content, const std::string& p) {
    return Json{{"operationId", op()}, {"workspaceId", repo_id_}, {"path", p}, {member, content},
                {"permissionMode", "trusted"}, {"expectedSha256", sha}};
  };
  // The requests are functions rather than ready values, so op() runs anew for each name. They
  // capture locals by reference and must not outlive this test.
  const std::vector<CommandCase> cases = {
      {"diff of the work tree", "git_diff",
       [&](const std::string& p) {
         return Json{{"workspaceId", repo_id_}, {"staged", false}, {"path", p}, {"contextLines", 3},
                     {"maxBytes", 100000}};
       }},
      {"diff of the index", "git_diff",
       [&](const std::string& p) { return Json{{"workspaceId", repo_id_}, {"staged", true}, {"path", p}}; }},
      {"show", "git_inspect",
       [&](const std::string& p) {
         return Json{{"workspaceId", repo_id_}, {"operation", "show"}, {"revision", "HEAD"}, {"path", p}};
       }},
      {"blame", "git_inspect",
       [&](const std::string& p) {
         return Json{{"workspaceId", repo_id_}, {"operation", "blame"}, {"path", p}, {"startLine", 1}, {"endLine", 5}};
       }},
      {"read", "read_workspace_file", [&](const std::string& p) { return Json{{"workspaceId", repo_id_}, {"path", p}}; }},
      {"artifact", "read_workspace_artifact",
       [&](const std::string& p) { return Json{{"workspaceId", repo_id_}, {"path", p}}; }},
      {"image", "read_workspace_image", [&](const std::string& p) { return Json{{"workspaceId", repo_id_}, {"path", p}}; }},
      {"describe", "describe_workspace_path",
       [&](const std::string& p) { return Json{{"workspaceId", repo_id_}, {"path", p}}; }},
      {"listing", "list_workspace_files",
       [&](const std::string& p) { return Json{{"workspaceId", repo_id_}, {"directory", p}}; }},
      {"text search", "search_workspace",
       [&](const std::string& p) { return Json{{"workspaceId", repo_id_}, {"query", "SECRET"}, {"pathPrefix", p}}; }},
      {"regex search", "regex_search_workspace",
       [&](const std::string& p) { return Json{{"workspaceId", repo_id_}, {"pattern", "SECRET"}, {"pathPrefix", p}}; }},
      {"write", "write_workspace_file", [&](const std::string& p) { return write("content", "x", p); }},
      {"full file change", "apply_full_file_change", [&](const std::string& p) { return write("content", "x", p); }},
      {"artifact import", "import_workspace_artifact",
       [&](const std::string& p) { return write("contentBase64", "eA==", p); }},
      {"inspect delete", "inspect_delete_workspace_file",
       [&](const std::string& p) {
         return Json{{"operationId", op()}, {"workspaceId", repo_id_}, {"path", p}, {"expectedSha256", sha}};
       }},
      {"delete", "delete_workspace_file",
       [&](const std::string& p) {
         return Json{{"operationId", op()}, {"workspaceId", repo_id_}, {"path", p}, {"expectedSha256", sha},
                     {"permissionMode", "trusted"}};
       }},
      {"inspect delete folder", "inspect_delete_empty_workspace_directory",
       [&](const std::string& p) { return Json{{"operationId", op()}, {"workspaceId", repo_id_}, {"path", p}}; }},
      {"delete folder", "delete_empty_workspace_directory",
       [&](const std::string& p) {
         return Json{{"operationId", op()}, {"workspaceId", repo_id_}, {"path", p}, {"permissionMode", "trusted"}};
       }},
      {"inspect create folder", "inspect_create_workspace_directory",
       [&](const std::string& p) { return Json{{"operationId", op()}, {"workspaceId", repo_id_}, {"path", p}}; }},
      {"create folder", "create_workspace_directory",
       [&](const std::string& p) {
         return Json{{"operationId", op()}, {"workspaceId", repo_id_}, {"path", p}, {"permissionMode", "trusted"}};
       }},
      {"inspect move from", "inspect_move_workspace_path",
       [&](const std::string& p) {
         // The two move cases each put the tested path on one side and a plain name on the other,
         // so a refusal can only be about the side under test.
         return Json{{"operationId", op()}, {"workspaceId", repo_id_}, {"sourcePath", p}, {"destinationPath", "b.txt"},
                     {"kind", "file"}, {"expectedSha256", sha}};
       }},
      {"move to", "move_workspace_path",
       [&](const std::string& p) {
         return Json{{"operationId", op()}, {"workspaceId", repo_id_}, {"sourcePath", "a.txt"}, {"destinationPath", p},
                     {"kind", "file"}, {"expectedSha256", sha}, {"permissionMode", "trusted"}};
       }},
      {"command folder", "inspect_command",
       [&](const std::string& p) { return Json{{"workspaceId", repo_id_}, {"presetId", "npmTest"}, {"cwd", p}}; }},
      {"shell folder", "start_shell_command",
       [&](const std::string& p) {
         // If this command ran in the repository root, it would print both marked files.
         return Json{{"operationId", op()}, {"workspaceId", repo_id_}, {"runId", "run-nul-1"}, {"shell", "bash"},
                     {"command", "cat .env id_rsa"}, {"cwd", p}};
       }},
  };
  for (const auto& c : cases) {
    for (const auto& name : names) {
      const std::string shown = c.label + " of " + json_dump(Json(name));
      Reply r = call(c.command, c.request(name));
      // Fatal, because the "code" read next belongs to an error reply.
      ASSERT_FALSE(r.ok) << shown << ": " << r.line.substr(0, 300);
      // The exact code matters: a refusal over the hash or a missing file would mean that the path
      // had got past its own check.
      EXPECT_EQ(r.value["code"], "invalid_relative_path") << shown << ": " << r.line.substr(0, 300);
      // Searches the whole raw line, so a marker inside an error message or a nested member is
      // found too.
      EXPECT_EQ(r.line.find("ZARIM_"), std::string::npos) << shown;
      EXPECT_TRUE(r.dialogs.is_null()) << shown;
    }
  }
  // b.txt is the destination in the "inspect move from" case, so its absence shows that nothing
  // was moved there.
  EXPECT_EQ(receipt_count(), 0u);
  EXPECT_FALSE(exists("b.txt"));
}

// git_log takes no path: a "path" member is one it does not declare, so it is
// ignored, and the answer holds commit headers only.
TEST_F(NulPathCommands, TheLogIgnoresAPathAndShowsNoFile) {
  const std::string nul(1, '\0');
  for (const std::string& name : {".env" + nul + "x", "id_rsa" + nul + ".pub", "a.txt" + nul + "zzz", nul}) {
    Reply r = call("git_log", Json{{"workspaceId", repo_id_}, {"path", name}});
    ASSERT_TRUE(r.ok) << r.line.substr(0, 300);
    // SetUp makes a single commit; its later edits are staged or left in the work tree. The size
    // check is fatal because the next line indexes the first entry.
    ASSERT_EQ(r.value["data"]["commits"].size(), 1u);
    EXPECT_EQ(r.value["data"]["commits"][0]["subject"], "secrets");
    // The commit subject is the lowercase "secrets", which does not contain the prefix, so a match
    // here would have to come from elsewhere, such as file text.
    EXPECT_EQ(r.line.find("ZARIM_"), std::string::npos);
  }
}

}  // namespace
}  // namespace zarim
