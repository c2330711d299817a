// The options of a dovaduvi SANE device: their descriptors, their values,
// what the machine information allows, and the scan settings they give.
#pragma once

#include <sane/sane.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dovaduvi/dovaduvi.h"

namespace dvdsane {

enum OptionIndex {
  kOptCount = 0,
  kOptModeGroup,
  kOptMode,
  kOptResolution,
  kOptSource,
  kOptPreview,
  kOptGeometryGroup,
  kOptTlX,
  kOptTlY,
  kOptBrX,
  kOptBrY,
  kOptEnhancementGroup,
  kOptBrightness,
  kOptAutoBrightness,
  kOptAdvancedGroup,
  kOptPaper,
  kOptOutputPaper,
  kOptImageType,
  kOptDuplexEdge,
  kOptScanMode,
  kOptCompression,
  kOptSkipBlank,
  kOptDeskew,
  kOptTotal
};

// The size of a paper in tenths of a millimetre.
struct PaperSize {
  uint32_t width10;
  uint32_t height10;
};

// True when the backend can decode JPEG pages (built with libjpeg): only
// then does it offer compression.
bool JpegPagesAvailable();

class OptionSet {
 public:
  // The options a scanner with this machine information offers: no
  // resolution above what it reports for RGB data, duplex only when it
  // scans both sides, the scan area within the one it reports.
  explicit OptionSet(const MachineInfo& machine);
  OptionSet(const OptionSet&) = delete;
  OptionSet& operator=(const OptionSet&) = delete;

  const SANE_Option_Descriptor* Descriptor(SANE_Int index) const;
  // SANE_ACTION_GET_VALUE, SET_VALUE and SET_AUTO. A number outside its
  // list or range is taken as the nearest one allowed (SANE_INFO_INEXACT,
  // with the value written back); any other value that is refused leaves
  // the option as it was. SANE_INFO_RELOAD_OPTIONS comes only when another
  // option's value, constraint or activity changed.
  SANE_Status Control(SANE_Int index, SANE_Action action, void* value, SANE_Int* info);

  // The settings record of a scan (preview: the library scans at 200 dpi).
  ScanSettings Settings() const;
  bool Preview() const { return preview_ != SANE_FALSE; }
  // The page processing asked for: the blank pages' ink threshold in
  // percent (-1: none is dropped), and deskew.
  double SkipBlankPercent() const;
  bool Deskew() const { return deskew_ != SANE_FALSE; }
  // The page size these settings promise, before the scanner tells it.
  SANE_Parameters Promised() const;

 private:
  void Build();
  PaperSize Paper() const;
  // The geometry ranges follow the paper (and the machine's scan area).
  void UpdateGeometry();
  int32_t Resolution() const;
  std::string Look(SANE_Int except);
  static SANE_Word Constrain(const SANE_Option_Descriptor& d, SANE_Word v);

  MachineInfo machine_;
  SANE_Option_Descriptor d_[kOptTotal];
  std::vector<SANE_Word> resolutions_;  // word list: count first
  // The resolutions the scanner takes for uncompressed data, and for JPEG.
  std::vector<SANE_Word> rgbResolutions_, jpegResolutions_;
  std::vector<SANE_String_Const> modes_, sources_, papers_, outputPapers_, imageTypes_, edges_,
      scanModes_, compressions_;
  SANE_Range x_, y_, brightness_;
  // Values.
  void UpdateCompression();
  std::string mode_, source_, paper_, outputPaper_, imageType_, edge_, scanMode_, compression_;
  SANE_Word resolution_ = 200;
  SANE_Bool preview_ = SANE_FALSE;
  SANE_Fixed tlx_ = 0, tly_ = 0, brx_ = 0, bry_ = 0;
  SANE_Word brightness_value_ = 0;
  SANE_Bool autoBrightness_ = SANE_FALSE;
  SANE_Range skipBlankRange_;
  SANE_Fixed skipBlank_ = 0;  // percent; 0: off
  SANE_Bool deskew_ = SANE_FALSE;
};

// Whether the backend was built with the page processing (Leptonica and
// Tesseract): only then are skip-blank and deskew active.
bool ProcessingAvailable();

}  // namespace dvdsane
