/*
 * Checks the hash templates against fixed outputs and against each other. The 2-4 variants run
 * over tables indexed by message length, with key and messages built from counting bytes; the
 * 64-bit 1-3 variant is compared with values from another implementation. A last test checks that
 * the round counts and the key reach the result. The 128-bit table holds bytes in hex and the
 * 64-bit one holds numbers, so only the former goes through le_hex.
 */
#include "desktop/src/lib/siphash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace zarim {
namespace {

// The reference distribution's vectors: key bytes 00..0f, message bytes 00..(i-1).
constexpr std::uint64_t kRefK0 = 0x0706050403020100ULL;
// The key's bytes are read little-endian, so byte 08 is the lowest of this word and 0f the
// highest.
constexpr std::uint64_t kRefK1 = 0x0f0e0d0c0b0a0908ULL;

// From n = 1 on the message starts with a zero byte, so it has to travel as a std::string with its
// length; passed as a C string it would look empty.
std::string reference_message(std::size_t n) {
  std::string m;
  for (std::size_t i = 0; i < n; ++i) m.push_back(static_cast<char>(i));
  return m;
}

// Writes the lowest byte first, the order in which the table lists output bytes:
// 0x0706050403020100 becomes "0001020304050607".
std::string le_hex(std::uint64_t v) {
  std::string out;
  // Two digits and the terminating zero that snprintf adds.
  char buf[3];
  for (int i = 0; i < 8; ++i) {
    // The padding to two digits matters: without it a byte such as 04 would shrink to one digit
    // and shift everything after it.
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>((v >> (8 * i)) & 0xff));
    out += buf;
  }
  return out;
}

// vectors_sip128 of the reference distribution (SipHash-2-4, 128-bit output), as the
// output bytes in hex.
constexpr const char* kSip24_128[64] = {
    "a3817f04ba25a8e66df67214c7550293", "da87c1d86b99af44347659119b22fc45",
    "8177228da4a45dc7fca38bdef60affe4", "9c70b60c5267a94e5f33b6b02985ed51",
    "f88164c12d9c8faf7d0f6e7c7bcd5579", "1368875980776f8854527a07690e9627",
    "14eeca338b208613485ea0308fd7a15e", "a1f1ebbed8dbc153c0b84aa61ff08239",
    "3b62a9ba6258f5610f83e264f31497b4", "264499060ad9baabc47f8b02bb6d71ed",
    "00110dc378146956c95447d3f3d0fbba", "0151c568386b6677a2b4dc6f81e5dc18",
    "d626b266905ef35882634df68532c125", "9869e247e9c08b10d029934fc4b952f7",
    "31fcefac66d7de9c7ec7485fe4494902", "5493e99933b0a8117e08ec0f97cfc3d9",
    "6ee2a4ca67b054bbfd3315bf85230577", "473d06e8738db89854c066c47ae47740",
    "a426e5e423bf4885294da481feaef723", "78017731cf65fab074d5208952512eb1",
    "9e25fc833f2290733e9344a5e83839eb", "568e495abe525a218a2214cd3e071d12",
    "4a29b54552d16b9a469c10528eff0aae", "c9d184ddd5a9f5e0cf8ce29a9abf691c",
    "2db479ae78bd50d8882a8a178a6132ad", "8ece5f042d5e447b5051b9eacb8d8f6f",
    "9c0b53b4b3c307e87eaee08678141f66", "abf248af69a6eae4bfd3eb2f129eeb94",
    "0664da1668574b88b935f3027358aef4", "aa4b9dc4bf337de90cd4fd3c467c6ab7",
    "ea5c7f471faf6bde2b1ad7d4686d2287", "2939b0183223fafc1723de4f52c43d35",
    "7c3956ca5eeafc3e363e9d556546eb68", "77c6077146f01c32b6b69d5f4ea9ffcf",
    "37a6986cb8847edf0925f0f1309b54de", "a705f0e69da9a8f907241a2e923c8cc8",
    "3dc47d1f29c448461e9e76ed904f6711", "0d62bf01e6fc0e1a0d3c4751c5d3692b",
    "8c03468bca7c669ee4fd5e084bbee7b5", "528a5bb93baf2c9c4473cce5d0d22bd9",
    "df6a301e95c95dad97ae0cc8c6913bd8", "801189902c857f39e73591285e70b6db",
    "e617346ac9c231bb3650ae34ccca0c5b", "27d93437efb721aa401821dcec5adf89",
    "89237d9ded9c5e78d8b1c9b166cc7342", "4a6d8091bf5e7d651189fa94a250b14c",
    "0e33f96055e7ae893ffc0e3dcf492902", "e61c432b720b19d18ec8d84bdc63151b",
    "f7e5aef549f782cf379055a608269b16", "438d030fd0b7a54fa837f2ad201a6403",
    "a590d3ee4fbf04e3247e0d27f286423f", "5fe2c1a172fe93c4b15cd37caef9f538",
    "2c97325cbd06b36eb2133dd08b3a017c", "92c814227a6bca949ff0659f002ad39e",
    "dce850110bd8328cfbd50841d6911d87", "67f14984c7da791248e32bb5922583da",
    "1938f2cf72d54ee97e94166fa91d2a36", "74481e9646ed49fe0f6224301604698e",
    "57fca5de98a9d6d8006438d0583d8a1d", "9fecde1cefdc1cbed4763674d9575359",
    "e3040c00eb28f15366ca73cbd872e740", "7697009a6a831dfecca91c5993670f7a",
    "5853542321f567a005d547a4f04759bd", "5150d1772f50834a503e069a973fbd7c",
};

// vectors_sip64 of the reference distribution (SipHash-2-4, 64-bit output), as numbers.
constexpr std::uint64_t kSip24_64[64] = {
    0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL, 0x85676696d7fb7e2dULL,
    0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL, 0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL,
    0x93f5f5799a932462ULL, 0x9e0082df0ba9e4b0ULL, 0x7a5dbbc594ddb9f3ULL, 0xf4b32f46226bada7ULL,
    0x751e8fbc860ee5fbULL, 0x14ea5627c0843d90ULL, 0xf723ca908e7af2eeULL, 0xa129ca6149be45e5ULL,
    0x3f2acc7f57c29bdbULL, 0x699ae9f52cbe4794ULL, 0x4bc1b3f0968dd39cULL, 0xbb6dc91da77961bdULL,
    0xbed65cf21aa2ee98ULL, 0xd0f2cbb02e3b67c7ULL, 0x93536795e3a33e88ULL, 0xa80c038ccd5ccec8ULL,
    0xb8ad50c6f649af94ULL, 0xbce192de8a85b8eaULL, 0x17d835b85bbb15f3ULL, 0x2f2e6163076bcfadULL,
    0xde4daaaca71dc9a5ULL, 0xa6a2506687956571ULL, 0xad87a3535c49ef28ULL, 0x32d892fad841c342ULL,
    0x7127512f72f27cceULL, 0xa7f32346f95978e3ULL, 0x12e0b01abb051238ULL, 0x15e034d40fa197aeULL,
    0x314dffbe0815a3b4ULL, 0x027990f029623981ULL, 0xcadcd4e59ef40c4dULL, 0x9abfd8766a33735cULL,
    0x0e3ea96b5304a7d0ULL, 0xad0c42d6fc585992ULL, 0x187306c89bc215a9ULL, 0xd4a60abcf3792b95ULL,
    0xf935451de4f21df2ULL, 0xa9538f0419755787ULL, 0xdb9acddff56ca510ULL, 0xd06c98cd5c0975ebULL,
    0xe612a3cb9ecba951ULL, 0xc766e62cfcadaf96ULL, 0xee64435a9752fe72ULL, 0xa192d576b245165aULL,
    0x0a8787bf8ecb74b2ULL, 0x81b3e73d20b49b6fULL, 0x7fa8220ba3b2eceaULL, 0x245731c13ca42499ULL,
    0xb78dbfaf3a8d83bdULL, 0xea1ad565322a1a0bULL, 0x60e61c23a3795013ULL, 0x6606d7e446282b93ULL,
    0x6ca4ecb15c5f91e1ULL, 0x9f626da15c9625f3ULL, 0xe51b38608ef25f57ULL, 0x958a324ceb064572ULL,
};

// Row i belongs to the message of i bytes, so lengths 0 to 63 cover the empty message, each tail
// length from 0 to 7 and up to seven whole blocks.
TEST(SipHash, ReferenceVectors24With128BitOutput) {
  for (std::size_t i = 0; i < 64; ++i) {
    // The first word supplies the leading 16 digits and the second the rest. For the empty
    // message, first must be 0xe6a825ba047f81a3 to print as "a3817f04ba25a8e6".
    SipHash128 h = siphash128<2, 4>(kRefK0, kRefK1, reference_message(i));
    EXPECT_EQ(le_hex(h.first) + le_hex(h.second), kSip24_128[i]) << "length " << i;
  }
}

// Same key and messages as above, but compared as numbers, so a mistake in le_hex cannot affect
// this test.
TEST(SipHash, ReferenceVectors24With64BitOutput) {
  for (std::size_t i = 0; i < 64; ++i) {
    std::uint64_t h = siphash64<2, 4>(kRefK0, kRefK1, reference_message(i));
    EXPECT_EQ(h, kSip24_64[i]) << "length " << i;
  }
}

// No reference vectors are published for one compression and three finalization
// rounds; CPython's byte-string hash is SipHash-1-3 (64-bit) and, with
// PYTHONHASHSEED=0, keyed with zeros, which gives an independent check of the
// round counts. The 128-bit finalization is the one checked above.
TEST(SipHash, OneThreeAgainstAnIndependentImplementation) {
  // The texts hold no zero byte, so their length is found correctly when the pointer becomes a
  // string_view. They reach from 3 bytes, less than a block, to 19, which is two blocks and a tail
  // of 3.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"abc", 0xc03bc3a0042630f2ULL},
      {"hello", 0xe2e77b41cb4e1f9eULL},
      {"zarim Code", 0x9f672bcf3d34c981ULL},
      {"/index.html", 0x400c586a6e2df20aULL},
      {"0123456789abcdefXYZ", 0x283e7687cd67183bULL},
  };
  for (const auto& [text, expected] : cases) {
    std::uint64_t h = siphash64<1, 3>(0, 0, text);
    EXPECT_EQ(h, expected) << text;
  }
}

// Compares outputs only with each other, so it needs no known values. b changes both round counts
// at once, while c changes a single bit of the second key word (42 to 43).
TEST(SipHash, RoundCountsAndKeysChangeTheOutput) {
  auto a = siphash128<1, 3>(0, 42, "/index.html");
  auto b = siphash128<2, 4>(0, 42, "/index.html");
  auto c = siphash128<1, 3>(0, 43, "/index.html");
  EXPECT_NE(a.first, b.first);
  EXPECT_NE(a.first, c.first);
}

}  // namespace
}  // namespace zarim
