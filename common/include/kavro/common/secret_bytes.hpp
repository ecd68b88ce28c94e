// Secret key material: seeds, private scalars, derived and master keys.
//
// The bytes are wiped when the buffer is destroyed or overwritten. Reading them
// takes an explicit call to expose(), so every use of a secret can be found with grep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kavro {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : bytes_(n, 0) {}
  explicit SecretBytes(std::span<const std::uint8_t> src) : bytes_(src.begin(), src.end()) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes() { wipe(); }

  // A copy that must be asked for by name.
  SecretBytes clone() const { return SecretBytes(std::span<const std::uint8_t>(bytes_)); }

  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }

  std::span<const std::uint8_t> expose() const noexcept { return bytes_; }
  std::span<std::uint8_t> expose_mut() noexcept { return bytes_; }

  // Overwrites the bytes with zeros and empties the buffer.
  void wipe() noexcept;

  bool equals(std::span<const std::uint8_t> other) const noexcept;

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace kavro
