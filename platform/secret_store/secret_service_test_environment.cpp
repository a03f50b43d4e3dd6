/*
 * Starts one private Secret Service before the first test and stops it after the last. Setup fills
 * a single slot, tests reach the service through it, and teardown empties it, so the accessor is
 * valid only in between.
 */
#include "platform/secret_store/secret_service_test_environment.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace zarim {

namespace {

std::unique_ptr<PrivateSecretService>& service_slot() {
  static std::unique_ptr<PrivateSecretService> service;
  return service;
}

class SecretServiceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    PrivateSecretService::Options options;
#ifdef ZARIM_TEST_KEYRING_PRELOAD
    options.keyring_preload = ZARIM_TEST_KEYRING_PRELOAD;
#endif
    auto started = PrivateSecretService::start(options);
    if (!started.ok()) {
      std::fprintf(stderr, "test Secret Service: %s\n", started.error().message.c_str());
      // Ending the binary here keeps tests from running with an empty slot or on another session
      // bus.
      std::abort();
    }
    service_slot() = std::move(started).value();
    service_slot()->use_in_this_process();
  }
  void TearDown() override { service_slot().reset(); }
};

// Registers during static initialization; GoogleTest owns the object.
[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new SecretServiceEnvironment);

}  // namespace

PrivateSecretService& test_secret_service() { return *service_slot(); }

}  // namespace zarim
