/*
 * Runs the check against a throwaway folder filled with entries that should and should not count
 * as a render node. The fixture makes and removes the folder around each test. The negative cases
 * use ordinary files, folders and links, while the positive one needs a real device node and is
 * skipped where none can be made.
 */
#include "platform/gtk_shell/gpu_render_node.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace zarim {
namespace {

namespace fs = std::filesystem;

class GpuRenderNode : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zarim-dri-XXXXXX").string();
    // mkdtemp writes the chosen name into pattern, so dir_ is taken from it afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A character device with /dev/null's numbers: opens read-write like a
  // render node. Only root may make one.
  bool make_char_device(const std::string& name) {
    return ::mknod((dir_ / name).c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  }

  fs::path dir_;
};

TEST_F(GpuRenderNode, NoOpenableRenderNodeMeansNoGpu) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  // The link's target is itself a device that opens read-write, so only the refusal to follow
  // links keeps that case false.
  const Case cases[] = {
      {"an empty folder", [](const fs::path&) {}},
      {"a regular file named like a node", [](const fs::path& d) { std::ofstream(d / "renderD128") << "x"; }},
      {"a link to a device", [](const fs::path& d) { fs::create_symlink("/dev/null", d / "renderD128"); }},
      {"a folder named like a node", [](const fs::path& d) { fs::create_directory(d / "renderD128"); }},
  };
  EXPECT_FALSE(gpu_render_node_available((dir_ / "missing").string()));
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    c.make(dir_);
    EXPECT_FALSE(gpu_render_node_available(dir_.string())) << c.what;
  }
}

TEST_F(GpuRenderNode, AnOpenableRenderNodeIsAGpuAndAPrimaryNodeAloneIsNot) {
  if (!make_char_device("card0")) GTEST_SKIP() << "making a device node needs root: " << std::strerror(errno);
  // card0 is the same kind of device as the node made below, so the name alone rules it out.
  EXPECT_FALSE(gpu_render_node_available(dir_.string()));
  ASSERT_TRUE(make_char_device("renderD128"));
  EXPECT_TRUE(gpu_render_node_available(dir_.string()));
}

}  // namespace
}  // namespace zarim
