// What the server offers (the capabilities it derives from the scanner's
// machine information) and how a client's ScanSettings become a job of the
// caller layer: the settings record, the format to send, and the exact
// pixel size of every page the client computes from its region.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "caller/settings.h"
#include "dovaduvi/dovaduvi.h"
#include "escld/scan_settings.h"

namespace dvdescl {

constexpr const char* kJpeg = "image/jpeg";
constexpr const char* kPng = "image/png";
constexpr const char* kPdf = "application/pdf";

struct Offer {
  std::string makeAndModel;
  std::string serial;
  std::string uuid;
  bool duplex = false;  // the feeder scans both sides
  // The scan area in 1/300 inch.
  int64_t minWidth = 16, minHeight = 16;
  int64_t maxWidth = 2480, maxHeight = 3508;
  std::vector<int32_t> resolutions;  // the same in X and Y
  std::vector<std::string> colorModes;
  std::vector<std::string> formats;
  std::vector<std::string> intents;
};

// The offer of a connected scanner.
Offer OfferOf(const MachineInfo& machine, const dvdcaller::Capabilities& caps);

struct JobPlan {
  ScanSettings settings{};
  bool preview = false;
  bool feeder = false;
  int32_t dpi = 0;
  std::string format;  // kJpeg, kPng or kPdf
  uint32_t width = 0;  // every page's pixels, as the client computes them
  uint32_t height = 0;
  bool colour = true;
  // The scanner is asked for JPEG data, which goes out as it is when its
  // size is the page's.
  bool scannerJpeg = false;
};

// Pixels of a length in 1/300 inch at dpi: W * dpi / 300, half up.
uint32_t PixelsOf(int64_t threeHundredths, int32_t dpi);

// Turns a request into a plan against the offer (missing values take
// defaults). Return true, or false with *why: a value the offer does not
// hold (the server answers 409).
bool PlanJob(const ScanRequest& request, const Offer& offer, const MachineInfo& machine,
             const dvdcaller::Capabilities& caps, JobPlan* plan, std::string* why);

}  // namespace dvdescl
