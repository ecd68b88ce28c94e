# Initial cache for the test and demo builds: every built-in network endpoint points at a closed
# port on loopback, so nothing built here can reach a public address, not even a test that forgets
# to point the library at its own servers. Used with `cmake -C`.
set(KAVRO_REGISTRY_URL "https://127.0.0.1:1" CACHE STRING "" FORCE)
set(KAVRO_REGISTRY_US_URL "https://127.0.0.1:1" CACHE STRING "" FORCE)
set(KAVRO_REGISTRY_EU_URL "https://127.0.0.1:1" CACHE STRING "" FORCE)
set(KAVRO_DNS_JSON_GOOGLE_URL "https://127.0.0.1:1/resolve" CACHE STRING "" FORCE)
set(KAVRO_DNS_JSON_CLOUDFLARE_URL "https://127.0.0.1:1/dns-query" CACHE STRING "" FORCE)
set(KAVRO_DOH_ADDRESSES "127.0.0.1:1;127.0.0.2:1;127.0.0.3:1;127.0.0.4:1" CACHE STRING "" FORCE)
