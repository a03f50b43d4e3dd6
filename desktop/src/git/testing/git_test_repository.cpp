#include "desktop/src/git/testing/git_test_repository.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "desktop/src/git/bounded_process.h"

namespace zarim::testing {

namespace {

[[noreturn]] void fixture_failed(const std::string& what) {
  std::fprintf(stderr, "git test repository: %s\n", what.c_str());
  std::abort();
}

}  // namespace

GitTestRepository::GitTestRepository() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zarim-git-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) fixture_failed("mkdtemp failed");
  base_ = std::filesystem::canonical(pattern);
  path_ = base_ / "repo";
  std::filesystem::create_directory(path_);
  git({"init", "--quiet", "--initial-branch=main"});
}

GitTestRepository::~GitTestRepository() {
  std::error_code ignored;
  std::filesystem::remove_all(base_, ignored);
}

std::string GitTestRepository::git(const std::vector<std::string>& arguments) {
  BoundedProcessSpec spec;
  spec.program = "/usr/bin/git";
  spec.arguments = arguments;
  spec.working_directory = path_;
  spec.environment = {"PATH=/usr/bin:/bin", "GIT_AUTHOR_NAME=Test", "GIT_AUTHOR_EMAIL=test@example.invalid",
                      "GIT_COMMITTER_NAME=Test", "GIT_COMMITTER_EMAIL=test@example.invalid",
                      "GIT_CONFIG_NOSYSTEM=1", "HOME=" + base_.string()};
  auto ran = run_bounded_process(spec);
  if (!ran.ok()) fixture_failed(ran.error().message);
  if (ran->exit_status != 0) fixture_failed("git " + arguments.front() + ": " + ran->standard_error);
  return ran->standard_output;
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
