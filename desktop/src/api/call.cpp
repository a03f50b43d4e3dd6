/*
 * Carries one answer from a command to the sink. The resolve and reject forms serialise their
 * value and meet in answer(), where an atomic flag lets the first one through.
 */
#include "desktop/src/api/call.h"

namespace zarim {

Resolver::Resolver(Sink sink) : shared_(std::make_shared<Shared>()) { shared_->sink = std::move(sink); }

Resolver::~Resolver() {
  // A moved-from resolver has no shared state, so its destruction must not reject the call its
  // successor still owns.
  if (shared_ && !shared_->answered.load()) {
    reject(api_error_from_message("worker_join_failed", "task ended without answering the call"));
  }
}

void Resolver::answer(CallAnswer a) {
  if (!shared_) return;
  bool expected = false;
  // Check and set are one step, so of two racing answers just one reaches the sink.
  if (!shared_->answered.compare_exchange_strong(expected, true)) return;
  if (shared_->sink) shared_->sink(std::move(a));
}

void Resolver::resolve(const Json& reply) { answer({true, json_dump(reply), {}}); }
void Resolver::resolve(const Json& reply, std::function<void()> undelivered) {
  answer({true, json_dump(reply), std::move(undelivered)});
}
void Resolver::resolve_text(std::string reply_json) { answer({true, std::move(reply_json), {}}); }
void Resolver::reject(const ApiError& error) { answer({false, json_dump(api_error_to_json(error)), {}}); }
void Resolver::reject_text(std::string_view shell_text) {
  answer({false, json_dump(Json(std::string(shell_text))), {}});
}
void Resolver::leave_unanswered() {
  // Marks the call answered without using the sink, which also silences the destructor.
  if (shared_) shared_->answered.store(true);
}
bool Resolver::answered() const { return shared_ && shared_->answered.load(); }

}  // namespace zarim
