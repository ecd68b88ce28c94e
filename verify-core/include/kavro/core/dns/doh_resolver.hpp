// A DNS resolver whose transport is DNS over HTTPS (RFC 8484 POST) to the service configured at
// build time, in its two TLS set-ups:
//   "doh-native":  IP-literal URLs, so no Server Name Indication is sent; the certificate is still
//                  verified against the service's host name (set on the connection's verify
//                  parameters), with the process-wide default TLS configuration;
//   "doh-bundled": host-name URLs pinned to the configured addresses, so SNI carries the host
//                  name, with a TLS configuration built for the resolver.
// Both trust only the compiled-in roots and offer TLS 1.3 and 1.2, the same cipher suites in
// the same order and the groups X25519, P-256, P-384.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <openssl/ssl.h>

#include "kavro/common/result.hpp"
#include "kavro/core/dns/dns_wire.hpp"

namespace kavro::core::dns {

inline constexpr int kDohAttempts = 2;
inline constexpr std::size_t kDohConcurrentServers = 2;
inline constexpr std::size_t kDohCacheEntries = 32;

// TLS 1.3 suites, then TLS 1.2 ECDHE-ECDSA and ECDHE-RSA suites, in this order.
inline constexpr const char* kDohTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr const char* kDohTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
inline constexpr const char* kDohGroups = "X25519:P-256:P-384";

// Applies the versions, suites and groups above to a TLS context; false when OpenSSL refuses one.
bool configure_doh_tls(SSL_CTX* ctx);

class DohResolverState;

// Clones (copies) share the name-server connections and the answer cache.
class TxtResolver {
 public:
  explicit TxtResolver(std::shared_ptr<DohResolverState> state) : state_(std::move(state)) {}
  // Fails with a text for a name DNS cannot carry, an answer without records (negative answers
  // are trusted and not asked again elsewhere), or when every name server failed.
  asio::awaitable<Result<TxtAnswer, std::string>> lookup_txt(std::string name) const;

 private:
  std::shared_ptr<DohResolverState> state_;
};

struct DohResolver {
  TxtResolver resolver;
  std::chrono::nanoseconds timeout;
};

// Both complete at once and do not fail; they read the endpoint settings in force.
asio::awaitable<DohResolver> create_doh_resolver_native(std::chrono::nanoseconds timeout);
asio::awaitable<DohResolver> create_doh_resolver_bundled(std::chrono::nanoseconds timeout);

}  // namespace kavro::core::dns
