// Drives the IPC driver as a separate process through its line format.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class DriverProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zarim-driver-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> run(const std::vector<std::string>& lines) {
    {
      std::ofstream in(dir_ / "in");
      for (const auto& l : lines) in << l << "\n";
    }
    std::string cmd = "HOME='" + dir_.string() + "' '" ZARIM_IPC_DRIVER_PATH "' < '" +
                      (dir_ / "in").string() + "' > '" + (dir_ / "out").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream out(dir_ / "out");
    std::vector<std::string> result;
    for (std::string l; std::getline(out, l);) result.push_back(l);
    return result;
  }

  fs::path dir_;
};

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
