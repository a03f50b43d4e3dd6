#pragma once
// Feeds bytes to the frame readers as a peer would send them, under the
// fixture session's key: the fuzz target of the frame readers and the replay
// of its findings. The first byte chooses how:
//   bit 0: re-tag every frame found in the stream with the valid tag, so that
//          the checks behind the tag are reached;
//   bit 1: also stamp the session's magic, version, generation, nonce and
//          digests into every header;
//   bit 2: read as the runner (commands) rather than as the application
//          (hello, responses and screenshot transfers).
// Reads until the first refusal or 16 frames.

#include <cstdint>
#include <span>

namespace zarim::browser_link::testing {

void replay_frame_stream(std::span<const std::uint8_t> data);

}  // namespace zarim::browser_link::testing
