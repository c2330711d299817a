// The XML documents the server writes: ScannerCapabilities from the offer
// and ScannerStatus from a snapshot of the scanner and its jobs. Small
// fixed documents, every text escaped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "escld/plan.h"

namespace dvdescl {

// Text for an XML element or attribute.
std::string XmlEscape(const std::string& text);

std::string CapabilitiesXml(const Offer& offer);

struct JobInfo {
  std::string uuid;
  std::string state;   // Pending, Processing, Completed, Canceled, Aborted
  std::string reason;  // a JobStateReason, "" none
  int imagesCompleted = 0;
  int imagesToTransfer = 0;
  int64_t age = 0;  // seconds since the job last changed
};

struct StatusView {
  std::string state = "Idle";  // Idle, Processing, Stopped, Down
  std::string adfState;        // "" none; ScannerAdfLoaded, ScannerAdfEmpty, ...
  std::vector<JobInfo> jobs;   // newest first
};

std::string StatusXml(const StatusView& status);

}  // namespace dvdescl

namespace dvdescl {

// ScanImageInfo of a job: the pixel size every page has.
std::string ImageInfoXml(const std::string& uuid, const JobPlan& plan);

}  // namespace dvdescl
