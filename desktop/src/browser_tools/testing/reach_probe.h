#pragma once
// Test support: what a run tries to reach of what a browser session or a
// driver keeps private, as an attacker would. A list of targets, one
// "<list|socket|file> <path>" line each; a probe program that tries each and
// says what it reached; the same probe outside the launcher, to show each
// attempt works there.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zarim::testing {

// Writes the probe program to `path`, executable by anyone. Run as
// `path TARGETS RESULT`, it tries each line of TARGETS: the entries of a
// folder ("list"), a connection to a socket (through its folder's
// descriptor, for paths longer than a socket address), the bytes of a file.
// It writes "reached <path>" or "refused <path> <reason>" for each to
// RESULT, whole once done.
void write_reach_probe(const std::filesystem::path& path);

// Appends a "socket <path>" line for every socket below `folder`, and a
// "file <path>" line for every non-empty file there holding a display's
// cookie (an authority file).
void add_reach_targets(const std::filesystem::path& folder, std::vector<std::string>& found);

// Runs `probe` on `targets` into `result` as `user` (this process's user
// when none), outside the launcher; the lines it wrote. A probe that fails
// is a test failure.
std::vector<std::string> probe_unconfined(const std::filesystem::path& probe, const std::filesystem::path& targets,
                                          const std::filesystem::path& result, std::optional<uid_t> user);

// The non-empty lines of `file`.
std::vector<std::string> lines_of(const std::filesystem::path& file);

}  // namespace zarim::testing
