/*
 * Carries commands from the pipe to the main thread and the answers back, one at a time.
 * spawn_transport_thread runs transport_loop on a new thread; that fills in the defaults, lets
 * serve() loop until a stop or a failure, then sets the stop flag and posts TransportEnded, even
 * after a throw. The event queue and the stop flag are shared with other threads, while the socket
 * and session are moved in and used by this loop alone.
 */
#include "native/zarim-browser-runner/serving/transport.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include "native/browser_link/frame_io.h"
#include "native/zarim-browser-runner/startup/runner_link.h"
#include "platform/origin_listener/origin_listener.h"

namespace zarim::browser_runner {
namespace {

using browser_link::BrowserCommandEnvelope;
using browser_link::kOk;

// The origin check failed: the runner ends, and says why in the
// application's log.
BrowserErrorCode origin_unproven(std::uint16_t port, pid_t group) {
  std::fprintf(stderr,
               "zarim-browser-runner: no proof that process group %d still listens on 127.0.0.1:%u; ending\n",
               static_cast<int>(group), static_cast<unsigned>(port));
  return BrowserErrorCode::kAuthenticationFailed;
}

BrowserErrorCode serve(TransportContext& c) {
  bool answered = false;
  // Replaced once an answer is written. Until then the gate below admits nothing but a start,
  // which brings its own port, so this 0 is not used.
  std::uint16_t port_in_force = 0;
  // Frames are judged by the clock when their header arrives (the reader
  // takes it then), not by a reading from before the wait.
  const browser_link::WallClock wall_clock = [&c]() -> std::uint64_t {
    const auto now = c.clock();
    // The clock can still fail between the check at the loop's top and a header's arrival; the
    // reader then gets 0 as the time.
    return std::holds_alternative<std::uint64_t>(now) ? std::get<std::uint64_t>(now) : 0;
  };
  for (;;) {
    if (const auto now = c.clock(); std::holds_alternative<BrowserErrorCode>(now)) {
      return std::get<BrowserErrorCode>(now);
    }
    browser_link::Message message;
    if (const auto code = browser_link::read_runner_message(c.session, c.socket.get(), wall_clock, message);
        code != kOk) {
      return code;
    }
    auto* envelope = std::get_if<BrowserCommandEnvelope>(&message);
    if (envelope == nullptr) return BrowserErrorCode::kProtocolMismatch;
    const auto* start = std::get_if<browser_link::StartCommand>(&envelope->command);
    if (!answered && start == nullptr) return BrowserErrorCode::kInvalidTransition;
    // Copied now, because start points into the envelope, which is moved into the queue below.
    const std::uint16_t port = start != nullptr ? start->origin.port : port_in_force;
    if (!c.origin_owned(port, c.origin_pgid)) return origin_unproven(port, c.origin_pgid);

    auto [sender, receiver] = make_reply_channel();
    const auto posted = std::chrono::steady_clock::now();
    if (!c.events->post(HostCommand{std::move(*envelope), std::move(sender)})) return BrowserErrorCode::kHostIoFailed;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Compared by subtraction, because posted + reply_timeout could overflow; when it would, the
    // deadline stays empty.
    if (posted.time_since_epoch() <= std::chrono::steady_clock::duration::max() - c.reply_timeout) {
      deadline = posted + c.reply_timeout;
    }
    HostReply reply;
    // A sender dropped without a reply ends here too, with the same code as a timeout.
    if (receiver.wait(deadline, reply) != ReplyReceiver::Outcome::kReplied) {
      std::fprintf(stderr, "zarim-browser-runner: the page gave no answer to a command within %lld ms\n",
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(c.reply_timeout).count()));
      return BrowserErrorCode::kDeadlineExpired;
    }
    // The port may have changed hands while the page worked, so the reply is discarded unless the
    // group still holds it.
    if (!c.origin_owned(port, c.origin_pgid)) return origin_unproven(port, c.origin_pgid);

    // A fresh reading, since the wait may have taken up to 65 seconds by default. The response and
    // its screenshot share one deadline, 10 seconds from here.
    const auto now = c.clock();
    if (const auto* code = std::get_if<BrowserErrorCode>(&now)) return *code;
    const std::uint64_t now_ms = std::get<std::uint64_t>(now);
    const std::uint64_t deadline_ms = saturating_add(now_ms, 10000);
    const bool stopped = reply.response.state == browser_link::BrowserResponseState::kStopped;
    if (const auto code = browser_link::write_runner_frame(c.session, c.socket.get(),
                                                           browser_link::Message(std::move(reply.response)), now_ms,
                                                           deadline_ms);
        code != kOk) {
      return code;
    }
    if (reply.screenshot) {
      if (const auto code = browser_link::write_screenshot_transfer(c.session, c.socket.get(),
                                                                    reply.screenshot->metadata,
                                                                    reply.screenshot->image, now_ms, deadline_ms);
          code != kOk) {
        return code;
      }
    }
    // Reached whatever the host answered, so even a refused second start changes the port checked
    // for later commands.
    port_in_force = port;
    answered = true;
    if (stopped) return kOk;
  }
}

}  // namespace

BrowserErrorCode transport_loop(TransportContext context, bool* panicked) {
  if (!context.origin_owned) {
    context.origin_owned = [](std::uint16_t port, pid_t group) { return origin_listener_owned(port, group); };
  }
  if (!context.clock) context.clock = &runner_clock_ms;
  // Kept when serve() throws, so a panic also returns kHostIoFailed.
  BrowserErrorCode code = BrowserErrorCode::kHostIoFailed;
  try {
    code = serve(context);
  } catch (...) {
    if (panicked) *panicked = true;
  }
  auto events = std::move(context.events);
  // The flag goes first, so a thread woken by TransportEnded finds it already set.
  context.stop->store(true, std::memory_order_release);
  events->post(TransportEnded{});
  events.reset();
  // The context goes with this frame: the socket closes, the key is cleansed.
  return code;
}

void set_current_thread_name(const char* name) {
  // Fifteen bytes and a terminator, because pthread_setname_np rejects a longer name instead of
  // cutting it. The transport's becomes "zarim-browser-a".
  char truncated[16] = {};
  std::strncpy(truncated, name, sizeof truncated - 1);
  ::pthread_setname_np(::pthread_self(), truncated);
}

std::optional<std::thread> spawn_transport_thread(TransportContext context, std::shared_ptr<ThreadOutcome> outcome) {
  try {
    // The outcome is shared because the caller may detach the thread and return first; a caller
    // that joins can then read it without a lock.
    return std::thread([context = std::move(context), outcome]() mutable {
      set_current_thread_name("zarim-browser-authenticated-transport");
      outcome->code = transport_loop(std::move(context), &outcome->panicked);
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace zarim::browser_runner
