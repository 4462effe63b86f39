/*
 * Checks the URL parser against a table of inputs and their expected serialised forms, then the
 * server-address rules built on that parser, form encoding and decoding, and path-segment
 * escaping. Parse rows go through parse_url and are compared on serialize(). Address rows go
 * through validate_server_url and are compared on error kind and text. Each table row carries its
 * own expectation, so a new case needs only a new row.
 */
#include "vorlix/api/url.h"

#include <gtest/gtest.h>

#include "vorlix/api/auth.h"

namespace vorlix::api {
namespace {

// Expected text for every address that parses but breaks a rule: a scheme other than HTTPS, plain
// HTTP off loopback, any user or password part, or any query or fragment, even an empty one. All
// of these share this single message.
constexpr std::string_view kRefused = "erreur d'authentification: adresse refusée : HTTPS sans identifiants requis (HTTP seulement sur le loopback local)";
// Expected text when parse_url itself fails, so the address never reaches the scheme and
// credential checks.
constexpr std::string_view kInvalid = "erreur d'authentification: adresse de serveur invalide";

struct ParseCase {
  std::string_view input;
  std::string_view serialized;  // empty: the parse fails
};

// Covers host lowercasing and default-port removal (443 for https, 80 for http). IPv4 written in
// hex, octal or as one number is rewritten to dotted decimal; for example 0x7F000001 and
// 2130706433 are the same 32-bit value and both become 127.0.0.1. Also covered are IPv6
// compression, dot segments including percent-encoded ones, backslashes read as slashes, escaped
// spaces and trimmed surrounding whitespace.
TEST(Url, ParsesAndSerialisesLikeTheStandard) {
  const ParseCase cases[] = {
      {"https://Example.COM", "https://example.com/"},
      {"HTTPS://example.com:443/a", "https://example.com/a"},
      {"http://example.com:80/", "http://example.com/"},
      {"http://example.com:8080", "http://example.com:8080/"},
      {"https://example.com:0443/", "https://example.com/"},
      {"https://example.com:/", "https://example.com/"},
      {"https://example.com:65536/", ""},
      {"https://example.com:8x/", ""},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x7f.0.0.1/", "http://127.0.0.1/"},
      {"http://0x7F000001/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://127.0.0.1./", "http://127.0.0.1/"},
      {"http://256.0.0.1/", ""},
      {"http://1.2.3.4.5/", ""},
      {"http://example.0x/", ""},  // ends in a number, so it must be an IPv4 address
      {"http://[::1]:80/", "http://[::1]/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://[::1/", ""},
      {"http://[1:2:3:4:5:6:7:8:9]/", ""},
      {"https://user:pw@example.com/", "https://user:pw@example.com/"},
      {"https://example.com/a/./b/../c", "https://example.com/a/c"},
      {"https://example.com/a/%2e%2E/b", "https://example.com/b"},
      {"https://example.com\\a\\b", "https://example.com/a/b"},
      {"https://example.com/a b", "https://example.com/a%20b"},
      {"https://example.com/?", "https://example.com/?"},
      {"https://example.com/?a=b c", "https://example.com/?a=b%20c"},
      {"https://example.com/#", "https://example.com/#"},
      {"  https://example.com/\t\n ", "https://example.com/"},
      {"https://ÉXAMPLE.com/", "https://xn--xample-9ua.com/"},
      {"https://a--b.example/", "https://a--b.example/"},
      {"https:///example.com/", "https://example.com/"},
      {"https://exa mple.com/", ""},
      {"https://", ""},
      {"example.com", ""},
      {"/relative", ""},
      {"", ""},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    if (c.serialized.empty()) {
      EXPECT_FALSE(url) << c.input;
    } else {
      // ASSERT rather than EXPECT so that url->serialize() is never reached on a failed parse; the
      // streamed url.error() names the cause.
      ASSERT_TRUE(url) << c.input << ": " << url.error();
      EXPECT_EQ(url->serialize(), c.serialized) << c.input;
    }
  }
}

// A trailing '?' keeps an empty query string, distinct from no query at all. Origins compare
// scheme, host and effective port. So an explicit 443 equals no port, while 8443 or another scheme
// differs, and a URL with no host such as mailto has no origin.
TEST(Url, TellsAnEmptyQueryFromNoneAndGivesOrigins) {
  auto with = parse_url("https://h.example/p?");
  auto without = parse_url("https://h.example/p");
  ASSERT_TRUE(with && without);
  EXPECT_EQ(with->query, std::optional<std::string>(""));
  EXPECT_EQ(without->query, std::nullopt);

  EXPECT_EQ(parse_url("https://h.example:443/x")->origin(), parse_url("https://H.example/y")->origin());
  EXPECT_NE(parse_url("https://h.example:8443/")->origin(), parse_url("https://h.example/")->origin());
  EXPECT_NE(parse_url("http://h.example/")->origin(), parse_url("https://h.example/")->origin());
  EXPECT_EQ(parse_url("mailto:x@y")->origin(), std::nullopt);
}

struct AddressCase {
  std::string_view address;
  std::string_view error;  // empty: accepted
};

TEST(Url, ServerAddressRules) {
  const AddressCase cases[] = {
      {"https://drive.example.org", ""},
      {"https://drive.example.org:8443/base/path/", ""},
      {"HTTPS://DRIVE.EXAMPLE.ORG", ""},
      {"http://localhost:8787", ""},
      {"http://LOCALHOST/", ""},
      {"http://127.0.0.1:8787/", ""},
      {"http://127.1/", ""},           // serialised as 127.0.0.1
      {"http://0x7f.1/", ""},          // likewise
      {"http://[::1]:8787", ""},
      {"http://[0::1]/", ""},
      {"http://127.0.0.2/", kRefused},
      {"http://drive.example.org", kRefused},
      {"http://localhost.example.org", kRefused},
      {"ftp://drive.example.org", kRefused},
      {"mailto:a@drive.example.org", kRefused},
      {"https://user@drive.example.org", kRefused},
      {"https://user:pw@drive.example.org", kRefused},
      {"https://:pw@drive.example.org", kRefused},
      {"https://drive.example.org/?", kRefused},
      {"https://drive.example.org/?a=1", kRefused},
      {"https://drive.example.org/#", kRefused},
      {"https://drive.example.org/#top", kRefused},
      {"drive.example.org", kInvalid},
      {"https://", kInvalid},
      {"https://[::1", kInvalid},
      {"", kInvalid},
  };
  for (const auto& c : cases) {
    auto checked = validate_server_url(c.address, true);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.address << ": " << checked.error().text();
    } else {
      // ASSERT_FALSE keeps the following error() calls from running on a success value.
      ASSERT_FALSE(checked) << c.address;
      EXPECT_EQ(checked.error().kind(), ApiError::Kind::Auth);
      EXPECT_EQ(checked.error().text(), c.error) << c.address;
    }
  }
  // Without the loopback allowance, plain HTTP is refused everywhere.
  EXPECT_FALSE(validate_server_url("http://localhost:8787", false));
  // HTTPS to localhost is accepted without the allowance, so the flag only governs plain HTTP.
  EXPECT_TRUE(validate_server_url("https://localhost:8787", false));
}

TEST(Url, FormEncodingAndPathSegments) {
  // Encoding writes a space as '+', escapes UTF-8 bytes in uppercase hex, and keeps '*', '-', '.'
  // and '_' while escaping '~' and '!'. Decoding splits on '&' and on the first '=' only, and
  // drops empty pieces. A key without '=' gets an empty value, a malformed escape such as %zz
  // stays as text, and an invalid byte becomes U+FFFD. Duplicate keys are kept in order.
  EXPECT_EQ(form_urlencode("a b/c"), "a+b%2Fc");
  EXPECT_EQ(form_urlencode("é*-._~!"), "%C3%A9*-._%7E%21");
  EXPECT_EQ(form_urlencode_pairs({{"a b", "1&2"}, {"c", ""}}), "a+b=1%262&c=");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(form_urldecode_pairs("a+b=1%262&&c&=d&e=%zz%C3%A9%FF&a+b=x=y"),
            (Pairs{{"a b", "1&2"}, {"c", ""}, {"", "d"}, {"e", "%zz\u00e9\ufffd"}, {"a b", "x=y"}}));
  EXPECT_EQ(form_urldecode_pairs(""), Pairs{});

  // path_segment escapes '/', '?' and '#', so an id cannot add segments, a query or a fragment.
  // The empty string, '.' and '..' are refused outright, since the parser above removes dot
  // segments.
  EXPECT_EQ(path_segment("0f8e3b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b").value(), "0f8e3b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(path_segment("a/b").value(), "a%2Fb");
  EXPECT_EQ(path_segment("../x?y#z").value(), "..%2Fx%3Fy%23z");
  for (std::string_view unusable : {"", ".", ".."}) {
    auto segment = path_segment(unusable);
    ASSERT_FALSE(segment) << unusable;
    EXPECT_EQ(segment.error().text(), "réponse sans id");
  }
}

}  // namespace
}  // namespace vorlix::api
