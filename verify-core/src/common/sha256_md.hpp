// OpenSSL's SHA-256, fetched once and kept for the process (digest.cpp).
#pragma once

#include <openssl/evp.h>

namespace kavro::core::detail {

// Null when OpenSSL cannot provide it.
const EVP_MD* sha256_md();

}  // namespace kavro::core::detail
