#pragma once
// Buffers that hold secrets are overwritten with zeros before release.

#include <openssl/crypto.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zarim {

// A string whose bytes are cleansed when it is destroyed or reassigned.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string value) : value_(std::move(value)) {}
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  SecretString(SecretString&& other) noexcept : value_(std::move(other.value_)) { other.wipe(); }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe();
      value_ = std::move(other.value_);
      other.wipe();
    }
    return *this;
  }
  ~SecretString() { wipe(); }

  const std::string& view() const { return value_; }
  bool empty() const { return value_.empty(); }
  std::size_t size() const { return value_.size(); }

  void wipe() {
    if (!value_.empty()) OPENSSL_cleanse(value_.data(), value_.size());
    value_.clear();
    value_.shrink_to_fit();
  }

 private:
  std::string value_;
};

// Byte vector counterpart of SecretString.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<std::uint8_t> value) : value_(std::move(value)) {}
  explicit SecretBytes(std::size_t size) : value_(size) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : value_(std::move(other.value_)) { other.wipe(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      value_ = std::move(other.value_);
      other.wipe();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  std::vector<std::uint8_t>& bytes() { return value_; }
  const std::vector<std::uint8_t>& bytes() const { return value_; }
  std::size_t size() const { return value_.size(); }

  void wipe() {
    if (!value_.empty()) OPENSSL_cleanse(value_.data(), value_.size());
    value_.clear();
    value_.shrink_to_fit();
  }

 private:
  std::vector<std::uint8_t> value_;
};

}  // namespace zarim
