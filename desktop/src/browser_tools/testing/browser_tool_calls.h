#pragma once
// Browser tool calls of one workspace through an in-process IPC driver, and
// the checks of their replies against work done here independently: digests
// over a JSON library's own sorted writer (not our canonical writer), and the
// attestation's signature verified with the device public key.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/lib/json.h"
#include "desktop/src/receipts/receipt_store.h"
#include "desktop/tools/ipc_driver/driver.h"

namespace zarim::testing {

// Canonical JSON as an independent writer produces it: nlohmann's sorted map.
std::string independent_canonical(const Json& value);

// The approval digest of a mutation over its context, computed here.
std::string independent_approval_digest(std::string_view workspace_id, std::string_view tool, const Json& arguments,
                                        const Json& context);

struct ToolReply {
  bool ok = false;
  Json value;
  Json dialogs = Json::array();
};

class BrowserToolCalls {
 public:
  static constexpr std::string_view kRequestId = "request-0001";
  static constexpr std::string_view kCallId = "call-1";
  static std::string challenge() { return std::string(64, 'c'); }

  BrowserToolCalls(IpcDriver& driver, std::string workspace_id)
      : driver_(&driver), workspace_(std::move(workspace_id)) {}

  const std::string& workspace_id() const { return workspace_; }

  // One command line with {"request": request} as its arguments.
  ToolReply call(std::string_view command, const Json& request) const;
  // The answers of the next native dialogs.
  void script_dialogs(const std::vector<std::string>& answers) const;

  ToolReply inspect(std::string_view tool, const Json& arguments) const;
  Json execute_request(std::string_view tool, const Json& arguments, std::optional<std::string> digest,
                       bool declined = false) const;
  ToolReply execute(std::string_view tool, const Json& arguments, std::optional<std::string> digest,
                    bool declined = false) const;
  // Inspects, then executes with the preview's digest and the dialog answered.
  ToolReply approve(std::string_view tool, const Json& arguments, const std::string& answer = "accept") const;

  // The payload's members, its digests and its signature (gtest expectations).
  void expect_attested(const ToolReply& reply, std::string_view tool, const Json& arguments,
                       const ReceiptStore& store) const;

 private:
  IpcDriver* driver_;
  std::string workspace_;
};

}  // namespace zarim::testing
