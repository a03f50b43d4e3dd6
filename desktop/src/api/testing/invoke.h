#pragma once
// Test support: one call through a command table, waiting for its answer.

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "desktop/src/api/call.h"
#include "desktop/src/api/dispatcher.h"

namespace zarim::testing {

// Dispatches `name` with `args` on `app` and returns what the page would get.
// The call must be one of the table's commands.
inline CallAnswer invoke_command(const CommandTable& table, const AppHandle& app,
                                 const std::string& name, Json args) {
  std::promise<CallAnswer> answered;
  auto future = answered.get_future();
  {
    Call call;
    call.name = name;
    call.args = std::move(args);
    call.app = app;
    call.resolver = Resolver([&answered](CallAnswer a) { answered.set_value(std::move(a)); });
    EXPECT_TRUE(dispatch_invoke(table, call)) << name;
  }
  return future.get();
}

}  // namespace zarim::testing
