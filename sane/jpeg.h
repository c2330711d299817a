// Pages that the scanner sends as JPEG data (colour and grey with a
// compression rate): the size from the data's first bytes, and the pixels
// once the whole page is there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sane/page.h"

namespace dvdsane {

// True when the backend can decode JPEG pages (built with libjpeg).
bool JpegPagesAvailable();

// The size of a JPEG page from its first bytes: false until its frame
// header is there, and for data that is no 8-bit baseline or progressive
// JPEG image of one (grey) or three (colour) components.
bool ParseJpegHeader(const uint8_t* head, size_t size, PageGeometry* g);

// Whether the data ends with the end-of-image marker.
bool JpegEnds(const uint8_t* tail, size_t size);

// The page's rows as SANE delivers them (red, green, blue or grey, no
// padding), decoded from the whole JPEG data. False for data that does
// not decode to the size of g.
bool DecodeJpeg(const std::vector<uint8_t>& data, const PageGeometry& g,
                std::vector<uint8_t>* rows);

}  // namespace dvdsane
