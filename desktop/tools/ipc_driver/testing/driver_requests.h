#pragma once
// Test support: the requests a test sends a driver process (DriverSession)
// as a page would, one reply line each. Header-only; for tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "desktop/src/lib/json.h"
#include "desktop/tools/ipc_driver/testing/driver_session.h"

namespace zarim::testing {

// `command` with `request` as its one argument.
inline Json ask(DriverSession& driver, const std::string& command, const Json& request) {
  return driver.send(Json{{"cmd", command}, {"args", {{"request", request}}}});
}

// Approved: the dialog accepted, asked again while the receipt store is
// still opening.
inline Json approved(DriverSession& driver, const std::string& command, const Json& request) {
  Json reply;
  do {
    driver.send(Json{{"script", {{"dialogs", Json::array({"accept"})}}}});
    reply = ask(driver, command, request);
  } while (reply.contains("error") && reply["error"].is_object() &&
           reply["error"].value("code", "") == "operation_receipt_initializing");
  return reply;
}

// `path` picked and opened as a workspace: its id, empty when it did not open.
inline std::string open_workspace(DriverSession& driver, const std::filesystem::path& path) {
  driver.send(Json{{"script", {{"picker", Json::array({path.string()})}}}});
  Json opened = ask(driver, "pick_and_open_workspace", Json::object());
  EXPECT_TRUE(opened.contains("ok")) << opened.dump() << driver.stderr_text();
  return opened.contains("ok") ? opened["ok"]["data"]["workspace"]["id"].get<std::string>() : std::string();
}

}  // namespace zarim::testing
