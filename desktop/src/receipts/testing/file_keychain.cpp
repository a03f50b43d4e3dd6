/*
 * Keeps each Keychain item as one file named after its account, so that items outlast the process.
 * copy() reads a file back whole, while add() and update() first check whether the item exists and
 * then share replace(), which writes a neighbouring file and renames it over the target. A reader
 * therefore finds either the former data or the new data, not a mixture.
 */
#include "desktop/src/receipts/testing/file_keychain.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace zarim {

FileReceiptKeychain::FileReceiptKeychain(std::filesystem::path directory) : directory_(std::move(directory)) {
  std::filesystem::create_directories(directory_);
}

CopiedGenericPassword FileReceiptKeychain::copy(std::string_view account) {
  CopiedGenericPassword out;
  std::ifstream in(directory_ / std::string(account), std::ios::binary);
  if (!in) {
    out.status = KeychainStatus::kItemNotFound;
    return out;
  }
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  out.status = KeychainStatus::kSuccess;
  out.data = SecretBytes(std::move(bytes));
  return out;
}

KeychainStatus FileReceiptKeychain::replace(std::string_view account, std::span<const std::uint8_t> data) {
  const auto target = directory_ / std::string(account);
  const auto temp = directory_ / (std::string(account) + ".new");
  // O_TRUNC lets a ".new" file left behind by a killed process be used again.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return KeychainStatus::kInternalComponent;
  // A short write counts as a failure, and the data is synced before the rename gives it the
  // item's name. On failure here the target keeps its former contents.
  const bool written = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), target.c_str()) != 0) return KeychainStatus::kInternalComponent;
  return KeychainStatus::kSuccess;
}

KeychainStatus FileReceiptKeychain::add(std::string_view account, std::span<const std::uint8_t> data) {
  if (std::filesystem::exists(directory_ / std::string(account))) return KeychainStatus::kDuplicateItem;
  return replace(account, data);
}

KeychainStatus FileReceiptKeychain::update(std::string_view account, std::span<const std::uint8_t> data) {
  if (!std::filesystem::exists(directory_ / std::string(account))) return KeychainStatus::kItemNotFound;
  return replace(account, data);
}

}  // namespace zarim
