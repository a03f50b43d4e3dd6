// The package commands through the IPC driver, in process, with scripted
// dialogs and picker.

#include "desktop/src/skills/package_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <utility>

#include "desktop/src/fs_mutation/fault_injecting_fs_ops.h"
#include "desktop/src/lib/crypto.h"
#include "desktop/src/skills/package_catalog.h"
#include "desktop/src/workspace_fs/testing/hostile_tree.h"
#include "desktop/tools/ipc_driver/driver.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;

// Wraps the driver's scripted provider: can act while a dialog is up, or
// lose the answer as a closed window would.
class HookedDialogs : public DialogProvider {
 public:
  // With no hook set and lose_answer off, every call goes straight to the scripted provider.
  explicit HookedDialogs(std::shared_ptr<DialogProvider> inner) : inner_(std::move(inner)) {}
  Result<bool> show_message(const MessageDialogSpec& spec) override {
    // The hook is cleared before it runs, so a dialog opened from inside it would not start it
    // again.
    if (auto hook = std::exchange(while_shown, nullptr)) hook();  // once
    // Checked after the hook, and the scripted provider is not asked at all in this case.
    if (lose_answer) return dialog_answer_lost_error();
    return inner_->show_message(spec);
  }
  // Neither the hook nor lose_answer applies to the picker. In an import the hook therefore runs
  // at the confirmation, after the folder was chosen.
  Result<std::optional<std::string>> pick_folder(const FolderPickerSpec& spec) override {
    return inner_->pick_folder(spec);
  }
  std::function<void()> while_shown;  // runs once, while the next dialog is up
  bool lose_answer = false;

 private:
  std::shared_ptr<DialogProvider> inner_;
};

// `value` holds the payload on success and the error otherwise. `dialogs` stays null when the
// reply line reports none, which is how tests show that a command was refused before asking.
struct PackageReply {
  bool ok = false;
  Json value;
  Json dialogs;
  std::string line;
};

class PackageCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // Also used in the middle of a test to imitate a restart: home_ stays, so the new driver finds
  // the data the old one saved.
  void start() {
    // The old driver has to go first, because a store that is still open is refused to a second
    // opener.
    driver_.reset();
    auto driver = IpcDriver::create();
    ASSERT_TRUE(driver.ok()) << driver.error().message;
    driver_ = std::move(driver).value();
    // Wraps the provider that the driver installed, so scripted answers still work underneath.
    dialogs_ = std::make_shared<HookedDialogs>(driver_->app().platform->dialogs);
    driver_->app().platform->dialogs = dialogs_;
  }

  // Passing nullopt leaves out "args" entirely, which differs from sending an empty request
  // object.
  PackageReply call(std::string_view command, std::optional<Json> request = Json::object()) {
    Json line = Json::object();
    line["cmd"] = std::string(command);
    if (request) line["args"] = Json{{"request", *request}};
    PackageReply reply;
    reply.line = driver_->handle_line(json_dump(line)).value_or("");
    Json parsed = Json::parse(reply.line);
    reply.ok = parsed.contains("ok");
    reply.value = reply.ok ? parsed["ok"] : parsed["error"];
    if (parsed.contains("dialogs")) reply.dialogs = parsed["dialogs"];
    return reply;
  }
  // A script line only queues answers and returns no reply, hence the check that nothing came
  // back.
  void script(const Json& members) { EXPECT_FALSE(driver_->handle_line(json_dump(Json{{"script", members}}))); }

  Json list() {
    PackageReply r = call("list_skill_packages");
    EXPECT_TRUE(r.ok) << r.line;
    return r.value;
  }
  // Returns a null value for an unknown ID, so tests can check that a package is absent with
  // is_null().
  static Json entry(const Json& catalog, std::string_view id) {
    for (const auto& p : catalog["packages"]) {
      if (p["id"] == id) return p;
    }
    return Json();
  }
  // Fetches the current revision just before the call, so the revision check passes and the test
  // reaches the dialog. Tests that need an old revision build the request themselves.
  PackageReply set_enabled(std::string_view id, bool enabled, bool accept = true) {
    script(Json{{"dialogs", Json::array({accept ? "accept" : "cancel"})}});
    return call("set_skill_package_enabled",
                Json{{"packageId", id}, {"revision", entry(list(), id)["revision"]}, {"enabled", enabled}});
  }
  // Queues both answers an import may need: the folder for the picker, then accept or cancel for
  // the confirmation.
  PackageReply import(const fs::path& folder, bool accept = true) {
    script(Json{{"picker", Json::array({folder.string()})}, {"dialogs", Json::array({accept ? "accept" : "cancel"})}});
    return call("pick_and_install_skill_package");
  }
  // The ASSERT leaves only this helper on failure, not the calling test. The whole reply line is
  // printed to show what came instead.
  static void expect_error(const PackageReply& r, std::string_view code, std::string_view message) {
    ASSERT_FALSE(r.ok) << r.line;
    EXPECT_EQ(r.value["code"], code) << r.line;
    EXPECT_EQ(r.value["message"], message) << r.line;
  }

  fs::path packages_json() const { return home_.app_data_dir() / "skills-v1" / "packages.json"; }
  std::string read_packages_json() const {
    std::ifstream in(packages_json(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Gives direct access to the state without the lock. std::get throws if the store is not ready,
  // so take the reference before a test makes it unavailable.
  ReadyPackageStore& ready_store() {
    return *std::get<std::shared_ptr<ReadyPackageStore>>(driver_->app().packages->state);
  }

  // A package folder: plugin.json and three Markdown files.
  fs::path package_folder(testing::HostileTree& t, const std::string& id = "notes") {
    // The ID goes into the JSON unescaped, so it must be plain text. Every listed resource gets a
    // matching file below, and only the ID varies: the skill is called "notes" whatever is passed.
    t.file("plugin.json",
           R"({"schema_version":1,"id":")" + id + R"(","name":"Notes","version":"1.0.0","description":"Notes.",)"
           R"("skills":[{"name":"notes","path":"skills/notes/SKILL.md","description":"Write notes.",)"
           R"("resources":["references/a.md","b.txt"]}]})");
    t.file("skills/notes/SKILL.md", "# Notes\n").file("skills/notes/references/a.md", "A\n").file("skills/notes/b.txt", "B\n");
    return t.workspace();
  }

  // Declared first, so it is destroyed last and the driver is gone before its home directory.
  testing::TemporaryHome home_;
  std::unique_ptr<IpcDriver> driver_;
  std::shared_ptr<HookedDialogs> dialogs_;
};

TEST_F(PackageCommandsTest, ListsTheBuiltinsAndDecodesRequestsStrictly) {
  PackageReply r = call("list_skill_packages");
  ASSERT_TRUE(r.ok) << r.line;
  std::vector<std::string> ids;
  for (const auto& p : r.value["packages"]) ids.push_back(p["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"browser", "design", "development", "documents", "git",
                                           "presentations", "research", "spreadsheets"}));
  // With all packages usable, the word does not appear in the reply at all.
  EXPECT_EQ(r.line.find("available"), std::string::npos);
  EXPECT_TRUE(r.line.starts_with(R"({"ok":{"version":1,"revision":")"));
  // An empty array passes as an empty record, while an unknown member is refused.
  EXPECT_TRUE(call("list_skill_packages", Json::array()).ok);
  PackageReply extra = call("list_skill_packages", Json{{"x", 1}});
  ASSERT_FALSE(extra.ok);
  // A request that cannot be decoded rejects with a bare string, not with an object holding code
  // and message. The checks below use this to tell the two kinds of failure apart.
  EXPECT_TRUE(extra.value.is_string()) << extra.line;
  EXPECT_TRUE(call("list_skill_packages", std::nullopt).value.is_string());
  EXPECT_TRUE(call("read_skill_resource", Json{{"skillId", "git/git"}}).value.is_string());
  EXPECT_TRUE(call("set_skill_package_enabled", Json{{"packageId", "git"}, {"revision", "r"}}).value.is_string());
}

// Walks through the successful reads first, then through the refusals, each with a request that is
// wrong in one respect.
TEST_F(PackageCommandsTest, ReadsResourcesOfEnabledSkills) {
  const Json git = entry(list(), "git");
  // The skill's revision, not the package's; further down the package's is passed on purpose.
  const std::string revision = git["skills"][0]["revision"];
  PackageReply r = call("read_skill_resource", Json{{"skillId", "git/git"}, {"revision", revision}});
  ASSERT_TRUE(r.ok) << r.line;
  EXPECT_EQ(r.value["resource"], "SKILL.md");
  EXPECT_EQ(r.value["redactions"], 0);
  // Equal to the stored file, which fits the redaction flag of 0 above.
  EXPECT_EQ(r.value["content"], ready_store().builtin_packages.at("git").files.at("skills/git/SKILL.md"));
  EXPECT_EQ(r.value["resources"], Json::array({"references/read-only-git.md"}));
  EXPECT_FALSE(r.value.contains("dependencies"));
  EXPECT_TRUE(r.line.find(R"("skillId":"git/git","revision":)") != std::string::npos);
  // An explicit null means the same as leaving the resource out.
  EXPECT_TRUE(call("read_skill_resource", Json{{"skillId", "git/git"}, {"revision", revision}, {"resource", nullptr}}).ok);
  PackageReply ref = call("read_skill_resource",
                   Json{{"skillId", "git/git"}, {"revision", revision}, {"resource", "references/read-only-git.md"}});
  EXPECT_TRUE(ref.value["content"].get<std::string>().starts_with("# Read-only Git routing"));

  const char* kSkillId = "A skill ID must be an exact package/skill identifier.";
  // In order: no slash, one slash too many, upper case in the package, upper case in the skill,
  // and an empty package name.
  for (const char* id : {"git", "git/git/x", "Git/git", "git/Git", "/git"}) {
    expect_error(call("read_skill_resource", Json{{"skillId", id}, {"revision", revision}}), "skill_package_invalid", kSkillId);
  }
  expect_error(call("read_skill_resource", Json{{"skillId", "nope/nope"}, {"revision", revision}}), "skill_not_enabled",
               "This instruction package is missing or disabled.");
  expect_error(call("read_skill_resource", Json{{"skillId", "git/other"}, {"revision", revision}}), "skill_not_found",
               "This skill does not exist in the package.");
  // This revision is current, but it belongs to the package, so the skill's check must refuse it.
  expect_error(call("read_skill_resource", Json{{"skillId", "git/git"}, {"revision", git["revision"]}}),
               "skill_revision_changed", "The instruction snapshot changed. Read the catalog again.");
  // Differs from the declared name only in case.
  expect_error(call("read_skill_resource",
                    Json{{"skillId", "git/git"}, {"revision", revision}, {"resource", "references/READ-ONLY-GIT.md"}}),
               "skill_package_invalid", "The resource is not declared by this skill.");
  // The skill revision sent afterwards is the one that worked before, so the refusal comes from
  // the toggle alone.
  ASSERT_TRUE(set_enabled("git", false).ok);
  expect_error(call("read_skill_resource", Json{{"skillId", "git/git"}, {"revision", revision}}), "skill_not_enabled",
               "This instruction package is missing or disabled.");
}

TEST_F(PackageCommandsTest, RedactsSecretsOfASnapshotMadeInTheTest) {
  // Validated packages hold no secrets; a snapshot placed in memory shows the
  // reply's redaction.
  Snapshot s = ready_store().builtin_packages.at("git");
  // ID, skill name, path and file keys are changed together, because the read command builds the
  // file key from the skill name.
  s.manifest.id = "leaky";
  s.manifest.skills[0].name = "leaky";
  s.manifest.skills[0].path = "skills/leaky/SKILL.md";
  // Two separate tokens in one file, so that the flag can be told from a count. The second file is
  // there because the copied manifest still declares it.
  s.files = {{"skills/leaky/SKILL.md", "a ghp_" + std::string(36, 'A') + " b ghp_" + std::string(36, 'B')},
             {"skills/leaky/references/read-only-git.md", "clean"}};
  // Put straight into the state, bypassing the import and its checks.
  ready_store().state.installed["leaky"] = InstalledPackage{s, Toggle{true, uuid_v4()}};
  const Json leaky = entry(list(), "leaky");
  PackageReply r = call("read_skill_resource", Json{{"skillId", "leaky/leaky"}, {"revision", leaky["skills"][0]["revision"]}});
  ASSERT_TRUE(r.ok) << r.line;
  EXPECT_EQ(r.value["content"], "a [REDACTED] b [REDACTED]");
  // Two replacements were made, yet the value is 1.
  EXPECT_EQ(r.value["redactions"], 1);
}

TEST_F(PackageCommandsTest, DisablingAndEnablingABuiltin) {
  const Json before = entry(list(), "git");
  PackageReply off = set_enabled("git", false);
  ASSERT_TRUE(off.ok) << off.line;
  ASSERT_EQ(off.dialogs.size(), 1u);
  EXPECT_EQ(off.dialogs[0]["title"], "zarim Code — инструкции / Instructions");
  EXPECT_EQ(off.dialogs[0]["body"], "Выключить / Disable: Git\nID: git\n\n" + std::string(kPackageDisclosure));
  EXPECT_EQ(off.dialogs[0]["kind"], "warning");
  EXPECT_EQ(off.dialogs[0]["buttons"], Json::array({"Подтвердить / Confirm", "Отмена / Cancel"}));
  // size() counts bytes, and Cyrillic letters take two each in UTF-8, so this is larger than the
  // number of characters.
  EXPECT_EQ(kPackageDisclosure.size(), 1232u);
  const Json disabled = entry(off.value, "git");
  EXPECT_FALSE(disabled["enabled"]);
  // Reads the file back, to show that the toggle reached the disk and not just the reply.
  const Json stored = Json::parse(read_packages_json());
  EXPECT_FALSE(stored["builtin"]["git"]["enabled"]);

  PackageReply on = set_enabled("git", true);
  ASSERT_TRUE(on.ok) << on.line;
  EXPECT_TRUE(on.dialogs[0]["body"].get<std::string>().starts_with("Включить / Enable: Git\n"));
  const Json enabled = entry(on.value, "git");
  EXPECT_TRUE(enabled["enabled"]);
  // Switching off and on again does not restore the first package revision, so a request made
  // before the two changes is still recognised as old. The skill's revision is unaffected, as its
  // text did not change.
  EXPECT_NE(enabled["revision"], before["revision"]);
  EXPECT_NE(enabled["revision"], disabled["revision"]);
  EXPECT_EQ(enabled["skills"][0]["revision"], before["skills"][0]["revision"]);

  // The same value again: the dialog is shown, nothing is written.
  const std::string file = read_packages_json();
  PackageReply same = set_enabled("git", true);
  ASSERT_TRUE(same.ok) << same.line;
  EXPECT_EQ(same.dialogs.size(), 1u);
  EXPECT_EQ(entry(same.value, "git")["revision"], enabled["revision"]);
  EXPECT_EQ(read_packages_json(), file);

  PackageReply cancelled = set_enabled("git", false, false);
  expect_error(cancelled, "skill_confirmation_cancelled", "The package preference was not changed.");
  // `before` is two changes old by now. No answer is scripted, as the refusal comes ahead of the
  // dialog.
  expect_error(call("set_skill_package_enabled", Json{{"packageId", "git"}, {"revision", before["revision"]}, {"enabled", false}}),
               "skill_revision_changed", "The instruction package changed. Refresh and confirm again.");
  // The ID is not a valid slug either, but this command only looks it up, so the answer is "not
  // installed".
  PackageReply unknown = call("set_skill_package_enabled", Json{{"packageId", "Nope!"}, {"revision", "r"}, {"enabled", false}});
  expect_error(unknown, "skill_package_not_found", "This instruction package is not installed.");
  EXPECT_TRUE(unknown.dialogs.is_null());
  // Sent with the current revision, since an old one would be refused for that reason first.
  PackageReply builtin_removal = call("remove_skill_package", Json{{"packageId", "git"}, {"revision", enabled["revision"]}});
  expect_error(builtin_removal, "skill_package_invalid", "Bundled packages can be disabled but not removed.");
  EXPECT_TRUE(builtin_removal.dialogs.is_null());
}

TEST_F(PackageCommandsTest, ImportsReplacesAndRemovesAFolder) {
  testing::HostileTree t;
  const fs::path folder = package_folder(t);
  PackageReply imported = import(folder);
  ASSERT_TRUE(imported.ok) << imported.line;
  // The picker is recorded as a dialog too, ahead of the confirmation.
  ASSERT_EQ(imported.dialogs.size(), 2u);
  EXPECT_EQ(imported.dialogs[0], (Json{{"title", "Папка пакета инструкций / Instruction package folder"}, {"kind", "folder"}}));
  const std::string body = imported.dialogs[1]["body"];
  // Computed from the snapshot now in the store, so a match shows that the user confirmed the same
  // content that was saved.
  const std::string content = package_content_revision(ready_store().state.installed.at("notes").snapshot).value();
  // Four files: the manifest and the three that package_folder writes beside it.
  EXPECT_EQ(body, "Установить и включить / Install and enable: Notes\nID: notes\nVersion: 1.0.0\n"
                  "Dependencies: нет / none\nFiles: 4\nSHA256: " + content + "\n\n" + std::string(kPackageDisclosure));
  EXPECT_EQ(imported.dialogs[1]["title"], "zarim Code — импорт инструкций / Import instructions");
  // By name "notes" would come before "presentations", so its place at the end shows that
  // installed packages follow the bundled ones.
  EXPECT_EQ(imported.value["packages"].back()["id"], "notes");
  EXPECT_EQ(imported.value["packages"].back()["source"], "installed");
  const Json catalog = list();

  // A restart reads the same state and gives the same revisions.
  start();
  EXPECT_EQ(list(), catalog);

  // Switched off first, so that the check after the second import proves that replacing enables
  // the package again.
  ASSERT_TRUE(set_enabled("notes", false).ok);
  PackageReply replaced = import(folder);
  ASSERT_TRUE(replaced.ok) << replaced.line;
  EXPECT_TRUE(replaced.dialogs[1]["body"].get<std::string>().starts_with(
      "Заменить снимок и включить / Replace snapshot and enable: Notes\n"));
  EXPECT_TRUE(entry(replaced.value, "notes")["enabled"]);

  // The cancelled removal changes nothing, so the same revision is valid for the accepted one
  // after it.
  const Json notes = entry(replaced.value, "notes");
  script(Json{{"dialogs", Json::array({"cancel"})}});
  expect_error(call("remove_skill_package", Json{{"packageId", "notes"}, {"revision", notes["revision"]}}),
               "skill_confirmation_cancelled", "The package was not removed.");
  script(Json{{"dialogs", Json::array({"accept"})}});
  PackageReply removed = call("remove_skill_package", Json{{"packageId", "notes"}, {"revision", notes["revision"]}});
  ASSERT_TRUE(removed.ok) << removed.line;
  EXPECT_EQ(removed.dialogs[0]["body"], "Удалить локальный снимок / Remove local snapshot: Notes\nID: notes\n\n"
                                        "Исходная папка не изменится. Source folder stays unchanged.");
  EXPECT_TRUE(entry(removed.value, "notes").is_null());
  // The removal deleted the stored copy only; the folder picked for the import still has its
  // files.
  EXPECT_TRUE(t.exists("plugin.json"));
}

// Each case must fail before the confirmation and leave both the file and the catalog revision as
// they were.
TEST_F(PackageCommandsTest, RefusedImportsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(testing::HostileTree&)> build;
    const char* message;
  };
  // The manifest in the fifo case is empty but is never parsed, because walking the folder fails
  // first. The credential case gets its own message because that check comes before parsing. The
  // last case is a complete package whose only fault is its ID.
  const Case cases[] = {
      {"no manifest", [](testing::HostileTree& t) { t.file("skills/notes/SKILL.md", "x"); },
       "The selected folder must contain plugin.json."},
      {"credential", [](testing::HostileTree& t) { t.file("plugin.json", "{\"k\":\"ghp_" + std::string(36, 'A') + "\"}"); },
       "The package manifest contains a credential."},
      {"hooks member", [](testing::HostileTree& t) { t.file("plugin.json", R"({"schema_version":1,"hooks":{}})"); },
       "Invalid instruction-package data."},
      {"fifo", [](testing::HostileTree& t) { t.file("plugin.json", "{}").fifo("skills/a.md"); },
       "Only bounded regular single-link files can be imported."},
      {"builtin id", [](testing::HostileTree& t) {
         t.file("plugin.json", R"({"schema_version":1,"id":"git","name":"G","version":"1.0.0","description":"d",)"
                               R"("skills":[{"name":"git","path":"skills/git/SKILL.md","description":"d","resources":[]}]})");
         t.file("skills/git/SKILL.md", "x");
       }, "A local package cannot replace a bundled package."},
  };
  // Makes sure packages.json exists, so the comparison at the end has real content to compare.
  ASSERT_TRUE(set_enabled("git", false).ok);
  const std::string file = read_packages_json();
  const std::string revision = list()["revision"];
  for (const auto& c : cases) {
    testing::HostileTree t;
    c.build(t);
    // No confirmation answer is queued, because none of these imports should get that far.
    script(Json{{"picker", Json::array({t.workspace().string()})}});
    PackageReply r = call("pick_and_install_skill_package");
    expect_error(r, "skill_package_invalid", c.message);
    EXPECT_EQ(r.dialogs.size(), 1u) << c.name;  // the picker only
  }
  EXPECT_EQ(read_packages_json(), file);
  EXPECT_EQ(list()["revision"], revision);

  // The choice is a URI and does not start with a slash, so it is refused before any folder is
  // opened.
  script(Json{{"picker", Json::array({"smb://server/share/pkg"})}});
  expect_error(call("pick_and_install_skill_package"), "skill_package_invalid", "The picker must return a local folder.");
  // A null entry stands for closing the picker without a choice. Like declining the confirmation
  // further down, it succeeds with a null value.
  script(Json{{"picker", Json::array({nullptr})}});
  PackageReply cancelled = call("pick_and_install_skill_package");
  ASSERT_TRUE(cancelled.ok);
  EXPECT_TRUE(cancelled.value.is_null());
  testing::HostileTree t;
  PackageReply declined = import(package_folder(t), false);
  ASSERT_TRUE(declined.ok) << declined.line;
  EXPECT_TRUE(declined.value.is_null());
  EXPECT_EQ(read_packages_json(), file);
}

TEST_F(PackageCommandsTest, OneConfirmationAtATimeWhileReadsGoOn) {
  PackageReply second;
  PackageReply listed;
  // Runs on top of the open dialog of the set_enabled call below, while that command holds the
  // slot.
  dialogs_->while_shown = [&] {
    // This package does not exist. Getting "busy" rather than "not installed" shows that the slot
    // is claimed before the store is consulted.
    second = call("remove_skill_package", Json{{"packageId", "notes"}, {"revision", "r"}});
    // Listing needs the store mutex, so it could not answer here if the worker kept the mutex
    // during its dialog.
    listed = call("list_skill_packages");
  };
  ASSERT_TRUE(set_enabled("git", false).ok);
  expect_error(second, "skill_dialog_busy", "Another instruction-package confirmation is already open.");
  EXPECT_TRUE(second.dialogs.is_null());
  EXPECT_TRUE(listed.ok);
  // The slot is free again, after a cancelled dialog too.
  expect_error(set_enabled("git", true, false), "skill_confirmation_cancelled", "The package preference was not changed.");
  EXPECT_TRUE(set_enabled("git", true).ok);
}

TEST_F(PackageCommandsTest, AStoreChangedDuringTheImportDialogIsNotOverwritten) {
  testing::HostileTree t;
  // Changes the store through the same gate as the commands, after the import took its baseline
  // revision and before it commits.
  dialogs_->while_shown = [&] {
    auto locked = lock_ready_package_store(*driver_->app().packages);
    ASSERT_TRUE(locked.ok());
    DiskState next = locked->store->state;
    // The toggled package has nothing to do with the imported one; the import compares the whole
    // catalog, so it must still stop.
    next.builtin["git"] = Toggle{false, uuid_v4()};
    ASSERT_TRUE(persist_locked_package_store(*locked, next).ok());
  };
  expect_error(import(package_folder(t)), "skill_revision_changed", "The package store changed while confirmation was open.");
  EXPECT_TRUE(entry(list(), "notes").is_null());
}

// A missing answer must not count as a refusal, and it must not leave the slot taken.
TEST_F(PackageCommandsTest, AWorkerWithoutAnAnswerFreesTheSlot) {
  dialogs_->lose_answer = true;
  script(Json{{"dialogs", Json::array({"accept"})}});
  expect_error(call("set_skill_package_enabled", Json{{"packageId", "git"}, {"revision", entry(list(), "git")["revision"]}, {"enabled", false}}),
               "skill_worker_failed", "The instruction-package worker stopped.");
  dialogs_->lose_answer = false;
  // Would be refused as busy if the first worker had kept the slot.
  EXPECT_TRUE(set_enabled("git", false).ok);
}

TEST_F(PackageCommandsTest, AnUnconfirmedSaveMakesEveryCommandUnavailable) {
  FaultInjectingFsOps ops;
  // Makes the first rename fail, so the outcome of the save is unknown to the store.
  ops.fail_at(FsCall::kRename, 1, EIO);
  ready_store().fs_ops = &ops;
  // Fetched up front, because the catalog cannot be read once the store is unavailable.
  const Json git = entry(list(), "git");
  // The command whose save failed reports the failed commit; the commands after it get the lasting
  // "unavailable" error.
  expect_error(set_enabled("git", false), "skill_store_commit_failed",
               "The instruction-package snapshot could not be committed.");
  const char* kUnavailable = "A package save could not be confirmed. Restart the application before using skills.";
  expect_error(call("list_skill_packages"), "skill_store_unavailable", kUnavailable);
  expect_error(call("read_skill_resource", Json{{"skillId", "git/git"}, {"revision", git["skills"][0]["revision"]}}),
               "skill_store_unavailable", kUnavailable);
  // These calls claim the slot and are then refused at the lock. A second round that is not "busy"
  // shows that this path frees the slot.
  for (int i = 0; i < 2; ++i) {  // the slot is free each time
    PackageReply r = call("set_skill_package_enabled", Json{{"packageId", "git"}, {"revision", git["revision"]}, {"enabled", false}});
    expect_error(r, "skill_store_unavailable", kUnavailable);
    EXPECT_TRUE(r.dialogs.is_null());
  }
  expect_error(call("pick_and_install_skill_package"), "skill_store_unavailable", kUnavailable);
  // This was the first save in a new home, and its rename failed, so no file was ever put in
  // place.
  EXPECT_FALSE(fs::exists(packages_json()));
}

// The second driver shares the home of the first. It still starts, and the error from opening the
// store comes back from its commands instead, while the first driver works on undisturbed.
TEST_F(PackageCommandsTest, ASecondProcessOnTheSameDataRunsWithTheRecordedError) {
  auto second = IpcDriver::create();
  ASSERT_TRUE(second.ok());
  auto line = (*second)->handle_line(R"({"cmd":"list_skill_packages","args":{"request":{}}})");
  EXPECT_EQ(Json::parse(*line)["error"]["message"], "The package store is already open in another process.");
  EXPECT_TRUE(call("list_skill_packages").ok);
}

}  // namespace
}  // namespace zarim
