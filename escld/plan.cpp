#include "escld/plan.h"

#include <algorithm>
#include <cmath>

namespace dvdescl {

namespace {

constexpr double kMmPerUnit = 25.4 / 300;  // one 1/300 inch in millimetres

int64_t UnitsOf(int32_t mm) { return static_cast<int64_t>(std::llround(mm / kMmPerUnit)); }

bool Has(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The paper of the table whose size holds the region's far corner, the
// smallest first: the area is then cut from it.
int32_t PaperFor(int rightMm, int bottomMm, const MachineInfo& machine) {
  const int32_t papers[] = {dvdcaller::kPaperA4, 1 /* letter */, 2 /* legal */};
  for (int32_t p : papers) {
    int w10 = 0, h10 = 0;
    if (dvdcaller::PaperTenths(p, &machine, &w10, &h10) && rightMm * 10 <= w10 &&
        bottomMm * 10 <= h10)
      return p;
  }
  return dvdcaller::kPaperAuto;
}

}  // namespace

uint32_t PixelsOf(int64_t units, int32_t dpi) {
  return static_cast<uint32_t>((units * dpi * 2 + 300) / 600);
}

Offer OfferOf(const MachineInfo& machine, const dvdcaller::Capabilities& caps) {
  Offer o;
  o.duplex = caps.duplex;
  if (caps.areaKnown) {
    o.maxWidth = UnitsOf(caps.area.right - caps.area.left);
    o.maxHeight = UnitsOf(caps.area.bottom - caps.area.top);
  }
  (void)machine;
  o.resolutions = caps.rgbResolutions;
  o.colorModes = {"RGB24", "Grayscale8"};
  o.formats = {kJpeg, kPng, kPdf};
  o.intents = {"Document", "TextAndGraphic", "Photo", "Preview"};
  return o;
}

bool PlanJob(const ScanRequest& q, const Offer& offer, const MachineInfo& machine,
             const dvdcaller::Capabilities& caps, JobPlan* plan, std::string* why) {
  JobPlan p;
  ScanSettings& s = p.settings;
  s.nImgType = 3;
  s.nScanModed = 1;
  // Source: the platen unless the feeder is asked for.
  if (!q.hasSource || q.source == "Platen") {
    s.nImgPos = dvdcaller::kSourceFlatbed;
  } else if (q.source == "Feeder") {
    s.nImgPos = dvdcaller::kSourceFeeder;
    p.feeder = true;
  } else {
    *why = "InputSource " + q.source + " is not offered";
    return false;
  }
  if (p.feeder && q.hasDuplex && q.duplex) {
    if (!offer.duplex) {
      *why = "the scanner does not scan both sides";
      return false;
    }
    s.nDuplexMode = 1;
  }
  const std::string mode = q.hasColorMode ? q.colorMode : "RGB24";
  if (!Has(offer.colorModes, mode)) {
    *why = "ColorMode " + mode + " is not offered";
    return false;
  }
  p.colour = mode == "RGB24";
  s.nClrMode = p.colour ? dvdcaller::kModeColor : dvdcaller::kModeGray;
  p.format = q.hasFormat ? q.format : kJpeg;
  if (!Has(offer.formats, p.format)) {
    *why = "DocumentFormat " + p.format + " is not offered";
    return false;
  }
  // Resolution: one value for both axes, 300 dpi when none is given.
  int64_t dpi = q.hasXResolution ? q.xResolution : q.hasYResolution ? q.yResolution : 0;
  if (q.hasXResolution && q.hasYResolution && q.xResolution != q.yResolution) {
    *why = "XResolution and YResolution differ";
    return false;
  }
  if (dpi == 0) {
    const auto& r = offer.resolutions;
    dpi = std::find(r.begin(), r.end(), 300) != r.end() ? 300 : r.empty() ? 0 : r.back();
  }
  if (std::find(offer.resolutions.begin(), offer.resolutions.end(), dpi) ==
      offer.resolutions.end()) {
    *why = "resolution " + std::to_string(dpi) + " is not offered";
    return false;
  }
  p.dpi = static_cast<int32_t>(dpi);
  s.nRez = p.dpi;
  if (q.hasIntent) {
    if (!Has(offer.intents, q.intent)) {
      *why = "Intent " + q.intent + " is not offered";
      return false;
    }
    if (q.intent == "Document") s.nImgType = 1;
    if (q.intent == "Photo") s.nImgType = 2;
    // The library's preview scans one page at its own resolution.
    if (q.intent == "Preview" && p.dpi == dvdcaller::kPreviewResolution && !p.feeder)
      p.preview = true;
  }
  // The region in 1/300 inch; what is missing runs to the area's edge.
  if (q.hasUnits && q.units != "escl:ThreeHundredthsOfInches" &&
      q.units != "ThreeHundredthsOfInches") {
    *why = "ContentRegionUnits " + q.units + " is not offered";
    return false;
  }
  const int64_t x = q.hasXOffset ? q.xOffset : 0, y = q.hasYOffset ? q.yOffset : 0;
  const int64_t w = q.hasWidth ? q.width : offer.maxWidth - x;
  const int64_t h = q.hasHeight ? q.height : offer.maxHeight - y;
  if (w < offer.minWidth || h < offer.minHeight || x + w > offer.maxWidth ||
      y + h > offer.maxHeight) {
    *why = "the region " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) +
           "x" + std::to_string(h) + " lies outside " + std::to_string(offer.maxWidth) + "x" +
           std::to_string(offer.maxHeight);
    return false;
  }
  p.width = PixelsOf(w, p.dpi);
  p.height = PixelsOf(h, p.dpi);
  // Whole millimetres around the region: the page is cut to it.
  const int left = static_cast<int>(std::floor(x * kMmPerUnit + 1e-9));
  const int top = static_cast<int>(std::floor(y * kMmPerUnit + 1e-9));
  // A region to the area's edge in 1/300 inch may end a part of a
  // millimetre beyond the area's whole millimetres.
  int right = static_cast<int>(std::ceil((x + w) * kMmPerUnit - 1e-9));
  int bottom = static_cast<int>(std::ceil((y + h) * kMmPerUnit - 1e-9));
  if (caps.areaKnown) {
    right = std::min(right, caps.area.right - caps.area.left);
    bottom = std::min(bottom, caps.area.bottom - caps.area.top);
  }
  s.nImgSize = PaperFor(right, bottom, machine);
  s.nResizeImg = s.nImgSize;
  int pw10 = 0, ph10 = 0;
  const bool known = dvdcaller::PaperTenths(s.nImgSize, &machine, &pw10, &ph10);
  if (!known || left > 0 || top > 0 || right * 10 < pw10 || bottom * 10 < ph10) {
    dvdcaller::Millimetres mm;
    mm.left = left;
    mm.top = top;
    mm.width = right - left;
    mm.height = bottom - top;
    std::string error;
    if (dvdcaller::SettleArea(mm, &machine, &s, dvdcaller::AreaWords(), &error) != 0) {
      *why = error;
      return false;
    }
  }
  // Data: the scanner's JPEG when JPEG is asked for at a resolution it
  // gives JPEG at; otherwise plain pixels, which the library writes as
  // bitmap page files.
  const auto& jr = caps.jpegResolutions;
  p.scannerJpeg =
      p.format == kJpeg && !p.preview && std::find(jr.begin(), jr.end(), p.dpi) != jr.end();
  s.nFileFormat = p.scannerJpeg ? dvdcaller::kFileJpeg : dvdcaller::kFileRgb;
  s.nJpegCompRate = p.scannerJpeg ? 4 : dvdcaller::kCompressionNone;
  dvdcaller::Refusal refusal;
  if (!dvdcaller::CheckSettings(s, p.preview ? dvdcaller::kPreviewResolution : p.dpi, caps,
                                &refusal)) {
    *why = refusal.text;
    return false;
  }
  *plan = p;
  return true;
}

}  // namespace dvdescl
