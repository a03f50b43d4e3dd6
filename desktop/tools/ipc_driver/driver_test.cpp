// Drives the IPC driver as a separate process through its line format.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/tools/ipc_driver/testing/driver_process.h"

namespace {

using DriverProcess = zarim::testing::DriverProcessTest;

TEST_F(DriverProcess, AnswersEachRequestLineInOrder) {
  auto out = run({
      R"({"cmd":"get_client_platform"})",
      R"({"cmd":"get_client_platform","args":{"request":{"anything":[1,2]}}})",
      R"({"cmd":"GET_CLIENT_PLATFORM"})",
      R"({"cmd":"no_such_command","args":{}})",
      R"({"cmd":"plugin:window|set_size","args":{}})",
      R"({"cmd":"plugin:app|version"})",
      R"({"script":{"dialogs":["accept"],"picker":[null]}})",
      R"(not json)",
  });
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[0], R"({"ok":"macos"})");
  EXPECT_EQ(out[1], R"({"ok":"macos"})");
  // Names outside the permission list never reach the dispatcher.
  EXPECT_EQ(out[2], R"({"error":"Command GET_CLIENT_PLATFORM not allowed by ACL"})");
  EXPECT_EQ(out[3], R"({"error":"Command no_such_command not allowed by ACL"})");
  EXPECT_EQ(out[4], R"({"error":"Command plugin:window|set_size not allowed by ACL"})");
  // Allowed, but nothing in the driver handles shell commands.
  EXPECT_EQ(out[5], R"({"error":"Command plugin:app|version not found"})");
  EXPECT_EQ(out[6].rfind(R"({"driverError":)", 0), 0u) << out[6];
}

}  // namespace
