/*
 * Sends browser tool commands to a driver object as JSON lines and checks its answers against
 * digests and signed messages rebuilt here. approve chains the usual path: inspect, queue a dialog
 * answer, then execute with the preview's digest. Requests carry fixed request and call ids, which
 * expect_attested looks for again in the signed payload. The canonical form is made separately
 * with nlohmann::json, so an error in the product's own canonical writer would show as a mismatch.
 */
#include "desktop/src/browser_tools/testing/browser_tool_calls.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/encoding.h"

namespace zarim::testing {

// nlohmann::json keeps object keys sorted and dumps without spaces, so {"b":1,"a":2} becomes
// {"a":2,"b":1} whatever order the value had.
std::string independent_canonical(const Json& value) { return nlohmann::json::parse(json_dump(value)).dump(); }

std::string independent_approval_digest(std::string_view workspace_id, std::string_view tool, const Json& arguments,
                                        const Json& context) {
  // The order written here does not matter, as the dump sorts the keys at every level. Arguments
  // and context are parsed again so that their members are sorted too.
  nlohmann::json input = {{"domain", "zarim-code/browser-approval/v1"},
                          {"workspaceId", std::string(workspace_id)},
                          {"toolName", std::string(tool)},
                          {"arguments", nlohmann::json::parse(json_dump(arguments))},
                          {"context", nlohmann::json::parse(json_dump(context))}};
  return sha256_hex(input.dump());
}

ToolReply BrowserToolCalls::call(std::string_view command, const Json& request) const {
  Json line = {{"cmd", std::string(command)}, {"args", Json{{"request", request}}}};
  // A line that gets no reply is read as JSON null, which has no "ok" and so counts as a failed
  // call.
  Json parsed = Json::parse(driver_->handle_line(json_dump(line)).value_or("null"));
  ToolReply r;
  r.ok = parsed.contains("ok");
  r.value = r.ok ? parsed["ok"] : parsed["error"];
  if (parsed.contains("dialogs")) r.dialogs = parsed["dialogs"];
  return r;
}

void BrowserToolCalls::script_dialogs(const std::vector<std::string>& answers) const {
  Json line = {{"script", Json{{"dialogs", answers}}}};
  // A script line only queues answers and gets no reply; a reply here would mean the driver did
  // not take it as a script.
  EXPECT_FALSE(driver_->handle_line(json_dump(line)).has_value());
}

ToolReply BrowserToolCalls::inspect(std::string_view tool, const Json& arguments) const {
  return call("inspect_browser_tool",
              Json{{"workspaceId", workspace_}, {"toolName", std::string(tool)}, {"arguments", arguments}});
}

Json BrowserToolCalls::execute_request(std::string_view tool, const Json& arguments, std::optional<std::string> digest,
                                       bool declined) const {
  Json request = {{"workspaceId", workspace_},         {"serverChallenge", challenge()},
                  {"requestId", std::string(kRequestId)}, {"callId", std::string(kCallId)},
                  {"toolName", std::string(tool)},     {"arguments", arguments}};
  // The digest and the refusal are members only when given, so a test can send a request without
  // any approval.
  if (digest) request["expectedActionSha256"] = *digest;
  if (declined) request["userDeclined"] = true;
  return request;
}

ToolReply BrowserToolCalls::execute(std::string_view tool, const Json& arguments, std::optional<std::string> digest,
                                    bool declined) const {
  return call("execute_browser_tool", execute_request(tool, arguments, std::move(digest), declined));
}

// The answer may also be a refusal, so the reply is not always a success. When the inspection
// fails, its reply is returned and nothing is executed.
ToolReply BrowserToolCalls::approve(std::string_view tool, const Json& arguments, const std::string& answer) const {
  auto preview = inspect(tool, arguments);
  EXPECT_TRUE(preview.ok) << preview.value;
  if (!preview.ok) return preview;
  // Queued after the inspection and before the execution, whose dialog is to use it.
  script_dialogs({answer});
  return execute(tool, arguments, preview.value["actionSha256"].get<std::string>());
}

void BrowserToolCalls::expect_attested(const ToolReply& reply, std::string_view tool, const Json& arguments,
                                       const ReceiptStore& store) const {
  ASSERT_TRUE(reply.ok) << reply.value;
  const Json& attestation = reply.value["nativeBrowserAttestation"];
  const Json& payload = attestation["payload"];
  std::vector<std::string> members;
  for (const auto& [key, value] : payload.items()) members.push_back(key);
  // Compares names and order together, so a missing, added or moved member fails.
  EXPECT_EQ(members, (std::vector<std::string>{"contractVersion", "algorithm", "serverChallenge", "requestId",
                                               "callId", "toolName", "argumentsSha256", "workspaceId", "sessionId",
                                               "outputSha256", "screenshotSha256", "screenshotWidth",
                                               "screenshotHeight", "screenshotByteLength", "deviceKeyId"}));
  EXPECT_EQ(payload["contractVersion"], 1);
  EXPECT_EQ(payload["algorithm"], "Ed25519");
  EXPECT_EQ(payload["toolName"], std::string(tool));
  EXPECT_EQ(payload["workspaceId"], workspace_);
  EXPECT_EQ(payload["requestId"], std::string(kRequestId));
  EXPECT_EQ(payload["callId"], std::string(kCallId));
  EXPECT_EQ(payload["argumentsSha256"], sha256_hex(independent_canonical(arguments)));
  // Hashes the output string exactly as received; parsing and dumping it again could change its
  // bytes.
  EXPECT_EQ(payload["outputSha256"], sha256_hex(reply.value["output"].get<std::string>()));
  EXPECT_EQ(payload["deviceKeyId"], store.device_key_id());
  std::string message = "zarim-code/native-browser-result-attestation/v1";
  // Appended separately because a zero byte inside the literal would end the string there. The
  // prefix has 47 characters, so the payload starts at offset 48.
  message.push_back('\0');
  // The signature covers the sorted form, not the member order checked above.
  message += independent_canonical(payload);
  const auto signature = hex_decode(attestation["signature"].get<std::string>());
  // Fatal, because the decoded bytes are dereferenced below.
  ASSERT_TRUE(signature);
  // An Ed25519 signature is 64 bytes, at two hex digits each.
  EXPECT_EQ(attestation["signature"].get<std::string>().size(), 128u);
  // Verified with the key of the store passed in, so a payload signed by another device's key
  // fails.
  EXPECT_TRUE(ed25519_verify(store.device_key().public_key(), *signature,
                             std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()),
                                                           message.size())));
}

}  // namespace zarim::testing
