#pragma once
// How the launcher says why it ran nothing. With `--status-fd N` the launcher
// marks N close-on-exec and, on failure, writes one record to it before it
// exits with kLaunchFailedStatus: the decimal errno, a blank, and the step that
// failed (empty when the failure is the program's own execve). A successful
// execve closes N, so the reader sees end of file with nothing written.

#include <cstddef>
#include <string>
#include <string_view>

namespace zarim {

inline constexpr int kLaunchFailedStatus = 125;
inline constexpr std::size_t kLaunchReportMaxBytes = 1024;

std::string format_launch_failure(int error_number, std::string_view step);

// The system error text a caller puts after "Unable to start process: ":
// "No such file or directory (os error 2)" for a failed execve, or
// "<step>: <system error text>" for a rule that could not be applied.
std::string describe_launch_failure(std::string_view report);

}  // namespace zarim
