// The digests of the *sum commands against known answers, for inputs on both sides of every
// block and padding boundary (MD5, SHA-1 and SHA-256 pad to 56 mod 64, SHA-512 to 112 mod 128),
// so a fault in a block function or in the padding shows as a wrong digest. The expected values
// are those of Python's hashlib for the same bytes.
#include <gtest/gtest.h>

#include <string>

#include "shell/textproc/digest.hpp"

namespace kivo::shell::textproc {
namespace {

// `n` bytes of every value, in an order that is not a run.
std::string input(std::size_t n) {
  // Starts as `n` zero bytes; the loop below overwrites every one of them.
  std::string s(n, '\0');
  // 131 is odd, so it shares no factor with 256, and `i * 131 + 7` mod 256 takes all 256 values
  // before repeating. Any 256 consecutive bytes are therefore distinct. For example, i = 0, 1, 2
  // give 7, 138 and 269 − 256 = 13.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 256);
  return s;
}

// One row of known answers: the length passed to input(), and the lowercase hex digest each
// algorithm must return for those bytes. In the table, the SHA-512 answer is written as two
// adjacent literals that the compiler joins into one string.
struct Known {
  std::size_t length;
  const char* md5;
  const char* sha1;
  const char* sha256;
  const char* sha512;
};

// The lengths sit on each side of a boundary. A 55-byte message plus the 0x80 byte and the 8-byte
// length fills exactly one 64-byte block, while 56 spills into a second block, and 57 lands just
// past that. 63/64/65 straddle the block size itself. SHA-512 appends a 16-byte length, so 111
// fits one 128-byte block and 112 needs two; 127/128 straddle its block. 1000 (15 × 64 + 40) and
// 4099 (64 × 64 + 3) run many blocks and end mid-block.
const Known kKnown[] = {
    {0, "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
     "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {1, "89e74e640b8c46257a29de0616794d5d", "5d1be7e9dda1ee8896be5b7e34a85ee16452a7b4",
     "ca358758f6d27e6cf45272937977a748fd88391db679ceda7dc7bf1f005ee879",
     "365d11a1dfe610b60efa996136d37ab8afd2715b8c6bc2850dc5e6005b702bb9"
     "f59b0f306ecb2c43ee44c429967d45843524eb2f7c16aab9bde142ee268b51c6"},
    {55, "852e13533f66e414bbbbb3348de4f81f", "9e5a20c2604688df0b1eecf4474b58bfe7227881",
     "16ed9c4697ca11d5f6fb25ea7900252dd4cb97215d7f6d0b2bb3e2a86ac0ec72",
     "25333ac58c5facaca5108692ed55fe7fb75e011864201eba8dcc60766a853d6b"
     "f7b2fa6785e2a76efb6959ed30adc84befecf13d1cdd7de7b60ef3e26d065a96"},
    {56, "98e8cb3457434649644b5fe9f4e5e4fa", "bd367cf3b85dc2cac8f6b4827cb850e4c83c521c",
     "939ada93b2fe1e9c596d767bb408567c83e253667f0b25e5be8e16f35f2cbac9",
     "dab7a0bf86bb1ce18ab873689fb1a6c8d28e52efc5e8cdf14679756dad8a9930"
     "6003febd4357a9cc62cbd4532e6531c1dcc8bbb3ce504f35766d82aed3b0e7e7"},
    {57, "d04618e1f7181650056a79ed93eaef2a", "8f26553b44ae9cd3b816ba1ba43b5ead3ebcf01b",
     "ab84281f3b181e6cfc7cf870c7f3e7912be6fd1ac49c7dd6b21f6c25bb9a5eaa",
     "1937fb3a6d64e7d701ae3296fb89a16dcfcd1f853f5681c74d1ceb3f6580561f"
     "9bfa25f6f78b1798afbaeadb1e7761fe2e446e2e90c673e444accfb3f2da0366"},
    {63, "c9803ddca3b148d91d5f214be64197d4", "a8f606c343b26fa851dfd149f7b12fc2dbf1af34",
     "6073f83b09ae82016cdbe24c18996c48f0eaa08ca675d0f6b90b807fc29e0149",
     "77627862cf3647351658fbef6599d1f5287f4631f0ad039030a25a76068a4e1b"
     "6daec47d16ff257d17bcc9505a8125919d9b42231c2f4ac57208e0c20999ec89"},
    {64, "bc00c8534af1e5aef0ede584d8ad5bc3", "1abec92bfbde4197236cfba30b6b61c69d605d88",
     "b337ba9b0c69c391364e985fdcb23a889887e59800832c92fbfa22b8a3c40304",
     "897a8a2a8a31c1adb4c7a65b79430a54beee0e8dfe9d66f2f97adb307fdd3aab"
     "6bb96a997c6e95e6f32706838d1c6832a334f4e30be4c9e9becbecb04a9cb890"},
    {65, "4e114d3e0baf5ace365e0552a3273291", "362ce7bc4bc2b47979741db349c65fd550840dc3",
     "9d6a3fb113b586b4ab97bc11c993a27bd9b7bbcb756e0646083dc47a679600e6",
     "a2c425c74bd5178c9ed6d52af2f047e2f0147c1ba5d2912064e41f2a909a88f8"
     "6da4a71e96cd94e951f3011c7129563dbe94570b47801c7be1159a0e01217fd5"},
    {111, "1aa68f5b79eccecca8b22fc7c5952e4f", "ee5da1791ee51225810b9a5cd402585cb42cbc91",
     "2d9743c1caad343dbb42d591b307dcad9879a9568fa2adf98894dbb62b4a096a",
     "ca42f829cbc9e2c24e0cdcf754d6cc5794c6e7a7467b37d88706d1e7d8a8ed17"
     "e49c0485cb4423d43970135539ec7acaeeaeac1bf275757fa2b946532fd1a557"},
    {112, "06c11672e8a4a4d90fc05c5be02551fa", "7df255002406f60edaffe46d7a0c385dab7a81e0",
     "ecf2bd67b292d09ff421b2f279b9f9525c17b8bbd71711dba7fae1fab799c791",
     "ff7d52fc3a61de5265b1f12a31ddaf4d7b1d810512d9ff05a1749e9af2b6e154"
     "aca9df6f38f74d1fe9e9a17e2751c28e0a9f22a0cff74af4a11551da33c04384"},
    {119, "e0c0cb3cbc027ba4d5a6c983754f2dc1", "e7ceee9817914eef9ec7001a43033f16a086b7c7",
     "9773fbac8194c3d789af101b49b6a26073076895ef6e0f658432849dd477a43f",
     "db77a00849d45938fca73e4a260690ace3d66ec72c34a91b16f8fa8c761c5888"
     "4e21db64d99206f6fbe05400765fcddf7ff467804a632be808e4600cdfe3cd5b"},
    {120, "3d7a96a57e721a4e2c2cbe55937e10e2", "9c9d46758300bc1f2c6953d4a2652ed72a202cf3",
     "070a538f085dd94821d4dc197c5c8b791051891d4fa2a1bf25d3c275236676f7",
     "4a8f090f3f169099d860166ea45ad255d8ca65459a04c0e55aebf707ef081a8e"
     "5864a000b2716f73c68a3731c3d91c765a9568202135d319f4f69aa043194fa9"},
    {127, "886a64f47659d525b55b12fac127c4a1", "89a850084bf6feb514a0355c6691956065d03d7d",
     "5072b7a9a4cda7f6d80f1eff09b8b9653201dba22319daf32c6c05339d57f483",
     "d1b18bf347c967bf6b44ccbed5afa82c532c3c67b12300fdb7c92c00ad046ecd"
     "bb073335d1d765884712c3c9d9a097bbd6b52ae3bf57f4a69886db984df980ff"},
    {128, "154b8c17cfb174384edd9557e3e64e2b", "8abf03d87a20327b0a0dfbee98f04a881350d8f4",
     "485a94e53eba9717a5d8b7b4489cad92a752f1c5722e7dfd29dd164b7c438d11",
     "f225e70ebaf47c24482148ef1610c2eafaf640fbee9f860c0f883b79a72e764f"
     "3a788f69ce19b09aaa2b38eba4c0631f4ea86b0a8c01c623e9c8966d8bffe956"},
    {1000, "0b8ae90ded6089334e353eb2669ab5e6", "425b5f2d2d344f4f6467cda9065cdc840619dc2d",
     "533b698850849b7908b20a22658f639c0b2a476f1791f85f50188287c31a9aba",
     "7881dc60b1a8061810f37f35e9b90cd7725a42f8bbdd7eb516dba2563b4b1d89"
     "a2f92967fb721d93a72df061f52a038b6e62473161cd132b3390101909c58b2e"},
    {4099, "14d76a6815f01a4742283f22abcbc8aa", "6d4b1be5d257cea54a22c2619bed8f9527ac7066",
     "0ce42c8081bd563f10696d5608c37746929d69b1462efa25d09352bda85b2b88",
     "b57b3790bc45d8af2fc96e230a7f1f196f0b952218b8e4ec8eed2f5771af1d31"
     "e124f9fb7085889ae251f2b5d476f190b2690a29eaf70f88ca3e0a29d8ad10c0"},
};

// Every algorithm is checked on every row, and EXPECT_EQ keeps going after a mismatch. One run
// therefore reports all the failing lengths and algorithms together, instead of stopping at the
// first.
TEST(Digests, MatchKnownAnswersAcrossBlockAndPaddingBoundaries) {
  for (const Known& k : kKnown) {
    // Each row builds its input afresh from its own length, so the rows share no data and can be
    // listed in any order.
    const std::string data = input(k.length);
    // The streamed length is appended to the failure message, so a wrong digest names the input
    // size that produced it.
    EXPECT_EQ(md5_hex(data), k.md5) << k.length << " bytes";
    EXPECT_EQ(sha1_hex(data), k.sha1) << k.length << " bytes";
    EXPECT_EQ(sha256_hex(data), k.sha256) << k.length << " bytes";
    EXPECT_EQ(sha512_hex(data), k.sha512) << k.length << " bytes";
  }
}

}  // namespace
}  // namespace kivo::shell::textproc
