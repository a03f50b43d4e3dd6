/*
 * Tests XdgLinkOpener against real child processes and RecordingLinkOpener in memory. The fixture
 * gives each test a new temporary folder, where script() writes an executable shell script to act
 * as the opener, and record() reads back what that script noted down. Because open() waits for the
 * child to end, the record is complete when a test reads it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/link_opener/link_opener.h"
#include "platform/link_opener/recording_link_opener.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;

class XdgLinkOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zarim-opener-test-XXXXXX";
    // mkdtemp replaces the X's in place, so the template must be a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A stand-in opener that writes its argument count, arguments and where its
  // standard streams point, then ends as `tail` says.
  std::string script(const std::string& tail) {
    auto path = dir_ / "opener";
    // The temporary stream closes at the end of this statement; a script still open for writing
    // could not be executed (ETXTBSY).
    std::ofstream(path) << "#!/bin/sh\n"
                        << "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                        << "{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; echo \"$streams\"; } > '"
                        << (dir_ / "record").string() << "'\n"
                        << tail << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  std::string record() {
    std::ifstream in(dir_ / "record");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
};

TEST_F(XdgLinkOpenerTest, PassesTheTargetAsItsOnlyArgumentWithStreamsOnDevNull) {
  XdgLinkOpener opener(script("exit 0"));
  ASSERT_TRUE(opener.open("https://example.com/a b;$(id)").ok());
  // The leading 1 is the argument count: the blank, the semicolon and $(id) arrived as one
  // argument, with no shell expanding them.
  EXPECT_EQ(record(), "1\nhttps://example.com/a b;$(id)\n/dev/null\n/dev/null\n/dev/null\n");
}

TEST_F(XdgLinkOpenerTest, FailsOnNonZeroStatusSignalOrMissingProgram) {
  EXPECT_FALSE(XdgLinkOpener(script("exit 3")).open("https://example.com/").ok());
  // The script kills its own shell, which covers an end by signal as opposed to an exit status.
  EXPECT_FALSE(XdgLinkOpener(script("kill -9 $$")).open("https://example.com/").ok());
  EXPECT_FALSE(XdgLinkOpener((dir_ / "missing").string()).open("https://example.com/").ok());
}

TEST(RecordingLinkOpener, RecordsInOrderAndCanFail) {
  RecordingLinkOpener ok;
  EXPECT_TRUE(ok.open("a").ok());
  EXPECT_TRUE(ok.open("b").ok());
  EXPECT_EQ(ok.take_opened(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ok.take_opened().empty());
  RecordingLinkOpener failing(true);
  EXPECT_FALSE(failing.open("c").ok());
  EXPECT_EQ(failing.take_opened(), (std::vector<std::string>{"c"}));
}

}  // namespace
}  // namespace zarim
