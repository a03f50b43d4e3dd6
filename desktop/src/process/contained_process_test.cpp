/*
 * Runs real shell scripts through run_contained_process and checks what comes back, what is left
 * on disk and which processes survive; a few tests call contained_process_environment and
 * append_live_output directly. The fixture builds a temporary tree and a context whose launcher,
 * masks and environment lookup point into it. A test takes a request from sh(), changes a field or
 * two and passes it to run(). Tests that stop or watch a run keep their own shared pointers to its
 * cells or live record, because the request is moved into the runner. After each fixture test,
 * tear-down checks that no private directory remains.
 */
#include "desktop/src/process/contained_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/src/lib/unique_fd.h"
#include "desktop/src/state/workspace_registry.h"
#include "platform/sandbox/sandbox_launcher.h"
#include "platform/sandbox/testing/processes_naming.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Fails the nth call of one kind with an errno value.
class FailingCalls : public ProcessFileCalls {
 public:
  // An empty kind matches no call, so an object with the default fields passes everything through
  // to the system. The three fields are set before the run; nth is used up by it.
  std::string kind;
  int nth = 1;
  int error = EACCES;
  int make_directory(const std::string& p, mode_t m) override {
    return fail("mkdir") ? error : ProcessFileCalls::make_directory(p, m);
  }
  int change_mode(const std::string& p, mode_t m) override {
    return fail("chmod") ? error : ProcessFileCalls::change_mode(p, m);
  }
  int create_exclusive(const std::string& p, mode_t m) override {
    // The error is negated because create_exclusive returns a descriptor on success, so a positive
    // errno value would be taken for an open file.
    return fail("create") ? -error : ProcessFileCalls::create_exclusive(p, m);
  }
  int canonicalize(const std::string& p, std::string& out) override {
    return fail("canonicalize") ? error : ProcessFileCalls::canonicalize(p, out);
  }
  int spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* a, const posix_spawnattr_t* at,
            char* const argv[], char* const envp[]) override {
    return fail("spawn") ? error : ProcessFileCalls::spawn(pid, path, a, at, argv, envp);
  }

 private:
  // The kind is compared first, so nth counts down only on calls of that kind. With "chmod" and
  // nth 2, the first chmod leaves 1 and passes, the second reaches 0 and fails, and a third goes
  // to -1 and passes: one call fails per object.
  bool fail(const char* k) { return kind == k && --nth == 0; }
};

// Gives each test a tree of its own below /tmp, with separate folders for the working directory,
// the temporary directory, the home and the masked data, so that a write or read in the wrong
// place shows up in a known folder.
class ContainedProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it has to be a writable copy and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zarim-contained-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // The root is made canonical because the runner resolves the temporary directory before it
    // builds the private path, and a test compares that path with tmp_ as text. With a link in the
    // root the two would differ.
    root_ = fs::canonical(pattern);
    work_ = root_ / "work";
    tmp_ = root_ / "tmp";
    home_ = root_ / "home";
    data_ = root_ / "data";
    for (const auto& d : {work_, tmp_, home_, data_}) fs::create_directories(d);
    // Gives the mask something to hide: a test tries to read this file from inside the sandbox and
    // expects to fail.
    std::ofstream(data_ / "secret") << "key";
    // TMPDIR steers the private directories into tmp_, where private_dirs() looks for them.
    // SECRET_TOKEN is there to be dropped: it must not turn up in a child's environment.
    env_ = {{"PATH", "/usr/bin:/bin"}, {"HOME", home_.string()}, {"TMPDIR", tmp_.string()}, {"LANG", "C.UTF-8"},
            {"USER", "tester"}, {"SECRET_TOKEN", "never-copied"}};
    context_.launcher = std::make_shared<const SandboxLauncher>(fs::path(ZARIM_SANDBOX_LAUNCHER_PATH));
    context_.masks = {data_.string()};
    // The lookup goes to env_ at the moment of the call, so a test can change a variable between
    // two runs without building a new context. It holds a pointer to the fixture and is good only
    // as long as that lives.
    context_.getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      return it == env_.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    table_ = std::make_shared<ProcessRegistrationTable>();
    session_.info.id = "ws-1";
    // A cleared flag would mean that the workspace was closed, so it starts as true for the
    // registrations made from this session.
    session_.active = std::make_shared<std::atomic<bool>>(true);
  }
  void TearDown() override {
    // This has to come before the tree is removed, or there would be nothing left to find. It
    // covers refused and killed runs as well as successful ones.
    EXPECT_TRUE(private_dirs().empty()) << "a private directory was left";
    fs::remove_all(root_);
  }

  std::vector<fs::path> private_dirs() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp_)) {
      if (e.path().filename().string().starts_with("zarim-code-exec-")) out.push_back(e.path());
    }
    return out;
  }

  // The defaults are meant not to get in the way: 20 s is far more than the scripts need unless a
  // test shortens it, and 65536 bytes hold their whole output. The working directory is given by
  // name only, with no held descriptor.
  ContainedProcessRequest sh(const std::string& script, bool full_access = false) const {
    ContainedProcessRequest r;
    r.program = "/bin/sh";
    r.argv = {"-c", script};
    r.cwd = work_;
    r.timeout_ms = 20000;
    r.max_output_bytes = 65536;
    r.full_access = full_access;
    return r;
  }
  Result<ProcessOutcome> run(ContainedProcessRequest r) { return run_contained_process(std::move(r), context_); }
  ProcessRegistration registration(const std::string& run_id = "run-1",
                                   std::optional<RegistrationGrant> grant = std::nullopt) {
    auto r = register_process(session_, run_id, table_, std::move(grant));
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns one.
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }
  // Reads the output of env back into a map. It takes one variable per line, so a value with a
  // line break in it would be cut at the break; a name that occurs twice keeps its last value.
  static std::map<std::string, std::string> parse_env(const std::string& text) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      // On a last line without a newline, end is npos and the length runs past the text, which
      // substr cuts to what is there. The next line then sets start to the text's size and so ends
      // the loop.
      std::string line = text.substr(start, end - start);
      start = end == std::string::npos ? text.size() : end + 1;
      // Only the first equals sign splits, so a value may hold more of them: "A=b=c" gives A the
      // value "b=c". Lines with none are skipped.
      auto eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }

  fs::path root_, work_, tmp_, home_, data_;
  std::map<std::string, std::string> env_;
  ContainedRunContext context_;
  std::shared_ptr<ProcessRegistrationTable> table_;
  WorkspaceSession session_;
};

TEST_F(ContainedProcessTest, HeadIsCapturedAndTheLiveTailKeepsTheEnd) {
  // The script prints 108894 bytes, far over the limit of 1000, so the captured head and the live
  // tail are two different pieces of the same output.
  auto r = sh("seq 1 20000");
  r.max_output_bytes = 1000;
  r.live_output = std::make_shared<LiveProcessOutput>();
  // The second pointer keeps the record reachable after the request has been moved into the
  // runner.
  auto live = r.live_output;
  auto out = run(std::move(r));
  ASSERT_TRUE(out.ok()) << out.error().message;
  std::string all;
  for (int i = 1; i <= 20000; ++i) all += std::to_string(i) + "\n";
  // The result keeps the first 1000 bytes while the live record keeps the last 1000. Both are cut
  // by bytes, so either may begin or end inside a number.
  EXPECT_EQ(out->stdout_text, all.substr(0, 1000));
  EXPECT_TRUE(out->stdout_truncated);
  EXPECT_FALSE(out->stderr_truncated);
  EXPECT_EQ(out->exit_code(), 0);
  EXPECT_EQ(live->stdout_stream.tail, all.substr(all.size() - 1000));
  EXPECT_TRUE(live->stdout_stream.truncated);
}

TEST_F(ContainedProcessTest, ALimitOfZeroCapturesNothing) {
  auto r = sh("echo out; echo err >&2");
  r.max_output_bytes = 0;
  auto out = run(std::move(r));
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(out->stdout_text, "");
  EXPECT_TRUE(out->stdout_truncated);
  EXPECT_TRUE(out->stderr_truncated);
  // The control for the zero limit: a stream counts as truncated only when bytes arrived and were
  // dropped. A program that prints nothing is not marked, even though no byte could have been
  // kept.
  auto quiet = sh("true");
  quiet.max_output_bytes = 0;
  auto q = run(std::move(quiet));
  ASSERT_TRUE(q.ok());
  EXPECT_FALSE(q->stdout_truncated);
}

TEST_F(ContainedProcessTest, ASecretSplitAcrossTwoWritesIsWithheld) {
  // The shell joins the adjacent quotes, and the pause makes it likely that the two halves of the
  // token reach the reader in separate chunks. It is found only if the end of the earlier chunk is
  // searched together with the next one.
  auto r = sh("printf 'id AK''IAQ7W3'; sleep 0.1; printf 'E9R1T5Y2U8I4 done'; echo fine >&2");
  r.live_output = std::make_shared<LiveProcessOutput>();
  auto live = r.live_output;
  auto out = run(std::move(r));
  ASSERT_TRUE(out.ok()) << out.error().message;
  // The whole stream is replaced, including the harmless words around the token, and is marked as
  // truncated although it is far below the limit. The other stream is judged on its own and stays
  // as it was.
  EXPECT_EQ(out->stdout_text, "[REDACTED]");
  EXPECT_TRUE(out->stdout_truncated);
  EXPECT_EQ(out->stderr_text, "fine\n");
  EXPECT_FALSE(out->stderr_truncated);
  EXPECT_TRUE(live->stdout_stream.secret);
  EXPECT_EQ(live->stdout_stream.tail, "");
  EXPECT_FALSE(live->stderr_stream.secret);
  EXPECT_EQ(live->stderr_stream.tail, "fine\n");
}

TEST_F(ContainedProcessTest, ABackgroundMemberOfTheGroupKeepsTheRunGoing) {
  // The shell itself exits right after printing "early". The subshell stays in its process group,
  // so the run goes on for the 0.3 s until that ends, and its line is still captured.
  auto out = run(sh("(sleep 0.3; echo late) & echo early"));
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(out->stdout_text, "early\nlate\n");
  EXPECT_GE(out->duration_ms, 300u);
}

// A sandboxed run's escapee ends with the run; a direct run's survives it and,
// holding the output pipe, times the drain out. The runner's reader of that
// pipe is gone when the run returns: the escapee's next write finds no reader.
TEST_F(ContainedProcessTest, ASetsidEscapeeHoldingStdout) {
  auto sandboxed = run(sh("setsid sleep 30 & echo started"));
  ASSERT_TRUE(sandboxed.ok()) << sandboxed.error().message;
  EXPECT_EQ(sandboxed->stdout_text, "started\n");
  EXPECT_EQ(sandboxed->exit_code(), 0);
  // 2250 ms is how long the runner waits for a pipe that stays open. Ending sooner shows that the
  // escapee was gone and its end of the pipe closed, not that the wait ran out.
  EXPECT_LT(sandboxed->duration_ms, 2250u);

  auto started = std::chrono::steady_clock::now();
  // The escapee ignores SIGPIPE, so that a write to a pipe without a reader gives it an error to
  // record instead of killing it. It waits for the file "go" for at most 1500 steps of 20 ms,
  // about 30 s. The result is written under another name and then moved, so the test cannot read a
  // half-written file.
  auto direct = run(
      sh("setsid sh -c 'trap \"\" PIPE; i=0; while [ ! -e go ] && [ $i -lt 1500 ]; do sleep 0.02; i=$((i+1)); done; "
         "if echo more 2>/dev/null; then r=read; else r=closed; fi; echo $r > outcome.tmp; mv outcome.tmp outcome' "
         "& echo started",
         true));
  const auto returned = std::chrono::steady_clock::now();
  // Created only after the runner has returned, so the escapee's write is sure to come later than
  // the end of the run.
  std::ofstream(work_ / "go").close();
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().code, "process_pipe_drain_timeout");
  EXPECT_EQ(*direct.error().details, (Json{{"channel", "stdout"}}));
  EXPECT_GE(returned - started, 2250ms);
  // Up to 3000 waits of 10 ms, about 30 s, in line with the escapee's own limit.
  for (int i = 0; i < 3000 && !fs::exists(work_ / "outcome"); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream outcome(work_ / "outcome");
  std::string seen((std::istreambuf_iterator<char>(outcome)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, "closed\n") << "the escapee's write after the run found the runner still reading";
}

// Processes that leave the run's group (each appends to a file until it is
// killed) are gone when the runner returns from a stop, a time-out or the
// program's own end, so nothing writes afterwards; outside the sandbox they
// survive all three.
TEST_F(ContainedProcessTest, NoProcessOutlivesASandboxedRun) {
  enum class End { kStop, kTimeOut, kExit };
  struct Case {
    std::string name;
    std::string start;
    End end;
  };
  const std::vector<Case> cases = {
      {"setsid after a stop", "setsid sh -c 'while :; do echo x >> F; sleep 0.02; done'", End::kStop},
      {"setsid -f after a time-out", "setsid -f sh -c 'while :; do echo x >> F; sleep 0.02; done'", End::kTimeOut},
      {"setpgid after a stop",
       "perl -e 'setpgrp; exec @ARGV' sh -c 'while :; do echo x >> F; sleep 0.02; done' </dev/null >/dev/null 2>&1 &",
       End::kStop},
      {"double fork after the end", "setsid sh -c '(while :; do echo x >> F; sleep 0.02; done) &'", End::kExit},
  };
  int index = 0;
  for (const auto& c : cases) {
    // Every way of escaping is also run in direct mode as a control. Without it, an empty list of
    // survivors could just mean that the script had never left the group.
    for (const bool sandboxed : {true, false}) {
      // The file name is also what the processes are found by afterwards, so each of the eight
      // runs gets its own. A shared name would count the survivors of another run.
      const std::string file = (work_ / ("survivor-" + std::to_string(index++))).string();
      std::string start = c.start;
      // Puts the path in for each F and goes on searching after the inserted text, because the
      // random part of the path can itself hold an F and would otherwise be replaced again without
      // end.
      for (auto at = start.find('F'); at != std::string::npos; at = start.find('F', at + file.size())) {
        start.replace(at, 1, file);
      }
      // Where the start command returns, the shell waits until the survivor has written and only
      // then exits or turns into a long sleep. An exit before that could end the run with nothing
      // to outlive it.
      auto r = sh(start + " </dev/null >/dev/null 2>&1; while [ ! -s " + file + " ]; do sleep 0.01; done; " +
                      (c.end == End::kExit ? "exit 0" : "exec sleep 1000"),
                  !sandboxed);
      // Must leave time for the survivor to start and write, since the file is checked for content
      // after the run.
      if (c.end == End::kTimeOut) r.timeout_ms = 3000;
      std::thread stopper;
      if (c.end == End::kStop) {
        r.registration = registration("run-" + std::to_string(index));
        // The stop comes once the run has published its process and the
        // survivor has written. A stop before the run publishes it ends the
        // run as cancelled before its start, even when, on a busy machine,
        // the program has already run.
        stopper = std::thread([stop = r.registration->cells().stop_requested, pid = r.registration->cells().pid,
                               file] {
          // The file may not exist yet. With an error code the size query reports this instead of
          // throwing, which in this thread would end the whole test program; the loop goes on
          // while the code is set.
          std::error_code ec;
          while (pid->load() == 0 || fs::file_size(file, ec) == 0 || ec) std::this_thread::sleep_for(5ms);
          stop->store(true);
        });
      }
      auto out = run(std::move(r));
      if (stopper.joinable()) stopper.join();
      ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().message;
      ASSERT_GT(fs::file_size(file), 0u) << c.name << ": the survivor never ran";
      // Taken before the clean-up below, which would otherwise hide what the run left behind.
      const auto left = testing_support::processes_naming(file);
      if (sandboxed) {
        EXPECT_TRUE(left.empty()) << c.name << ": " << left.size() << " processes outlived the run";
      } else {
        EXPECT_FALSE(left.empty()) << c.name << ": the control left nothing behind";
      }
      // Ends the survivors of the direct runs, which would otherwise go on appending to files in a
      // tree that tear-down removes.
      for (pid_t p : left) ::kill(p, SIGKILL);
    }
  }
}

// Readers scheduled late, as on a loaded machine: the first read of each
// stream comes 400 ms after the child has ended. Lives for the process, as
// readers may.
class SlowReaderCalls : public ProcessFileCalls {
 public:
  // Shared by both reader threads, hence atomic. A thread asleep in its first read cannot make a
  // second one, so the two delayed calls fall to different streams.
  std::atomic<int> reads{0};
  ssize_t read_pipe(int fd, void* buffer, std::size_t size) override {
    if (reads.fetch_add(1) < 2) std::this_thread::sleep_for(400ms);
    return ProcessFileCalls::read_pipe(fd, buffer, size);
  }
};

TEST_F(ContainedProcessTest, ASlowReaderOfAClosedPipeKeepsTheWholeOutput) {
  // Static because a reader may still use the object after the run, when one on the stack would be
  // gone. The count is set back next, as it would otherwise carry over if the test is repeated in
  // the same process.
  static SlowReaderCalls calls;
  calls.reads = 0;
  context_.calls = &calls;
  auto r = sh("echo whole", true);
  auto out = run(std::move(r));
  context_.calls = &system_process_file_calls();
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(out->stdout_text, "whole\n");
  EXPECT_FALSE(out->stdout_truncated);
  // Three is the least that a full read takes: one for the text and one on each stream that finds
  // its end.
  EXPECT_GE(calls.reads.load(), 3);  // both streams were read late
}

TEST_F(ContainedProcessTest, TimeOutKillsTheGroupAndKeepsTheOutput) {
  // Direct mode and a time-out long enough for the shell to print first on a
  // loaded machine.
  auto r = sh("echo begun; exec sleep 10", true);
  r.timeout_ms = 1500;
  auto out = run(std::move(r));
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_TRUE(out->timed_out);
  EXPECT_FALSE(out->cancelled);
  EXPECT_EQ(out->exit_code(), std::nullopt);
  ASSERT_TRUE(out->wait_status);
  EXPECT_TRUE(WIFSIGNALED(*out->wait_status));
  EXPECT_EQ(out->stdout_text, "begun\n");
  EXPECT_LT(out->duration_ms, 5000u);
}

TEST_F(ContainedProcessTest, AStopEndsTheRunWithinOneSupervisionPeriod) {
  auto r = sh("sleep 10");
  r.registration = registration();
  auto stop = r.registration->cells().stop_requested;
  // Both cells are taken before the request is moved away. The process id stays 0 until the run
  // has published its child, which tells the stopper that a stop will now meet a running program.
  auto pid = r.registration->cells().pid;
  std::chrono::steady_clock::time_point stopped_at;
  std::thread stopper([&] {
    while (pid->load() == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    stopped_at = std::chrono::steady_clock::now();
    stop->store(true);
  });
  auto out = run(std::move(r));
  // Read before the join, so that the measured time does not include waiting for the stopper. The
  // stopper's own time stamp is read only after the join, which makes that access free of a race.
  auto ended = std::chrono::steady_clock::now();
  stopper.join();
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_TRUE(out->cancelled);
  EXPECT_FALSE(out->timed_out);
  // One 25 ms period and the readers' end; the bound leaves room for a
  // loaded machine, far below the 10 s the program would take.
  EXPECT_LT(ended - stopped_at, 1000ms);
  EXPECT_TRUE(table_->entries.empty()) << "the registration was released";
}

TEST_F(ContainedProcessTest, StopFlagAndGrantDeadlineBeforeTheStart) {
  auto stopped = sh("touch started");
  stopped.registration = registration("run-stop");
  // Set before the run begins, so the outcome is an error and not a cancelled run: the caller can
  // tell that the program never started.
  stopped.registration->cells().stop_requested->store(true);
  auto a = run(std::move(stopped));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().code, "command_cancelled_before_start");
  EXPECT_EQ(a.error().message, "The command was cancelled before its process started.");
  EXPECT_EQ(*a.error().details, (Json{{"runId", "run-stop"}}));

  auto expired = sh("touch started");
  expired.registration =
      registration("run-late", RegistrationGrant{"g", std::chrono::system_clock::now() - std::chrono::seconds(1)});
  auto b = run(std::move(expired));
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().code, "mission_grant_expired");
  EXPECT_EQ(*b.error().details, (Json{{"runId", "run-late"}}));
  EXPECT_FALSE(fs::exists(work_ / "started"));
  EXPECT_TRUE(table_->entries.empty());

  // The deadline lies 1 s ahead, so the start is allowed and the grant runs out during the sleep.
  // The request's own limit is 20 s, so only the deadline can have ended it, and it is reported as
  // a time-out.
  auto passing = sh("sleep 10", true);
  passing.registration =
      registration("run-passing", RegistrationGrant{"g", std::chrono::system_clock::now() + 1000ms});
  auto c = run(std::move(passing));
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_TRUE(c->timed_out);
}

// Takes the run's entry out of the table, or puts another under the same id, between registering
// and running. The runner has to compare the entry itself and not just the id: a replaced one
// gives a different error and must not be removed on release.
TEST_F(ContainedProcessTest, ArmingRefusesALostOrChangedRegistration) {
  for (bool replace : {false, true}) {
    auto r = sh("sleep 10; touch survived");
    r.registration = registration();
    {
      // The inner block lets go of the mutex before the run, which works on the same table from
      // this thread.
      std::lock_guard lock(table_->mutex);
      table_->entries.clear();
      if (replace) table_->entries["run-1"] = std::make_shared<ProcessRegistrationEntry>();
    }
    auto out = run(std::move(r));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().code, replace ? "process_registration_changed" : "process_registration_lost");
    std::lock_guard lock(table_->mutex);
    EXPECT_EQ(table_->entries.size(), replace ? 1u : 0u) << "another run's entry stays";
    table_->entries.clear();
  }
  EXPECT_FALSE(fs::exists(work_ / "survived"));
}

TEST_F(ContainedProcessTest, EnvironmentOfEachMode) {
  // Created so that there is a toolchain folder for RUSTUP_HOME to name in the sandboxed run,
  // whose HOME no longer leads to it.
  fs::create_directories(home_ / ".rustup");
  // The extra line has the NAME=value form so that parse_env picks it up with the variables. It
  // shows that the file named by GIT_CONFIG_GLOBAL exists while the run lasts, which cannot be
  // checked once the directory is removed.
  auto r = sh("env; test -f \"$GIT_CONFIG_GLOBAL\" && echo GITCONFIG_EXISTS=yes");
  r.git_mode = true;
  r.git_config = {{"filter.x y.clean", ""}, {"core.pager", "cat"}};
  auto seatbelt = run(std::move(r));
  ASSERT_TRUE(seatbelt.ok()) << seatbelt.error().message;
  auto env = parse_env(seatbelt->stdout_text);
  const std::string d = env["HOME"];
  EXPECT_THAT(d, HasSubstr(tmp_.string() + "/zarim-code-exec-"));
  // One for the slash, 16 for the prefix "zarim-code-exec-" and 36 for a UUID in its usual text
  // form.
  EXPECT_EQ(d.size(), tmp_.string().size() + 1 + 16 + 36);
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) EXPECT_EQ(env[name], d) << name;
  EXPECT_EQ(env["XDG_CACHE_HOME"], d + "/cache");
  EXPECT_EQ(env["CARGO_HOME"], d + "/cargo-home");
  EXPECT_EQ(env["NPM_CONFIG_USERCONFIG"], d + "/npm-userconfig");
  EXPECT_EQ(env["PIP_CONFIG_FILE"], d + "/pip.conf");
  EXPECT_EQ(env["GIT_CONFIG_GLOBAL"], d + "/gitconfig");
  EXPECT_EQ(env["GITCONFIG_EXISTS"], "yes");
  EXPECT_EQ(env["GIT_OPTIONAL_LOCKS"], "0");
  EXPECT_EQ(env["GIT_CONFIG_NOSYSTEM"], "1");
  EXPECT_EQ(env["GIT_ATTR_NOSYSTEM"], "1");
  EXPECT_EQ(env["GIT_CONFIG_COUNT"], "2");
  EXPECT_EQ(env["GIT_CONFIG_KEY_0"], "filter.x y.clean");
  EXPECT_EQ(env["GIT_CONFIG_VALUE_0"], "");
  EXPECT_EQ(env["GIT_CONFIG_KEY_1"], "core.pager");
  EXPECT_EQ(env["GIT_CONFIG_VALUE_1"], "cat");
  EXPECT_EQ(env["RUSTUP_HOME"], (home_ / ".rustup").string());
  EXPECT_EQ(env["NO_COLOR"], "1");
  EXPECT_EQ(env["TERM"], "dumb");
  EXPECT_EQ(env["CI"], "1");
  EXPECT_EQ(env["LANG"], "C.UTF-8");
  // Absence is asked with contains, because looking a name up with [] would add it to the map.
  EXPECT_FALSE(env.contains("SECRET_TOKEN"));
  EXPECT_FALSE(env.contains("USER"));
  EXPECT_THAT(env["PATH"], HasSubstr("/usr/bin"));

  auto direct = run(sh("env", true));
  ASSERT_TRUE(direct.ok()) << direct.error().message;
  auto denv = parse_env(direct->stdout_text);
  EXPECT_EQ(denv["HOME"], home_.string());
  EXPECT_EQ(denv["TMPDIR"], tmp_.string());
  EXPECT_EQ(denv["USER"], "tester");
  EXPECT_EQ(denv["NPM_CONFIG_GLOBALCONFIG"], "/dev/zarim-code-empty-global-npmrc");
  EXPECT_FALSE(denv.contains("GIT_CONFIG_GLOBAL"));
  EXPECT_FALSE(denv.contains("GIT_CONFIG_COUNT"));
  EXPECT_FALSE(denv.contains("RUSTUP_HOME"));

  // A home that is not an absolute path is not used to build RUSTUP_HOME, so the variable is left
  // out.
  env_["HOME"] = "relative/home";
  auto relative = run(sh("env"));
  ASSERT_TRUE(relative.ok());
  EXPECT_FALSE(parse_env(relative->stdout_text).contains("RUSTUP_HOME"));
}

TEST(ContainedProcessEnvironment, AGitRunNamesItsRepositoryAndAllowsNoTransport) {
  // A lookup that knows no variable leaves only the fixed values and those made from the
  // arguments.
  auto none = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  auto as_map = [](const std::vector<std::string>& entries) {
    std::map<std::string, std::string> out;
    for (const auto& e : entries) out[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    return out;
  };
  auto pinned = as_map(contained_process_environment(none, "/usr/bin", true, "/tmp/p", {},
                                                     GitRepositoryEnvironment{"/w/.git", "/w/.git", "/w"}));
  EXPECT_EQ(pinned["GIT_DIR"], "/w/.git");
  // When the common directory equals the git directory the variable is left out; the second call
  // below uses "/c", which differs, and gets it. In the same way, a missing work tree gives no
  // variable at all.
  EXPECT_FALSE(pinned.contains("GIT_COMMON_DIR"));
  EXPECT_EQ(pinned["GIT_WORK_TREE"], "/w");
  EXPECT_EQ(pinned["GIT_NO_LAZY_FETCH"], "1");
  ASSERT_TRUE(pinned.contains("GIT_ALLOW_PROTOCOL"));
  EXPECT_EQ(pinned["GIT_ALLOW_PROTOCOL"], "");
  EXPECT_EQ(pinned["GIT_PROXY_COMMAND"], "");
  auto configured = as_map(contained_process_environment(none, "/usr/bin", true, "/tmp/p", {},
                                                         GitRepositoryEnvironment{"/w/.git", "/c", std::nullopt}));
  EXPECT_FALSE(configured.contains("GIT_WORK_TREE"));
  EXPECT_EQ(configured["GIT_COMMON_DIR"], "/c");
}

// A variable set again keeps its place; the build is linear, so a run with
// very many configuration entries is prepared at once.
TEST(ContainedProcessEnvironment, IsBuiltInLinearTime) {
  auto none = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  std::vector<std::pair<std::string, std::string>> config;
  // Each pair becomes a key and a value variable, so this asks for over 200000 entries. Their
  // indexes run from 0 to 99999.
  for (int i = 0; i < 100000; ++i) config.emplace_back("alias.a" + std::to_string(i), "x");
  const auto started = std::chrono::steady_clock::now();
  auto env = contained_process_environment(none, "/usr/bin", true, "/tmp/p", config);
  const auto took = std::chrono::steady_clock::now() - started;
  // A search per variable takes minutes here; the sanitizer build on a busy
  // machine takes a few seconds.
  EXPECT_LT(took, 30s);
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.rfind("GIT_CONFIG_KEY_", 0) == 0; }),
            100000);
  EXPECT_NE(std::find(env.begin(), env.end(), "GIT_CONFIG_KEY_99999=alias.a99999"), env.end());
  // Set twice (fixed value, then the private folder's): one entry, the later
  // value, in the first place.
  const auto globals = std::count_if(env.begin(), env.end(),
                                     [](const std::string& e) { return e.rfind("GIT_CONFIG_GLOBAL=", 0) == 0; });
  EXPECT_EQ(globals, 1);
  EXPECT_NE(std::find(env.begin(), env.end(), "GIT_CONFIG_GLOBAL=/tmp/p/gitconfig"), env.end());
}

TEST_F(ContainedProcessTest, SeatbeltWritesOnlyBelowTheWorkingAndPrivateDirectories) {
  // The parts are joined with &&, and ! turns an expected failure into success. "ok" is printed
  // only if both allowed writes work and both the write to the home and the read of the masked
  // file are refused.
  auto out = run(sh("echo a > here && echo b > \"$HOME/private\" && ! echo c > " + (home_ / "x").string() +
                    " 2>/dev/null && ! cat " + (data_ / "secret").string() + " 2>/dev/null && echo ok"));
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(out->stdout_text, "ok\n");
  EXPECT_TRUE(fs::exists(work_ / "here"));
  EXPECT_FALSE(fs::exists(home_ / "x"));
}

// A read-only run keeps the working directory as it is, for its program and
// for whatever that starts: only the private directory and the null device
// take writes.
TEST_F(ContainedProcessTest, AReadOnlyRunWritesOnlyItsPrivateDirectory) {
  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "writable");
    // The writable round comes first and leaves its file behind, which would make the read-only
    // round look as if it had written.
    fs::remove(work_ / "here");
    // One file is written by a second shell, and the folder is made by a command of the first.
    // Semicolons carry the script past a refused write, so both rounds print "ok" and only what is
    // on disk tells them apart.
    auto r = sh("echo b > \"$HOME/private\" && echo n > /dev/null && sh -c 'echo a > here' 2>/dev/null; "
                "mkdir made 2>/dev/null; echo ok");
    r.read_only = read_only;
    auto out = run(std::move(r));
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(out->stdout_text, "ok\n");
    EXPECT_EQ(fs::exists(work_ / "here"), !read_only);
    EXPECT_EQ(fs::exists(work_ / "made"), !read_only);
    fs::remove(work_ / "made");
  }
}

// An abandoned run ends within a supervision period, as a time-out.
TEST_F(ContainedProcessTest, AnAbandonedRunEndsAsATimeOut) {
  auto abandon = std::make_shared<std::atomic<bool>>(false);
  auto r = sh("echo begun; sleep 10");
  r.abandon = abandon;
  r.live_output = std::make_shared<LiveProcessOutput>();
  std::chrono::steady_clock::time_point abandoned_at;
  // The live record is captured by value, because the request it came from is moved into the
  // runner while this thread is still using it.
  std::thread abandoner([&, live = r.live_output] {
    auto begun = [&] {
      // The reader threads may be writing the tail at this moment, so it is looked at only under
      // the record's mutex.
      std::lock_guard lock(live->mutex);
      return !live->stdout_stream.tail.empty();
    };
    while (!begun()) std::this_thread::sleep_for(1ms);
    abandoned_at = std::chrono::steady_clock::now();
    abandon->store(true);
  });
  auto out = run(std::move(r));
  const auto ended = std::chrono::steady_clock::now();
  abandoner.join();
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_TRUE(out->timed_out);
  EXPECT_FALSE(out->cancelled);
  EXPECT_EQ(out->stdout_text, "begun\n");
  // As for a stop: far below the 10 s the program would take.
  EXPECT_LT(ended - abandoned_at, 1000ms);
}

TEST_F(ContainedProcessTest, WorkingDirectoryNamesInTheProfile) {
  // Quotes, a backslash and spaces are all legal in a folder name and must reach the sandbox
  // unchanged, so the run works and writes there.
  fs::path odd = root_ / "a \"quoted\" \\ dir";
  fs::create_directories(odd);
  auto r = sh("echo x > written");
  r.cwd = odd;
  auto out = run(std::move(r));
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_TRUE(fs::exists(odd / "written"));

  // A tab is a control character, and a path that holds one is refused before anything starts,
  // although the folder exists.
  fs::path control = root_ / "tab\there";
  fs::create_directories(control);
  auto c = sh("true");
  c.cwd = control;
  auto refused = run(std::move(c));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "macos_execution_workspace_invalid");
  EXPECT_EQ(refused.error().message, "The macOS execution workspace contains an unsupported character.");

  auto f = sh("true");
  f.cwd = data_ / "secret";
  auto file = run(std::move(f));
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message, "The macOS execution workspace is not a directory.");
}

// A held working directory is where the run stands and writes, whatever its
// name leads to by the start: one whose name a link or a move took over
// since it was checked is refused with words in Seatbelt mode, and nothing
// runs; in direct mode the run stands in the folder itself.
TEST_F(ContainedProcessTest, AHeldWorkingDirectoryIsTheOneTheRunStandsIn) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> change;  // after the folder was opened
    bool full_access;
    const char* refusal;  // nullptr: the run writes in the folder itself
  };
  // Two places to move the folder to: one still inside the workspace and one beside it. Both are
  // refused in Seatbelt mode, as the name no longer leads to the held folder in either case.
  const fs::path away = work_ / "away";
  const fs::path outside = root_ / "outside";
  const Case cases[] = {
      {"as it was", [](const fs::path&) {}, false, nullptr},
      {"a link to the home at its name",
       [&](const fs::path& folder) {
         fs::rename(folder, away);
         fs::create_symlink(home_, folder);
       },
       false, "was moved, or a link or another folder now stands at its name"},
      {"moved inside the workspace", [&](const fs::path& folder) { fs::rename(folder, away); }, false,
       "was moved, or a link or another folder now stands at its name"},
      {"moved out of the workspace", [&](const fs::path& folder) { fs::rename(folder, outside); }, false,
       "was moved, or a link or another folder now stands at its name"},
      {"a link at its name, direct",
       [&](const fs::path& folder) {
         fs::rename(folder, away);
         fs::create_symlink(home_, folder);
       },
       true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = work_ / "sub";
    fs::create_directories(folder);
    // Both descriptors stand for the folders themselves and not for their names, so they go on
    // pointing at the same folders after the renames below. The first marks the boundary that the
    // second must lie in.
    UniqueFd root(::open(work_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    UniqueFd held(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_TRUE(root && held);
    c.change(folder);
    auto r = sh("echo x > written; echo fds: $(ls /proc/self/fd)", c.full_access);
    r.cwd = folder;
    // The request gets plain descriptor numbers; the two owners above stay in scope, keeping the
    // folders open until the runner has returned.
    r.held_cwd = HeldDirectory{held.get(), root.get()};
    auto out = run(std::move(r));
    EXPECT_FALSE(fs::exists(home_ / "written")) << "the run wrote where the link leads";
    if (c.refusal != nullptr) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().code, "process_start_failed");
      EXPECT_THAT(out.error().message, HasSubstr(c.refusal));
      EXPECT_THAT(out.error().message, HasSubstr("nothing was started"));
    } else {
      ASSERT_TRUE(out.ok()) << out.error().message;
      EXPECT_EQ(out->exit_code(), 0) << out->stderr_text;
      // Neither held descriptor reaches the program (ls holds the fourth).
      if (!c.full_access) {
        EXPECT_EQ(out->stdout_text, "fds: 0 1 2 3\n");
      }
    }
    // The folder itself, wherever its name is now, holds the run's file or nothing.
    const std::string where = "/proc/self/fd/" + std::to_string(held.get());
    EXPECT_EQ(fs::exists(fs::path(where) / "written"), c.refusal == nullptr);
    held.reset();
    std::error_code ec;
    // Any of the three names may be missing, depending on the case, so errors are dropped. All
    // must be gone before the next case, whose rename would otherwise meet a leftover.
    for (const fs::path& p : {folder, away, outside}) {
      fs::remove(p, ec);  // a link
      fs::remove_all(p, ec);
    }
  }
}

TEST_F(ContainedProcessTest, StartFailures) {
  // The error must be the same in both modes, although in Seatbelt mode the missing program is met
  // behind the launcher. A missing launcher, tried after the loop, has a code of its own.
  for (bool full : {false, true}) {
    auto r = sh("true", full);
    r.program = "/nonexistent/tool";
    auto out = run(std::move(r));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().code, "process_start_failed") << full;
    EXPECT_EQ(out.error().message, "Unable to start process: No such file or directory (os error 2)") << full;
    EXPECT_EQ(*out.error().details, (Json{{"program", "/nonexistent/tool"}}));
  }
  context_.launcher = std::make_shared<const SandboxLauncher>(fs::path("/nonexistent/launcher"));
  auto out = run(sh("true"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().code, "macos_execution_boundary_unavailable");
  EXPECT_EQ(out.error().message, "The required macOS Seatbelt launcher is unavailable.");
}

// A NUL would cut an argument short at the kernel: `sh -c "touch ran\0; x"`
// would run `touch ran`. Nothing starts, in either mode, whatever the entry.
TEST_F(ContainedProcessTest, ANulInAnyEntryStartsNothing) {
  // Built by count, because a literal converted to a string ends at its first NUL and would give
  // an empty one.
  const std::string nul(1, '\0');
  const std::function<void(ContainedProcessRequest&)> edits[] = {
      [&](ContainedProcessRequest& r) { r.argv[1] = "touch ran" + nul + "; touch other"; },
      [&](ContainedProcessRequest& r) { r.argv.push_back(nul); },
      [&](ContainedProcessRequest& r) { r.program = "/bin/sh" + nul + "x"; },
      [&](ContainedProcessRequest& r) { r.cwd = work_.string() + nul + "x"; },
      [&](ContainedProcessRequest&) { env_["LANG"] = "C" + nul + "x"; },
  };
  for (bool full : {false, true}) {
    for (std::size_t i = 0; i < std::size(edits); ++i) {
      // Undoes the edit of the environment made by the last case, so that each round has exactly
      // one entry with a NUL.
      env_["LANG"] = "C.UTF-8";
      auto r = sh("touch ran", full);
      edits[i](r);
      auto out = run(std::move(r));
      ASSERT_FALSE(out.ok()) << full << " " << i;
      EXPECT_EQ(out.error().code, "process_start_failed") << full << " " << i;
      EXPECT_EQ(out.error().message,
                "Unable to start process: an argument, environment entry or directory holds a NUL character");
      // Tear-down would notice a leftover too, but only here can the message say which mode and
      // edit caused it.
      EXPECT_TRUE(private_dirs().empty()) << full << " " << i;
    }
  }
  EXPECT_FALSE(fs::exists(work_ / "ran"));
}

TEST_F(ContainedProcessTest, EachFailingFileCallReleasesEverything) {
  struct Case {
    std::string kind;
    int nth;
    std::string code;
    std::string message;
  };
  const std::string denied = ": Permission denied (os error 13)";
  // The numbers follow the order of the runner's calls: the working directory is resolved first,
  // then the temporary directory, and the private one last. The fourth create fails when three
  // configuration files already exist, so the clean-up has to remove a filled directory. Adding a
  // call of one of these kinds to the runner shifts the numbers here.
  const Case cases[] = {
      {"canonicalize", 1, "io_error", "Unable to bind the macOS execution workspace" + denied},
      {"canonicalize", 2, "io_error", "Unable to resolve the macOS temporary directory" + denied},
      {"mkdir", 1, "io_error", "Unable to create a private macOS execution directory" + denied},
      {"chmod", 1, "io_error", "Unable to protect the macOS execution directory" + denied},
      {"create", 1, "io_error", "Unable to create a private macOS tool configuration" + denied},
      {"create", 4, "io_error", "Unable to create a private macOS tool configuration" + denied},
      {"chmod", 2, "io_error", "Unable to protect a macOS tool configuration" + denied},
      {"canonicalize", 3, "io_error", "Unable to bind the macOS execution directory" + denied},
      {"spawn", 1, "process_start_failed", "Unable to start process: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    // A new object for each case, since the countdown is used up by one run. The context holds
    // only a bare pointer to it, which is why the system calls are put back after the loop.
    FailingCalls calls;
    calls.kind = c.kind;
    calls.nth = c.nth;
    context_.calls = &calls;
    auto r = sh("touch ran");
    r.registration = registration();
    auto out = run(std::move(r));
    ASSERT_FALSE(out.ok()) << c.kind << c.nth;
    EXPECT_EQ(out.error().code, c.code) << c.kind << c.nth;
    EXPECT_EQ(out.error().message, c.message) << c.kind << c.nth;
    // A failed spawn carries the program in its details and has no kind, so only the file errors
    // are compared here.
    if (c.code == "io_error") {
      EXPECT_EQ(*out.error().details, (Json{{"kind", "PermissionDenied"}}));
    }
    EXPECT_TRUE(private_dirs().empty()) << c.kind << c.nth;
    EXPECT_TRUE(table_->entries.empty()) << c.kind << c.nth;
  }
  context_.calls = &system_process_file_calls();
  EXPECT_FALSE(fs::exists(work_ / "ran"));
}

TEST(LiveOutput, TailAndWindowRules) {
  LiveStreamOutput s;
  append_live_output(s, "abc", 4);
  EXPECT_EQ(s.tail, "abc");
  EXPECT_FALSE(s.truncated);
  // Three bytes and two more make five, one over the limit of 4, so the oldest byte goes: "abc"
  // and "de" leave "bcde".
  append_live_output(s, "de", 4);
  EXPECT_EQ(s.tail, "bcde");
  EXPECT_TRUE(s.truncated);
  LiveStreamOutput exact;
  append_live_output(exact, "wxyz", 4);
  EXPECT_EQ(exact.tail, "wxyz");
  EXPECT_TRUE(exact.truncated) << "a chunk as long as the limit marks the tail";
  LiveStreamOutput big;
  // The window has its own bound of 8192 bytes, whatever the run's limit. With a limit of 10 the
  // tail alone would be too short to search across chunks for a longer secret.
  append_live_output(big, std::string(10000, 'a'), 10);
  EXPECT_EQ(big.window.size(), 8192u);
  append_live_output(big, "", 10);
  LiveStreamOutput secret;
  // Neither chunk is a secret alone; the window carries "AK" over to the second. Once found, the
  // flag stays set, both texts are emptied, and a later chunk adds nothing.
  append_live_output(secret, "AK", 100);
  append_live_output(secret, "IAS1R5H9G6Z1V1U5T5", 100);
  EXPECT_TRUE(secret.secret);
  EXPECT_EQ(secret.tail, "");
  append_live_output(secret, "more", 100);
  EXPECT_EQ(secret.tail, "");
  EXPECT_TRUE(secret.window.empty());
}

}  // namespace
}  // namespace zarim
