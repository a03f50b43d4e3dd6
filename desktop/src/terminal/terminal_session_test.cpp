/*
 * Drives real bash shells on real pseudo-terminals in a temporary folder and checks the session
 * operations by their error codes, their status JSON and what /proc shows of the processes. The
 * fixture owns one registry and two workspaces that share a folder but differ in id and active
 * flag. Shells and worker threads advance at their own pace, so the tests poll for a state instead
 * of assuming it. Teardown closes what is still registered and expects no live child, so a shell
 * left behind fails the test that started it.
 */
#include "desktop/src/terminal/terminal_session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "desktop/src/lib/testing/proc_files.h"
#include "desktop/src/lib/unique_fd.h"
#include "desktop/src/lib/worker_set.h"
#include "desktop/src/workspace_fs/testing/hostile_tree.h"
#include "desktop/src/workspace_fs/workspace_root.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;

// Up to 1000 tries 5 ms apart, so about five seconds of waiting before the last try decides.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// Live (not zombie) children of this process: the shells still running.
int live_children() {
  int count = 0;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), &::closedir);
  // No count equals -1, so an unreadable /proc makes the comparisons fail instead of passing as
  // "no children".
  if (!dir) return -1;
  while (struct dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    UniqueFd fd(::open((std::string("/proc/") + e->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    char buf[512];
    ssize_t n = fd ? ::read(fd.get(), buf, sizeof buf - 1) : -1;
    // A process may end between the listing and the read; it is then skipped as no longer running.
    if (n <= 0) continue;
    buf[n] = '\0';
    // The command name stands in parentheses and may itself contain spaces or ')', so parsing
    // starts after the last one: "12 (a) b) S 7" gives state S and parent 7.
    const char* close = std::strrchr(buf, ')');
    char state = 0;
    long ppid = 0;
    if (close == nullptr || std::sscanf(close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == ::getpid() && state != 'Z') ++count;
  }
  return count;
}

class TerminalSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/zarim-terminal-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    workspace_.root = pattern;
    auto held = open_root_directory(workspace_.root);
    ASSERT_TRUE(held.ok());
    workspace_.directory = held->handle;
    workspace_.root_identity = held->identity;
    workspace_.info.id = "ws-a";
    workspace_.active = std::make_shared<std::atomic<bool>>(true);
    // The copy shares the root and the held folder. It needs a flag of its own, or deactivating
    // one workspace would deactivate both.
    other_ = workspace_;
    other_.info.id = "ws-b";
    other_.active = std::make_shared<std::atomic<bool>>(true);
  }
  void TearDown() override {
    // Ids are collected first and removed after the lock is released: remove_terminal_session
    // takes the same mutex, which is not recursive, and erases from the map being walked.
    std::vector<std::pair<std::string, std::string>> ids;
    {
      std::lock_guard lock(registry_.mutex);
      for (const auto& [id, s] : registry_.entries) ids.emplace_back(s->workspace_id, id);
    }
    for (const auto& [ws, id] : ids) (void)remove_terminal_session(registry_, ws, id);
    // Closing only sends the kill; the waiter threads reap the shells a little later, hence the
    // polling.
    EXPECT_TRUE(eventually([] { return live_children() == 0; }));
    fs::remove_all(workspace_.root);
  }

  Result<std::shared_ptr<TerminalSession>> open(const std::string& id, const WorkspaceSession& ws) {
    return open_terminal_session(registry_, ws, id, ShellKind::kBash, 80, 24);
  }
  Result<std::shared_ptr<TerminalSession>> open(const std::string& id) { return open(id, workspace_); }

  // Output from 0 until `needle` appears.
  std::string output_until(const std::string& id, const std::string& needle) {
    // Each try reads again from cursor 0. If the needle never appears, the last output is
    // returned, so that the caller's assertion can show it.
    std::string out;
    eventually([&] {
      auto status = read_terminal_output(registry_, "ws-a", id, 0);
      out = status.ok() ? (*status)["output"].get<std::string>() : "";
      return out.find(needle) != std::string::npos;
    });
    return out;
  }

  testing::TemporaryHome home_;  // the shells read no start-up files of the real one
  TerminalSessionRegistry registry_;
  WorkspaceSession workspace_;
  WorkspaceSession other_;
};

// Pairs of values on either side of each limit: 7 and 8 bytes, 128 and 129. The padded id passes
// because 10 bytes remain after trimming, while "abcdefgé" has eight characters but one outside
// the allowed set.
TEST(TerminalChecks, IdsAndSizes) {
  const std::pair<std::string, bool> ids[] = {
      {"abcdefg", false}, {"abcdefgh", true}, {std::string(128, 'a'), true}, {std::string(129, 'a'), false},
      {"abcd/efgh", false}, {"  abc-de.f_9 \t", true}, {"abcdefgé", false}, {"", false},
  };
  for (const auto& [id, ok] : ids) EXPECT_EQ(validate_terminal_session_id(id).ok(), ok) << id;
  // U+00A0 is a no-break space, which trimming of ASCII blanks alone would leave in place and the
  // character check would then refuse.
  EXPECT_EQ(*validate_terminal_session_id("\u00a0 abc-de.f_9 "), "abc-de.f_9");
  EXPECT_EQ(validate_terminal_session_id("abc").error().code, "terminal_session_id_invalid");

  const std::tuple<std::uint32_t, std::uint32_t, bool> sizes[] = {
      {20, 5, true}, {400, 200, true}, {19, 24, false}, {401, 24, false}, {80, 4, false}, {80, 201, false},
  };
  for (const auto& [cols, rows, ok] : sizes) {
    auto r = check_terminal_size(cols, rows);
    EXPECT_EQ(r.ok(), ok) << cols << "x" << rows;
    if (!ok) {
      EXPECT_EQ(r.error().code, "terminal_size_invalid");
    }
  }
}

TEST_F(TerminalSessionTest, AShellRunsInTheWorkspaceAndReportsItsExit) {
  // Opened with blanks around the id and addressed below with other padding: all forms trim to the
  // same registry key.
  auto opened = open("  session-1 ");
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ((*opened)->session_id, "session-1");
  EXPECT_TRUE((*opened)->started_at.ends_with("+00:00")) << (*opened)->started_at;
  // The terminal echoes the typed line, which holds "t=$TERM" unexpanded. The text awaited next
  // can therefore come only from the shell's own output.
  ASSERT_TRUE(write_terminal_session(registry_, "ws-a", " session-1", "echo \"at=$(pwd) t=$TERM\"; exit 7\n").ok());
  std::string out = output_until("session-1", "t=xterm-256color");
  EXPECT_NE(out.find("at=" + workspace_.root.string()), std::string::npos) << out;

  // Waits for the exit code, not for "active" to turn false, because the reader may clear the flag
  // before the waiter has stored the code.
  ASSERT_TRUE(eventually([&] {
    auto s = read_terminal_output(registry_, "ws-a", "session-1", 0);
    return s.ok() && (*s)["exitCode"] == 7;
  }));
  auto status = *read_terminal_output(registry_, "ws-a", "session-1 ", 0);
  EXPECT_EQ(status["active"], false);
  EXPECT_EQ(status["sessionId"], "session-1 ");  // as passed
  EXPECT_EQ(status["shell"], "bash");
  // Ended: a write is refused, a resize still works, it still counts.
  EXPECT_EQ(write_terminal_session(registry_, "ws-a", "session-1", "ls\n").error().code, "terminal_session_closed");
  EXPECT_TRUE(resize_terminal_session(registry_, "ws-a", "session-1", 100, 30).ok());
  EXPECT_EQ(resize_terminal_session(registry_, "ws-a", "session-1", 19, 30).error().code, "terminal_size_invalid");
  // Closed twice: true, then false.
  EXPECT_EQ(*remove_terminal_session(registry_, "ws-a", "session-1"), true);
  EXPECT_EQ(*remove_terminal_session(registry_, "ws-a", "session-1"), false);
}

// The shell stands in the folder the workspace holds (the kernel's cwd of
// it), with PWD naming the root while its name leads there; moved, and a
// link to another folder at its name, the shell still stands in it and its
// PWD is where the folder is now, never the link nor this process's own.
TEST_F(TerminalSessionTest, TheShellStandsInTheHeldRootWhateverItsNameLeadsTo) {
  const fs::path root = workspace_.root;
  const fs::path moved = root.string() + "-moved";
  const fs::path elsewhere = root / "elsewhere";
  fs::create_directories(elsewhere);
  // Device and inode identify the folder itself, so the comparison further down holds whatever
  // path leads to it.
  struct stat held {};
  ASSERT_EQ(::fstat(workspace_.directory->get(), &held), 0);
  // The root back at its name, and this process's PWD as it was, however the test ends.
  struct Restore {
    // Works from a destructor because a failing ASSERT returns from the test at once. The link has
    // to go first, since a directory cannot be renamed onto a link; in a run that never moved the
    // root, both steps find nothing to do.
    fs::path root, moved;
    std::optional<std::string> pwd;
    ~Restore() {
      std::error_code ec;
      if (fs::is_symlink(root, ec)) fs::remove(root, ec);
      if (fs::exists(moved, ec)) fs::rename(moved, root, ec);
      if (pwd) {
        ::setenv("PWD", pwd->c_str(), 1);
      } else {
        ::unsetenv("PWD");
      }
    }
  } restore{root, moved, std::getenv("PWD") ? std::optional<std::string>(std::getenv("PWD")) : std::nullopt};
  ::setenv("PWD", elsewhere.c_str(), 1);
  // The cases run in order on the same folder: the second moves the root that the first one left
  // in place.
  struct Case {
    const char* name;
    std::function<void()> change;
    fs::path pwd;
  } cases[] = {
      {"in place", [] {}, root},
      {"moved, a link at its name",
       [&] {
         // From here the root's name leads to "elsewhere" inside the moved folder, so a shell
         // started by name would stand there and fail the inode check.
         fs::rename(root, moved);
         fs::create_directory_symlink(moved / "elsewhere", root);
       },
       moved},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const std::string id = "held-root-" + std::to_string(++n);
    auto opened = open(id);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    ASSERT_TRUE(write_terminal_session(registry_, "ws-a", id, "echo \"at=$PWD=\"\n").ok());
    // In the echoed command a quote stands between '=' and the line end, so "=\r\n" matches only
    // the line the shell prints.
    const std::string out = output_until(id, "=\r\n");
    EXPECT_NE(out.find("at=" + c.pwd.string() + "=\r\n"), std::string::npos) << out;
    struct stat cwd {};
    pid_t shell = 0;
    {
      auto session = *find_terminal_session(registry_, "ws-a", id);
      std::lock_guard lock(session->killer->mutex);
      shell = session->killer->handle->pid();
    }
    // stat follows the kernel's cwd link to the directory the shell really stands in, independent
    // of what the shell believes in PWD.
    ASSERT_EQ(::stat(("/proc/" + std::to_string(shell) + "/cwd").c_str(), &cwd), 0);
    EXPECT_TRUE(cwd.st_dev == held.st_dev && cwd.st_ino == held.st_ino) << "the shell stands elsewhere";
    ASSERT_TRUE(*remove_terminal_session(registry_, "ws-a", id));
  }
}

TEST_F(TerminalSessionTest, EndedSessionsCountAndDuplicatesAreReportedFirst) {
  // Four sessions fill the registry exactly.
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(open("session-" + std::to_string(i)).ok());
  ASSERT_TRUE(write_terminal_session(registry_, "ws-a", "session-1", "exit 0\n").ok());
  ASSERT_TRUE(eventually([&] { return !(*read_terminal_output(registry_, "ws-a", "session-1", 0))["active"]; }));
  // session-1 has ended but not been removed, so it still takes up one of the four places.
  EXPECT_EQ(open("session-5").error().code, "terminal_session_limit_reached");
  // Ids are unique across the whole registry, not per workspace, and the duplicate is reported
  // although the registry is full as well.
  EXPECT_EQ(open("session-1", other_).error().code, "terminal_session_exists");
  // The full registry is reported before the shell kind is looked at. Once a place is free, the
  // same id with kCmd gets as far as the resolver and fails there instead.
  EXPECT_EQ(open_terminal_session(registry_, workspace_, "session-9", ShellKind::kPowershell, 80, 24).error().code,
            "terminal_session_limit_reached");
  ASSERT_TRUE(*remove_terminal_session(registry_, "ws-a", "session-2"));
  EXPECT_EQ(open_terminal_session(registry_, workspace_, "session-9", ShellKind::kCmd, 80, 24).error().code,
            "system_shell_unsupported");
}

TEST_F(TerminalSessionTest, AnotherWorkspaceCannotReachTheSession) {
  ASSERT_TRUE(open("session-1").ok());
  EXPECT_EQ(read_terminal_output(registry_, "ws-b", "session-1", 0).error().code, "terminal_workspace_mismatch");
  EXPECT_EQ(write_terminal_session(registry_, "ws-b", "session-1", "x").error().code, "terminal_workspace_mismatch");
  EXPECT_EQ(resize_terminal_session(registry_, "ws-b", "session-1", 80, 24).error().code,
            "terminal_workspace_mismatch");
  EXPECT_EQ(remove_terminal_session(registry_, "ws-b", "session-1").error().code, "terminal_workspace_mismatch");
  // The refused close must not have touched the session: it is still registered and running for
  // its own workspace.
  EXPECT_TRUE((*read_terminal_output(registry_, "ws-a", "session-1", 0))["active"]);
  EXPECT_EQ(read_terminal_output(registry_, "ws-a", "session-x", 0).error().code, "terminal_session_not_found");
}

TEST_F(TerminalSessionTest, InputIsBoundedAndAWriteNobodyReadsGivesUp) {
  ASSERT_TRUE(open("session-1").ok());
  // 16,385 is one byte over the limit. The explicit length 3 keeps the text after the NUL, which a
  // plain literal would lose, and 0xff occurs nowhere in UTF-8.
  const std::pair<std::string, bool> inputs[] = {
      {"", false}, {std::string(16'385, 'x'), false}, {std::string("a\0b", 3), false}, {"\xff", false},
      {"true\n", true},
  };
  for (const auto& [data, ok] : inputs) {
    Status r = write_terminal_session(registry_, "ws-a", "session-1", data);
    EXPECT_EQ(r.ok(), ok) << data.size();
    if (!ok) {
      EXPECT_EQ(r.error().code, "terminal_input_invalid");
    }
  }
  // The foreground program reads nothing: the terminal's queue fills and the
  // write returns within its bound.
  ASSERT_TRUE(write_terminal_session(registry_, "ws-a", "session-1", "stty -icanon; sleep 1000\n").ok());
  output_until("session-1", "sleep 1000");
  // The largest input accepted, so a failure below comes from the terminal and not from the size
  // check.
  const std::string chunk(16'384, 'x');
  Status last = ok_status();
  const auto start = std::chrono::steady_clock::now();
  // At most 64 writes of 100 ms each come to 6.4 seconds, within the ten allowed below; the loop
  // ends at the first refusal.
  for (int i = 0; i < 64 && last.ok(); ++i) {
    last = write_terminal_session(registry_, "ws-a", "session-1", chunk, std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error().code, "terminal_write_failed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(*remove_terminal_session(registry_, "ws-a", "session-1"));
}

TEST_F(TerminalSessionTest, ClosingEndsTheShellAndItsBackgroundJobs) {
  ASSERT_TRUE(open("session-1").ok());
  ASSERT_TRUE(write_terminal_session(registry_, "ws-a", "session-1", "sleep 1000 & echo \"job=$!=\"\n").ok());
  std::string out = output_until("session-1", "=\r\n");
  std::smatch m;
  // Requires digits, so the echoed "job=$!=" cannot match, only the line with the job's real
  // process id.
  ASSERT_TRUE(std::regex_search(out, m, std::regex("job=([0-9]+)="))) << out;
  const pid_t job = std::stoi(m[1].str());
  // Keeps the session past its removal, so that its flag and exit state can still be examined.
  auto session = *find_terminal_session(registry_, "ws-a", "session-1");
  ASSERT_TRUE(*remove_terminal_session(registry_, "ws-a", "session-1"));
  EXPECT_FALSE(session->alive->load());
  EXPECT_TRUE(eventually([&] {
    const std::string text = zarim::testing::proc_text("/proc/" + std::to_string(job) + "/stat");
    // Either the process is gone and its file is empty, or it is a zombie waiting for its parent;
    // both mean that the job has ended.
    return text.empty() || text.find(") Z") != std::string::npos;
  }));
  // The waiter records the kill as 128 + SIGKILL.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(session->exit->mutex);
    // SIGKILL is 9, so the expected code is 137.
    return session->exit->code == 128u + SIGKILL;
  }));
}

// A process that left the shell's session keeps the terminal open; closing
// still ends the reader, and the process then finds its terminal gone.
TEST_F(TerminalSessionTest, ClosingLetsGoOfATerminalAProcessOutsideTheSessionHolds) {
  ASSERT_TRUE(open("session-1").ok());
  const fs::path gone = workspace_.root / "terminal-gone";
  // setsid moves the process into a session of its own, out of reach of the kill. The empty quotes
  // inside the word keep the echoed command from matching "detached", so the wait below ends only
  // on the process's own output. Its read returns once the terminal is gone, and the file then
  // records the status.
  ASSERT_TRUE(write_terminal_session(registry_, "ws-a", "session-1",
                                     "setsid sh -c 'echo de\"\"tached; read -r line; echo \"$?\" > terminal-gone' &\n")
                  .ok());
  // Out of the shell's session before the close kills that session.
  output_until("session-1", "detached\r\n");
  ASSERT_TRUE(*remove_terminal_session(registry_, "ws-a", "session-1"));
  // The reader has to end within ten seconds although that process had the terminal open.
  EXPECT_TRUE(registry_.workers->finish(std::chrono::seconds(10)).empty());
  // The redirection creates the file before echo writes to it, so the size is tested along with
  // its existence.
  EXPECT_TRUE(eventually([&] { return fs::exists(gone) && fs::file_size(gone) > 0; }));
}

TEST_F(TerminalSessionTest, ParallelOpensNeverExceedTheLimitNorLeaveAShell) {
  std::vector<std::thread> threads;
  std::atomic<int> opened{0};
  // Eight threads share six ids: threads 6 and 7 repeat ids 0 and 1. Opens thus race for the same
  // id and for the four places at once.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (open("parallel-" + std::to_string(i % 6)).ok()) opened.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  std::size_t registered = 0;
  {
    std::lock_guard lock(registry_.mutex);
    registered = registry_.entries.size();
  }
  EXPECT_LE(registered, kMaxTerminalSessions);
  // Each successful open must match one entry; more successes than entries would mean that one
  // session had replaced another.
  EXPECT_EQ(static_cast<std::size_t>(opened.load()), registered);
  // Every shell that was not registered has been killed and reaped.
  EXPECT_TRUE(eventually([&] { return live_children() == static_cast<int>(registered); }));
}

TEST_F(TerminalSessionTest, AWorkspaceClosedDuringTheOpenGetsNoSession) {
  // The flag is already false when the open begins, so its first check refuses and no shell is
  // started. That is why the children are counted at once, without polling.
  workspace_.active->store(false);
  EXPECT_EQ(open("session-1").error().code, "workspace_not_open");
  EXPECT_EQ(live_children(), 0);
}

}  // namespace
}  // namespace zarim
