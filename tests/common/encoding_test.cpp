/*
 * Checks base64url against known vectors without padding, its decoder on padded and malformed
 * text, and random round trips, plus the padded standard-alphabet encoder.
 */
#include "vorlix/encoding.h"

#include <gtest/gtest.h>

#include "vorlix/random.h"

namespace vorlix {
namespace {

// Unpadded output: 1 byte gives 2 characters and 2 bytes give 3. The last case uses only the
// characters where the two alphabets differ.
TEST(Base64Url, KnownVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "Zg"},         {"fo", "Zm8"},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64url_encode(bytes), text);
    EXPECT_EQ(base64url_decode(text), bytes) << text;
  }
  EXPECT_EQ(base64url_decode("Zg=="), "f");
  EXPECT_EQ(base64url_decode("Zm8="), "fo");
}

TEST(Base64, StandardAlphabetWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(base64_encode(bytes), text);
}

// Refused inputs: lengths that leave one lone character, wrong padding, standard-alphabet
// characters, stray bytes, and "Zh" and "Zm9", whose last character sets bits beyond the data.
TEST(Base64Url, RefusesInvalidText) {
  for (const std::string bad : {"Z", "Zm9vY", "Zg=", "Zg===", "=", "Zm+v", "Zm/v", "Zm9v!", "Zh", "Zm9", "Z g"}) {
    EXPECT_EQ(base64url_decode(bad), std::nullopt) << bad;
  }
}

// Lengths 0 to 69 cover every remainder of length modulo 3 many times.
TEST(Base64Url, RoundTripsRandomBytes) {
  for (std::size_t n = 0; n < 70; ++n) {
    const std::string bytes = random_bytes(n);
    const std::string text = base64url_encode(bytes);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(base64url_decode(text), bytes);
  }
}

}  // namespace
}  // namespace vorlix
