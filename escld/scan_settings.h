// The one XML document a client sends: ScanSettings, read with expat by
// namespace URI and local name (any prefix), into a plain record with a
// "present" flag per value. A document type declaration or an entity
// declaration is refused before anything of it is used, and so are deep or
// long documents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dvdescl {

constexpr const char* kPwgNs = "http://www.pwg.org/schemas/2010/12/sm";
constexpr const char* kScanNs = "http://schemas.hp.com/imaging/escl/2011/05/03";

// Limits of a ScanSettings document.
constexpr size_t kMaxSettingsBytes = 64 * 1024;
constexpr int kMaxSettingsDepth = 16;
constexpr int kMaxSettingsElements = 512;
constexpr size_t kMaxSettingsText = 256;  // characters of one value

struct ScanRequest {
  bool hasSource = false;
  std::string source;  // "Platen", "Feeder", ...
  bool hasColorMode = false;
  std::string colorMode;  // "RGB24", "Grayscale8", "BlackAndWhite1"
  bool hasFormat = false;
  std::string format;  // a MIME type, from DocumentFormatExt before DocumentFormat
  bool hasXResolution = false, hasYResolution = false;
  int64_t xResolution = 0, yResolution = 0;
  bool hasDuplex = false;
  bool duplex = false;
  bool hasIntent = false;
  std::string intent;
  // The first ScanRegion; each value on its own, in ContentRegionUnits.
  bool hasUnits = false;
  std::string units;
  bool hasXOffset = false, hasYOffset = false, hasWidth = false, hasHeight = false;
  int64_t xOffset = 0, yOffset = 0, width = 0, height = 0;
};

// Parses a ScanSettings document (root scan:ScanSettings). Return true with
// *request, or false with *error saying what is wrong with it.
bool ParseScanSettings(const char* data, size_t size, ScanRequest* request, std::string* error);

}  // namespace dvdescl
