// libFuzzer target: the frame readers fed a byte stream under the fixture
// session's key (see testing/frame_stream_replay.h for the mode byte).

#include <cstddef>
#include <cstdint>
#include <span>

#include "native/browser_link/testing/frame_stream_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarim::browser_link::testing::replay_frame_stream(std::span(data, size));
  return 0;
}
