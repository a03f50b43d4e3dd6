/*
 * Checks that the filters built into the launcher match, byte for byte, what the rules compile to
 * when the test runs, for both settings of each flag and for the process-target filter.
 */
#include "platform/sandbox/compiled_filters.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/sandbox/process_target_filter.h"
#include "platform/sandbox/syscall_filter.h"

namespace zarim {
namespace {

bool same_program(std::span<const sock_filter> installed, const std::vector<sock_filter>& compiled) {
  // Sizes are compared first, so memcmp cannot read past the end of a shorter installed program.
  return installed.size() == compiled.size() &&
         std::memcmp(installed.data(), compiled.data(), compiled.size() * sizeof(sock_filter)) == 0;
}

// The launcher installs what the build compiled: the very program libseccomp
// makes of the rules as they stand.
TEST(CompiledFilters, AreWhatTheRulesCompileTo) {
  for (bool no_network : {false, true}) {
    for (bool narrow : {false, true}) {
      auto compiled = compile_syscall_filter(no_network, narrow);
      ASSERT_TRUE(compiled.ok()) << compiled.error().message;
      EXPECT_TRUE(same_program(compiled_syscall_filter(no_network, narrow), *compiled))
          << "no_network " << no_network << " narrow " << narrow;
    }
  }
  auto process_target = compile_process_target_filter();
  ASSERT_TRUE(process_target.ok()) << process_target.error().message;
  EXPECT_TRUE(same_program(compiled_process_target_filter(), *process_target));
  // If both sides ignored a flag, the loop above would still pass; these two lines require each
  // flag to change the program.
  EXPECT_FALSE(same_program(compiled_syscall_filter(false), *compile_syscall_filter(true)));
  EXPECT_FALSE(same_program(compiled_syscall_filter(false), *compile_syscall_filter(false, true)));
}

}  // namespace
}  // namespace zarim
