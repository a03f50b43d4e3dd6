/*
 * Builds the content-security policies as directive lists and joins them into text. One function
 * produces both variants, so they differ only in what the development flag adds to connect-src and
 * script-src. Each joined text is made on first use and kept for the life of the program.
 */
#include "desktop/config/content_security_policy.h"

#include "desktop/config/service_origin.h"

namespace zarim::config {

namespace {

std::vector<CspDirective> policy(bool development) {
  const std::string origin(kServiceOrigin);
  std::vector<std::string> connect = {"ipc:", "http://ipc.localhost"};
  if (development) {
    connect.push_back("http://127.0.0.1:1420");
    connect.push_back("ws://127.0.0.1:1420");
  }
  // Added after the development entries; the order of pushes is the order in the text, which the
  // tests compare exactly.
  connect.push_back(origin);
  std::vector<std::string> script = {"'self'"};
  if (development) script.push_back("'unsafe-inline'");
  return {
      {"default-src", {"'self'"}},
      {"connect-src", std::move(connect)},
      {"img-src", {"'self'", "asset:", "http://asset.localhost", "data:", "blob:"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"font-src", {"'self'", "data:"}},
      {"script-src", std::move(script)},
      {"object-src", {"'none'"}},
      {"base-uri", {"'none'"}},
      {"frame-ancestors", {"'none'"}},
      {"form-action", {"'none'"}},
  };
}

}  // namespace

std::vector<CspDirective> production_csp_directives() { return policy(false); }
std::vector<CspDirective> development_csp_directives() { return policy(true); }

std::string join_csp(const std::vector<CspDirective>& directives) {
  std::string out;
  for (const auto& d : directives) {
    // The separator goes in front of each directive but the first, so no trailing one needs
    // removing and an empty list gives an empty string.
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

const std::string& production_csp() {
  static const std::string text = join_csp(production_csp_directives());
  return text;
}

const std::string& development_csp() {
  static const std::string text = join_csp(development_csp_directives());
  return text;
}

}  // namespace zarim::config
