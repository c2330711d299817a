// Fuzz target of the eSCL server's ScanSettings parser: any document, in a
// heap block of exactly its size (so that a read past it is caught).
//
// Invariants: a document that declares a document type or an entity is
// refused; an accepted one has no value longer than the limit and a flag
// set for every value it carries; a refusal says why; and the parse depends
// on nothing but the bytes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "escld/scan_settings.h"
#include "fuzz/check.h"

namespace {

using dvd_fuzz::Check;

bool Contains(const uint8_t* data, size_t size, const char* what) {
  const size_t n = std::strlen(what);
  for (size_t i = 0; i + n <= size; ++i)
    if (std::memcmp(data + i, what, n) == 0) return true;
  return false;
}

bool Same(const dvdescl::ScanRequest& a, const dvdescl::ScanRequest& b) {
  return a.hasSource == b.hasSource && a.source == b.source && a.hasColorMode == b.hasColorMode &&
         a.colorMode == b.colorMode && a.hasFormat == b.hasFormat && a.format == b.format &&
         a.hasXResolution == b.hasXResolution && a.xResolution == b.xResolution &&
         a.hasYResolution == b.hasYResolution && a.yResolution == b.yResolution &&
         a.hasDuplex == b.hasDuplex && a.duplex == b.duplex && a.hasIntent == b.hasIntent &&
         a.intent == b.intent && a.hasUnits == b.hasUnits && a.units == b.units &&
         a.hasXOffset == b.hasXOffset && a.xOffset == b.xOffset && a.hasYOffset == b.hasYOffset &&
         a.yOffset == b.yOffset && a.hasWidth == b.hasWidth && a.width == b.width &&
         a.hasHeight == b.hasHeight && a.height == b.height;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> doc(new char[size ? size : 1]);
  if (size) std::memcpy(doc.get(), data, size);

  dvdescl::ScanRequest first;
  std::string why;
  const bool ok = dvdescl::ParseScanSettings(doc.get(), size, &first, &why);
  Check(ok || !why.empty(), "a refusal says why");
  if (ok) {
    Check(!Contains(data, size, "<!DOCTYPE") && !Contains(data, size, "<!ENTITY"),
          "no document with a DTD or an entity is accepted");
    for (const std::string* s : {&first.source, &first.colorMode, &first.format, &first.intent,
                                 &first.units})
      Check(s->size() <= dvdescl::kMaxSettingsText, "no value is longer than the limit");
    Check(first.hasSource || first.source.empty(), "a source only when one is given");
    Check(first.hasColorMode || first.colorMode.empty(), "a colour mode only when one is given");
    Check(first.hasFormat || first.format.empty(), "a format only when one is given");
    Check(first.hasXResolution || first.xResolution == 0, "a resolution only when given");
    Check(first.hasWidth || first.width == 0, "a width only when given");
  }

  dvdescl::ScanRequest second;
  std::string why2;
  const bool again = dvdescl::ParseScanSettings(doc.get(), size, &second, &why2);
  Check(again == ok && why2 == why, "the same answer twice");
  if (ok) Check(Same(first, second), "the same values twice");
  return 0;
}
