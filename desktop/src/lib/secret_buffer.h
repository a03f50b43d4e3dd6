#pragma once
// Buffers that hold secrets are overwritten with zeros before release.

#include <openssl/crypto.h>

#include <algorithm>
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
  const std::uint8_t* data() const { return value_.data(); }
  std::uint8_t* data() { return value_.data(); }

  // Appends without leaving a copy behind: when the storage must grow, the
  // bytes move to a larger allocation and the old one is cleansed.
  void append(const void* data, std::size_t size) {
    if (size == 0) return;
    if (size > value_.capacity() - value_.size()) {
      std::vector<std::uint8_t> grown;
      grown.reserve(std::max(value_.capacity() * 2, value_.size() + size));
      grown.assign(value_.begin(), value_.end());
      wipe();
      value_ = std::move(grown);
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    value_.insert(value_.end(), bytes, bytes + size);
  }
  void push_back(std::uint8_t byte) { append(&byte, 1); }

  // Cleanses the whole allocation, including capacity beyond the current size.
  void wipe() {
    if (value_.capacity() != 0) {
      value_.resize(value_.capacity());
      OPENSSL_cleanse(value_.data(), value_.size());
    }
    value_.clear();
    value_.shrink_to_fit();
  }

 private:
  std::vector<std::uint8_t> value_;
};

}  // namespace zarim
