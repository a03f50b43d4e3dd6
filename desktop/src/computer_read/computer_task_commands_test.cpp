// The computer-task commands through the IPC driver with scripted pickers:
// exact replies, the scratch folder on disk, pickers shown, locations and
// their access grants, and the audit recorded.

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "desktop/src/computer_read/computer_task.h"
#include "desktop/src/workspaces/testing/command_fixture.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using testing::Reply;

// The stream is a temporary, so the file is flushed and closed before the function returns.
// Existing content is replaced.
void write_file(const fs::path& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read_file(const fs::path& path) {
  std::ostringstream out;
  out << std::ifstream(path, std::ios::binary).rdbuf();
  return out.str();
}

class ComputerTaskCommandsTest : public testing::WorkspaceCommandsTest {
 protected:
  // Uses EXPECT_TRUE because a gtest ASSERT needs a function returning void. A failed open is
  // recorded and the test goes on with whatever the reply held.
  Json open_task(const std::string& id) {
    Reply r = call("open_computer_task", Json{{"taskId", id}});
    EXPECT_TRUE(r.ok) << r.line;
    return r.value["data"];
  }

  // Scripts a single picker answer right before the call. Tests that want a cancelled selection
  // skip this helper and use call() with nothing scripted.
  Reply pick_location(const std::string& task, const std::string& access, const Json& answer) {
    script(Json{{"picker", Json::array({answer})}});
    return call("pick_computer_location", Json{{"taskId", task}, {"access", access}});
  }

  fs::path scratch_dir(const std::string& task) {
    return home_.app_data_dir() / "computer-tasks" / "v1" / task / "scratch";
  }

  // Relies on the scratch location being listed first, which holds even after folders with smaller
  // labels are attached.
  static std::string scratch_workspace(const Json& summary) {
    return summary["locations"][0]["workspaceId"].get<std::string>();
  }
};

// The id goes in with surrounding spaces and a newline; the reply and the folder name must both
// use the trimmed form.
TEST_F(ComputerTaskCommandsTest, ANewTaskHasItsPrivateScratchLocation) {
  Reply r = call("open_computer_task", Json{{"taskId", "  task-0001 \n"}});
  ASSERT_TRUE(r.ok) << r.line;
  const Json& data = r.value["data"];
  const std::string workspace_id = scratch_workspace(data);
  // Comparing the dumped text pins the order of the keys as well as their values. The workspace id
  // is new for each opening, so it is spliced in from the reply.
  EXPECT_EQ(json_dump(data), R"({"taskId":"task-0001","scratchLocationId":"scratch","locations":[{"id":"scratch",)"
                             R"("workspaceId":")" + workspace_id +
                                 R"(","label":"Рабочая область","kind":"scratch","access":"readWrite",)"
                                 R"("reconnectRequired":false}]})");
  EXPECT_EQ(r.value["audit"]["action"], "open_computer_task");
  EXPECT_EQ(r.value["audit"]["workspaceId"], workspace_id);
  EXPECT_EQ(r.value["audit"]["details"]["locations"], 1);

  auto session = require_open_workspace(*state().open_workspaces, workspace_id);
  ASSERT_TRUE(session.ok());
  EXPECT_EQ(json_dump(serialize_workspace_info(session->info)),
            R"({"id":")" + workspace_id + R"(","root":"computer://scratch","name":"Рабочая область",)"
                R"("isGitRepository":false,"openedAt":")" + session->info.opened_at + R"("})");
  // The session keeps the path with symbolic links resolved. fs::canonical also throws if the
  // folder was not created.
  EXPECT_EQ(session->root, fs::canonical(scratch_dir("task-0001")));
  struct stat st;
  ASSERT_EQ(stat(scratch_dir("task-0001").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: 0700 gives access to the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(require_write_access(state(), workspace_id, PermissionMode::kAsk).ok());

  // Opening it again changes nothing and reports it unchanged.
  Reply again = call("open_computer_task", Json{{"taskId", "task-0001"}});
  ASSERT_TRUE(again.ok);
  // Equality covers the workspace id too, so the second call must have returned the existing
  // session and not a fresh one for the same folder.
  EXPECT_EQ(again.value["data"], data);
  EXPECT_EQ(open_count(), 1u);
}

// Closing ends the session but not the data: the file written before the close must be readable
// after reopening, while the workspace id must differ.
TEST_F(ComputerTaskCommandsTest, ReopeningAfterCloseKeepsTheFolderUnderANewWorkspace) {
  const std::string first = scratch_workspace(open_task("task-0001"));
  write_file(scratch_dir("task-0001") / "notes.txt", "kept");

  Reply closed = call("close_computer_task", Json{{"taskId", "task-0001"}});
  ASSERT_TRUE(closed.ok) << closed.line;
  EXPECT_EQ(json_dump(closed.value["data"]), R"({"workspaceId":"task-0001","closed":true,"stoppedProcesses":0})");
  EXPECT_EQ(json_dump(closed.value["audit"]["details"]), R"({"closed":true,"stoppedProcesses":0})");
  // The old workspace id must stop resolving, or a holder of it could keep using a closed task.
  EXPECT_FALSE(require_open_workspace(*state().open_workspaces, first).ok());

  const std::size_t before = audit_count();
  Reply twice = call("close_computer_task", Json{{"taskId", "task-0001"}});
  ASSERT_FALSE(twice.ok);
  EXPECT_EQ(json_dump(twice.value),
            R"({"code":"computer_task_not_open","message":"The computer task is not open in this application session."})");
  // The second close fails inside the command's lambda, yet it adds exactly one audit entry, with
  // outcome "error".
  ASSERT_EQ(audit_count(), before + 1);
  EXPECT_EQ(last_audit().outcome, "error");

  const std::string second = scratch_workspace(open_task("task-0001"));
  EXPECT_NE(first, second);
  EXPECT_EQ(read_file(scratch_dir("task-0001") / "notes.txt"), "kept");
}

// The refused ids are seven characters, 161 characters, a slash, an inner space, a non-ASCII
// letter and an empty string. Spaces at the ends are trimmed, but one in the middle is not
// accepted.
TEST_F(ComputerTaskCommandsTest, BadTaskIdsAreRefused) {
  const std::string too_long(161, 'a');
  for (const std::string& id : {std::string("task-01"), too_long, std::string("task/0001"),
                                std::string("task 0001"), std::string("task-0001é"), std::string("")}) {
    const std::size_t before = audit_count();
    Reply r = call("open_computer_task", Json{{"taskId", id}});
    ASSERT_FALSE(r.ok) << id;
    EXPECT_EQ(json_dump(r.value),
              R"({"code":"invalid_computer_task_id","message":"A bounded opaque computer task id is required."})");
    EXPECT_EQ(audit_count(), before) << id;  // refused before the body
  }
  // 160 characters is the longest id accepted, one below the refused 161. This opens the one task
  // that open_count() finds at the end.
  EXPECT_TRUE(call("open_computer_task", Json{{"taskId", std::string(160, 'a')}}).ok);
  // The two commands answered inside the dispatch audit every outcome.
  const std::size_t before = audit_count();
  EXPECT_EQ(call("list_computer_locations", Json{{"taskId", "bad"}}).value["code"], "invalid_computer_task_id");
  EXPECT_EQ(audit_count(), before + 1);
  EXPECT_EQ(open_count(), 1u);
}

// The loop opens task-0000 to task-0255, which are 256 distinct ids, so the next new id meets the
// limit. Reusing one of them would return the open task and test nothing.
TEST_F(ComputerTaskCommandsTest, The257thTaskIsRefused) {
  for (int i = 0; i < 256; ++i) {
    char id[16];
    snprintf(id, sizeof id, "task-%04d", i);
    ASSERT_TRUE(call("open_computer_task", Json{{"taskId", id}}).ok) << id;
  }
  Reply r = call("open_computer_task", Json{{"taskId", "task-overflow"}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(json_dump(r.value), R"({"code":"open_computer_task_capacity_reached","details":{"maxOpenComputerTasks":256},)"
                                R"("message":"Too many computer tasks are open. Close an unused task and try again."})");
  EXPECT_EQ(last_audit().details["code"], "open_computer_task_capacity_reached");
  // Still 256: the refused open must not leave a workspace behind.
  EXPECT_EQ(open_count(), 256u);
}

TEST_F(ComputerTaskCommandsTest, PickedFoldersAreAttachedOnceAndListedByLabel) {
  open_task("task-0001");
  // No picker for a task that is not open.
  Reply closed = call("pick_computer_location", Json{{"taskId", "task-9999"}, {"access", "read"}});
  EXPECT_EQ(closed.value["code"], "computer_task_not_open");
  // Null dialogs mean that no picker was shown, as opposed to the cancelled case below, where one
  // was shown and gave no folder.
  EXPECT_TRUE(closed.dialogs.is_null());

  // Called without a scripted answer, which the fixture treats as the user cancelling. The dialog
  // title is checked too, since it tells the user which access is being granted.
  Reply cancelled = call("pick_computer_location", Json{{"taskId", "task-0001"}, {"access", "read"}});
  EXPECT_EQ(json_dump(cancelled.value), R"({"code":"selection_cancelled","message":"Folder selection was cancelled."})");
  EXPECT_EQ(json_dump(cancelled.dialogs), R"([{"title":"Выберите папку только для чтения","kind":"folder"}])");
  EXPECT_EQ(last_audit().details["code"], "selection_cancelled");
  EXPECT_EQ(pick_location("task-0001", "readWrite", "not/a/local/path").value["code"],
            "computer_location_selection_invalid");
  // The home folder is an existing local path, so it gets past the selection check and is refused
  // for overlapping the product's own data.
  EXPECT_EQ(pick_location("task-0001", "readWrite", home_.home().string()).value["code"],
            "workspace_overlaps_product_data");

  Reply beta = pick_location("task-0001", "read", folder("beta").string());
  ASSERT_TRUE(beta.ok) << beta.line;
  EXPECT_EQ(json_dump(beta.dialogs), R"([{"title":"Выберите папку только для чтения","kind":"folder"}])");
  EXPECT_EQ(json_dump(beta.value["audit"]["details"]),
            R"({"locations":2,"access":"read"})");
  // Index 1, because the scratch location holds index 0.
  const Json& location = beta.value["data"]["locations"][1];
  EXPECT_EQ(location["label"], "beta");
  EXPECT_EQ(location["kind"], "folder");
  EXPECT_EQ(location["access"], "read");
  EXPECT_EQ(location["id"].get<std::string>().size(), 36u);

  // The same folder again, even asking for more access: unchanged.
  Reply same = pick_location("task-0001", "readWrite", folder("beta").string());
  ASSERT_TRUE(same.ok);
  // The whole summary is compared, so the access must still be read although readWrite was asked
  // for. Picking a folder again is no way to widen its grant; the dialog title below shows that
  // the wider request did reach the picker.
  EXPECT_EQ(same.value["data"], beta.value["data"]);
  EXPECT_EQ(json_dump(same.dialogs), R"([{"title":"Выберите папку для чтения и изменения","kind":"folder"}])");

  for (const char* name : {"Жёлудь", "alpha", "Alpha"})
    ASSERT_TRUE(pick_location("task-0001", "readWrite", folder(name).string()).ok) << name;
  Reply listed = call("list_computer_locations", Json{{"taskId", "task-0001"}});
  ASSERT_TRUE(listed.ok);
  std::vector<std::string> labels;
  for (const Json& l : listed.value["data"]["locations"]) labels.push_back(l["label"]);
  // The picked folders come in byte order of their labels: "Alpha" before "alpha" because capitals
  // have smaller codes, and Cyrillic after Latin. The scratch label would sort after "Жёлудь" by
  // that rule, so its first place comes from a separate rule.
  EXPECT_EQ(labels, (std::vector<std::string>{"Рабочая область", "Alpha", "alpha", "beta", "Жёлудь"}));
  // Scratch, beta and the three folders from the loop make 5; the repeated pick of beta adds none.
  EXPECT_EQ(listed.value["audit"]["details"]["locations"], 5);

  // A read location refuses writes and runs; the others pass to the mode rules.
  const std::string read_id = location["workspaceId"];
  // kTrusted is passed to show that the permission mode does not override a read grant.
  auto refused = require_write_access(state(), read_id, PermissionMode::kTrusted);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), new_api_error("computer_location_read_only",
                                           "This computer-task location was granted for reading only."));
  // Checks scratch and the three folders picked with readWrite; beta is skipped as read.
  for (const Json& l : listed.value["data"]["locations"]) {
    if (l["access"] == "readWrite") {
      EXPECT_TRUE(require_write_access(state(), l["workspaceId"].get<std::string>(), PermissionMode::kTrusted).ok());
    }
  }
}

// Covers the three outcomes of a revoke: scratch is refused, an unknown id succeeds without
// effect, and a picked folder is detached.
TEST_F(ComputerTaskCommandsTest, RevokingDetachesPickedLocationsOnly) {
  open_task("task-0001");
  Reply picked = pick_location("task-0001", "read", folder("beta").string());
  ASSERT_TRUE(picked.ok);
  const Json location = picked.value["data"]["locations"][1];

  // The padded id must be trimmed before it is compared, or it would count as unknown and be
  // answered with revoked false.
  Reply scratch = call("revoke_computer_location", Json{{"taskId", "task-0001"}, {"locationId", " scratch "}});
  EXPECT_EQ(json_dump(scratch.value), R"({"code":"scratch_location_required","message":"The private scratch location )"
                                      R"(remains attached for the lifetime of the computer task."})");

  Reply unknown = call("revoke_computer_location", Json{{"taskId", "task-0001"}, {"locationId", "nothing"}});
  ASSERT_TRUE(unknown.ok);
  EXPECT_EQ(json_dump(unknown.value["data"]),
            R"({"taskId":"task-0001","locationId":"nothing","revoked":false,"stoppedProcesses":0})");
  // Revoking something that is not attached is audited as a success, so repeating a revoke does no
  // harm.
  EXPECT_EQ(unknown.value["audit"]["outcome"], "success");

  Reply revoked = call("revoke_computer_location", Json{{"taskId", "task-0001"}, {"locationId", location["id"]}});
  ASSERT_TRUE(revoked.ok);
  EXPECT_EQ(revoked.value["data"]["revoked"], true);
  const std::string workspace_id = location["workspaceId"];
  EXPECT_FALSE(require_open_workspace(*state().open_workspaces, workspace_id).ok());
  // With the read grant still recorded, this call would be refused with
  // computer_location_read_only. Passing shows that the grant was removed together with the
  // workspace.
  EXPECT_TRUE(require_write_access(state(), workspace_id, PermissionMode::kAsk).ok());  // the grant went too
  EXPECT_EQ(call("list_computer_locations", Json{{"taskId", "task-0001"}}).value["data"]["locations"].size(), 1u);
}

}  // namespace
}  // namespace zarim
