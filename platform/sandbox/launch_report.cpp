/*
 * Writes and reads back the launcher's one-line failure record, "<errno> <step>", so the two
 * functions must agree on its form.
 */
#include "platform/sandbox/launch_report.h"

#include <charconv>

#include "desktop/src/lib/api_error.h"

namespace zarim {

std::string format_launch_failure(int error_number, std::string_view step) {
  std::string out = std::to_string(error_number);
  out.push_back(' ');
  // Sixteen bytes are held back for the number and the blank; an int takes at most 11 characters,
  // so the record stays within the limit.
  out.append(step.substr(0, kLaunchReportMaxBytes - 16));
  return out;
}

std::string describe_launch_failure(std::string_view report) {
  report = report.substr(0, kLaunchReportMaxBytes);
  int error_number = 0;
  auto [end, ec] = std::from_chars(report.data(), report.data() + report.size(), error_number);
  std::size_t used = static_cast<std::size_t>(end - report.data());
  // The blank is required even when no step follows: "2 " reads as errno 2 with an empty step,
  // while "2" alone is unreadable.
  if (ec != std::errc() || used >= report.size() || report[used] != ' ' || error_number <= 0) {
    return "The sandbox launcher failed without a readable report.";
  }
  std::string step;
  for (unsigned char c : report.substr(used + 1)) step.push_back(c < 0x20 || c >= 0x7F ? '?' : static_cast<char>(c));
  std::string text = IoFailure::from_errno(error_number).describe();
  if (step.empty()) return text;
  return step + ": " + text;
}

}  // namespace zarim
