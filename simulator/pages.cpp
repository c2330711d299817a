// Page streams: how the simulated scanner frames a page and cuts it into
// bulk reads, made one read at a time.
#include <algorithm>
#include <cstring>
#include <deque>
#include <future>

#include "simulator/internal.h"

namespace dvd {
namespace sim {

namespace {

constexpr uint8_t kFrameClass = 0x82;
constexpr uint8_t kFrameData = 0x81;
constexpr uint8_t kFramePageEnd = 0x82;
constexpr uint8_t kBrokenStatus = 0x84;

std::vector<uint8_t> Header(uint32_t length, uint8_t status) {
  return MessageHeader(length, kFrameClass, status);
}

std::vector<uint8_t> SizeRecord(uint32_t width, uint32_t height) {
  return {static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width),
          static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height)};
}

uint32_t BlockSize(const Cut& cut, uint32_t least) {
  return std::min<uint32_t>(4096, std::max<uint32_t>(least, cut.blockSize));
}

// The JPEG quality of a compression rate: from L2, the least compression
// (the biggest, truest page), through L1, M and H1 to H2, the most (the
// smallest page).
int JpegQuality(const std::string& j) {
  if (j == "L2") return 95;
  if (j == "L1") return 90;
  if (j == "H1") return 75;
  if (j == "H2") return 50;
  return 85;
}

}  // namespace

// ------------------------------------------------------------ builders

// Makes a page's stream piece by piece into `out`: each Step appends at most
// one block's worth, to the last block or as new blocks. Only the last block
// can still grow (a header packed behind it), so every block before it is
// final and may be taken.
class PageStream::Builder {
 public:
  virtual ~Builder() = default;
  virtual StreamKind Kind() const = 0;
  virtual void Step() = 0;

  std::deque<std::vector<uint8_t>> out;
  bool finished = false;
  std::vector<size_t>* rowStarts = nullptr;
  size_t rowBytes = 0;

 protected:
  // The payload block to append to: the last block while it is an open
  // payload block with room below `limit`, else a new one, then open.
  std::vector<uint8_t>& PayloadBlock(bool& open, uint32_t limit) {
    if (!open || out.back().size() >= limit) {
      out.emplace_back();
      out.back().reserve(limit);
      open = true;
    }
    return out.back();
  }
};

namespace {

// What the colour and the grey stream share: the rows in data frames of
// rowsPerFrame rows, the first frame's header marked when the page is
// broken, the payload in blocks of at most `limit` bytes.
class RowFrameBuilder : public PageStream::Builder {
 protected:
  RowFrameBuilder(std::shared_ptr<const PageDrawing> page, uint32_t w, uint32_t h, const Cut& cut,
                  bool broken)
      : page_(std::move(page)),
        w_(w),
        h_(h),
        limit_(BlockSize(cut, 1)),
        rowsPerFrame_(std::max<uint32_t>(1, cut.rowsPerFrame)),
        broken_(broken) {}

  // The header of the frame of the rows from r0_, each rowSize bytes; the
  // frame ends before row r1_, and its payload starts a new block.
  std::vector<uint8_t> FrameHeader(size_t rowSize) {
    r1_ = std::min(h_, r0_ + rowsPerFrame_);
    std::vector<uint8_t> header =
        Header(static_cast<uint32_t>(2 + (r1_ - r0_) * rowSize), kFrameData);
    if (broken_ && r0_ == 0) header[5] = kBrokenStatus;
    open_ = false;
    return header;
  }

  // The frame of the rows from `row` next, or the end of the page.
  void FrameFrom(uint32_t row) {
    r0_ = row;
    phase_ = r0_ < h_ ? kHeader : kEnd;
  }

  enum Phase { kStart, kHeader, kRows, kEnd };
  const std::shared_ptr<const PageDrawing> page_;
  const uint32_t w_, h_, limit_, rowsPerFrame_;
  const bool broken_;
  Phase phase_ = kStart;
  uint32_t r0_ = 0, r1_ = 0;
  bool open_ = false;  // the last block is the current frame's payload
};

// Colour: the first header alone, the size record alone, data frames of
// rowsPerFrame received rows (each 3 x nRowWidth bytes: the pattern's B, G,
// R, the tail kTailByte), every frame header alone (or packed behind the
// last row of a frame), the payload in blocks of at most `limit` bytes, the
// end-of-page frame alone (or packed).
class ColourBuilder : public RowFrameBuilder {
 public:
  ColourBuilder(std::shared_ptr<const PageDrawing> page, uint32_t w, uint32_t h, const Cut& cut,
                bool broken)
      : RowFrameBuilder(std::move(page), w, h, cut, broken), pack_(cut.packHeaders) {
    rowBytes = static_cast<size_t>((w + 63) & ~63u) * 3;
    row_.assign(rowBytes, kTailByte);
  }
  StreamKind Kind() const override { return StreamKind::kColour; }

  void Step() override {
    switch (phase_) {
      case kStart:
        out.push_back(Header(6, kFrameData));
        out.push_back(SizeRecord(w_, h_));
        total_ = 10;
        FrameFrom(0);
        return;
      case kHeader: {
        const std::vector<uint8_t> header = FrameHeader(rowBytes);
        Place(header, lastIsPayload_);
        total_ += header.size();
        y_ = r0_;
        rowOff_ = 0;
        phase_ = kRows;
        return;
      }
      case kRows: {
        if (y_ == r1_) {
          lastIsPayload_ = true;
          FrameFrom(r1_);
          return;
        }
        if (rowOff_ == 0) {
          if (rowStarts) rowStarts->push_back(total_);
          page_->RowBgr(y_, row_.data());
        }
        if (rowBytes == 0) {
          ++y_;
          return;
        }
        std::vector<uint8_t>& b = PayloadBlock(open_, limit_);
        const size_t take = std::min(rowBytes - rowOff_, static_cast<size_t>(limit_) - b.size());
        b.insert(b.end(), row_.begin() + rowOff_, row_.begin() + rowOff_ + take);
        rowOff_ += take;
        total_ += take;
        if (rowOff_ == rowBytes) {
          ++y_;
          rowOff_ = 0;
        }
        return;
      }
      case kEnd:
        Place(Header(2, kFramePageEnd), lastIsPayload_ && !broken_);
        finished = true;
        return;
    }
  }

 private:
  // A header behind the last block when packing is asked for and it fits,
  // else a block of its own.
  void Place(const std::vector<uint8_t>& header, bool mayPack) {
    if (pack_ && mayPack && out.back().size() + header.size() <= limit_)
      out.back().insert(out.back().end(), header.begin(), header.end());
    else
      out.push_back(header);
  }

  const bool pack_;
  std::vector<uint8_t> row_;
  uint32_t y_ = 0;
  size_t rowOff_ = 0, total_ = 0;
  bool lastIsPayload_ = false;
};

// Grey: the first header with the size record in one block of 10 bytes,
// data frames of rowsPerFrame rows of W bytes, headers alone, payload blocks
// of at most `limit` bytes ending where the frame ends, the end-of-page
// frame alone.
class GreyBuilder : public RowFrameBuilder {
 public:
  GreyBuilder(std::shared_ptr<const PageDrawing> page, uint32_t w, uint32_t h, const Cut& cut,
              bool broken)
      : RowFrameBuilder(std::move(page), w, h, cut, broken), row_(w) {}
  StreamKind Kind() const override { return StreamKind::kGrey; }

  void Step() override {
    switch (phase_) {
      case kStart: {
        std::vector<uint8_t> first = Header(6, kFrameData);
        const std::vector<uint8_t> size = SizeRecord(w_, h_);
        first.insert(first.end(), size.begin(), size.end());
        out.push_back(first);
        FrameFrom(0);
        return;
      }
      case kHeader: {
        out.push_back(FrameHeader(w_));
        frameBytes_ = static_cast<size_t>(r1_ - r0_) * w_;
        off_ = 0;
        phase_ = kRows;
        return;
      }
      case kRows: {
        if (off_ == frameBytes_) {
          FrameFrom(r1_);
          return;
        }
        std::vector<uint8_t>& b = PayloadBlock(open_, limit_);
        size_t take = std::min(frameBytes_ - off_, static_cast<size_t>(limit_) - b.size());
        while (take > 0) {
          const uint32_t y = r0_ + static_cast<uint32_t>(off_ / w_);
          const size_t x = off_ % w_;
          if (y != rowY_) {
            page_->RowGrey(y, row_.data());
            rowY_ = y;
          }
          const size_t n = std::min(take, static_cast<size_t>(w_) - x);
          b.insert(b.end(), row_.begin() + x, row_.begin() + x + n);
          off_ += n;
          take -= n;
        }
        return;
      }
      case kEnd:
        out.push_back(Header(2, kFramePageEnd));
        finished = true;
        return;
    }
  }

 private:
  std::vector<uint8_t> row_;
  uint32_t rowY_ = UINT32_MAX;
  size_t frameBytes_ = 0, off_ = 0;
};

// Raw: the raw bytes (a JPEG, a TIFF or the plain pixels, by the K line) in
// data frames of rawFramePayload bytes and the end-of-page frame, all as one
// stream cut into reads of up to `limit` bytes that mix payload and
// headers, never splitting a header; a broken page sends its end-of-page
// frame in a read of its own.
class RawBuilder : public PageStream::Builder {
 public:
  RawBuilder(const ScanRequest& req, std::shared_ptr<const PageDrawing> page, uint32_t w,
             uint32_t h, const Cut& cut, bool broken)
      : req_(req),
        page_(std::move(page)),
        w_(w),
        h_(h),
        limit_(BlockSize(cut, 6)),
        framePayload_(std::max<uint32_t>(1, cut.rawFramePayload)),
        broken_(broken) {
    // A JPEG page is encoded whole before its first byte can go: on a
    // thread of its own from the moment the page is queued, so that the
    // encoding falls into the reader's pauses before the first read instead
    // of holding up that read (some 25 ms for an A4 colour page at 300 dpi).
    if (req_.K == "JPEG" && JpegAvailable()) {
      const bool colour = req_.M == "COLOR";
      const bool grey = req_.M == "GRAY";
      const uint32_t w = w_, h = h_, dpi = req_.dpi;
      const int quality = JpegQuality(req_.J);
      const std::shared_ptr<const PageDrawing> page = page_;
      encoded_ = std::async(std::launch::async, [=] {
        const RowSource rows = [page, colour, grey](uint32_t y, uint8_t* out) {
          if (colour)
            page->RowRgb(y, out);
          else if (grey)
            page->RowGrey(y, out);
          else
            page->RowMonoGrey(y, out);
        };
        return EncodeJpeg(rows, w, h, colour ? 3 : 1, quality, dpi);
      });
    }
  }
  StreamKind Kind() const override { return StreamKind::kRaw; }

  void Step() override {
    if (!prepared_) Prepare();
    size_t stop = std::min(total_, pos_ + limit_);
    // The last header before `stop`; a header never straddles two reads.
    const size_t last = HeaderAtOrBefore(stop - 1);
    if (last > pos_ && last + 6 > stop) stop = last;
    if (broken_) {
      if (pos_ == endAt_)
        stop = endAt_ + 6;
      else if (endAt_ > pos_ && endAt_ < stop)
        stop = endAt_;
    }
    std::vector<uint8_t> block(stop - pos_);
    StreamBytes(pos_, block.data(), block.size());
    out.push_back(std::move(block));
    pos_ = stop;
    if (pos_ >= total_) finished = true;
  }

 private:
  void Prepare() {
    prepared_ = true;
    const bool colour = req_.M == "COLOR";
    const bool grey = req_.M == "GRAY";
    const bool jpeg = req_.K == "JPEG" && JpegAvailable();
    // A mono page is encoded from 0 and 255 samples, otherwise sent as
    // packed bits.
    const PageDrawing* page = page_.get();
    rows_ = [page, colour, grey, jpeg](uint32_t y, uint8_t* out) {
      if (colour)
        page->RowRgb(y, out);
      else if (grey)
        page->RowGrey(y, out);
      else if (jpeg)
        page->RowMonoGrey(y, out);
      else
        page->RowMonoBits(y, out);
    };
    if (jpeg) {
      jpeg_ = encoded_.get();
      contentSize_ = jpeg_.size();
    } else {
      const int bits = colour ? 24 : grey ? 8 : 1;
      stride_ = bits == 24  ? static_cast<size_t>(w_) * 3
                : bits == 8 ? w_
                            : (static_cast<size_t>(w_) + 7) / 8;
      row_.resize(stride_);
      contentSize_ = stride_ * h_;
      if (req_.K == "TIFF") {
        head_ = TiffHeader(w_, h_, bits, req_.dpi);
        contentSize_ = head_.empty() ? 0 : head_.size() + stride_ * h_;
      }
    }
    frames_ = (contentSize_ + framePayload_ - 1) / framePayload_;
    endAt_ = contentSize_ + 6 * frames_;
    total_ = endAt_ + 6;
  }

  size_t HeaderAtOrBefore(size_t at) const {
    if (at >= endAt_) return endAt_;
    return std::min(at / (framePayload_ + 6), frames_ - 1) * (framePayload_ + 6);
  }

  // Stream bytes [at, at + n).
  void StreamBytes(size_t at, uint8_t* dst, size_t n) {
    while (n > 0) {
      size_t m = 0;
      if (at >= endAt_) {
        const std::vector<uint8_t> end = Header(2, kFramePageEnd);
        m = std::min(n, end.size() - (at - endAt_));
        std::memcpy(dst, end.data() + (at - endAt_), m);
      } else {
        const size_t k = at / (framePayload_ + 6), o = at % (framePayload_ + 6);
        const size_t payload = std::min(framePayload_, contentSize_ - k * framePayload_);
        if (o < 6) {
          std::vector<uint8_t> header = Header(static_cast<uint32_t>(2 + payload), kFrameData);
          if (broken_ && k == 0) header[5] = kBrokenStatus;
          m = std::min(n, 6 - o);
          std::memcpy(dst, header.data() + o, m);
        } else {
          m = std::min(n, payload - (o - 6));
          Content(k * framePayload_ + (o - 6), dst, m);
        }
      }
      at += m;
      dst += m;
      n -= m;
    }
  }

  // Raw bytes [at, at + n).
  void Content(size_t at, uint8_t* dst, size_t n) {
    if (!jpeg_.empty()) {
      std::memcpy(dst, jpeg_.data() + at, n);
      return;
    }
    while (n > 0) {
      size_t m = 0;
      if (at < head_.size()) {
        m = std::min(n, head_.size() - at);
        std::memcpy(dst, head_.data() + at, m);
      } else {
        const size_t inStrip = at - head_.size();
        const uint32_t y = static_cast<uint32_t>(inStrip / stride_);
        const size_t x = inStrip % stride_;
        if (y != rowY_) {
          rows_(y, row_.data());
          rowY_ = y;
        }
        m = std::min(n, stride_ - x);
        std::memcpy(dst, row_.data() + x, m);
      }
      at += m;
      dst += m;
      n -= m;
    }
  }

  const ScanRequest req_;
  const std::shared_ptr<const PageDrawing> page_;
  const uint32_t w_, h_, limit_;
  const size_t framePayload_;
  const bool broken_;
  bool prepared_ = false;
  std::future<std::vector<uint8_t>> encoded_;  // K=JPEG: the page being encoded
  std::vector<uint8_t> jpeg_;                  // K=JPEG: the whole compressed page
  std::vector<uint8_t> head_;                  // K=TIFF: the bytes before the strip
  RowSource rows_;
  size_t stride_ = 0;
  std::vector<uint8_t> row_;
  uint32_t rowY_ = UINT32_MAX;
  size_t contentSize_ = 0, frames_ = 0, endAt_ = 0, total_ = 0, pos_ = 0;
};

}  // namespace

StreamKind KindOf(const ScanRequest& request) {
  if (request.J == "M" && request.M == "COLOR") return StreamKind::kColour;
  if (request.J == "M" && request.M == "GRAY") return StreamKind::kGrey;
  return StreamKind::kRaw;
}

// ------------------------------------------------------------ PageStream

PageStream::PageStream(const ScanRequest& request, uint32_t pattern, uint32_t width,
                       uint32_t height, const Cut& cut, bool broken, const PageLook& look) {
  auto page = std::make_shared<const PageDrawing>(request, look, pattern, width, height);
  switch (KindOf(request)) {
    case StreamKind::kColour:
      builder_.reset(new ColourBuilder(std::move(page), width, height, cut, broken));
      break;
    case StreamKind::kGrey:
      builder_.reset(new GreyBuilder(std::move(page), width, height, cut, broken));
      break;
    case StreamKind::kRaw:
      builder_.reset(new RawBuilder(request, std::move(page), width, height, cut, broken));
      break;
  }
}

PageStream::~PageStream() = default;

StreamKind PageStream::Kind() const { return builder_->Kind(); }

bool PageStream::Next(std::vector<uint8_t>* block) {
  Builder& b = *builder_;
  while (b.out.size() < 2 && !b.finished) b.Step();
  if (b.out.empty()) return false;
  *block = std::move(b.out.front());
  b.out.pop_front();
  return true;
}

bool PageStream::AtEnd() {
  Builder& b = *builder_;
  while (b.out.empty() && !b.finished) b.Step();
  return b.out.empty();
}

void PageStream::NoteRowStarts(std::vector<size_t>* starts) { builder_->rowStarts = starts; }

size_t PageStream::RowBytes() const { return builder_->rowBytes; }

std::vector<std::vector<uint8_t>> PageBlocks(const ScanRequest& request, uint32_t pattern,
                                             uint32_t width, uint32_t height, const Cut& cut,
                                             bool broken, const PageLook& look) {
  PageStream stream(request, pattern, width, height, cut, broken, look);
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<uint8_t> block;
  while (stream.Next(&block)) blocks.push_back(std::move(block));
  return blocks;
}

}  // namespace sim
}  // namespace dvd
