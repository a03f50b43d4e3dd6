#pragma once
// Test support: a file of /proc read whole. Header-only.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zarim::testing {

// Empty when the process has gone, before or while the file is read (the
// library throws on the read's ESRCH).
inline std::string proc_text(const std::filesystem::path& file) {
  try {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

}  // namespace zarim::testing
