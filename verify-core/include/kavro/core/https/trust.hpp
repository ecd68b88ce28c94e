// The roots every HTTPS client of the library trusts: the public web roots compiled in at build
// time (with KAVRO_EXTRA_TRUST_PEM), plus roots a test added through testing.hpp. The operating
// system's store, SSL_CERT_FILE and SSL_CERT_DIR never count.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace kavro::core::https {

struct X509StoreFree {
  void operator()(X509_STORE* s) const noexcept { X509_STORE_free(s); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

// The compiled-in PEM text, exactly as embedded.
std::string_view compiled_in_roots_pem();
// How many certificates it holds.
std::size_t compiled_in_root_count();

// All trusted roots (compiled-in plus test roots) as one PEM text, for TLS code that wants a
// CA blob.
std::string trusted_roots_pem();

// A new reference to the store of all trusted roots. The compiled-in PEM is parsed once per
// process; the store is shared and must not be modified (X509_STORE is reference counted).
X509StorePtr trusted_root_store();

// Makes `ctx` trust exactly the trusted roots (replacing whatever store it had).
void install_trusted_roots(SSL_CTX* ctx);

}  // namespace kavro::core::https
