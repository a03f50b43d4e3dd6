// list_audit_events and export_support_audit.

#include <algorithm>
#include <chrono>
#include <memory>

#include "desktop/src/api/command_frame.h"
#include "desktop/src/api/command_table.h"
#include "desktop/src/api/runtime.h"
#include "desktop/src/lib/audit_event.h"
#include "desktop/src/lib/time.h"
#include "desktop/src/receipts/support_audit.h"
#include "desktop/src/receipts/support_audit_export.h"
#include "platform/dialogs/dialog_provider.h"

namespace zarim {
namespace {

using Clock = std::chrono::steady_clock;

// Applies when the request leaves the limit out or sends it as null.
constexpr std::uint64_t kDefaultAuditListLimit = 100;
// A larger request is lowered to this rather than refused.
constexpr std::uint64_t kMaxAuditListLimit = 500;

struct ListAuditEventsRequest {
  std::optional<std::uint64_t> limit;
};

struct ExportSupportAuditRequest {};

// Members other than limit are ignored, while a malformed limit makes finish() report a failure.
// The reason is filled in only on that path, together with an empty result.
std::optional<ListAuditEventsRequest> decode_list_request(const Json& request, std::string& reason) {
  RecordDecoder d(request, "ListAuditEventsRequest", {"limit"}, DecodePolicy{.refuse_unknown = false});
  ListAuditEventsRequest r;
  r.limit = d.optional_uint<std::uint64_t>("limit");
  if (auto failed = d.finish()) {
    reason = *failed;
    return std::nullopt;
  }
  return r;
}

// No field is read here, so unknown and repeated members are both tolerated. The decoder still
// checks the shape of the request: an empty array passes, while a number or an array with an
// element in it is refused.
std::optional<ExportSupportAuditRequest> decode_export_request(const Json& request, std::string& reason) {
  RecordDecoder d(request, "ExportSupportAuditRequest", {},
                  DecodePolicy{.refuse_unknown = false, .refuse_duplicates = false});
  if (auto failed = d.finish()) {
    reason = *failed;
    return std::nullopt;
  }
  return ExportSupportAuditRequest{};
}

// Builds the event with the time elapsed since started and hands it to the durable audit, or to
// the buffer when the store cannot take it. The returned event keeps its full details and says in
// durable which of the two happened. Both commands pass no workspace or resource.
AuditEvent record(const AppState& state, std::string_view action, Clock::time_point started,
                  std::string_view outcome, Json details) {
  AuditEvent event =
      new_audit_event(action, std::nullopt, std::nullopt, outcome, elapsed_millis(started), std::move(details));
  return record_audit_event(*state.audit_buffer, state.receipt_store, std::move(event));
}

// Puts the audit event beside the data in one reply object and resolves the call with it, so
// callers must have recorded the event first.
void reply_with_audit(Call& call, Json data, const AuditEvent& event) {
  Json reply = Json::object();
  reply["data"] = std::move(data);
  write_audit_field(reply, event);
  call.resolver.resolve(reply);
}

// The snapshot is taken before the command records its own event, so a listing does not contain
// itself. The event count in its audit details is therefore the number of events returned.
void list_audit_events(Call& call) {
  auto request = decode_request<ListAuditEventsRequest>(call, &decode_list_request);
  if (!request) return;
  const AppState& state = call.app.state;
  const auto started = Clock::now();
  std::uint64_t limit = request->limit.value_or(kDefaultAuditListLimit);
  // Out-of-range limits are moved to the nearest bound: 0 becomes 1 and 10000 becomes 500.
  limit = std::clamp<std::uint64_t>(limit, 1, kMaxAuditListLimit);

  std::vector<AuditEvent> events =
      audit_events_snapshot(*state.audit_buffer, state.receipt_store, static_cast<std::size_t>(limit));
  Json list = Json::array();
  for (const auto& e : events) list.push_back(serialize_audit_event(e));
  AuditEvent own = record(state, "list_audit_events", started, "success", Json{{"events", events.size()}});
  reply_with_audit(call, Json{{"events", std::move(list)}}, own);
}

// Builds and checks the document first, then lets a worker show the picker and write the file, and
// records the outcome last. Keeping that order means the exported file does not hold the export's
// own event.
void export_support_audit(Call& call) {
  if (!decode_request<ExportSupportAuditRequest>(call, &decode_export_request)) return;
  const AppState& state = call.app.state;
  const auto started = Clock::now();

  std::vector<AuditEvent> events =
      audit_events_snapshot(*state.audit_buffer, state.receipt_store, kSupportAuditExportEvents);
  auto document = support_audit_document(events, std::chrono::system_clock::now());
  // A document that cannot be exported never reaches the dialog and is not audited.
  if (!document.ok()) {
    call.resolver.reject(document.error());
    return;
  }
  auto text = std::make_shared<const std::string>(std::move(document).value());
  const std::uint64_t count = events.size();
  // Without a platform the provider stays null, and the worker answers with the lost-dialog error
  // instead of dereferencing it.
  std::shared_ptr<DialogProvider> dialogs = call.app.platform ? call.app.platform->dialogs : nullptr;
  // The closure holds the provider and the text through shared pointers, so neither depends on
  // this stack frame staying alive.
  auto written = call.app.runtime->run_blocking([dialogs, text, count]() -> Result<SupportAuditExportResult> {
    if (!dialogs) return dialog_answer_lost_error();
    return write_support_audit_export(*dialogs, *text, count);
  });
  if (!written.ok()) {
    // This code is rejected without an audit event; errors from the picker or the write are
    // audited below.
    if (written.error().code == "worker_join_failed") {
      call.resolver.reject(written.error());
      return;
    }
    // Only the error code enters the audit details; the message goes to the caller alone.
    record(state, "export_support_audit", started, "error", Json{{"code", written.error().code}});
    call.resolver.reject(written.error());
    return;
  }
  const SupportAuditExportResult& result = written.value();
  // A cancelled picker also arrives here as a success, with exported false and a count of 0
  // however many events the snapshot held.
  AuditEvent event = record(state, "export_support_audit", started, "success",
                            Json{{"exported", result.exported}, {"events", result.event_count}});
  Json data = Json::object();
  data["exported"] = result.exported;
  data["eventCount"] = result.event_count;
  // Absent after a cancelled picker, so the reply then has no fileName member at all.
  if (result.file_name) data["fileName"] = *result.file_name;
  reply_with_audit(call, std::move(data), event);
}

}  // namespace

void append_support_audit_commands(std::vector<CommandRow>& rows) {
  rows.push_back({"list_audit_events", CommandKind::kSync, &list_audit_events});
  // The export waits for a dialog and for the disk through run_blocking, unlike the listing above.
  rows.push_back({"export_support_audit", CommandKind::kAsync, &export_support_audit});
}

}  // namespace zarim
