// Packet framing without copies (views, and partial bodies joined in place)
// against the copying reader, and compression of a message written in
// pieces against one zlib call over the whole.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "cursor.h"
#include "esk.h"
#include "ostrel/openpgp/packet.h"

namespace ostrel::openpgp {
namespace {

Bytes filled(std::size_t n, std::uint8_t start) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(start + i * 13);
  return b;
}

// A new-format packet whose body is sent in the partial chunks `chunks`
// (powers of two) and a last chunk of `last` bytes.
Bytes partial_packet(std::uint8_t tag, const std::vector<int>& log2_chunks, std::size_t last, std::uint8_t fill) {
  Bytes out{std::uint8_t(0xC0 | tag)};
  std::uint8_t v = fill;
  for (int k : log2_chunks) {
    out.push_back(std::uint8_t(224 + k));
    put(out, filled(std::size_t(1) << k, v++));
  }
  Bytes tail;
  write_packet(tail, tag, filled(last, v));
  out.insert(out.end(), tail.begin() + 1, tail.end());  // its length octets and body
  return out;
}

Bytes old_packet(std::uint8_t tag, int length_type, std::size_t n, std::uint8_t fill) {
  Bytes out{std::uint8_t(0x80 | (tag << 2) | length_type)};
  if (length_type == 0) out.push_back(std::uint8_t(n));
  if (length_type == 1) put_u16(out, std::uint32_t(n));
  if (length_type == 2) put_u32(out, std::uint32_t(n));
  put(out, filled(n, fill));
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) put(out, p);
  return out;
}

Bytes new_packet(std::uint8_t tag, std::size_t n, std::uint8_t fill) {
  Bytes out;
  write_packet(out, tag, filled(n, fill));
  return out;
}

TEST(Framing, ViewsAndInPlaceMatchTheCopyingReader) {
  struct Case {
    const char* name;
    Bytes data;
    bool chunked;
  };
  const Case cases[] = {
      {"Empty", {}, false},
      {"NewFormatLengths", join({new_packet(tag::kLiteralData, 300, 1), new_packet(tag::kSignature, 5, 2),
                                 new_packet(tag::kSeipd, 9000, 3)}),
       false},
      {"OldFormatLengths", join({old_packet(tag::kSignature, 0, 7, 1), old_packet(tag::kLiteralData, 1, 400, 2),
                                 old_packet(tag::kMarker, 2, 3, 3), old_packet(tag::kLiteralData, 3, 50, 4)}),
       false},
      {"PartialThenMore", join({partial_packet(tag::kLiteralData, {9, 10, 9}, 100, 5), new_packet(tag::kSignature, 4, 6)}),
       true},
      {"TwoPartials", join({partial_packet(tag::kCompressedData, {11}, 0, 7), partial_packet(tag::kSeipd, {9, 9}, 300, 8)}),
       true},
      {"PartialOnSignature", partial_packet(tag::kSignature, {9}, 10, 9), true},
      {"FirstChunkTooShort", partial_packet(tag::kLiteralData, {8}, 10, 9), true},
      {"TruncatedBody", [] {
         Bytes b = new_packet(tag::kLiteralData, 300, 1);
         b.resize(b.size() - 1);
         return b;
       }(),
       false},
      {"TruncatedPartial", [] {
         Bytes b = partial_packet(tag::kLiteralData, {9, 9}, 10, 1);
         b.resize(700);
         return b;
       }(),
       true},
      {"BadHeader", Bytes{0x3F, 1, 2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto want = read_packets(c.data);
    auto views = read_packet_views(c.data);
    Bytes buffer = c.data;
    auto joined = read_packets_in_place(buffer);
    if (!want) {
      ASSERT_FALSE(views);
      ASSERT_FALSE(joined);
      EXPECT_EQ(views.error().message(), want.error().message());
      EXPECT_EQ(joined.error().message(), want.error().message());
      continue;
    }
    ASSERT_TRUE(views) << views.error().message();
    ASSERT_TRUE(joined) << joined.error().message();
    EXPECT_EQ(!*views, c.chunked);
    ASSERT_EQ(joined->size(), want->size());
    for (std::size_t i = 0; i < want->size(); ++i) {
      EXPECT_EQ((*joined)[i].tag, (*want)[i].tag);
      EXPECT_EQ(Bytes((*joined)[i].body.begin(), (*joined)[i].body.end()), (*want)[i].body) << "packet " << i;
      if (*views) {
        EXPECT_EQ((**views)[i].tag, (*want)[i].tag);
        EXPECT_EQ(Bytes((**views)[i].body.begin(), (**views)[i].body.end()), (*want)[i].body) << "packet " << i;
      }
    }
  }
}

// zlib's stream for the whole input in one call, as the algorithm octet and
// the deflated data.
Bytes deflate_whole(std::uint8_t algorithm, const Bytes& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, algorithm == compression::kZip ? -15 : 15, 8,
                         Z_DEFAULT_STRATEGY),
            Z_OK);
  Bytes buf(deflateBound(&z, uLong(data.size())));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = uInt(data.size());
  z.next_out = buf.data();
  z.avail_out = uInt(buf.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  buf.resize(buf.size() - z.avail_out);
  deflateEnd(&z);
  Bytes out{algorithm};
  put(out, buf);
  return out;
}

TEST(Framing, HeaderLengthsUpToTheFiveOctetLimit) {
  struct Case {
    const char* name;
    std::uint64_t size;
    Bytes header;  // empty: refused
  };
  const Case cases[] = {
      {"OneOctet", 191, {0xCB, 191}},
      {"TwoOctets", 8383, {0xCB, 0xDF, 0xFF}},
      {"FiveOctets", 8384, {0xCB, 0xFF, 0x00, 0x00, 0x20, 0xC0}},
      {"LargestFiveOctets", kMaxPacketBodySize, {0xCB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"OneByteOver", kMaxPacketBodySize + 1, {}},
      {"FourGiBAndMore", (std::uint64_t(1) << 32) + 1000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    auto written = write_packet_header(out, tag::kLiteralData, c.size);
    if (c.header.empty()) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().message(),
                "Packet body of " + std::to_string(c.size) + " bytes is over the 4294967295-byte limit");
      EXPECT_TRUE(out.empty());
    } else {
      ASSERT_TRUE(written);
      EXPECT_EQ(out, c.header);
    }
  }
}

TEST(Framing, CompressingPiecesGivesTheStreamOfTheWhole) {
  // Text with repeats near and far, and stretches that do not repeat.
  Bytes data;
  for (int i = 0; i < 20000; ++i) {
    std::string line = "line " + std::to_string(i * 7919 % 10007) + (i % 3 ? " again and again\n" : " once\n");
    data.insert(data.end(), line.begin(), line.end());
    if (i % 1000 == 0) put(data, filled(5000, std::uint8_t(i)));
  }
  const std::vector<std::size_t> cuts[] = {{}, {1}, {6, 0, 65536 + 3}, {100000, 100000, 7}, {1, 1, 1, 200000}};
  for (std::uint8_t algorithm : {compression::kUncompressed, compression::kZip, compression::kZlib}) {
    Bytes want = algorithm == compression::kUncompressed ? join({Bytes{0}, data}) : deflate_whole(algorithm, data);
    for (const auto& c : cuts) {
      SCOPED_TRACE(std::to_string(algorithm) + " in " + std::to_string(c.size() + 1) + " pieces");
      std::vector<std::span<const std::uint8_t>> pieces;
      std::size_t at = 0;
      for (std::size_t n : c) {
        pieces.push_back(std::span(data).subspan(at, n));
        at += n;
      }
      pieces.push_back(std::span(data).subspan(at));
      auto got = compress(algorithm, pieces);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(Bytes(got->span().begin(), got->span().end()), want);
    }
  }
}

}  // namespace
}  // namespace ostrel::openpgp
