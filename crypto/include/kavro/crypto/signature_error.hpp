// Why a signature check could not be carried out at all, as opposed to a signature that
// simply does not verify (which is the result false).
#pragma once

#include <cstdint>
#include <string>

namespace kavro::crypto {

struct SignatureError {
  enum class Kind : std::uint8_t {
    InvalidPublicKey,  // the key bytes do not decode to a key
    InvalidSignature,  // the signature bytes do not decode to a signature
  };
  Kind kind = Kind::InvalidSignature;
  std::string message;
};

}  // namespace kavro::crypto
