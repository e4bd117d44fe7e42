/*
 * These tests check how compressed CQL bodies are unpacked, for LZ4 and for Snappy, each through
 * its body function and its block decoder. Hand-written byte vectors pin the accepted forms, the
 * limits and the refusals. LZ4 failures are compared by error text, while decodeSnappy only gives
 * no value. When the reference libraries are built in, generated inputs are also compressed with
 * them and must come back unchanged.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cql/compression.h"
#include "cql/lz4.h"
#include "cql/snappy.h"

#ifdef QZ_HAVE_REFERENCE_COMPRESSORS
#include <lz4.h>
#include <snappy-c.h>
#endif

namespace qz::cstar {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes ints so that characters and computed values can be listed together without narrowing
// errors; each is cut to its low 8 bits.
Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

// The first argument is a copy, so the shared blocks of the vector tables can be reused from case
// to case.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// An empty err means that decoding must succeed and give want; otherwise want is ignored.
struct Lz4Case {
  const char* name;
  Bytes body;
  std::string want;  // expected output when err is empty
  std::string err;
};

TEST(Lz4Body, Vectors) {
  // Token 0x50 announces five literals. The block ends after them, so no match follows.
  const Bytes hello = B({0x50, 0x68, 0x65, 0x6C, 0x6C, 0x6F});
  // Token 0x14 is one literal, 'a', and a match of 4 + 4 = 8 bytes at the little-endian offset 1.
  // The closing 0x00 is an empty last sequence, so the block gives nine times 'a'.
  const Bytes run = B({0x14, 0x61, 0x01, 0x00, 0x00});
  // The first four bytes of a body are the output length, big-endian: 0, 0, 1, 0x1D is 285. Too
  // few bytes for it, a negative length or one above 256 MiB give "EOF". A block that decodes well
  // but yields less than announced, such as 5 bytes for 8, gives "unexpected EOF", and a broken
  // block or one that overruns the length gives "corrupt input".
  const std::vector<Lz4Case> cases = {
      {"empty length only", B({0, 0, 0, 0}), "", ""},
      {"empty length with trailing bytes", B({0, 0, 0, 0, 0x12, 0x34}), "", ""},
      {"negative length", B({0xFF, 0xFF, 0xFF, 0xFF}), "", "EOF"},
      {"length above 256 MiB", B({0x10, 0x00, 0x00, 0x01}), "", "EOF"},
      {"three bytes", B({0, 0, 5}), "", "EOF"},
      {"nothing", B({}), "", "EOF"},
      {"literals only", Cat(B({0, 0, 0, 5}), hello), "hello", ""},
      {"fewer bytes than announced", Cat(B({0, 0, 0, 8}), hello), "", "unexpected EOF"},
      {"overlapping match", Cat(B({0, 0, 0, 9}), run), std::string(9, 'a'), ""},
      {"offset cut short", Cat(B({0, 0, 0, 9}), B({0x14, 0x61, 0x01, 0x00})), "", "corrupt input"},
      {"offset beyond output", Cat(B({0, 0, 0, 9}), B({0x14, 0x61, 0x02, 0x00, 0x00})), "",
       "corrupt input"},
      {"literals beyond input", Cat(B({0, 0, 0, 9}), B({0x50, 0x68, 0x65})), "", "corrupt input"},
      {"literals beyond output", Cat(B({0, 0, 0, 3}), hello), "", "corrupt input"},
      {"match beyond output", Cat(B({0, 0, 0, 5}), run), "", "corrupt input"},
      {"input ends in literal extension", Cat(B({0, 0, 0, 100}), B({0xF0, 0xFF})), "",
       "corrupt input"},
      {"input ends in match extension", Cat(B({0, 0, 0, 100}), B({0x1F, 0x61, 0x01, 0x00, 0xFF})),
       "", "corrupt input"},
      // 0x1F: one literal, then a match of 15 + 255 + 10 + 4 = 284 bytes of offset 1.
      {"match length extension", Cat(B({0, 0, 1, 0x1D}), B({0x1F, 0x62, 0x01, 0x00, 0xFF, 0x0A})),
       std::string(285, 'b'), ""},
      // Offset 0 leaves the (zeroed) bytes in place.
      {"offset zero", Cat(B({0, 0, 0, 5}), B({0x10, 0x61, 0x00, 0x00, 0x00})),
       std::string("a") + std::string(4, '\0'), ""},
      // Announcing more than 255 x input + 16 is refused before allocating.
      {"announced beyond any expansion", Cat(B({0x00, 0x10, 0x00, 0x00}), run), "",
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeLz4(c.body);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(Str(*r), c.want);
    } else {
      ASSERT_FALSE(r.ok());
      // The texts are compared exactly, because they tell apart a bad length, a short block and a
      // corrupt one.
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST(Lz4Block, LimitsOfTheOutputBuffer) {
  const Bytes run = B({0x14, 0x61, 0x01, 0x00, 0x00});
  Bytes none;
  // The block holds nine bytes, yet an output buffer without room gives success with 0 bytes and
  // not an error.
  auto r = lz4::Decode(none, run);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u);
  // An empty block into a buffer produces nothing, and says so.
  Bytes out(4);
  r = lz4::Decode(out, Bytes{});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u);
  // Only the length is checked against the limit; no memory is touched.
  std::span<uint8_t> huge(out.data(), lz4::kMaxOutput + 1);
  // Without a refusal up front, the nine bytes of this block would run past the four that out
  // really owns.
  r = lz4::Decode(huge, run);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "input too large");
}

// The optional separates a refused block from a decoded one; a block that announces zero bytes
// counts as refused too.
struct SnappyCase {
  const char* name;
  Bytes block;
  std::optional<std::string> want;  // none: decodeSnappy gives none
};

TEST(SnappyBody, Vectors) {
  // A block starts with its output length as a varint, low seven bits first: 0x80, 0x20 is 4096.
  // The low two bits of each tag choose literal, copy1, copy2 or copy4. Literal tag 0x10 stands
  // for 4 + 1 = 5 bytes; a copy1 stores its length minus 4, the longer copies theirs minus 1. The
  // varint 0x80, 0x80, 0x80, 0x80, 0x10 is 2^32, the first value that no longer fits 32 bits.
  const std::vector<SnappyCase> cases = {
      {"empty block", B({0x00}), std::nullopt},
      {"no bytes", B({}), std::nullopt},
      {"literal", B({0x05, 0x10, 'h', 'e', 'l', 'l', 'o'}), "hello"},
      {"fewer bytes than announced", B({0x06, 0x10, 'h', 'e', 'l', 'l', 'o'}), std::nullopt},
      {"more bytes than announced", B({0x04, 0x10, 'h', 'e', 'l', 'l', 'o'}), std::nullopt},
      {"copy offset zero", B({0x06, 0x00, 'a', 0x01 | (1 << 2), 0x00}), std::nullopt},
      // literal "a", then copy1 of length 5 and offset 1.
      {"overlapping copy1", B({0x06, 0x00, 'a', 0x01 | (1 << 2), 0x01}), "aaaaaa"},
      // literal "ab", then copy2 of length 6 and offset 2.
      {"copy2", B({0x08, 0x04, 'a', 'b', 0x02 | (5 << 2), 0x02, 0x00}), "abababab"},
      // literal "ab", then copy4 of length 3 and offset 2.
      {"copy4", B({0x05, 0x04, 'a', 'b', 0x03 | (2 << 2), 0x02, 0, 0, 0}), "ababa"},
      {"copy offset beyond output", B({0x06, 0x00, 'a', 0x01 | (1 << 2), 0x02}), std::nullopt},
      {"copy beyond output", B({0x03, 0x00, 'a', 0x01 | (1 << 2), 0x01}), std::nullopt},
      {"copy cut short", B({0x08, 0x04, 'a', 'b', 0x02 | (5 << 2), 0x02}), std::nullopt},
      // literal with the length in one extra byte (60): 3 + 1 bytes.
      {"literal with 1-byte length", B({0x04, 60 << 2, 0x03, 'w', 'x', 'y', 'z'}), "wxyz"},
      {"literal with 4-byte length", B({0x02, 63 << 2, 0x01, 0, 0, 0, 'w', 'x'}), "wx"},
      {"literal length cut short", B({0x02, 63 << 2, 0x01, 0}), std::nullopt},
      {"literal beyond input", B({0x05, 0x10, 'h', 'e'}), std::nullopt},
      {"varint never ends", B({0x80, 0x80}), std::nullopt},
      {"varint above 32 bits", B({0x80, 0x80, 0x80, 0x80, 0x10, 0x00}), std::nullopt},
      // 4 KiB announced from 2 bytes of elements: beyond the format's ratio.
      {"announced beyond any expansion", B({0x80, 0x20, 0x00, 'a'}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeSnappy(c.block);
    if (c.want) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(Str(*r), *c.want);
    } else {
      EXPECT_FALSE(r.has_value());
    }
  }
}

// Unlike decodeSnappy, the block decoder reports an error text and writes into a buffer that the
// caller owns.
TEST(SnappyBlock, ErrorTextAndGivenBuffer) {
  Bytes out;
  // Six bytes are announced but the literal brings only five.
  auto r = snappy::Decode(&out, B({0x06, 0x10, 'h', 'e', 'l', 'l', 'o'}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "snappy: corrupt input");
  // A buffer that is long enough is used as it is.
  Bytes big(32, 0xEE);
  const uint8_t* before = big.data();
  auto ok = snappy::Decode(&big, B({0x05, 0x10, 'h', 'e', 'l', 'l', 'o'}));
  ASSERT_TRUE(ok.ok());
  // The result is a view into the caller's buffer, so it must not outlive big or a change of its
  // size.
  EXPECT_EQ(ok->data(), before);
  EXPECT_EQ(std::string(ok->begin(), ok->end()), "hello");
  // The first byte after the five decoded ones keeps its fill value, so nothing is written beyond
  // the output.
  EXPECT_EQ(big[5], 0xEE);
}

#ifdef QZ_HAVE_REFERENCE_COMPRESSORS

// Four kinds of content in eleven sizes, 44 inputs in all. The sizes lie around the points where
// length encodings grow and beyond 64 KiB, which an LZ4 offset cannot span. The fixed seed gives
// the same inputs on each run.
std::vector<Bytes> SampleInputs() {
  std::mt19937 rng(12345);
  std::vector<Bytes> out;
  for (size_t n : {1u, 2u, 15u, 16u, 17u, 255u, 256u, 4096u, 65536u, 70000u, 300000u}) {
    Bytes random(n);
    // Random bytes hardly compress, so these blocks consist mainly of long literals.
    for (auto& b : random) b = static_cast<uint8_t>(rng());
    out.push_back(random);
    Bytes repetitive(n);
    // A period of nine with shorter repeats inside it leads to overlapping matches at small
    // offsets.
    for (size_t i = 0; i < n; ++i) repetitive[i] = static_cast<uint8_t>("abcabcabd"[i % 9]);
    out.push_back(repetitive);
    out.push_back(Bytes(n, 'z'));
    // Text-like: few symbols, long and short repeats mixed.
    Bytes text;
    while (text.size() < n) {
      const char* words[] = {"SELECT ", "* ", "FROM ", "ks.tbl ", "WHERE ", "id = ", "42; "};
      const char* w = words[rng() % 7];
      text.insert(text.end(), w, w + std::strlen(w));
    }
    // The last word may overshoot n, so the text is cut to the exact size.
    text.resize(n);
    out.push_back(text);
  }
  return out;
}

TEST(Lz4Body, RoundTripsReferenceCompressor) {
  for (const auto& in : SampleInputs()) {
    SCOPED_TRACE(in.size());
    // The bound is the largest size the compressor can need for this input, so a result of 0 below
    // would be a real failure.
    Bytes block(LZ4_compressBound(static_cast<int>(in.size())));
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()),
                                       reinterpret_cast<char*>(block.data()),
                                       static_cast<int>(in.size()), static_cast<int>(block.size()));
    ASSERT_GT(n, 0);
    block.resize(n);
    const uint32_t len = static_cast<uint32_t>(in.size());
    // The raw block carries no length, so the big-endian prefix is added by hand: 70000 becomes 0,
    // 1, 0x11, 0x70.
    Bytes body = B({int(len >> 24), int((len >> 16) & 0xFF), int((len >> 8) & 0xFF), int(len & 0xFF)});
    body = Cat(body, block);
    auto r = decodeLz4(body);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, in);
    // Every cut of the block is refused or short, never accepted with other content.
    for (size_t cut : {size_t{1}, block.size() / 2}) {
      // body.size() - 4 is the size of the block alone, so at least one block byte is left after
      // the cut.
      if (cut >= body.size() - 4) continue;
      // Only the tail goes; the prefix still announces the full length, which the shortened block
      // cannot reach.
      Bytes shortBody(body.begin(), body.end() - cut);
      auto s = decodeLz4(shortBody);
      EXPECT_FALSE(s.ok());
    }
  }
}

TEST(SnappyBody, RoundTripsReferenceCompressor) {
  for (const auto& in : SampleInputs()) {
    SCOPED_TRACE(in.size());
    size_t cap = snappy_max_compressed_length(in.size());
    Bytes block(cap);
    // cap goes in as the room available and comes back as the compressed size.
    ASSERT_EQ(snappy_compress(reinterpret_cast<const char*>(in.data()), in.size(),
                              reinterpret_cast<char*>(block.data()), &cap),
              SNAPPY_OK);
    block.resize(cap);
    auto r = decodeSnappy(block);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, in);
    // The length at the front still announces the whole input, so even one missing byte must lead
    // to a refusal.
    Bytes shortBlock(block.begin(), block.end() - 1);
    EXPECT_FALSE(decodeSnappy(shortBlock).has_value());
  }
}

#endif

}  // namespace
}  // namespace qz::cstar
