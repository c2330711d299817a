// The ScanSettings parser of the network server on arbitrary bytes: it
// never fails other than by refusing, a refused document leaves nothing
// behind, and no value it keeps is longer than the parser's limit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "escld/scan_settings.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dvdescl::ScanRequest q;
  std::string error;
  const bool ok = dvdescl::ParseScanSettings(reinterpret_cast<const char*>(data), size, &q, &error);
  if (!ok) {
    dvd_fuzz::Check(!error.empty(), "a refusal says why");
    dvd_fuzz::Check(!q.hasSource && !q.hasColorMode && !q.hasFormat && !q.hasWidth,
                    "a refused document leaves nothing");
    return 0;
  }
  for (const std::string* s : {&q.source, &q.colorMode, &q.format, &q.intent, &q.units})
    dvd_fuzz::Check(s->size() <= dvdescl::kMaxSettingsText, "a value within the limit");
  dvd_fuzz::Check(q.xResolution >= 0 && q.width >= 0 && q.height >= 0, "no negative number");
  return 0;
}
