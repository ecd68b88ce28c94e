/*
 * Library version text, plus std::free-based release of the byte buffers and C strings handed to
 * the host.
 */
#include <cstdlib>

#include "kavro_verify.h"

extern "C" KAVRO_VERIFY_API const char* kavro_verify_version(void) {
  static constexpr char kVersion[] = "3.7.0";
  return kVersion;
}

extern "C" KAVRO_VERIFY_API void kavro_verify_free(uint8_t* buf) { std::free(buf); }

extern "C" KAVRO_VERIFY_API void kavro_verify_free_string(char* text) {
  if (!text) return;
  text[0] = '\0';
  std::free(text);
}
