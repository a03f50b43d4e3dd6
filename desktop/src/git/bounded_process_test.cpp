/*
 * Exercises run_bounded_process with real programs, mostly small shell scripts, so it needs a
 * Linux system with /bin/sh and /proc. The tests cover what is captured, what the child inherits,
 * the output bound, the deadline and failed starts. The two deadline tests have the script print
 * the pid of a background process, then watch that pid to see that the kill reached it as well.
 */
#include "desktop/src/git/bounded_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace zarim {
namespace {

using namespace std::chrono_literals;

// PATH has to be given here because the child inherits nothing, and the scripts call programs such
// as head and sleep by name.
BoundedProcessSpec shell(std::string script) {
  BoundedProcessSpec spec;
  spec.program = "/bin/sh";
  spec.arguments = {"-c", std::move(script)};
  spec.environment = {"PATH=/usr/bin:/bin"};
  return spec;
}

// Whether a process is gone (or a zombie waiting for its new parent).
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself hold spaces or a parenthesis, so the
  // last one is sought. In "12 (sleep) Z 1" the state letter is two places after it.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(BoundedProcess, CapturesBothStreamsAndTheExitStatus) {
  auto ran = run_bounded_process(shell("printf out; printf err >&2; exit 3"));
  ASSERT_TRUE(ran.ok()) << ran.error().message;
  EXPECT_EQ(ran->standard_output, "out");
  EXPECT_EQ(ran->standard_error, "err");
  EXPECT_EQ(ran->exit_status, 3);
  EXPECT_FALSE(ran->timed_out);
  EXPECT_FALSE(ran->output_truncated);
}

TEST(BoundedProcess, PassesOnlyTheGivenEnvironmentAndRunsInTheGivenDirectory) {
  ::setenv("ZARIM_SHOULD_NOT_LEAK", "1", 1);
  BoundedProcessSpec spec;
  spec.program = "/usr/bin/env";
  spec.environment = {"ONLY=this"};
  auto env = run_bounded_process(spec);
  ::unsetenv("ZARIM_SHOULD_NOT_LEAK");
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->standard_output, "ONLY=this\n");

  auto pwd = shell("pwd");
  pwd.working_directory = "/usr/share";
  auto ran = run_bounded_process(pwd);
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran->standard_output, "/usr/share\n");
}

TEST(BoundedProcess, KeepsAtMostTheBoundAndDrainsTheRest) {
  // Both amounts exceed the bound as well as the usual 65536-byte pipe capacity, so without
  // draining the script would block in head and never reach its exit.
  auto spec = shell("head -c 200000 /dev/zero; head -c 70000 /dev/zero >&2; exit 0");
  spec.max_output_bytes = 65536;
  auto ran = run_bounded_process(spec);
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran->standard_output.size(), 65536u);
  EXPECT_EQ(ran->standard_error.size(), 65536u);
  EXPECT_TRUE(ran->output_truncated);
  EXPECT_TRUE(ran->error_truncated);
  // Draining let the program finish on its own.
  EXPECT_EQ(ran->exit_status, 0);
}

TEST(BoundedProcess, KillsTheWholeProcessGroupAtTheDeadline) {
  // The shell starts a grandchild and reports its pid, then waits forever.
  auto spec = shell("sleep 60 & echo $!; sleep 60");
  spec.timeout = 300ms;
  auto ran = run_bounded_process(spec);
  ASSERT_TRUE(ran.ok());
  EXPECT_TRUE(ran->timed_out);
  EXPECT_FALSE(ran->exit_status.has_value());
  // Output read before the deadline is kept on a time-out, which is how the pid gets here; stoi
  // stops at the newline.
  const pid_t grandchild = std::stoi(ran->standard_output);
  bool gone = false;
  // Polls for up to about 2 seconds (200 times 10 ms), since the runner reaps only its own child
  // and the grandchild's end may show a little later.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = process_gone(grandchild);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "grandchild " << grandchild << " survived the time-out";
}

TEST(BoundedProcess, ADescendantHoldingThePipesIsKilledAtTheDeadline) {
  // The program itself exits at once; what it left behind keeps stdout open.
  auto spec = shell("sleep 60 & echo $!");
  spec.timeout = 300ms;
  auto ran = run_bounded_process(spec);
  ASSERT_TRUE(ran.ok());
  // The shell's own quick exit is not enough for a normal finish: sleep still holds both write
  // ends, so the streams stay open until the deadline.
  EXPECT_TRUE(ran->timed_out);
  const pid_t left_behind = std::stoi(ran->standard_output);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = process_gone(left_behind);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST(BoundedProcess, TheProgramGetsDefaultSignalDispositions) {
  // This process ignores SIGPIPE; a child that inherited that would report a
  // broken pipe on stderr instead of ending quietly.
  signal(SIGPIPE, SIG_IGN);
  // head leaves after one byte and yes then writes to a closed pipe. The pipeline's status is that
  // of head, hence 0.
  auto ran = run_bounded_process(shell("yes | head -c 1 >/dev/null"));
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran->standard_error, "");
  EXPECT_EQ(ran->exit_status, 0);
}

TEST(BoundedProcess, AMissingProgramOrDirectoryIsAnIoError) {
  BoundedProcessSpec missing;
  missing.program = "/nonexistent/zarim-no-such-program";
  auto ran = run_bounded_process(missing);
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().code, "io_error");

  // The program is a valid one, so the directory alone can make this start fail.
  auto no_dir = shell("true");
  no_dir.working_directory = "/nonexistent/zarim-no-such-directory";
  auto ran2 = run_bounded_process(no_dir);
  ASSERT_FALSE(ran2.ok());
  EXPECT_EQ(ran2.error().code, "io_error");
}

}  // namespace
}  // namespace zarim
