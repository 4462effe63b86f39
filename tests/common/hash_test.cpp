#include "vorlix/hash.h"

#include <gtest/gtest.h>

#include <cctype>

namespace vorlix {
namespace {

TEST(Hash, Sha256KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256_hex(std::string("\0", 1)), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
}

TEST(Hash, Sha256DigestIsTheRawFormOfTheHex) {
  EXPECT_EQ(sha256_digest("abc").size(), 32u);
  EXPECT_EQ(to_hex(sha256_digest("abc")), sha256_hex("abc"));
}

TEST(Hash, IncrementalMatchesOneShotAndRestarts) {
  Sha256 h;
  const std::string chunk(1000, 'a');
  for (int i = 0; i < 1000; ++i) h.update(chunk);
  EXPECT_EQ(h.finish_hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // After finish the object hashes from empty again.
  const unsigned char abc[] = {'a', 'b', 'c'};
  h.update(std::span<const unsigned char>(abc, 1));
  h.update(std::span<const unsigned char>(abc + 1, 2));
  EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));
  Sha256 moved = std::move(h);
  EXPECT_EQ(moved.finish_hex(), sha256_hex(""));
}

TEST(Hash, ToHex) {
  const unsigned char bytes[] = {0x00, 0xff, 0x10, 0xab};
  EXPECT_EQ(to_hex(std::span<const unsigned char>(bytes)), "00ff10ab");
  EXPECT_EQ(to_hex(std::string_view("\x01\xfe", 2)), "01fe");
  EXPECT_EQ(to_hex(std::string_view()), "");
}

// A hash's spelling is never a change: hexadecimal reads in lower case; a
// text that is not hexadecimal stays as it came, so it never equals a digest.
TEST(Hash, CanonicalHashSpellsHexadecimalInLowerCase) {
  const std::string digest = sha256_hex("abc");
  std::string capitals = digest;
  for (char& c : capitals) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(canonical_hash(capitals), digest);
  EXPECT_EQ(canonical_hash(digest), digest);
  EXPECT_EQ(canonical_hash("AbC019f"), "abc019f");  // any length of hexadecimal digits
  EXPECT_EQ(canonical_hash(""), "");
  for (std::string_view kept : {"XYZ", "ABCDEFG", "AB CD", "sha256:AB", "ÀB"}) {
    EXPECT_EQ(canonical_hash(kept), kept);
  }
}

}  // namespace
}  // namespace vorlix
