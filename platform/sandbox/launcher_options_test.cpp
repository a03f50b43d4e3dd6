#include "platform/sandbox/launcher_options.h"

#include <gtest/gtest.h>

namespace zarim {
namespace {

Result<LauncherOptions> parse(std::vector<std::string_view> args) { return parse_launcher_arguments(args); }

const std::string& profile() {
  static const std::string p = *command_sandbox_profile("/w", "/d");
  return p;
}

TEST(LauncherOptions, ReadsEveryOption) {
  auto o = parse({"-p", profile(), "--mask", "/a", "--no-network", "--mask", "/b", "--mask-own", "/tmp/p",
                  "--made", "/a/s", "--made", "/d", "--in-place",
                  "--expose", "/a/s", "--origin-broker", "41", "--expose-as", "/b/t", "/b/u", "--status-fd", "7",
                  "--keep-fd", "3", "--keep-fd", "9", "--cwd", "/w/sub", "--", "/bin/prog", "--", "-x"});
  ASSERT_TRUE(o.ok()) << o.error().message;
  EXPECT_EQ(o->masks, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(o->own_masks, (std::vector<std::string>{"/tmp/p"}));
  EXPECT_EQ(o->made, (std::vector<std::string>{"/a/s", "/d"}));
  EXPECT_EQ(o->exposed, (std::vector<LauncherOptions::Exposed>{{"/a/s", "/a/s"}, {"/b/t", "/b/u"}}));
  EXPECT_TRUE(o->no_network);
  EXPECT_TRUE(o->in_place);
  EXPECT_FALSE(o->pid_namespace());
  EXPECT_EQ(o->origin_broker_group, 41);
  EXPECT_EQ(o->status_fd, 7);
  EXPECT_EQ(o->kept_fds, (std::vector<int>{3, 9}));
  EXPECT_EQ(o->cwd, "/w/sub");
  EXPECT_EQ(o->program, "/bin/prog");
  EXPECT_EQ(o->arguments, (std::vector<std::string>{"--", "-x"}));
  EXPECT_FALSE(o->probe);
  EXPECT_EQ(o->rules.writable_subpaths, (std::vector<std::string>{"/w", "/d"}));

  auto bare = parse({"-p", profile(), "--", "/bin/true"});
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->no_network || bare->in_place || bare->status_fd || bare->origin_broker_group || bare->cwd);
  EXPECT_TRUE(bare->kept_fds.empty());
  EXPECT_TRUE(bare->pid_namespace());
  EXPECT_TRUE(bare->arguments.empty());

  auto probe = parse({"-p", profile(), "--no-network", "--probe"});
  ASSERT_TRUE(probe.ok());
  EXPECT_TRUE(probe->probe);
}

const std::string& nested_profile() {
  static const std::string p = *runner_sandbox_profile("/n");
  return p;
}

TEST(LauncherOptions, ANestedDisplayWritesOnlyItsOwnPath) {
  auto o = parse({"-p", nested_profile(), "--nested-display", "/n", "--", "/usr/bin/Xephyr"});
  ASSERT_TRUE(o.ok()) << o.error().message;
  EXPECT_EQ(o->nested_display_tmp, "/n");
  EXPECT_TRUE(o->pid_namespace());
  EXPECT_FALSE(o->no_network);

  const std::vector<std::vector<std::string_view>> refused = {
      {"-p", nested_profile(), "--nested-display", "/m", "--", "/bin/true"},
      {"-p", nested_profile(), "--nested-display", "n", "--", "/bin/true"},
      {"-p", nested_profile(), "--nested-display", "--", "/bin/true"},
      {"-p", nested_profile(), "--nested-display", "/n", "--nested-display", "/n", "--", "/bin/true"},
      {"-p", nested_profile(), "--nested-display", "/n", "--in-place", "--", "/bin/true"},
      {"-p", nested_profile(), "--nested-display", "/n", "--no-network", "--", "/bin/true"},
      {"-p", profile(), "--nested-display", "/w", "--", "/bin/true"},
  };
  for (const auto& args : refused) {
    auto r = parse(args);
    EXPECT_FALSE(r.ok()) << args[3];
  }
}

TEST(LauncherOptions, ReadExecAndMemoryLimits) {
  auto o = parse({"-p", profile(), "--read", "/w/repo", "--exec", "/usr/bin/git", "--no-network", "--read", "/r",
                  "--exec", "/usr/lib/git-core", "--memory-limit", "536870912", "--", "/usr/bin/git", "status"});
  ASSERT_TRUE(o.ok()) << o.error().message;
  EXPECT_EQ(o->readable, (std::vector<std::string>{"/w/repo", "/r"}));
  EXPECT_EQ(o->executable, (std::vector<std::string>{"/usr/bin/git", "/usr/lib/git-core"}));
  EXPECT_EQ(o->memory_limit, 536870912U);
  EXPECT_TRUE(o->limits_reading());

  auto exec_only = parse({"-p", profile(), "--exec", "/usr/bin/git", "--", "/usr/bin/git"});
  ASSERT_TRUE(exec_only.ok());
  EXPECT_TRUE(exec_only->limits_reading()) << "an execute list alone limits reading too";
  auto memory_only = parse({"-p", profile(), "--memory-limit", "18446744073709551615", "--", "/bin/true"});
  ASSERT_TRUE(memory_only.ok());
  EXPECT_FALSE(memory_only->limits_reading());
  EXPECT_EQ(memory_only->memory_limit, 18446744073709551615U);
  auto none = parse({"-p", profile(), "--", "/bin/true"});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->limits_reading() || none->memory_limit);

  const std::vector<std::vector<std::string_view>> refused = {
      {"-p", profile(), "--read", "--", "/bin/true"},
      {"-p", profile(), "--read", "rel", "--", "/bin/true"},
      {"-p", profile(), "--read", "", "--", "/bin/true"},
      {"-p", profile(), "--read", "/w/../etc", "--", "/bin/true"},
      {"-p", profile(), "--read", "/w/./x", "--", "/bin/true"},
      {"-p", profile(), "--read", "/w//x", "--", "/bin/true"},
      {"-p", profile(), "--read", "/w/", "--", "/bin/true"},
      {"-p", profile(), "--exec", "usr/bin/git", "--", "/bin/true"},
      {"-p", profile(), "--exec", "/usr/bin/..", "--", "/bin/true"},
      {"-p", profile(), "--memory-limit", "--", "/bin/true"},
      {"-p", profile(), "--memory-limit", "0", "--", "/bin/true"},
      {"-p", profile(), "--memory-limit", "-1", "--", "/bin/true"},
      {"-p", profile(), "--memory-limit", "1k", "--", "/bin/true"},
      {"-p", profile(), "--memory-limit", "18446744073709551616", "--", "/bin/true"},
      {"-p", profile(), "--memory-limit", "1", "--memory-limit", "1", "--", "/bin/true"},
      {"-p", profile(), "--in-place", "--read", "/w", "--", "/bin/true"},
      {"-p", profile(), "--exec", "/bin/true", "--in-place", "--", "/bin/true"},
  };
  for (const auto& args : refused) {
    auto r = parse(args);
    EXPECT_FALSE(r.ok()) << args[2] << " " << args[3];
    if (!r.ok()) {
      EXPECT_EQ(r.error().code, "launcher_usage");
    }
  }
}

TEST(LauncherOptions, RefusesWrongCommandLines) {
  const std::vector<std::vector<std::string_view>> cases = {
      {},
      {"--", "/bin/true"},
      {"-p"},
      {"-p", "(version 1)", "--", "/bin/true"},
      {"--no-network", "-p", profile(), "--", "/bin/true"},
      {"-p", profile()},
      {"-p", profile(), "/bin/true"},
      {"-p", profile(), "--"},
      {"-p", profile(), "--", "true"},
      {"-p", profile(), "--", ""},
      {"-p", profile(), "--mask", "--", "/bin/true"},
      {"-p", profile(), "--mask", "rel", "--", "/bin/true"},
      {"-p", profile(), "--mask-own", "--", "/bin/true"},
      {"-p", profile(), "--mask-own", "/tmp/../p", "--", "/bin/true"},
      {"-p", profile(), "--mask-own", "/tmp/p/", "--", "/bin/true"},
      {"-p", profile(), "--made", "--", "/bin/true"},
      {"-p", profile(), "--made", "/a/../b", "--", "/bin/true"},
      {"-p", profile(), "--made", "rel", "--", "/bin/true"},
      {"-p", profile(), "--no-network", "--no-network", "--", "/bin/true"},
      {"-p", profile(), "--in-place", "--in-place", "--", "/bin/true"},
      {"-p", profile(), "--expose", "rel", "--", "/bin/true"},
      {"-p", profile(), "--expose-as", "/a", "rel", "--", "/bin/true"},
      {"-p", profile(), "--origin-broker", "41", "--", "/bin/true"},
      {"-p", profile(), "--in-place", "--origin-broker", "0", "--", "/bin/true"},
      {"-p", profile(), "--in-place", "--origin-broker", "-4", "--", "/bin/true"},
      {"-p", profile(), "--in-place", "--origin-broker", "4", "--origin-broker", "4", "--", "/bin/true"},
      {"-p", profile(), "--status-fd", "2", "--", "/bin/true"},
      {"-p", profile(), "--status-fd", "x", "--", "/bin/true"},
      {"-p", profile(), "--status-fd", "4", "--status-fd", "5", "--", "/bin/true"},
      {"-p", profile(), "--keep-fd", "2", "--", "/bin/true"},
      {"-p", profile(), "--keep-fd", "--", "/bin/true"},
      {"-p", profile(), "--status-fd", "4", "--keep-fd", "4", "--", "/bin/true"},
      {"-p", profile(), "--cwd", "w", "--", "/bin/true"},
      {"-p", profile(), "--cwd", "/w/../x", "--", "/bin/true"},
      {"-p", profile(), "--cwd", "/w", "--cwd", "/w", "--", "/bin/true"},
      {"-p", profile(), "--probe", "--", "/bin/true"},
      {"-p", profile(), "-x", "--", "/bin/true"},
  };
  for (const auto& args : cases) {
    auto o = parse(args);
    EXPECT_FALSE(o.ok()) << (args.size() > 2 ? args[2] : "");
    if (!o.ok()) {
      EXPECT_EQ(o.error().code, "launcher_usage");
    }
  }
}

TEST(LauncherOptions, FindsTheStatusDescriptorOfABadCommandLine) {
  std::vector<std::string_view> args = {"-p", "junk", "--status-fd", "9", "--", "rel"};
  EXPECT_EQ(find_status_fd(args), 9);
  std::vector<std::string_view> after = {"-p", "junk", "--", "/bin/x", "--status-fd", "9"};
  EXPECT_EQ(find_status_fd(after), std::nullopt);
}

}  // namespace
}  // namespace zarim
