#pragma once
// Test support: gives a test binary its own Secret Service for the whole run.
// Linking a test with zarim_secret_store_test_main registers it; the
// environment is started before the first test and points the process's
// session bus at it.

#include "platform/secret_store/private_secret_service.h"

namespace zarim {

// The running service of this test process (started before any test runs).
PrivateSecretService& test_secret_service();

}  // namespace zarim
