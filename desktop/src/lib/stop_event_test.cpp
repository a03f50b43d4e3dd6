#include "desktop/src/lib/stop_event.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

namespace zarim {
namespace {

struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) read.reset(fds[0]), write.reset(fds[1]);
  }
};

TEST(StopEvent, AWaitOnADescriptorSomeoneHoldsOpenEndsWhenSet) {
  StopEvent stop;
  ASSERT_TRUE(stop.valid());
  Pipe held;  // the write end stays open: nothing would end the wait
  auto waited = std::async(std::launch::async, [&] { return stop.wait_ready(held.read.get(), POLLIN); });
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(stop.is_set());
  stop.set();
  EXPECT_FALSE(waited.get());
  EXPECT_TRUE(stop.is_set());
  // Set once, every later wait ends at once too.
  EXPECT_FALSE(stop.wait_ready(held.read.get(), POLLIN));
}

TEST(StopEvent, WhatIsReadyIsReadEvenOnceSet) {
  StopEvent stop;
  Pipe data, ended;
  ASSERT_EQ(::write(data.write.get(), "x", 1), 1);
  ended.write.reset();
  for (bool set : {false, true}) {
    if (set) stop.set();
    EXPECT_TRUE(stop.wait_ready(data.read.get(), POLLIN)) << set;
    EXPECT_TRUE(stop.wait_ready(ended.read.get(), POLLIN)) << set;  // its end is read as 0 bytes
  }
}

}  // namespace
}  // namespace zarim
