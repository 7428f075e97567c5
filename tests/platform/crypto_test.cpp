/*
 * Checks SHA-256 and HMAC-SHA-256 against known answers, and checks that feeding the input in
 * pieces gives the same result as feeding it whole. A hasher takes any number of Update calls and
 * then one Final, and each result here comes from a fresh object.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace fernwick::platform {
namespace {

std::string Bytes(std::size_t n, char c) { return std::string(n, c); }

TEST(CryptoTest, Sha256MatchesPublishedVectors) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {Bytes(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HexLower(Sha256(c.input)), c.want) << c.input.substr(0, 60);
    Sha256Hasher pieces;
    // 4093 is not a multiple of the 64-byte block (63 blocks and 61 bytes), so the pieces end at
    // shifting places within a block. The million bytes take 245 pieces, the last of 1308 bytes;
    // the empty input takes none.
    for (std::size_t at = 0; at < c.input.size(); at += 4093)
      pieces.Update(std::string_view(c.input).substr(at, 4093));
    // An empty piece must leave the result unchanged. For the empty input it is the only Update.
    pieces.Update("");
    EXPECT_EQ(HexLower(pieces.Final()), c.want) << c.input.substr(0, 60);
  }
}

TEST(CryptoTest, HmacSha256MatchesRfc4231) {
  struct Case {
    std::string key;
    std::string data;
    std::string want;
  };
  const Case cases[] = {
      {Bytes(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(20, '\xaa'), Bytes(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      // A key longer than the block is hashed first.
      {Bytes(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      // An empty key is valid (a job without a secret still signs).
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    HmacSha256 mac(c.key);
    mac.Update(c.data);
    EXPECT_EQ(HexLower(mac.Final()), c.want) << c.data;
  }
}

TEST(CryptoTest, HmacOverPiecesEqualsHmacOverTheWhole) {
  // The explicit length 2 keeps the zero byte and the bracket after it; as a plain C string the
  // ending would be empty. A zero byte must count as data like any other.
  const std::string data = "[{\"ref\":\"a#1\"}," + Bytes(100'000, 'z') + std::string("\0]", 2);
  HmacSha256 whole("secret");
  whole.Update(data);
  HmacSha256 pieces("secret");
  for (std::size_t at = 0; at < data.size(); at += 4093)
    pieces.Update(std::string_view(data).substr(at, 4093));
  pieces.Update("");
  EXPECT_EQ(whole.Final(), pieces.Final());

  // Only the case of the last letter differs, which must be enough to change the result.
  HmacSha256 other_key("secreT");
  other_key.Update(data);
  HmacSha256 again("secret");
  again.Update(data);
  EXPECT_NE(other_key.Final(), again.Final());
}

}  // namespace
}  // namespace fernwick::platform
