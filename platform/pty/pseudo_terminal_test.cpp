/*
 * Exercises the pseudo-terminal code against a real /bin/sh and the live /proc. A test spawns a
 * shell, types command lines into it through the controlling end, and reads back the echoed input
 * mixed with the output, so the search texts are chosen to match the output and not the echo.
 * Shells that do not exit by themselves are ended with kill_session before wait, which would
 * otherwise block. The spawn failure tests look only at the returned step or error number, since
 * no child exists then.
 */
#include "platform/pty/pseudo_terminal.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <regex>
#include <thread>

#include "desktop/src/lib/testing/proc_files.h"

namespace zarim {
namespace {

// Close-on-exec is required here: spawn_on_pty refuses a folder descriptor without it with EINVAL.
UniqueFd open_folder(const char* path) { return UniqueFd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// The folder descriptor is closed on return, which is fine because spawn_on_pty borrows it only
// for the call. A non-void function cannot use ASSERT, so after a failed spawn the EXPECT records
// it and std::get then throws.
PtyProcess spawn_sh(PtySize size = {}) {
  const UniqueFd tmp = open_folder("/tmp");
  PtyCommand command;
  command.program = "/bin/sh";
  command.working_directory = tmp.get();
  command.set_environment = {{"TERM", "xterm-256color"}, {"PS1", "$ "}};
  auto spawned = spawn_on_pty(command, size);
  EXPECT_TRUE(std::holds_alternative<PtyProcess>(spawned));
  return std::get<PtyProcess>(std::move(spawned));
}

// Reads until `needle` appears (or the output ends); returns all read.
std::string read_until(PtyMaster& master, std::string_view needle) {
  std::string all;
  std::array<char, 4096> buf{};
  const StopEvent never;
  // The whole text is searched again after each read, so a needle split across two reads is still
  // found. The stop event is never set: if the needle does not come while the terminal stays open,
  // this blocks.
  while (all.find(needle) == std::string::npos) {
    std::size_t n = master.read_some(buf, never);
    if (n == 0) break;
    all.append(buf.data(), n);
  }
  return all;
}

std::string read_to_end(PtyMaster& master) {
  std::string all;
  std::array<char, 4096> buf{};
  const StopEvent never;
  while (std::size_t n = master.read_some(buf, never)) all.append(buf.data(), n);
  return all;
}

// Polls for up to 400 × 5 ms = 2 s, because a killed process takes a moment to vanish. A zombie
// counts as gone: it has ended and only waits for its parent to reap it.
bool process_gone(pid_t pid) {
  for (int i = 0; i < 400; ++i) {
    const std::string text = zarim::testing::proc_text("/proc/" + std::to_string(pid) + "/stat");
    if (text.empty() || text.find(") Z") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(PseudoTerminal, ShellRunsOnItsOwnControllingTerminalAndReportsItsExit) {
  PtyProcess p = spawn_sh({30, 100});
  // The echo of this line shows the literal $TERM, so finding the expanded value below proves that
  // the shell itself printed it.
  ASSERT_TRUE(p.master->write_all("stty size; pwd; echo \"T=$TERM\"; exit 3\n", std::chrono::seconds(1)));
  std::string out = read_to_end(*p.master);
  EXPECT_NE(out.find("30 100"), std::string::npos) << out;
  EXPECT_NE(out.find("/tmp"), std::string::npos) << out;
  EXPECT_NE(out.find("T=xterm-256color"), std::string::npos) << out;
  EXPECT_EQ(p.child->wait(), 3u);
  // The child was the leader of a session of its own: the ended stream
  // proves no descriptor of the terminal end was left in this process.
  std::array<char, 16> buf{};
  EXPECT_EQ(p.master->read_some(buf, StopEvent()), 0u);
}

TEST(PseudoTerminal, MasterIsCloseOnExecAndResizeReachesTheShell) {
  PtyProcess p = spawn_sh();
  EXPECT_TRUE(::fcntl(p.master->fd(), F_GETFD) & FD_CLOEXEC);
  auto clone = clone_pty_master(*p.master);
  ASSERT_TRUE(clone);
  EXPECT_TRUE(::fcntl((*clone)->fd(), F_GETFD) & FD_CLOEXEC);
  // Resized before the command is typed, so that stty sees the new size. The answer is then read
  // through the clone, which shows that both descriptors reach the same terminal.
  ASSERT_TRUE(p.master->resize({40, 120}));
  ASSERT_TRUE(p.master->write_all("stty size\n", std::chrono::seconds(1)));
  EXPECT_NE(read_until(**clone, "40 120").find("40 120"), std::string::npos);
  p.child->kill_session();
  EXPECT_EQ(p.child->wait(), 128u + SIGKILL);
  p.child->kill_session();  // after the reap: nothing to signal, no failure
}

TEST(PseudoTerminal, KillingTheSessionEndsItsBackgroundJobs) {
  PtyProcess p = spawn_sh();
  // With set -m the job gets a process group of its own, so a signal to the shell's group would
  // miss it; only the search by session finds it.
  ASSERT_TRUE(p.master->write_all("set -m; sleep 1000 & echo \"job=$!=\"\n", std::chrono::seconds(1)));
  // The echoed command ends in a quote before its line break, so this needle first matches the
  // printed result, where the terminal turns \n into \r\n.
  std::string out = read_until(*p.master, "=\r\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("job=([0-9]+)="))) << out;
  pid_t job = std::stoi(m[1].str());
  ASSERT_EQ(::kill(job, 0), 0);
  p.child->kill_session();
  EXPECT_EQ(p.child->wait(), 128u + SIGKILL);
  EXPECT_TRUE(process_gone(job));
}

// A process that left the shell's session keeps the terminal open after the
// session is killed: the read waits on it until told to stop.
TEST(PseudoTerminal, AReadOfATerminalHeldOpenElsewhereEndsWhenStopped) {
  PtyProcess p = spawn_sh();
  // The detached process names itself: an interactive shell starts the job
  // as a group leader, so setsid forks and the job's own pid ($!) is gone.
  ASSERT_TRUE(p.master->write_all("setsid sh -c 'echo \"held=$$=\"; exec sleep 600' &\n", std::chrono::seconds(1)));
  const std::string out = read_until(*p.master, "=\r\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("held=([0-9]+)="))) << out;
  const pid_t held = std::stoi(m[1].str());
  p.child->kill_session();
  EXPECT_EQ(p.child->wait(), 128u + SIGKILL);
  ASSERT_EQ(::kill(held, 0), 0) << "the escaped process is not running";
  StopEvent stop;
  std::array<char, 64> buf{};
  auto reader = std::async(std::launch::async, [&] {
    std::string all;
    while (std::size_t n = p.master->read_some(buf, stop)) all.append(buf.data(), n);
    return all;
  });
  // The shell is already dead and reaped, so a reader still waiting after 100 ms is held by the
  // escaped process alone.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  stop.set();
  reader.get();
  ::kill(held, SIGKILL);
}

TEST(PseudoTerminal, AWriteNobodyReadsGivesUpAtItsBound) {
  PtyProcess p = spawn_sh();
  // Canonical mode discards input beyond its line limit instead of holding up the writer. With it
  // off, unread input fills the buffer and write_all has to wait.
  ASSERT_TRUE(p.master->write_all("stty -icanon; sleep 1000\n", std::chrono::seconds(1)));
  const std::string chunk(16384, 'x');
  const auto start = std::chrono::steady_clock::now();
  bool refused = false;
  // Early chunks may still fit, so up to 64 × 16384 bytes (1 MiB) are offered, stopping at the
  // first refusal.
  for (int i = 0; i < 64 && !refused; ++i) refused = !p.master->write_all(chunk, std::chrono::milliseconds(200));
  EXPECT_TRUE(refused);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  p.child->kill_session();
  EXPECT_TRUE(p.child->wait().has_value());
}

TEST(PseudoTerminal, AMissingProgramOrUnusableFolderFailsTheSpawn) {
  const UniqueFd tmp = open_folder("/tmp");
  PtyCommand command;
  command.program = "/nonexistent/shell";
  command.working_directory = tmp.get();
  auto r = spawn_on_pty(command, {});
  ASSERT_TRUE(std::holds_alternative<PtyFailure>(r));
  EXPECT_EQ(std::get<PtyFailure>(r).step, PtyFailureStep::kSpawn);
  command.program = "/bin/sh";
  // Fails at the descriptor check, before a terminal pair is opened, hence EBADF.
  command.working_directory = -1;
  r = spawn_on_pty(command, {});
  ASSERT_TRUE(std::holds_alternative<PtyFailure>(r));
  EXPECT_EQ(std::get<PtyFailure>(r).error_number, EBADF);
  // One the shell would inherit is refused.
  const UniqueFd inherited(::open("/tmp", O_RDONLY | O_DIRECTORY));
  command.working_directory = inherited.get();
  r = spawn_on_pty(command, {});
  ASSERT_TRUE(std::holds_alternative<PtyFailure>(r));
  EXPECT_EQ(std::get<PtyFailure>(r).error_number, EINVAL);
}

// The shell starts in the folder it was given, whatever stands at its name
// by then, and holds no descriptor of it; a variable named to be left out
// is not inherited.
TEST(PseudoTerminal, TheShellStartsInTheHeldFolderWithoutItsDescriptor) {
  char made[] = "/tmp/zarim-pty-folder-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const std::string away = std::string(made) + "-away";
  // Runs on early ASSERT returns too. Before the rename the made name is a directory, afterwards a
  // symlink or nothing; the three calls cover each stage, and those that do not apply just fail.
  struct Cleanup {
    const char* link;
    std::string folder;
    ~Cleanup() {
      ::unlink(link);
      ::rmdir(folder.c_str());
      ::rmdir(link);
    }
  } cleanup{made, away};
  const UniqueFd held = open_folder(made);
  ASSERT_TRUE(held);
  ASSERT_EQ(::rename(made, away.c_str()), 0);
  // Entering the folder by name would now land in "/", so only a child that used the descriptor
  // passes.
  ASSERT_EQ(::symlink("/", made), 0);
  ::setenv("ZARIM_PTY_LEFT_OUT", "inherited", 1);
  PtyCommand command;
  command.program = "/bin/sh";
  command.working_directory = held.get();
  command.set_environment = {{"PS1", "$ "}};
  command.unset_environment = {"ZARIM_PTY_LEFT_OUT"};
  auto spawned = spawn_on_pty(command, {});
  ::unsetenv("ZARIM_PTY_LEFT_OUT");
  ::unlink(made);
  ASSERT_TRUE(std::holds_alternative<PtyProcess>(spawned));
  PtyProcess p = std::get<PtyProcess>(std::move(spawned));
  // The form ${name-none} gives "none" only for an unset variable; an empty one would print
  // "left==". The echo holds "-none}=", which the needle "=none=" does not match.
  ASSERT_TRUE(p.master->write_all("echo \"left=${ZARIM_PTY_LEFT_OUT-none}=\"\n", std::chrono::seconds(1)));
  EXPECT_NE(read_until(*p.master, "=none=").find("left=none="), std::string::npos);
  struct stat expected {};
  ASSERT_EQ(::fstat(held.get(), &expected), 0);
  const std::string proc = "/proc/" + std::to_string(p.child->pid());
  struct stat cwd {};
  // Device and inode are compared because the folder's name has changed. stat follows the /proc
  // link to the directory itself.
  ASSERT_EQ(::stat((proc + "/cwd").c_str(), &cwd), 0);
  EXPECT_TRUE(cwd.st_dev == expected.st_dev && cwd.st_ino == expected.st_ino) << "the shell stands elsewhere";
  for (const std::string& fd : zarim::testing::directory_names(proc + "/fd")) {
    struct stat open {};
    if (::stat((proc + "/fd/" + fd).c_str(), &open) != 0) continue;
    EXPECT_FALSE(open.st_dev == expected.st_dev && open.st_ino == expected.st_ino) << "the shell holds it as " << fd;
  }
  p.child->kill_session();
  p.child->wait();
}

// Cut at the NUL each of these would name something else ("/bin/sh", an
// empty variable): nothing starts.
TEST(PseudoTerminal, ANulInTheProgramOrEnvironmentFailsTheSpawn) {
  // Built by count, since a string made from the literal "\0" would be empty.
  const std::string nul(1, '\0');
  const UniqueFd tmp = open_folder("/tmp");
  // 0 puts the NUL in the program, 1 in a variable's value, 2 in a variable's name.
  for (int which = 0; which < 3; ++which) {
    PtyCommand command;
    command.program = which == 0 ? "/bin/sh" + nul + "x" : "/bin/sh";
    command.working_directory = tmp.get();
    if (which == 1) command.set_environment = {{"A", "b" + nul + "c"}};
    if (which == 2) command.set_environment = {{"A" + nul, "b"}};
    auto r = spawn_on_pty(command, {});
    ASSERT_TRUE(std::holds_alternative<PtyFailure>(r)) << which;
    EXPECT_EQ(std::get<PtyFailure>(r).step, PtyFailureStep::kSpawn) << which;
    EXPECT_EQ(std::get<PtyFailure>(r).error_number, EINVAL) << which;
  }
}

}  // namespace
}  // namespace zarim
