#pragma once
// The two content-security policies: directive lists joined as
// "name src src; name src ..." with no trailing semicolon.

#include <string>
#include <string_view>
#include <vector>

namespace zarim::config {

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

// Governs every page served from the embedded assets.
std::vector<CspDirective> production_csp_directives();
// Only for a development build that loads the interface from the development URL.
std::vector<CspDirective> development_csp_directives();

// Name and sources separated by single blanks, directives by "; ".
std::string join_csp(const std::vector<CspDirective>& directives);

const std::string& production_csp();
const std::string& development_csp();

}  // namespace zarim::config
