#include <gtest/gtest.h>

#include "kavro/common/url_text.hpp"

namespace kavro {
namespace {

TEST(UrlForDisplay, DropsTheUserInformationOnly) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"https://svc:S3CRET-PW@127.0.0.1:8443/v1/builds/1.0?project=demo", "https://127.0.0.1:8443/v1/builds/1.0?project=demo"},
      {"https://token@host", "https://host"},
      {"https://a:b@c@host/p", "https://host/p"},  // the last "@" of the authority ends it
      {"https://:@host", "https://host"},
      {"svc:pw@host/x", "host/x"},
      {"https://host/v1?mail=a@b#x@y", "https://host/v1?mail=a@b#x@y"},  // "@" after the authority stays
      {"https://host/user@example", "https://host/user@example"},
      {"https://host", "https://host"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(url_for_display(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace kavro
