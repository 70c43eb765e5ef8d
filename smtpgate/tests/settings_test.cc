// Where to listen, as administrators write it in notes.ini.
#include <gtest/gtest.h>

#include <string>

#include "settings.h"

namespace kd::smtp {
namespace {

// Runs SplitListen over a table of texts and compares host and port only where the text is
// accepted. Brackets set off an IPv6 host and are not part of the result, the host may be empty,
// and the port must be a plain number: 0, 65536 and 25x are refused.
TEST(SplitListen, Forms) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"127.0.0.1:2525", true, "127.0.0.1", "2525"},
      {"mx.example.org:25", true, "mx.example.org", "25"},
      {":25", true, "", "25"},
      {"[::1]:2525", true, "::1", "2525"},
      {"[::]:25", true, "::", "25"},
      {"::1:25", false, "", ""},
      {"127.0.0.1", false, "", ""},
      {"127.0.0.1:", false, "", ""},
      {"127.0.0.1:0", false, "", ""},
      {"127.0.0.1:65536", false, "", ""},
      {"127.0.0.1:25x", false, "", ""},
      {"[::1]2525", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string host, port;
    EXPECT_EQ(SplitListen(c.text, &host, &port), c.ok);
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

}  // namespace
}  // namespace kd::smtp
