// Page streams: how pages are framed and cut into reads, what they carry,
// and the page file the library is to make of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/simulator/wire.h"

#ifdef DVD_SIM_HAVE_JPEG
#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#endif

namespace dvd {
namespace sim {
namespace {

using test::Bytes;
using test::kPageEnd;
using Blocks = std::vector<Bytes>;

// The framing and format tests use the classic pattern: every pixel of it
// differs from its neighbours, so a row out of place shows.
PageLook Classic() {
  // The style has to be set by hand, because a default PageLook gives the readable sheet, as
  // SheetInEveryFormatIsTheDrawnPage uses it.
  PageLook look;
  look.style = PageLook::Style::kClassic;
  return look;
}

// Reads four bytes, highest first, so {0, 0, 1, 2} gives 258. It does no bounds check: the caller
// must know that at + 4 lies within b.
uint32_t Be32(const Bytes& b, size_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) |
         uint32_t(b[at + 3]);
}

// Builds the request as text and sends it through ParseScanRequest, so the tests work on a request
// that came through the real parser. The resolution x has the form "200X200". A refused request
// records a failure but is still returned, since EXPECT does not end the function.
ScanRequest RequestFor(const char* m, const char* k, const char* j,
                       const std::string& x = "200X200") {
  std::string text = std::string("\nR=A4\nS=A4\nX=") + x + "\nM=" + m +
                     "\nQ=PHOTO\nD=0\nU=OFF\nK=" + k + "\nJ=" + j +
                     "\nF=AUTO\nP=CNT\nB=SIMPLEX\nN=LEFTRIGHT\nE=OFF\nA=0,0,0,0\n";
  const Bytes m2 = test::ScanMessage(text);
  ScanRequest r = ParseScanRequest(m2.data(), m2.size());
  EXPECT_TRUE(r.valid) << r.error;
  return r;
}

// Check a colour stream against the cut the colour writer expects and
// return the received rows. The first header alone; the size record alone;
// each frame header alone or behind the last row of the frame before; the
// payload in blocks of at most `limit`; the end-of-page header alone or
// behind the last row.
::testing::AssertionResult ColourRows(const Blocks& blocks, uint32_t w, uint32_t h, uint32_t limit,
                                      Bytes* rows) {
  // The first header, the size record and one frame header are the least a stream can hold. The
  // three indexed reads below rely on this check.
  if (blocks.size() < 3) return ::testing::AssertionFailure() << "too few blocks";
  // The length field counts the two type bytes as well as what follows them: 6 is 2 type bytes
  // plus the 4 bytes of the size record.
  if (blocks[0] != Bytes{0, 0, 0, 6, 0x82, 0x81})
    return ::testing::AssertionFailure() << "first header";
  if (blocks[1] != Bytes{uint8_t(w >> 8), uint8_t(w), uint8_t(h >> 8), uint8_t(h)})
    return ::testing::AssertionFailure() << "size record";
  // Received rows are as wide as the next multiple of 64 pixels, at 3 bytes each. A width of 64
  // gives 192 bytes; 65 and 100 both give 128 pixels, which is 384 bytes.
  const size_t rowBytes = 3 * static_cast<size_t>((w + 63) / 64 * 64);
  size_t i = 2;
  // From here on header holds the frame header to be looked at next, whether it came in a block of
  // its own or was cut off the end of a payload block.
  Bytes header = blocks[i++];
  for (;;) {
    if (header.size() != 6) return ::testing::AssertionFailure() << "header not alone at " << i - 1;
    if (header == kPageEnd) break;
    if (header[4] != 0x82 || header[5] != 0x81) return ::testing::AssertionFailure() << "header";
    // The length includes the two type bytes already in the header, so only the rest is payload
    // still to come. Two rows of 192 bytes are announced as 386.
    size_t need = Be32(header, 0) - 2;
    if (need % rowBytes != 0) return ::testing::AssertionFailure() << "frame of part rows";
    // An empty header after the payload loop means that no header rode behind the last row, and
    // that the next one must be fetched from its own block.
    header.clear();
    while (need > 0) {
      if (i >= blocks.size()) return ::testing::AssertionFailure() << "stream ends in a frame";
      const Bytes& b = blocks[i++];
      // The limit covers the whole block, a header riding at its end included. In the case of
      // 390-byte blocks, one row of 384 bytes and 6 header bytes just fit.
      if (b.size() > limit) return ::testing::AssertionFailure() << "block of " << b.size();
      if (b.size() <= need) {
        rows->insert(rows->end(), b.begin(), b.end());
        need -= b.size();
      } else if (b.size() == need + 6) {
        // The block ends the frame and carries exactly one more header. The first need bytes are
        // payload; the last 6 become the header for the next turn of the outer loop.
        rows->insert(rows->end(), b.begin(), b.begin() + need);
        header.assign(b.begin() + need, b.end());
        need = 0;
      } else {
        // A block may run past the end of its frame by a whole header only, never by part of one
        // or by payload of the next frame.
        return ::testing::AssertionFailure() << "frame end inside a block";
      }
    }
    if (header.empty()) {
      if (i >= blocks.size()) return ::testing::AssertionFailure() << "no end of page";
      header = blocks[i++];
    }
  }
  // The end-of-page header must have been the last thing sent. The loop stops as soon as it sees
  // that header, so surplus blocks would otherwise go unnoticed.
  if (i != blocks.size()) return ::testing::AssertionFailure() << "blocks after the end of page";
  return ::testing::AssertionSuccess();
}

// Check a grey stream: the first header with the size record in one block;
// each frame header alone; payload blocks of at most `limit` that end where
// the frame ends; the end-of-page header alone.
::testing::AssertionResult GreyRows(const Blocks& blocks, uint32_t w, uint32_t h, uint32_t limit,
                                    Bytes* rows) {
  // Unlike in the colour stream, the header and the 4 size bytes must share one block of 10 bytes.
  // The size is width then height, each with its high byte first.
  if (blocks.empty() || blocks[0] != Bytes{0, 0, 0, 6, 0x82, 0x81, uint8_t(w >> 8), uint8_t(w),
                                           uint8_t(h >> 8), uint8_t(h)})
    return ::testing::AssertionFailure() << "first block";
  size_t i = 1;
  for (;;) {
    if (i >= blocks.size()) return ::testing::AssertionFailure() << "no end of page";
    const Bytes& header = blocks[i++];
    if (header.size() != 6) return ::testing::AssertionFailure() << "header not alone";
    if (header == kPageEnd) break;
    if (header[4] != 0x82 || header[5] != 0x81) return ::testing::AssertionFailure() << "header";
    // Grey frames are not checked for whole rows here, as the function does not work out a row
    // length. The caller finds misplaced bytes when it compares the collected rows with the
    // pattern.
    size_t need = Be32(header, 0) - 2;
    while (need > 0) {
      if (i >= blocks.size()) return ::testing::AssertionFailure() << "stream ends in a frame";
      const Bytes& b = blocks[i++];
      // A block larger than need would hold the start of the next header, which colour streams may
      // do but grey ones may not.
      if (b.size() > limit || b.size() > need)
        return ::testing::AssertionFailure() << "block of " << b.size() << " for " << need;
      rows->insert(rows->end(), b.begin(), b.end());
      need -= b.size();
    }
  }
  if (i != blocks.size()) return ::testing::AssertionFailure() << "blocks after the end of page";
  return ::testing::AssertionSuccess();
}

// Check a raw stream: reads of at most `limit` bytes, no header split across
// two reads, the first read starting with a header, data frames up to the
// end-of-page frame, which ends the last read. Return the payloads.
::testing::AssertionResult RawPayload(const Blocks& blocks, uint32_t limit, Bytes* payload) {
  // The reads are joined into one stream, because a raw frame may start and end anywhere in a
  // read. The end offset of each read is kept so that the cuts can still be judged afterwards.
  Bytes stream;
  std::vector<size_t> ends;
  for (const Bytes& b : blocks) {
    if (b.empty() || b.size() > limit)
      return ::testing::AssertionFailure() << "read of " << b.size();
    stream.insert(stream.end(), b.begin(), b.end());
    ends.push_back(stream.size());
  }
  size_t at = 0;
  for (;;) {
    if (at + 6 > stream.size()) return ::testing::AssertionFailure() << "stream ends in a header";
    // A read may end exactly where a header starts or right after its sixth byte. Any end strictly
    // between splits the header: for a header at 100, ends at 101 to 105 are refused, while 100
    // and 106 are fine.
    for (size_t e : ends)
      if (e > at && e < at + 6) return ::testing::AssertionFailure() << "header split at " << at;
    const Bytes header(stream.begin() + at, stream.begin() + at + 6);
    if (header == kPageEnd) break;
    if (header[4] != 0x82 || header[5] != 0x81) return ::testing::AssertionFailure() << "header";
    const size_t n = Be32(header, 0) - 2;
    payload->insert(payload->end(), stream.begin() + at + 6, stream.begin() + at + 6 + n);
    // Steps over the 6 header bytes and the payload to where the next header must begin.
    at += 6 + n;
  }
  // The end-of-page frame is a bare header, so the stream must stop 6 bytes after its start.
  if (at + 6 != stream.size()) return ::testing::AssertionFailure() << "bytes after the end";
  return ::testing::AssertionSuccess();
}

// Received colour rows against the pattern: B, G, R kept, tail bytes.
void ExpectColourPattern(const Bytes& rows, uint32_t pattern, uint32_t w, uint32_t h) {
  const size_t rowBytes = 3 * static_cast<size_t>((w + 63) / 64 * 64);
  // Has to hold before the loop, which indexes rows by rowBytes without further checks. A failure
  // here leaves only this helper; the calling test goes on.
  ASSERT_EQ(rows.size(), rowBytes * h);
  const Bytes pixels = ColourPagePixels(pattern, w, h);
  for (uint32_t y = 0; y < h; ++y) {
    // The pattern has no padding, so its rows lie 3 * w bytes apart, while received rows lie
    // rowBytes apart. For w = 100 that is 300 against 384.
    ASSERT_TRUE(std::equal(pixels.begin() + y * w * 3, pixels.begin() + (y + 1) * w * 3,
                           rows.begin() + y * rowBytes))
        << "row " << y;
    // The bytes between the last real pixel and the end of the received row must all be the
    // filler: bytes 300 to 383 of each row for w = 100.
    for (size_t t = 3 * w; t < rowBytes; ++t) ASSERT_EQ(rows[y * rowBytes + t], kTailByte);
  }
}

TEST(Pattern, PagesDifferAndPixelsAreBgr) {
  const Bytes one = ColourPagePixels(1, 8, 4), two = ColourPagePixels(2, 8, 4);
  ASSERT_EQ(one.size(), 8u * 4 * 3);
  EXPECT_NE(one, two);
  EXPECT_NE(GreyPagePixels(1, 8, 4), GreyPagePixels(2, 8, 4));
  EXPECT_NE(MonoPageBits(1, 16, 16), MonoPageBits(2, 16, 16));
  // Red grows along a row, green down the page; a bitmap stores blue first.
  const Bytes p = ColourPagePixels(0, 2, 2);
  // A pixel is stored blue, green, red and a row of two pixels takes 6 bytes, so red sits at
  // offset 2 of its pixel, and row 1 starts at byte 6.
  EXPECT_EQ(p[2], 0);      // red of (0, 0)
  EXPECT_EQ(p[5], 5);      // red of (1, 0)
  EXPECT_EQ(p[6 + 1], 7);  // green of (0, 1)
  // Mono: packed rows, a whole byte per started 8 pixels.
  EXPECT_EQ(MonoPageBits(0, 9, 3).size(), 2u * 3);
}

struct CutCase {
  const char* name;
  uint32_t w, h;
  Cut cut;
};

TEST(ColourStream, CutAsTheWriterExpects) {
  // Widths 64, 65 and 1 sit at the edges of the rounding to 64 pixels. Blocks of 320 are smaller
  // than the 384-byte row of width 100, so rows are split across blocks; width 2000 gives rows of
  // 6144 bytes.
  const CutCase cases[] = {
      {"worked example", 100, 50, Cut{}},
      {"width 64", 64, 7, Cut{4096, 3, false, 10000}},
      {"width 65, packed", 65, 9, Cut{4096, 2, true, 10000}},
      {"width 1", 1, 3, Cut{4096, 16, false, 10000}},
      {"small blocks", 100, 5, Cut{320, 2, false, 10000}},
      {"small blocks, packed", 100, 5, Cut{390, 1, true, 10000}},
      {"one row per frame", 30, 4, Cut{4096, 1, true, 10000}},
      {"wide rows", 2000, 3, Cut{}},
  };
  const ScanRequest colour = RequestFor("COLOR", "TIFF", "M");
  for (const CutCase& c : cases) {
    // The request decides which kind of stream PageBlocks makes. This one and the request of the
    // grey test use J=M, which gives bitmap frames; the raw tests mostly use another J or mono.
    const Blocks blocks = PageBlocks(colour, 3, c.w, c.h, c.cut, false, Classic());
    Bytes rows;
    ASSERT_TRUE(ColourRows(blocks, c.w, c.h, c.cut.blockSize, &rows)) << c.name;
    ExpectColourPattern(rows, 3, c.w, c.h);
  }
}

TEST(ColourStream, PackedHeadersRideBehindTheLastRow) {
  const ScanRequest colour = RequestFor("COLOR", "TIFF", "M");
  const Blocks blocks = PageBlocks(colour, 1, 10, 4, Cut{4096, 2, true, 10000}, false, Classic());
  // first, size, header, rows 0-1 + header, rows 2-3 + end of page
  ASSERT_EQ(blocks.size(), 5u);
  // Ten pixels round up to 64, so a received row has 192 bytes. Two of them with the next header
  // behind make a block of 390.
  EXPECT_EQ(blocks[3].size(), 2 * 192u + 6);
  EXPECT_EQ(Bytes(blocks[4].end() - 6, blocks[4].end()), kPageEnd);
}

TEST(GreyStream, CutAsTheWriterExpects) {
  // 30 rows of 300 bytes make a frame of 9000 bytes, which needs several blocks of 4096. With
  // blocks of 5, a frame of two 7-byte rows goes out as 5, 5 and 4, so block ends fall inside
  // rows.
  const CutCase cases[] = {
      {"worked example", 101, 3, Cut{}},
      {"frames of many blocks", 300, 40, Cut{4096, 30, false, 10000}},
      {"small blocks", 7, 9, Cut{5, 2, false, 10000}},
      {"one row", 1, 1, Cut{}},
  };
  const ScanRequest grey = RequestFor("GRAY", "JPEG", "M");
  for (const CutCase& c : cases) {
    const Blocks blocks = PageBlocks(grey, 2, c.w, c.h, c.cut, false, Classic());
    Bytes rows;
    ASSERT_TRUE(GreyRows(blocks, c.w, c.h, c.cut.blockSize, &rows)) << c.name;
    // Grey rows are sent without filler, so the received bytes equal the pattern directly, even at
    // widths such as 101 that are no multiple of 4.
    EXPECT_EQ(rows, GreyPagePixels(2, c.w, c.h)) << c.name;
  }
}

// The pattern is stored blue first, while raw RGB, TIFF and decoded JPEG data have red first.
// Swapping the outer bytes of each pixel gives what those formats should hold.
Bytes RgbOf(uint32_t pattern, uint32_t w, uint32_t h) {
  Bytes p = ColourPagePixels(pattern, w, h);
  for (size_t i = 0; i < p.size(); i += 3) std::swap(p[i], p[i + 2]);
  return p;
}

TEST(RawStream, LegalCutAndPlainContent) {
  struct Case {
    const char* m;
    const char* j;
    uint32_t w, h;
    Cut cut;
    Bytes expected;
  };
  // The mono case reads at most 6 bytes at a time, just the size of a header. As no header may be
  // split, each one must then fill a read of its own.
  const Case cases[] = {
      {"COLOR", "L1", 50, 40, Cut{}, RgbOf(4, 50, 40)},
      {"COLOR", "H2", 50, 40, Cut{4096, 1, false, 4090}, RgbOf(4, 50, 40)},
      {"GRAY", "L2", 77, 91, Cut{1000, 1, false, 333}, GreyPagePixels(4, 77, 91)},
      {"MONO", "M", 33, 20, Cut{6, 1, false, 7}, MonoPageBits(4, 33, 20)},
  };
  for (const Case& c : cases) {
    const Blocks blocks =
        PageBlocks(RequestFor(c.m, "RGB", c.j), 4, c.w, c.h, c.cut, false, Classic());
    Bytes payload;
    ASSERT_TRUE(RawPayload(blocks, c.cut.blockSize, &payload)) << c.m << c.j;
    EXPECT_EQ(payload, c.expected) << c.m << c.j;
  }
}

TEST(RawStream, ReadsMixPayloadAndHeaders) {
  const Blocks blocks =
      PageBlocks(RequestFor("COLOR", "RGB", "L1"), 1, 100, 100, Cut{}, false, Classic());
  // Some read begins inside a payload and holds the next header.
  std::vector<size_t> starts;
  size_t total = 0;
  for (const Bytes& b : blocks) {
    starts.push_back(total);
    total += b.size();
  }
  Bytes stream;
  for (const Bytes& b : blocks) stream.insert(stream.end(), b.begin(), b.end());
  size_t inside = 0;
  // Jumps from header to header. The length counts the 2 type bytes but not its own 4, so a frame
  // takes 4 plus that length. A header whose offset is not the start of a read lies behind other
  // bytes in that read, and is counted.
  for (size_t at = 0; at + 6 <= stream.size(); at += 4 + Be32(stream, at))
    if (std::find(starts.begin(), starts.end(), at) == starts.end()) ++inside;
  EXPECT_GT(inside, 0u);
  // The end of page shares the last read with payload.
  EXPECT_GT(blocks.back().size(), 6u);
  EXPECT_EQ(Bytes(blocks.back().end() - 6, blocks.back().end()), kPageEnd);
}

TEST(RawStream, TiffIsABaselineImage) {
  struct Case {
    const char* m;
    uint16_t bits, photometric, samples;
  };
  // Photometric 2 is RGB, 1 is grey with zero as black, and 0 is zero as white. Mono needs 0
  // because a set bit in its packed rows is a black pixel.
  const Case cases[] = {{"COLOR", 8, 2, 3}, {"GRAY", 8, 1, 1}, {"MONO", 1, 0, 1}};
  for (const Case& c : cases) {
    const Blocks blocks =
        PageBlocks(RequestFor(c.m, "TIFF", "H1"), 5, 21, 13, Cut{}, false, Classic());
    Bytes tiff;
    ASSERT_TRUE(RawPayload(blocks, 4096, &tiff));
    ASSERT_GT(tiff.size(), 180u);
    EXPECT_EQ(Bytes(tiff.begin(), tiff.begin() + 4), (Bytes{'I', 'I', 42, 0}));
    // Tags by number: value of a short or long entry.
    auto tag = [&tiff](uint16_t id) -> uint32_t {
      // The file is little-endian, as "II" says. The directory offset is stored at byte 4; only
      // its low 16 bits are read, which is enough for a small file like this one.
      const uint32_t ifd = tiff[4] | tiff[5] << 8;
      const uint32_t n = tiff[ifd] | tiff[ifd + 1] << 8;
      for (uint32_t e = 0; e < n; ++e) {
        // The directory is a 2-byte count followed by entries of 12 bytes: tag, type, number of
        // values, and then at offset 8 the value itself or where to find it.
        const size_t at = ifd + 2 + 12 * e;
        if ((tiff[at] | tiff[at + 1] << 8) != id) continue;
        const uint32_t type = tiff[at + 2] | tiff[at + 3] << 8;
        // Type 3 is a short, which fills only the first two bytes of the value field. Other types
        // are read as 4 bytes, which is a long or, for a rational, the offset of its data.
        if (type == 3) return tiff[at + 8] | tiff[at + 9] << 8;
        return tiff[at + 8] | tiff[at + 9] << 8 | tiff[at + 10] << 16 |
               uint32_t(tiff[at + 11]) << 24;
      }
      // Stands for a missing tag. It equals none of the values expected below.
      return 0xFFFFFFFF;
    };
    EXPECT_EQ(tag(256), 21u) << c.m;
    EXPECT_EQ(tag(257), 13u) << c.m;
    EXPECT_EQ(tag(262), c.photometric) << c.m;
    EXPECT_EQ(tag(277), c.samples) << c.m;
    // With three samples the tag has three shorts, 6 bytes that do not fit in the 4-byte value
    // field. The entry then holds an offset, so the number of bits can be compared directly for
    // one sample only.
    if (c.samples == 1) {
      EXPECT_EQ(tag(258), c.bits) << c.m;
    }
    // The resolution: 200/1 dots per inch on both axes.
    for (uint16_t id : {uint16_t(282), uint16_t(283)}) {
      // A rational takes 8 bytes, so the entry gives the offset of a numerator and a denominator
      // of 4 bytes each. Their low three bytes are compared, with 200 coming from the default
      // resolution of RequestFor.
      const uint32_t at = tag(id);
      ASSERT_LT(at + 8, tiff.size()) << c.m;
      EXPECT_EQ(tiff[at] | tiff[at + 1] << 8 | tiff[at + 2] << 16, 200) << c.m << id;
      EXPECT_EQ(tiff[at + 4] | tiff[at + 5] << 8 | tiff[at + 6] << 16, 1) << c.m << id;
    }
    EXPECT_EQ(tag(296), 2u) << c.m;  // inch
    const uint32_t strip = tag(273), count = tag(279);
    // The image data must be the last thing in the file, in one strip. This lets the lines below
    // take everything from the strip offset to the end as pixels.
    ASSERT_EQ(strip + count, tiff.size()) << c.m;
    const Bytes data(tiff.begin() + strip, tiff.end());
    const Bytes expected = c.samples == 3 ? RgbOf(5, 21, 13)
                           : c.bits == 8  ? GreyPagePixels(5, 21, 13)
                                          : MonoPageBits(5, 21, 13);
    EXPECT_EQ(data, expected) << c.m;
  }
}

#ifdef DVD_SIM_HAVE_JPEG
struct DecodeError {
  // Must stay the first member: libjpeg hands back a pointer to mgr, and the error handler casts
  // it to the whole struct to reach jump.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// A JPEG as libjpeg reads it: its size, its JFIF density and its samples.
struct Jpeg {
  uint32_t w = 0, h = 0;
  int components = 0;
  bool jfif = false;
  // The start value of -1 cannot be mistaken for a density read from a file. Size, components and
  // samples stay zero or empty when only the header is decoded.
  int unit = -1, x = -1, y = -1;
  Bytes samples;
};

// Decode with libjpeg (the header only, without `pixels`); false when the
// bytes are no JPEG.
bool Decode(const Bytes& bytes, Jpeg* jpeg, bool pixels = true) {
  jpeg_decompress_struct cinfo;
  DecodeError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  // The standard error_exit ends the process. This one jumps back to setjmp in Decode instead, so
  // that a bad image is only a failed decode.
  err.mgr.error_exit = [](j_common_ptr c) {
    std::longjmp(reinterpret_cast<DecodeError*>(c->err)->jump, 1);
  };
  // The first call returns 0 and falls through. After an error in one of the libjpeg calls below,
  // control comes back here with 1, and the decoder is freed before false is returned.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  // The header fields are copied out before the decoder is destroyed, and before the pixel step,
  // so the header-only call fills them too.
  jpeg->jfif = cinfo.saw_JFIF_marker;
  jpeg->unit = cinfo.density_unit;
  jpeg->x = cinfo.X_density;
  jpeg->y = cinfo.Y_density;
  if (pixels) {
    jpeg_start_decompress(&cinfo);
    const uint32_t w = cinfo.output_width;
    const int components = cinfo.output_components;
    jpeg->w = w;
    jpeg->h = cinfo.output_height;
    jpeg->components = components;
    // The buffer gets its full size before the loop, which hands libjpeg pointers straight into
    // it.
    jpeg->samples.resize(static_cast<size_t>(w) * cinfo.output_height * components);
    while (cinfo.output_scanline < cinfo.output_height) {
      // output_scanline is moved on by jpeg_read_scanlines, so it serves both as the loop counter
      // and as the index of the row to fill.
      JSAMPROW row = jpeg->samples.data() + cinfo.output_scanline * w * components;
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
  }
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// The mean absolute difference per byte: {10, 20} against {13, 21} gives (3 + 1) / 2 = 2. The loop
// follows the length of a, so a must not be empty and b must be at least as long.
double MeanError(const Bytes& a, const Bytes& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / a.size();
}

TEST(RawStream, JpegDecodesToThePattern) {
  ASSERT_TRUE(JpegAvailable());
  struct Case {
    const char* m;
    const char* j;
    int components;
    double worst;
  };
  const Case cases[] = {// Colour loses more: the chroma is subsampled and the pattern is sharp.
                        {"COLOR", "L2", 3, 12},
                        {"COLOR", "H2", 3, 20},
                        {"GRAY", "L1", 1, 8},
                        {"MONO", "H1", 1, 12}};
  for (const Case& c : cases) {
    const Blocks blocks =
        PageBlocks(RequestFor(c.m, "JPEG", c.j), 6, 120, 70, Cut{}, false, Classic());
    Bytes bytes;
    ASSERT_TRUE(RawPayload(blocks, 4096, &bytes));
    Jpeg jpeg;
    ASSERT_TRUE(Decode(bytes, &jpeg)) << c.m;
    EXPECT_EQ(jpeg.w, 120u);
    EXPECT_EQ(jpeg.h, 70u);
    ASSERT_EQ(jpeg.components, c.components) << c.m;
    const Bytes& samples = jpeg.samples;
    Bytes expected;
    if (c.components == 3) {
      expected = RgbOf(6, 120, 70);
    } else if (std::string(c.m) == "GRAY") {
      expected = GreyPagePixels(6, 120, 70);
    } else {
      // A mono page becomes a JPEG of one grey component, so the packed bits are spread to one
      // byte per pixel. A row of 120 pixels has 15 bytes, with the leftmost pixel in the highest
      // bit; a set bit is black, 0.
      const Bytes bits = MonoPageBits(6, 120, 70);
      for (uint32_t y = 0; y < 70; ++y)
        for (uint32_t x = 0; x < 120; ++x)
          expected.push_back((bits[y * 15 + x / 8] & (0x80 >> (x % 8))) ? 0 : 255);
    }
    EXPECT_LT(MeanError(samples, expected), c.worst) << c.m << c.j;
    // ... and far from another page's pattern.
    const Bytes other = c.components == 3 ? RgbOf(7, 120, 70) : GreyPagePixels(7, 120, 70);
    // The gap to three times the bound shows that the bound means something: a picture of the
    // wrong page could not pass the check above.
    EXPECT_GT(MeanError(samples, other), 3 * c.worst) << c.m << c.j;
  }
}
// More compression, smaller pages: from J=L2 (the least) through L1 and H1
// to J=H2 (the most), each JPEG is smaller than the one before. (J=M is no
// compression for colour and grey: bitmap frames.)
TEST(RawStream, MoreCompressionGivesSmallerJpegs) {
  ASSERT_TRUE(JpegAvailable());
  for (const char* m : {"COLOR", "GRAY", "MONO"}) {
    // The largest possible value lets the first JPEG of each colour mode pass. Each later one is
    // measured against its predecessor in the list.
    size_t before = SIZE_MAX;
    for (const char* j : {"L2", "L1", "H1", "H2"}) {
      Bytes jpeg;
      ASSERT_TRUE(RawPayload(
          PageBlocks(RequestFor(m, "JPEG", j), 2, 240, 160, Cut{}, false, Classic()), 4096, &jpeg));
      EXPECT_LT(jpeg.size(), before) << m << " J=" << j;
      before = jpeg.size();
    }
  }
}

// Every JPEG page tells its resolution: the JFIF density in dots per inch.
TEST(RawStream, JpegCarriesTheResolution) {
  ASSERT_TRUE(JpegAvailable());
  for (int dpi : {90, 300, 600}) {
    const std::string x = std::to_string(dpi) + "X" + std::to_string(dpi);
    for (const char* m : {"COLOR", "GRAY", "MONO"}) {
      Bytes bytes;
      ASSERT_TRUE(
          RawPayload(PageBlocks(RequestFor(m, "JPEG", "L1", x), 1, 40, 30, Cut{}, false, Classic()),
                     4096, &bytes));
      Jpeg jpeg;
      // The density stands in the JPEG header, so the pixels are not decoded.
      ASSERT_TRUE(Decode(bytes, &jpeg, false)) << m << " " << x;
      EXPECT_TRUE(jpeg.jfif) << m << " " << x;
      EXPECT_EQ(jpeg.unit, 1) << m << " " << x;  // dots per inch
      EXPECT_EQ(jpeg.x, dpi) << m << " " << x;
      EXPECT_EQ(jpeg.y, dpi) << m << " " << x;
    }
  }
}
#endif

// The readable sheet goes out in every raw format as it is drawn.
TEST(RawStream, SheetInEveryFormatIsTheDrawnPage) {
  const PageLook sheet;
  // A width of 300 is no multiple of 8, so each mono row is 38 bytes with unused bits at its end.
  // The expected samples below must step by that row length.
  const uint32_t w = 300, h = 200;  // the rulers' corner and the arrow's head at 200 dpi
  struct Case {
    const char* m;
    const char* k;
    const char* j;
    Bytes expected;
    double worst;  // mean error of a JPEG; 0: exact
  };
  // The expected pages are drawn through PagePixels alone, while PageBlocks draws and frames them.
  // The RGB request only sets the resolution and area here; the pixel kind asks for blue first,
  // hence the swap.
  Bytes rgb = PagePixels(RequestFor("COLOR", "RGB", "L1"), sheet, 2, w, h, PixelKind::kColourBgr);
  for (size_t i = 0; i < rgb.size(); i += 3) std::swap(rgb[i], rgb[i + 2]);
  const Bytes grey = PagePixels(RequestFor("GRAY", "RGB", "L1"), sheet, 2, w, h, PixelKind::kGrey);
  const Bytes bits =
      PagePixels(RequestFor("MONO", "RGB", "M"), sheet, 2, w, h, PixelKind::kMonoBits);
  Bytes monoSamples;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      monoSamples.push_back((bits[y * ((w + 7) / 8) + x / 8] & (0x80 >> (x % 8))) ? 0 : 255);
  // The page holds ink: not the background alone.
  ASSERT_NE(std::count(bits.begin(), bits.end(), 0), static_cast<long>(bits.size()));
  std::vector<Case> cases = {
      {"COLOR", "RGB", "L1", rgb, 0},
      {"GRAY", "RGB", "L1", grey, 0},
      {"MONO", "RGB", "M", bits, 0},
  };
  // Without JPEG support the list holds just the exact cases, so the test still runs. The mono
  // JPEG is compared with samples of 0 and 255, not with the packed bits.
  if (JpegAvailable()) {
    cases.push_back({"COLOR", "JPEG", "L2", rgb, 4});
    cases.push_back({"GRAY", "JPEG", "L2", grey, 3});
    cases.push_back({"MONO", "JPEG", "L2", monoSamples, 6});
  }
  for (const Case& c : cases) {
    Bytes payload;
    ASSERT_TRUE(RawPayload(PageBlocks(RequestFor(c.m, c.k, c.j), 2, w, h, Cut{}, false, sheet),
                           4096, &payload))
        << c.m << c.k;
    if (c.worst == 0) {
      EXPECT_TRUE(payload == c.expected) << c.m << c.k;
      continue;
    }
#ifdef DVD_SIM_HAVE_JPEG
    Jpeg jpeg;
    ASSERT_TRUE(Decode(payload, &jpeg)) << c.m;
    // MeanError trusts its second argument to be as long as the first, so the sizes must agree
    // before it is called.
    ASSERT_EQ(jpeg.samples.size(), c.expected.size()) << c.m;
    EXPECT_LT(MeanError(jpeg.samples, c.expected), c.worst) << c.m;
#endif
  }
}

TEST(BrokenPage, FirstDataHeaderRejectedAndEndOfPageAlone) {
  struct Case {
    const char* m;
    const char* j;
    size_t brokenBlock;
    size_t at;
  };
  // brokenBlock is where the first data header falls: behind the first header and size record for
  // colour, behind the joint first block for grey, and at the very start for raw streams.
  const Case cases[] = {{"COLOR", "M", 2, 0}, {"GRAY", "M", 1, 0}, {"COLOR", "L1", 0, 0}};
  for (const Case& c : cases) {
    Cut cut;
    // Packing is switched on so that the last check has force: an unbroken packed colour page
    // carries its end-of-page header behind the last row, but the broken page must send it alone.
    cut.packHeaders = true;
    const ScanRequest r = RequestFor(c.m, "RGB", c.j);
    const Blocks good = PageBlocks(r, 1, 100, 20, cut, false, Classic());
    const Blocks broken = PageBlocks(r, 1, 100, 20, cut, true, Classic());
    ASSERT_GT(broken.size(), c.brokenBlock);
    EXPECT_EQ(broken[c.brokenBlock][4], 0x82) << c.m << c.j;
    // The broken page differs from the good one in the second type byte of this header, 0x84 in
    // place of 0x81.
    EXPECT_EQ(broken[c.brokenBlock][5], 0x84) << c.m << c.j;
    EXPECT_EQ(good[c.brokenBlock][5], 0x81) << c.m << c.j;
    EXPECT_EQ(broken.back(), kPageEnd) << c.m << c.j;
  }
}

// ------------------------------------------------------------ page files

const Bytes kColourHeader100x50 = {0x42, 0x4D, 0xCE, 0x3A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x36,
                                   0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00,
                                   0xCE, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x23, 0x2E, 0x00, 0x00, 0x23, 0x2E,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes kGreyHeader101x3 = {0x42, 0x4D, 0x6E, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x36,
                                0x04, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x65, 0x00, 0x00, 0x00,
                                0xFD, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0xC2, 0x1E, 0x00, 0x00, 0xC2, 0x1E,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

TEST(ExpectedPageFile, ColourWorkedExample) {
  ScanSettings s = test::ExampleSettings();
  const Bytes file = ExpectedPageFile(s, 7, 100, 50, Cut{}, Classic());
  // 54 header bytes plus 50 rows of 300 bytes. As 300 is a multiple of 4, the rows need no
  // padding.
  ASSERT_EQ(file.size(), 15054u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 54), kColourHeader100x50);
  EXPECT_EQ(Bytes(file.begin() + 54, file.end()), ColourPagePixels(7, 100, 50));
}

TEST(ExpectedPageFile, ColourRowsArePadded) {
  ScanSettings s = test::ExampleSettings();
  s.nRez = 200;
  const Bytes file = ExpectedPageFile(s, 1, 65, 2, Cut{}, Classic());
  const Bytes pixels = ColourPagePixels(1, 65, 2);
  // 65 pixels take 195 bytes, and bitmap rows are padded to a multiple of 4, so each row takes
  // 196. The 384 bytes received per row are cut down to this.
  ASSERT_EQ(file.size(), 54u + 2 * 196);
  for (int y = 0; y < 2; ++y) {
    EXPECT_TRUE(std::equal(pixels.begin() + y * 195, pixels.begin() + (y + 1) * 195,
                           file.begin() + 54 + y * 196));
    EXPECT_EQ(file[54 + y * 196 + 195], 0);
  }
  // 200 dots per inch divided by 0.0254 metres is 7874, or 0x1EC2, stored low byte first.
  EXPECT_EQ(file[38], 0xC2);  // 7874 pixels per metre
  EXPECT_EQ(file[39], 0x1E);
}

TEST(ExpectedPageFile, TailBytesOfTheLastRowStayBehindTheFile) {
  // A row of 384 received bytes cut 300 + 20 into its tail | 64.
  ScanSettings s = test::ExampleSettings();
  // A received row of 384 bytes arrives as blocks of 320 and 64. The first block holds the 300
  // bytes that are kept and 20 filler bytes.
  const Cut cut{320, 1, false, 10000};
  const Bytes file = ExpectedPageFile(s, 2, 100, 2, cut, Classic());
  // Only the 20 filler bytes of the last row count towards the size, 674 in all. Those of the
  // first row must not show, since the pixels of both rows are compared as one unbroken run below.
  ASSERT_EQ(file.size(), 54u + 2 * 300 + 20);
  const Bytes pixels = ColourPagePixels(2, 100, 2);
  EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), file.begin() + 54));
  for (size_t i = 54 + 600; i < file.size(); ++i) EXPECT_EQ(file[i], kTailByte);
  // Cut inside the kept part instead: nothing stays behind.
  EXPECT_EQ(ExpectedPageFile(s, 2, 100, 2, Cut{250, 1, false, 10000}, Classic()).size(), 54u + 600);
}

TEST(ExpectedPageFile, GreyWorkedExample) {
  ScanSettings s = test::ExampleSettings();
  s.nClrMode = 2;
  s.nRez = 200;
  const Bytes file = ExpectedPageFile(s, 3, 101, 3, Cut{}, Classic());
  // 54 header bytes, a palette of 256 entries of 4 bytes, and 3 rows of 101 bytes padded to 104:
  // 54 + 1024 + 312 = 1390.
  ASSERT_EQ(file.size(), 1390u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 54), kGreyHeader101x3);
  // The palette maps each sample to the grey of the same value, so the pixel bytes can be stored
  // as they were received.
  for (int i = 0; i < 256; ++i)
    EXPECT_EQ(Bytes(file.begin() + 54 + 4 * i, file.begin() + 58 + 4 * i),
              (Bytes{uint8_t(i), uint8_t(i), uint8_t(i), 0}));
  const Bytes pixels = GreyPagePixels(3, 101, 3);
  // Pixels start at 54 + 1024 = 1078. Each row ends with 3 zero bytes, not with the filler of the
  // received stream.
  for (int y = 0; y < 3; ++y) {
    EXPECT_TRUE(std::equal(pixels.begin() + y * 101, pixels.begin() + (y + 1) * 101,
                           file.begin() + 1078 + y * 104));
    EXPECT_EQ(Bytes(file.begin() + 1078 + y * 104 + 101, file.begin() + 1078 + (y + 1) * 104),
              (Bytes{0, 0, 0}));
  }
}

TEST(ExpectedPageFile, RawWriterKeepsEveryPayloadByte) {
  // Compression 3 sends J=M: the scanner sends bitmap frames, the library
  // stores their payloads.
  ScanSettings s = test::ExampleSettings();
  s.nJpegCompRate = 3;
  // The size record is the payload of the first frame, so it comes out as the first 4 bytes of the
  // file: width 10, height 2.
  Bytes expected = {0, 10, 0, 2};
  const Bytes pixels = ColourPagePixels(1, 10, 2);
  for (int y = 0; y < 2; ++y) {
    expected.insert(expected.end(), pixels.begin() + y * 30, pixels.begin() + (y + 1) * 30);
    // The filler is kept too, as no bitmap is built: 30 bytes of pixels and 162 of filler make up
    // the received row of 192.
    expected.insert(expected.end(), 192 - 30, kTailByte);
  }
  EXPECT_EQ(ExpectedPageFile(s, 1, 10, 2, Cut{}, Classic()), expected);
  // Mono is raw whatever the compression.
  s.nJpegCompRate = 0;
  s.nClrMode = 1;
  s.nFileFormat = 2;
  EXPECT_EQ(ExpectedPageFile(s, 1, 20, 4, Cut{}, Classic()), MonoPageBits(1, 20, 4));
  // Settings the scanner refuses give no page.
  s.nRez = 123;
  EXPECT_TRUE(ExpectedPageFile(s, 1, 20, 4, Cut{}, Classic()).empty());
}

TEST(PaperPixels, SizesFromPaperAndResolution) {
  // Width and height in millimetres. At 254 dots per inch there are 10 pixels to the millimetre,
  // so 100 x 50 gives 1000 x 500.
  const int32_t custom[2] = {100, 50};
  const struct {
    const char* paper;
    uint32_t dpi, w, h;
  } cases[] = {{"A4", 200, 1653, 2338},
               {"AUTO", 200, 1653, 2338},
               {"LETTER", 300, 2550, 3300},
               {"CUSTOM", 254, 1000, 500},
               {"A5", 90, 524, 744}};
  for (const auto& c : cases) {
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(PaperPixels(c.paper, c.dpi, custom, &w, &h)) << c.paper;
    EXPECT_EQ(w, c.w) << c.paper;
    EXPECT_EQ(h, c.h) << c.paper;
  }
  uint32_t w, h;
  // An unknown paper is refused by the return value. The sizes are not looked at, as w and h were
  // never set here.
  EXPECT_FALSE(PaperPixels("A3", 200, custom, &w, &h));
}

// ------------------------------------------------------------ another decoder

// Pillow opens every page file kind and sees the pattern's true colours.
TEST(IndependentDecoder, PillowReadsThePagesAsThePattern) {
  // Importing PIL in a separate process tells whether the interpreter and the library are both
  // there. If not, the test is skipped, not failed.
  if (std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null") != 0)
    GTEST_SKIP() << "no /usr/bin/python3 with Pillow";
  namespace fs = std::filesystem;
  // The clock value in the name keeps runs from sharing a directory with each other.
  const fs::path dir =
      fs::temp_directory_path() /
      ("dvd-sim-pillow-" +
       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  // An odd width makes padding matter: colour rows of 111 bytes go to 112 in the bitmap, grey rows
  // of 37 go to 40, and mono rows take 5 bytes with 3 unused bits.
  const uint32_t w = 37, h = 11;
  struct File {
    const char* name;
    Bytes bytes;
    Bytes rgb;  // what the decoder is to see
  };
  // The script converts every image to RGB, so a grey sample v is expected back as v, v, v.
  auto grey3 = [](const Bytes& g) {
    Bytes out;
    for (uint8_t v : g) out.insert(out.end(), {v, v, v});
    return out;
  };
  Bytes mono;
  const Bytes bits = MonoPageBits(9, w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t v = (bits[y * 5 + x / 8] & (0x80 >> (x % 8))) ? 0 : 255;
      mono.insert(mono.end(), {v, v, v});
    }
  ScanSettings colour = test::ExampleSettings();
  ScanSettings grey = colour;
  grey.nClrMode = 2;
  Bytes colourTiff, greyTiff, monoTiff;
  ASSERT_TRUE(
      RawPayload(PageBlocks(RequestFor("COLOR", "TIFF", "L1"), 9, w, h, Cut{}, false, Classic()),
                 4096, &colourTiff));
  ASSERT_TRUE(
      RawPayload(PageBlocks(RequestFor("GRAY", "TIFF", "L1"), 9, w, h, Cut{}, false, Classic()),
                 4096, &greyTiff));
  ASSERT_TRUE(
      RawPayload(PageBlocks(RequestFor("MONO", "TIFF", "M"), 9, w, h, Cut{}, false, Classic()),
                 4096, &monoTiff));
  const File files[] = {
      {"colour.bmp", ExpectedPageFile(colour, 9, w, h, Cut{}, Classic()), RgbOf(9, w, h)},
      {"grey.bmp", ExpectedPageFile(grey, 9, w, h, Cut{}, Classic()),
       grey3(GreyPagePixels(9, w, h))},
      {"colour.tif", colourTiff, RgbOf(9, w, h)},
      {"grey.tif", greyTiff, grey3(GreyPagePixels(9, w, h))},
      {"mono.tif", monoTiff, mono},
  };
  for (const File& f : files) {
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // on disk before Python opens it.
    std::ofstream(dir / f.name, std::ios::binary)
        .write(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size());
  }
  const std::string script =
      "import sys, os\nfrom PIL import Image\nd = sys.argv[1]\n"
      "for n in sys.argv[2:]:\n"
      "    open(os.path.join(d, n + '.rgb'), 'wb').write("
      "Image.open(os.path.join(d, n)).convert('RGB').tobytes())\n";
  std::ofstream(dir / "decode.py") << script;
  std::string command = "/usr/bin/python3 " + (dir / "decode.py").string() + " " + dir.string();
  for (const File& f : files) command += std::string(" ") + f.name;
  // The script must end without an error before its output is read. It writes one .rgb file of
  // bare pixels next to each image.
  ASSERT_EQ(std::system(command.c_str()), 0);
  for (const File& f : files) {
    std::ifstream in(dir / (std::string(f.name) + ".rgb"), std::ios::binary);
    // The extra parentheses around the first argument keep the line from being read as a function
    // declaration.
    const Bytes seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(seen, f.rgb) << f.name;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sim
}  // namespace dvd
