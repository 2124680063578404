#include "base/http_client.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolva::base {
namespace {

TEST(PercentEncoding, OnlyUnreservedBytesStayAsTheyAre) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case kCases[] = {
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a%20b"},
      {"a+b&c=d/e?f#g%h", "a%2Bb%26c%3Dd%2Fe%3Ff%23g%25h"},
      {"(x) -in:inbox", "%28x%29%20-in%3Ainbox"},
      {"k\xc3\xb6ln", "k%C3%B6ln"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(percent_encode(c.text), c.want);
  }
  EXPECT_EQ(encode_query({{"b", "2 3"}, {"a", "1"}, {"b", "x&y"}}), "b=2%203&a=1&b=x%26y");
}

TEST(HttpClientSchemes, AClientForHttpsOnlyRefusesEveryOtherScheme) {
  HttpClient client(HttpClientOptions{.protocols = "https"});
  for (const char* url : {"http://127.0.0.1:9/", "ftp://127.0.0.1:9/", "file:///etc/passwd"}) {
    SCOPED_TRACE(url);
    auto answer = client.send({.method = "GET", .url = url});
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("nsupported protocol"), std::string::npos) << answer.error();
  }
}

}  // namespace
}  // namespace tolva::base
