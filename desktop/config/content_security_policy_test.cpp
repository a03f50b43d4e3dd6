/*
 * Pins both policy texts character by character, so a changed order or separator fails even where
 * a browser would read the same policy.
 */
#include "desktop/config/content_security_policy.h"

#include <gtest/gtest.h>

namespace zarim::config {
namespace {

TEST(ContentSecurityPolicy, ProductionTextExactly) {
  EXPECT_EQ(production_csp(),
            "default-src 'self'; connect-src ipc: http://ipc.localhost https://api.zarim.ai; "
            "img-src 'self' asset: http://asset.localhost data: blob:; "
            "style-src 'self' 'unsafe-inline'; font-src 'self' data:; script-src 'self'; "
            "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'");
}

TEST(ContentSecurityPolicy, DevelopmentAddsDevServerAndInlineScripts) {
  // The development server stands before the service origin, matching the order in which
  // connect-src is filled. 'unsafe-inline' appears under style-src in both policies, so script-src
  // is where the two differ on it.
  EXPECT_EQ(development_csp(),
            "default-src 'self'; connect-src ipc: http://ipc.localhost http://127.0.0.1:1420 "
            "ws://127.0.0.1:1420 https://api.zarim.ai; "
            "img-src 'self' asset: http://asset.localhost data: blob:; "
            "style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
            "script-src 'self' 'unsafe-inline'; "
            "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'");
}

}  // namespace
}  // namespace zarim::config
