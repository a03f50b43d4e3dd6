#include "desktop/src/git/testing/git_test_repository.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "desktop/src/process/contained_process.h"

namespace zarim::testing {

namespace {

[[noreturn]] void fixture_failed(const std::string& what) {
  std::fprintf(stderr, "git test repository: %s\n", what.c_str());
  std::abort();
}

// Beside the repository lie the tests' tools and the files it must not
// reach: in a folder that runs see as it is (in /tmp a run sees only its
// workspace).
std::filesystem::path base_root() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/var/tmp";
}

}  // namespace

GitTestRepository::GitTestRepository() : folder_("git", base_root()) {
  if (folder_.path().empty()) fixture_failed("no folder could be made in " + base_root().string());
  path_ = folder_.path() / "repo";
  std::filesystem::create_directory(path_);
  git({"init", "--quiet", "--initial-branch=main"});
}

std::string GitTestRepository::git(const std::vector<std::string>& arguments) {
  // The fixture's own git runs directly, with a fixed identity and no
  // configuration of the machine's user.
  ContainedProcessRequest request;
  request.program = "/usr/bin/git";
  request.argv = {"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "-c", "commit.gpgsign=false"};
  request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
  request.cwd = path_;
  request.timeout_ms = 30000;
  request.max_output_bytes = 1 << 20;
  request.git_mode = true;
  request.full_access = true;
  auto ran = run_contained_process(std::move(request), ContainedRunContext());
  if (!ran.ok()) fixture_failed(ran.error().message);
  if (ran->exit_code() != 0) fixture_failed("git " + arguments.front() + ": " + ran->stderr_text);
  return ran->stdout_text;
}

void GitTestRepository::commit(const std::string& message) {
  std::ofstream(path_ / (message + ".txt")) << message << "\n";
  git({"add", "--all"});
  git({"commit", "--quiet", "-m", message});
}

std::string GitTestRepository::head() {
  std::string out = git({"rev-parse", "HEAD"});
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace zarim::testing
