// The SANE options of a device: their values from the caller layer's
// tables, the descriptors, the control of values and the settings they
// give. One file of some 650 lines: every part reads and changes the same
// descriptors and values, and SANE_INFO_RELOAD_OPTIONS compares them all.
#include "sane/options.h"

#include <sane/saneopts.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "caller/settings.h"

namespace dvdsane {

namespace {

// The values the options offer, in the order they show them: the names
// and codes of the caller layer's tables (caller/settings.h), by title.
struct Named {
  // An owned string, as the option lists keep c_str() pointers into it for as long as the program
  // runs.
  std::string name;
  // The number that CodeOf finds again by title and Settings writes into the scan settings.
  int32_t code;
};

// The order given is the order shown, and the first entry counts twice more: CodeOf falls back to
// it, and the constructor takes it as the starting value for several options.
std::vector<Named> Titles(const dvdcaller::Table& table, std::initializer_list<int32_t> order) {
  std::vector<Named> out;
  for (int32_t code : order) out.push_back(Named{dvdcaller::TitleOf(table, code), code});
  return out;
}

// Like Named with a size, in tenths of a millimetre: A4 is 2100 by 2970.
struct PaperRow {
  std::string name;
  int32_t code;
  PaperSize size;  // 0, 0: the machine's custom size
};

// The papers of the scan request's paper table, with their sizes; the
// automatic size promises A4.
const std::vector<PaperRow>& Papers() {
  // Built once at the first call and not changed afterwards. The option lists and FindPaper hand
  // out pointers into these rows, so the vector must not grow or move later.
  static const std::vector<PaperRow> papers = [] {
    std::vector<PaperRow> out;
    for (const Named& n : Titles(dvdcaller::PaperTable(), {dvdcaller::kPaperA4,
                                                           1,
                                                           2,
                                                           3,
                                                           5,
                                                           6,
                                                           7,
                                                           8,
                                                           24,
                                                           9,
                                                           10,
                                                           11,
                                                           12,
                                                           13,
                                                           14,
                                                           15,
                                                           16,
                                                           17,
                                                           18,
                                                           19,
                                                           20,
                                                           21,
                                                           23,
                                                           dvdcaller::kPaperCustom,
                                                           dvdcaller::kPaperAuto})) {
      int w10 = 0, h10 = 0;
      // The automatic size borrows A4's measures but keeps its own code in the row, so the scanner
      // is still asked for the automatic size.
      const int32_t sized = n.code == dvdcaller::kPaperAuto ? dvdcaller::kPaperA4 : n.code;
      dvdcaller::PaperTenths(sized, nullptr, &w10, &h10);
      out.push_back(PaperRow{n.name, n.code,
                             PaperSize{static_cast<uint32_t>(w10), static_cast<uint32_t>(h10)}});
    }
    return out;
  }();
  return papers;
}

// Relies on no paper bearing this title: FindPaper then gives null, which Settings turns into the
// original's own code and Promised into no scaling.
constexpr const char* kSameAsPaper = "Same as paper";
// The feeder with both sides is a source of the SANE options' own.
constexpr const char* kAdfDuplex = "ADF Duplex";

const std::vector<Named>& Modes() {
  static const std::vector<Named> t =
      Titles(dvdcaller::ColourTable(),
             {dvdcaller::kModeColor, dvdcaller::kModeGray, dvdcaller::kModeMono});
  return t;
}
const std::vector<Named>& Sources() {
  static const std::vector<Named> t = [] {
    std::vector<Named> out =
        Titles(dvdcaller::SourceTable(),
               {dvdcaller::kSourceAuto, dvdcaller::kSourceFlatbed, dvdcaller::kSourceFeeder});
    // Shares the feeder's code, so the code alone cannot tell one side from two. Settings and the
    // binding edge option compare the name instead.
    out.push_back(Named{kAdfDuplex, dvdcaller::kSourceFeeder});
    return out;
  }();
  return t;
}
const std::vector<Named>& ImageTypes() {
  static const std::vector<Named> t = Titles(dvdcaller::ImageTypeTable(), {3, 1, 2, 4});
  return t;
}
const std::vector<Named>& Edges() {
  static const std::vector<Named> t = Titles(dvdcaller::DuplexEdgeTable(), {0, 1});
  return t;
}
const std::vector<Named>& ScanModes() {
  static const std::vector<Named> t = Titles(dvdcaller::ScanModeTable(), {1, 2});
  return t;
}
// The scanner's JPEG data, from the lowest rate to the highest.
const std::vector<Named>& Compressions() {
  // No compression must stay first, since NoCompression reads entry 0.
  static const std::vector<Named> t =
      Titles(dvdcaller::CompressionTable(), {dvdcaller::kCompressionNone, 1, 2, 4, 5});
  return t;
}
const std::string& NoCompression() { return Compressions()[0].name; }

// A name that is not in the table gives the first row's code, so the result is a code of the table
// in either case; the table must not be empty.
int32_t CodeOf(const std::vector<Named>& table, const std::string& name) {
  for (const Named& n : table)
    if (name == n.name) return n.code;
  return table[0].code;
}

// Unlike CodeOf, an unknown name gives null here, and the callers choose what that means. The
// pointer stays good, as it points into the static table.
const PaperRow* FindPaper(const std::string& name) {
  for (const PaperRow& p : Papers())
    if (name == p.name) return &p;
  return nullptr;
}

// Compares exactly, with upper and lower case distinct. The null that closes each list is skipped.
bool InList(const std::vector<SANE_String_Const>& list, const char* value) {
  for (SANE_String_Const s : list)
    if (s != nullptr && std::strcmp(s, value) == 0) return true;
  return false;
}

// Counts the terminator, as SANE wants for a string option's size: a list of "Auto" and "ADF
// Duplex" gives 11.
size_t MaxSize(const std::vector<SANE_String_Const>& list) {
  size_t n = 0;
  for (SANE_String_Const s : list)
    if (s != nullptr) n = std::max(n, std::strlen(s) + 1);
  return n;
}

// An inch is 254 tenths of a millimetre, and the division rounds down: 2100 tenths at 200 dpi are
// 420000 / 254 = 1653 pixels. The product is taken in 64 bits, and the result is held between 1
// and 65535.
uint32_t Pixels(uint64_t tenths, uint32_t dpi) {
  const uint64_t n = tenths * dpi / 254;
  return static_cast<uint32_t>(n < 1 ? 1 : n > 65535 ? 65535 : n);
}

// Rounds to the nearest whole millimetre, halves away from zero: 215.9 becomes 216.
int32_t Millimetres(SANE_Fixed v) { return static_cast<int32_t>(std::lround(SANE_UNFIX(v))); }

}  // namespace

#ifdef DOVADUVI_SANE_JPEG
bool JpegPagesAvailable() { return true; }
#else
// With this answer Build offers no rate but the uncompressed one, and UpdateCompression then makes
// the compression option inactive.
bool JpegPagesAvailable() { return false; }
#endif

// The values have to be set before Build runs, because its calls to UpdateCompression and
// UpdateGeometry read the mode, the compression and the paper. The literal names must match the
// titles of the tables, as everything later looks them up by text.
OptionSet::OptionSet(const MachineInfo& machine) : machine_(machine) {
  mode_ = SANE_VALUE_SCAN_MODE_COLOR;
  source_ = "Auto";
  paper_ = "A4";
  outputPaper_ = kSameAsPaper;
  imageType_ = ImageTypes()[0].name;
  edge_ = Edges()[0].name;
  scanMode_ = ScanModes()[0].name;
  compression_ = NoCompression();
  Build();
}

// Runs once, from the constructor: the lists are only appended to, so a second run would double
// their entries. The descriptors point into this object's own vectors and ranges, which is why
// each list is filled and closed with its null before a descriptor takes its address.
void OptionSet::Build() {
  // Also supplies what the helpers below leave unset, such as the unit of the switches and groups,
  // where 0 is SANE_UNIT_NONE.
  std::memset(d_, 0, sizeof d_);
  for (const Named& m : Modes()) modes_.push_back(m.name.c_str());
  modes_.push_back(nullptr);
  // A machine that reports 0 for Dp is not offered the two-sided feeder, and Control then refuses
  // that name too, since it checks against this list.
  for (const Named& s : Sources())
    if (machine_.Dp != 0 || s.name != kAdfDuplex) sources_.push_back(s.name.c_str());
  sources_.push_back(nullptr);
  // Both sides must be known, or the custom paper would have no width or no height.
  const bool custom = machine_.CustomSize[0] > 0 && machine_.CustomSize[1] > 0;
  outputPapers_.push_back(kSameAsPaper);
  for (const PaperRow& p : Papers()) {
    // Code 22 is the row whose size Paper and Promised take from the machine's CustomSize.
    if (p.code == 22 && !custom) continue;
    papers_.push_back(p.name.c_str());
    // The row with code 0 can be chosen for the original but not for the result.
    if (p.code != 0) outputPapers_.push_back(p.name.c_str());
  }
  papers_.push_back(nullptr);
  outputPapers_.push_back(nullptr);
  for (const Named& t : ImageTypes()) imageTypes_.push_back(t.name.c_str());
  imageTypes_.push_back(nullptr);
  for (const Named& e : Edges()) edges_.push_back(e.name.c_str());
  edges_.push_back(nullptr);
  for (const Named& m : ScanModes()) scanModes_.push_back(m.name.c_str());
  scanModes_.push_back(nullptr);
  // The resolutions of the layer's table up to what the scanner reports (a
  // resolution of 0 is one it did not report: no limit then), as word lists.
  const dvdcaller::Capabilities caps = dvdcaller::CapabilitiesOf(machine_);
  // Makes a SANE word list, whose first element is the count of those that follow: 100, 200 and
  // 300 become {3, 100, 200, 300}. The 0 pushed first holds that place until the count is known.
  // With nothing taken, the first row of the resolution table goes in, so element 1 exists in
  // every list made here.
  auto words = [](const std::vector<int32_t>& taken, std::vector<SANE_Word>* list) {
    list->push_back(0);
    for (int32_t r : taken) list->push_back(r);
    if (list->size() == 1) list->push_back(dvdcaller::ResolutionTable().rows[0].code);
    (*list)[0] = static_cast<SANE_Word>(list->size() - 1);
  };
  words(caps.rgbResolutions, &rgbResolutions_);
  words(caps.jpegResolutions, &jpegResolutions_);
  resolutions_ = rgbResolutions_;
  // The first resolution is the default unless 200 is on offer, which the loop looks for from
  // index 1 to pass over the count.
  resolution_ = resolutions_[1];
  for (size_t i = 1; i < resolutions_.size(); ++i)
    if (resolutions_[i] == 200) resolution_ = 200;
  // The uncompressed entry stays in any build, as it is the starting value. Without JPEG support
  // the list is that one name and the closing null.
  for (const Named& c : Compressions())
    if (c.code == 0 || JpegPagesAvailable()) compressions_.push_back(c.name.c_str());
  compressions_.push_back(nullptr);
  brightness_ = SANE_Range{-3, 3, 1};

  // Soft select lets a front end set the option, soft detect lets it read the value.
  const SANE_Int settable = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
  // A group is a heading without a value: Control refuses it and Look does not ask for one.
  auto group = [&](OptionIndex i, const char* title) {
    d_[i].name = "";
    d_[i].title = title;
    d_[i].desc = "";
    d_[i].type = SANE_TYPE_GROUP;
    d_[i].cap = 0;
    d_[i].constraint_type = SANE_CONSTRAINT_NONE;
  };
  auto list = [&](OptionIndex i, const char* name, const char* title, const char* desc,
                  const std::vector<SANE_String_Const>& values) {
    d_[i].name = name;
    d_[i].title = title;
    d_[i].desc = desc;
    d_[i].type = SANE_TYPE_STRING;
    d_[i].unit = SANE_UNIT_NONE;
    // Both the size and the pointer below are taken from the list as it is now, so it must be
    // complete at this point.
    d_[i].size = static_cast<SANE_Int>(MaxSize(values));
    d_[i].cap = settable;
    d_[i].constraint_type = SANE_CONSTRAINT_STRING_LIST;
    d_[i].constraint.string_list = values.data();
  };
  auto fixed = [&](OptionIndex i, const char* name, const char* title, const char* desc,
                   const SANE_Range* range) {
    d_[i].name = name;
    d_[i].title = title;
    d_[i].desc = desc;
    d_[i].type = SANE_TYPE_FIXED;
    d_[i].unit = SANE_UNIT_MM;
    d_[i].size = sizeof(SANE_Word);
    d_[i].cap = settable;
    d_[i].constraint_type = SANE_CONSTRAINT_RANGE;
    // Only the address is kept: when UpdateGeometry changes x_ or y_, the descriptors show the new
    // limits without being touched.
    d_[i].constraint.range = range;
  };
  auto boolean = [&](OptionIndex i, const char* name, const char* title, const char* desc) {
    d_[i].name = name;
    d_[i].title = title;
    d_[i].desc = desc;
    d_[i].type = SANE_TYPE_BOOL;
    d_[i].size = sizeof(SANE_Word);
    d_[i].cap = settable;
    d_[i].constraint_type = SANE_CONSTRAINT_NONE;
  };

  d_[kOptCount].name = "";
  d_[kOptCount].title = SANE_TITLE_NUM_OPTIONS;
  d_[kOptCount].desc = SANE_DESC_NUM_OPTIONS;
  d_[kOptCount].type = SANE_TYPE_INT;
  d_[kOptCount].size = sizeof(SANE_Word);
  // Option 0 tells the number of options and can be read but not set, so Control turns a set away
  // by this capability.
  d_[kOptCount].cap = SANE_CAP_SOFT_DETECT;

  group(kOptModeGroup, SANE_I18N("Scan Mode"));
  list(kOptMode, SANE_NAME_SCAN_MODE, SANE_TITLE_SCAN_MODE, SANE_DESC_SCAN_MODE, modes_);
  d_[kOptResolution].name = SANE_NAME_SCAN_RESOLUTION;
  d_[kOptResolution].title = SANE_TITLE_SCAN_RESOLUTION;
  d_[kOptResolution].desc = SANE_DESC_SCAN_RESOLUTION;
  d_[kOptResolution].type = SANE_TYPE_INT;
  d_[kOptResolution].unit = SANE_UNIT_DPI;
  d_[kOptResolution].size = sizeof(SANE_Word);
  d_[kOptResolution].cap = settable;
  d_[kOptResolution].constraint_type = SANE_CONSTRAINT_WORD_LIST;
  d_[kOptResolution].constraint.word_list = resolutions_.data();
  list(kOptSource, SANE_NAME_SCAN_SOURCE, SANE_TITLE_SCAN_SOURCE,
       "Where the pages come from: the feeder when it holds paper (Auto), the glass, or the "
       "document feeder (one side or both)",
       sources_);
  boolean(kOptPreview, SANE_NAME_PREVIEW, SANE_TITLE_PREVIEW,
          "One page at 200 dpi, for a quick look");

  group(kOptGeometryGroup, SANE_I18N("Geometry"));
  // Left and right share one range, as do top and bottom. The corners are therefore not kept in
  // order here; Settings sorts them.
  fixed(kOptTlX, SANE_NAME_SCAN_TL_X, SANE_TITLE_SCAN_TL_X, SANE_DESC_SCAN_TL_X, &x_);
  fixed(kOptTlY, SANE_NAME_SCAN_TL_Y, SANE_TITLE_SCAN_TL_Y, SANE_DESC_SCAN_TL_Y, &y_);
  fixed(kOptBrX, SANE_NAME_SCAN_BR_X, SANE_TITLE_SCAN_BR_X, SANE_DESC_SCAN_BR_X, &x_);
  fixed(kOptBrY, SANE_NAME_SCAN_BR_Y, SANE_TITLE_SCAN_BR_Y, SANE_DESC_SCAN_BR_Y, &y_);

  group(kOptEnhancementGroup, SANE_I18N("Enhancement"));
  d_[kOptBrightness].name = SANE_NAME_BRIGHTNESS;
  d_[kOptBrightness].title = SANE_TITLE_BRIGHTNESS;
  d_[kOptBrightness].desc = "Density of the scan: -3 (light) to 3 (dark)";
  d_[kOptBrightness].type = SANE_TYPE_INT;
  d_[kOptBrightness].unit = SANE_UNIT_NONE;
  d_[kOptBrightness].size = sizeof(SANE_Word);
  d_[kOptBrightness].cap = settable;
  d_[kOptBrightness].constraint_type = SANE_CONSTRAINT_RANGE;
  d_[kOptBrightness].constraint.range = &brightness_;
  boolean(kOptAutoBrightness, "auto-density", "Automatic density",
          "Let the scanner choose the density (brightness is then not used)");

  group(kOptAdvancedGroup, SANE_I18N("Advanced"));
  // Has to follow group(), which sets the capability to 0.
  d_[kOptAdvancedGroup].cap = SANE_CAP_ADVANCED;
  list(kOptPaper, "paper-size", "Paper size", "Size of the original", papers_);
  list(kOptOutputPaper, "output-size", "Output size",
       "Paper size of the result: the scan is made to fit it", outputPapers_);
  list(kOptImageType, "image-type", "Image type", "What the original holds", imageTypes_);
  list(kOptDuplexEdge, "duplex-edge", "Duplex binding edge",
       "The edge the pages of a two-sided original are bound on", edges_);
  list(kOptScanMode, "feed-mode", "Feed mode",
       "Feed the pages one after another, or stop after each page", scanModes_);
  list(kOptCompression, "compression", "Compression",
       "How strongly the scanner compresses colour and grey pages (as JPEG data) on their way: "
       "None sends them whole",
       compressions_);
  // From 0 to 10 percent; the last 0 means that there is no fixed step.
  skipBlankRange_ = SANE_Range{0, SANE_FIX(10), 0};
  fixed(kOptSkipBlank, "skip-blank", "Skip blank pages",
        "Leave out the pages with less ink than this, in percent of the page once specks are "
        "removed (0.1 suits most blank backs; 0: keep every page). A page left out is no frame: "
        "the next one comes instead",
        &skipBlankRange_);
  // Replaces the millimetres that fixed() sets. This is more than a label: Constrain rounds
  // lengths to whole millimetres, and a share of 0.1 would become 0 if it were taken for one.
  d_[kOptSkipBlank].unit = SANE_UNIT_PERCENT;
  boolean(kOptDeskew, "deskew", "Deskew",
          "Straighten pages fed at an angle (up to 7 degrees); a page keeps its size");
  // Goes by position in the option enum, so an option placed between these two becomes advanced as
  // well. It must come after the helpers, which assign the whole capability.
  for (int i = kOptPaper; i <= kOptDeskew; ++i) d_[i].cap |= SANE_CAP_ADVANCED;
  // The two options stay in place but inactive, so the numbers of the options are the same in
  // every build.
  if (!ProcessingAvailable()) {
    d_[kOptSkipBlank].cap |= SANE_CAP_INACTIVE;
    d_[kOptDeskew].cap |= SANE_CAP_INACTIVE;
  }
  UpdateCompression();
  if (machine_.Dp == 0) d_[kOptDuplexEdge].cap |= SANE_CAP_INACTIVE;
  UpdateGeometry();
  // The whole paper at first.
  tlx_ = x_.min;
  tly_ = y_.min;
  brx_ = x_.max;
  bry_ = y_.max;
  // The binding edge matters for the two-sided feeder alone. Only the inactive bit is rebuilt
  // here; the others, such as advanced, are kept.
  d_[kOptDuplexEdge].cap = (d_[kOptDuplexEdge].cap & ~SANE_CAP_INACTIVE) |
                           (source_ == kAdfDuplex ? 0 : SANE_CAP_INACTIVE);
}

// Black-and-white pages are never compressed; compressed pages come at the
// resolutions the scanner takes for JPEG data.
void OptionSet::UpdateCompression() {
  // Called by Build and after each change of mode or compression. It leaves resolution_ alone:
  // Control has checked beforehand that the value is in the list chosen here.
  const bool lineart = mode_ == SANE_VALUE_SCAN_MODE_LINEART;
  // A list of two holds the uncompressed entry and the closing null, which leaves nothing to
  // choose.
  d_[kOptCompression].cap = (d_[kOptCompression].cap & ~SANE_CAP_INACTIVE) |
                            (lineart || compressions_.size() <= 2 ? SANE_CAP_INACTIVE : 0);
  // compression_ keeps its value while the mode is black and white, so the mode has to be asked as
  // well.
  const bool jpeg = !lineart && compression_ != NoCompression();
  resolutions_ = jpeg ? jpegResolutions_ : rgbResolutions_;
  // The assignment above may move the vector's storage, so the descriptor must be given the
  // address anew.
  d_[kOptResolution].constraint.word_list = resolutions_.data();
}

// The original's size in tenths of a millimetre. The machine gives its custom size in whole
// millimetres, hence the factor 10: 210 becomes 2100. A name without a row counts as A4.
PaperSize OptionSet::Paper() const {
  const PaperRow* p = FindPaper(paper_);
  if (p == nullptr) return PaperSize{2100, 2970};
  if (p->code == 22)
    return PaperSize{static_cast<uint32_t>(machine_.CustomSize[0]) * 10,
                     static_cast<uint32_t>(machine_.CustomSize[1]) * 10};
  return p->size;
}

// The limits are the paper cut down to the machine's scan area. For A4 and an area of 0, 0, 200,
// 297, x_ runs from 0 to 200 and y_ from 0 to 297 mm.
void OptionSet::UpdateGeometry() {
  const PaperSize paper = Paper();
  double w = paper.width10 / 10.0, h = paper.height10 / 10.0;
  double left = 0, top = 0;
  const int32_t* a = machine_.ScanArea;
  // Four zeros count as an area that was not reported, and the paper alone then sets the limits.
  if (a[0] != 0 || a[1] != 0 || a[2] != 0 || a[3] != 0) {
    left = std::max(0, a[0]);
    top = std::max(0, a[1]);
    w = std::min<double>(w, a[2]);
    h = std::min<double>(h, a[3]);
  }
  // Keeps at least one millimetre between the ends, so that a range is never empty or the wrong
  // way round.
  if (w < left + 1) w = left + 1;
  if (h < top + 1) h = top + 1;
  x_ = SANE_Range{SANE_FIX(left), SANE_FIX(w), 0};
  y_ = SANE_Range{SANE_FIX(top), SANE_FIX(h), 0};
  // Corners outside the new limits move to the nearest end. They are not widened for a larger
  // paper; Control does that when the whole paper was selected.
  auto clamp = [](SANE_Fixed* v, const SANE_Range& r) {
    *v = std::min(std::max(*v, r.min), r.max);
  };
  clamp(&tlx_, x_);
  clamp(&brx_, x_);
  clamp(&tly_, y_);
  clamp(&bry_, y_);
}

// The pointer leads to the live descriptor, so a front end that keeps it sees later changes of
// activity and limits.
const SANE_Option_Descriptor* OptionSet::Descriptor(SANE_Int index) const {
  if (index < 0 || index >= kOptTotal) return nullptr;
  return &d_[index];
}

// Everything a front end reads of the options but option `except`'s
// value: each one's activity, constraint and value.
std::string OptionSet::Look(SANE_Int except) {
  // Control takes this text before and after a change and compares the two. Option 0 is left out,
  // as its value is a constant.
  std::string look;
  for (SANE_Int i = 1; i < kOptTotal; ++i) {
    const SANE_Option_Descriptor& d = d_[i];
    look += std::to_string(d.cap) + ":";
    if (d.constraint_type == SANE_CONSTRAINT_RANGE) {
      const SANE_Range* r = d.constraint.range;
      look +=
          std::to_string(r->min) + "," + std::to_string(r->max) + "," + std::to_string(r->quant);
    } else if (d.constraint_type == SANE_CONSTRAINT_WORD_LIST) {
      // Starts at 1, because element 0 is the count.
      for (SANE_Word n = 1; n <= d.constraint.word_list[0]; ++n)
        look += std::to_string(d.constraint.word_list[n]) + ",";
    } else if (d.constraint_type == SANE_CONSTRAINT_STRING_LIST) {
      for (const SANE_String_Const* t = d.constraint.string_list; *t != nullptr; ++t)
        look += std::string(*t) + "\n";
    }
    if (i != except && d.type != SANE_TYPE_GROUP) {
      // Large enough for a string of the option's full size, and for a word in any case.
      std::vector<char> value(static_cast<size_t>(std::max<SANE_Int>(d.size, sizeof(SANE_Word))));
      // Reading returns from Control before it calls Look, so the two do not call each other
      // without end. Inactive options can be read as well, which this loop needs.
      Control(i, SANE_ACTION_GET_VALUE, value.data(), nullptr);
      look += "=" + (d.type == SANE_TYPE_STRING
                         ? std::string(value.data())
                         : std::to_string(*reinterpret_cast<const SANE_Word*>(value.data())));
    }
    look += ";";
  }
  return look;
}

// A number outside the option's list or range becomes the nearest one it
// takes: the nearest resolution (the lower of two as near), a range value
// clamped to its ends; a length in whole millimetres.
SANE_Word OptionSet::Constrain(const SANE_Option_Descriptor& d, SANE_Word v) {
  if (d.constraint_type == SANE_CONSTRAINT_WORD_LIST) {
    const SANE_Word* list = d.constraint.word_list;
    // Only a strictly smaller distance replaces the best so far, so the earlier entry wins a tie:
    // 250 between 200 and 300 gives 200 in a rising list. The distances are taken in 64 bits, as
    // the difference of two words may not fit into one.
    SANE_Word best = list[1];
    for (SANE_Word i = 2; i <= list[0]; ++i)
      if (std::llabs(static_cast<long long>(list[i]) - v) <
          std::llabs(static_cast<long long>(best) - v))
        best = list[i];
    return best;
  }
  if (d.constraint_type == SANE_CONSTRAINT_RANGE) {
    const SANE_Range* r = d.constraint.range;
    // Clamped before the rounding and again after it, as rounding can step over an end: with a
    // maximum of 215.9, a value of 215.7 rounds to 216 and comes back to 215.9. The ends
    // themselves may thus be fractions of a millimetre.
    if (d.type == SANE_TYPE_FIXED && d.unit == SANE_UNIT_MM)
      v = SANE_FIX(Millimetres(std::min(std::max(v, r->min), r->max)));
    v = std::min(std::max(v, r->min), r->max);
  }
  return v;
}

SANE_Status OptionSet::Control(SANE_Int index, SANE_Action action, void* value, SANE_Int* info) {
  // Cleared before the first check, so a refused call leaves no flags from an earlier one.
  if (info != nullptr) *info = 0;
  if (index < 0 || index >= kOptTotal) return SANE_STATUS_INVAL;
  SANE_Option_Descriptor& d = d_[index];
  if (d.type == SANE_TYPE_GROUP) return SANE_STATUS_INVAL;
  if (action != SANE_ACTION_GET_VALUE && !SANE_OPTION_IS_SETTABLE(d.cap)) return SANE_STATUS_INVAL;
  if (action == SANE_ACTION_SET_AUTO) return SANE_STATUS_INVAL;  // none is automatic
  if (value == nullptr) return SANE_STATUS_INVAL;
  // An inactive option may be read but not set.
  if (action != SANE_ACTION_GET_VALUE && (d.cap & SANE_CAP_INACTIVE)) return SANE_STATUS_INVAL;

  std::string* text = nullptr;
  const std::vector<SANE_String_Const>* texts = nullptr;
  SANE_Word* word = nullptr;
  // Sets either text with its list of allowed names, or word; what follows goes by whether text is
  // null.
  switch (index) {
    case kOptCount: {
      static_assert(sizeof(SANE_Word) == sizeof(SANE_Int), "word size");
      if (action != SANE_ACTION_GET_VALUE) return SANE_STATUS_INVAL;
      *static_cast<SANE_Word*>(value) = kOptTotal;
      return SANE_STATUS_GOOD;
    }
    case kOptMode:
      text = &mode_;
      texts = &modes_;
      break;
    case kOptSource:
      text = &source_;
      texts = &sources_;
      break;
    case kOptPaper:
      text = &paper_;
      texts = &papers_;
      break;
    case kOptOutputPaper:
      text = &outputPaper_;
      texts = &outputPapers_;
      break;
    case kOptImageType:
      text = &imageType_;
      texts = &imageTypes_;
      break;
    case kOptDuplexEdge:
      text = &edge_;
      texts = &edges_;
      break;
    case kOptScanMode:
      text = &scanMode_;
      texts = &scanModes_;
      break;
    case kOptCompression:
      text = &compression_;
      texts = &compressions_;
      break;
    case kOptResolution:
      word = &resolution_;
      break;
    case kOptPreview:
      word = &preview_;
      break;
    case kOptTlX:
      word = &tlx_;
      break;
    case kOptTlY:
      word = &tly_;
      break;
    case kOptBrX:
      word = &brx_;
      break;
    case kOptBrY:
      word = &bry_;
      break;
    case kOptBrightness:
      word = &brightness_value_;
      break;
    case kOptAutoBrightness:
      word = &autoBrightness_;
      break;
    case kOptSkipBlank:
      word = &skipBlank_;
      break;
    case kOptDeskew:
      word = &deskew_;
      break;
    default:
      return SANE_STATUS_INVAL;
  }

  if (action == SANE_ACTION_GET_VALUE) {
    if (text != nullptr) {
      // The front end's buffer must have the descriptor's full size, as strncpy fills the rest
      // with zeros. The byte set next ends the text in any case.
      std::strncpy(static_cast<char*>(value), text->c_str(), static_cast<size_t>(d.size));
      static_cast<char*>(value)[d.size - 1] = '\0';
    } else {
      *static_cast<SANE_Word*>(value) = *word;
    }
    return SANE_STATUS_GOOD;
  }
  if (action != SANE_ACTION_SET_VALUE) return SANE_STATUS_INVAL;

  // The other options as a front end has them now: when the change alters
  // any of them, it is told to read them again.
  const std::string before = Look(index);
  SANE_Int result = 0;
  if (text != nullptr) {
    // The text may fill the option's whole size without a terminator.
    const char* given = static_cast<const char*>(value);
    const std::string v(given, strnlen(given, static_cast<size_t>(d.size)));
    // The list holds what this machine offers, so a name that exists in the tables but was left
    // out by Build is refused too.
    if (!InList(*texts, v.c_str())) return SANE_STATUS_INVAL;
    // Setting the value it already has changes nothing and reports no flags.
    if (*text == v) return SANE_STATUS_GOOD;
    if (index == kOptCompression || index == kOptMode) {
      // Compressed pages: only at a resolution the scanner takes for JPEG.
      const bool jpeg = (index == kOptMode ? v : mode_) != SANE_VALUE_SCAN_MODE_LINEART &&
                        (index == kOptCompression ? v : compression_) != NoCompression();
      // Judged by the mode and compression as they would be after the change. A resolution outside
      // the new list refuses the change instead of being altered silently, and nothing has been
      // stored yet. So going from black and white to colour can fail too, when a compression is
      // still set. The search starts after the count.
      const std::vector<SANE_Word>& allowed = jpeg ? jpegResolutions_ : rgbResolutions_;
      if (std::find(allowed.begin() + 1, allowed.end(), resolution_) == allowed.end())
        return SANE_STATUS_INVAL;
    }
    *text = v;
    if (index == kOptPaper) {
      // Must be asked before the limits move. Going from A4 to a wider paper, clamping alone would
      // leave the right edge at 210 mm; a selection of the whole paper is meant to follow the
      // paper instead.
      const bool whole = tlx_ == x_.min && tly_ == y_.min && brx_ == x_.max && bry_ == y_.max;
      UpdateGeometry();
      if (whole) {
        tlx_ = x_.min;
        tly_ = y_.min;
        brx_ = x_.max;
        bry_ = y_.max;
      }
      result |= SANE_INFO_RELOAD_PARAMS;
    } else if (index == kOptSource) {
      // source_ already holds the new name here.
      const SANE_Int inactive = source_ == kAdfDuplex ? 0 : SANE_CAP_INACTIVE;
      d_[kOptDuplexEdge].cap = (d_[kOptDuplexEdge].cap & ~SANE_CAP_INACTIVE) | inactive;
    } else if (index == kOptMode || index == kOptCompression) {
      UpdateCompression();
      result |= SANE_INFO_RELOAD_PARAMS;
    } else if (index == kOptOutputPaper) {
      result |= SANE_INFO_RELOAD_PARAMS;
    }
  } else {
    SANE_Word v = *static_cast<SANE_Word*>(value);
    if (d.type == SANE_TYPE_BOOL) {
      // A switch takes the two SANE values and nothing else; it is not brought to the nearest one
      // as numbers are.
      if (v != SANE_FALSE && v != SANE_TRUE) return SANE_STATUS_INVAL;
    } else {
      const SANE_Word taken = Constrain(d, v);
      if (taken != v) result |= SANE_INFO_INEXACT;
      v = taken;
    }
    // The corners of the area may cross while a front end moves it: the
    // scan takes them in order (Settings).
    if (*word != v) {
      *word = v;
      // The density is set by hand or by the scanner, not both. The changed capability shows up in
      // Look, which then raises the reload flag.
      if (index == kOptAutoBrightness)
        d_[kOptBrightness].cap = (d_[kOptBrightness].cap & ~SANE_CAP_INACTIVE) |
                                 (autoBrightness_ ? SANE_CAP_INACTIVE : 0);
      // These four do not enter into the size or format that Promised works out, so the parameters
      // need not be read again.
      if (index != kOptBrightness && index != kOptAutoBrightness && index != kOptSkipBlank &&
          index != kOptDeskew)
        result |= SANE_INFO_RELOAD_PARAMS;
    }
    // The front end gets back the value really taken, also when that equals the one already set.
    if (result & SANE_INFO_INEXACT) *static_cast<SANE_Word*>(value) = v;
  }
  // The option's own value is left out of both texts, so a change that touches nothing else does
  // not make the front end reload.
  if (Look(index) != before) result |= SANE_INFO_RELOAD_OPTIONS;
  if (info != nullptr) *info = result;
  return SANE_STATUS_GOOD;
}

// -1 means that no page is to be left out, be it for a value of 0 or a build without page
// processing.
double OptionSet::SkipBlankPercent() const {
  if (!ProcessingAvailable() || skipBlank_ <= 0) return -1;
  return SANE_UNFIX(skipBlank_);
}

#ifndef DOVADUVI_SANE_PROCESSING
#define DOVADUVI_SANE_PROCESSING 0
#endif
bool ProcessingAvailable() { return DOVADUVI_SANE_PROCESSING != 0; }

// A preview overrides the chosen resolution without changing it, so the choice is back once
// preview is turned off.
int32_t OptionSet::Resolution() const { return preview_ ? 200 : resolution_; }

ScanSettings OptionSet::Settings() const {
  ScanSettings s;
  // Leaves the scan area at four zeros, which stands for the whole paper unless it is filled in
  // below.
  std::memset(&s, 0, sizeof s);
  s.nClrMode = CodeOf(Modes(), mode_);
  // Colour and grey: uncompressed data, which the library turns into bitmap
  // page files. Black and white: the scanner's uncompressed TIFF data.
  s.nFileFormat = s.nClrMode == 1 ? 0 : 2;
  s.nJpegCompRate = 0;
  if (s.nClrMode != 1 && compression_ != NoCompression()) {
    // The scanner's JPEG data, which the library stores as it comes.
    s.nFileFormat = 1;
    s.nJpegCompRate = CodeOf(Compressions(), compression_);
  }
  const PaperRow* p = FindPaper(paper_);
  // The code goes out even for the custom and automatic sizes; the measures in Papers serve the
  // geometry and the promise.
  s.nImgSize = p != nullptr ? p->code : 4;
  const PaperRow* out = FindPaper(outputPaper_);
  s.nResizeImg = out != nullptr ? out->code : s.nImgSize;
  s.nImgPos = CodeOf(Sources(), source_);
  s.nRez = Resolution();
  s.nImgType = CodeOf(ImageTypes(), imageType_);
  s.nBright = brightness_value_;
  s.nAutoBright = autoBrightness_ ? 1 : 0;
  s.nScanModed = CodeOf(ScanModes(), scanMode_);
  // Here the two feeder sources part, having received the same code above.
  s.nDuplexMode = source_ == kAdfDuplex ? 1 : 0;
  s.nDuplexEdge = CodeOf(Edges(), edge_);
  // The corners in order, whichever way round a front end left them. The
  // whole paper goes out as no area at all.
  const SANE_Fixed left = std::min(tlx_, brx_), right = std::max(tlx_, brx_);
  const SANE_Fixed top = std::min(tly_, bry_), bottom = std::max(tly_, bry_);
  const PaperSize paper = Paper();
  // Compared with the paper and not with the range: where the machine's scan area is smaller than
  // the paper, even the widest selection goes out as an explicit area.
  const bool full = left == 0 && top == 0 && right == SANE_FIX(paper.width10 / 10.0) &&
                    bottom == SANE_FIX(paper.height10 / 10.0);
  if (!full)
    s.rctScanArea =
        DvdRect{Millimetres(left), Millimetres(top), Millimetres(right), Millimetres(bottom)};
  return s;
}

// What a front end is told before a page is there. It starts from Settings, so the preview
// resolution, the sorted corners and the rounding to whole millimetres are those of the scan
// itself.
SANE_Parameters OptionSet::Promised() const {
  const ScanSettings s = Settings();
  const PaperSize paper = Paper();
  uint64_t w10 = paper.width10, h10 = paper.height10;
  const DvdRect& a = s.rctScanArea;
  if (a.left != 0 || a.top != 0 || a.right != 0 || a.bottom != 0) {
    // At least one millimetre, as corners that coincide would give no width.
    w10 = static_cast<uint64_t>(std::max(1, a.right - a.left)) * 10;
    h10 = static_cast<uint64_t>(std::max(1, a.bottom - a.top)) * 10;
  }
  const PaperRow* out = FindPaper(outputPaper_);
  if (out != nullptr && paper.width10 > 0 && paper.height10 > 0) {
    PaperSize o = out->code == 22 ? PaperSize{static_cast<uint32_t>(machine_.CustomSize[0]) * 10,
                                              static_cast<uint32_t>(machine_.CustomSize[1]) * 10}
                                  : out->size;
    // Scales by output paper over original, multiplying first so that little is lost: an area 1000
    // tenths wide, from paper of 2100 to one of 1480, becomes 704. The check above keeps the
    // divisors from being 0.
    w10 = w10 * o.width10 / paper.width10;
    h10 = h10 * o.height10 / paper.height10;
  }
  SANE_Parameters p;
  const bool colour = s.nClrMode == 3;
  p.format = colour ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
  p.last_frame = SANE_TRUE;
  p.depth = s.nClrMode == 1 ? 1 : 8;
  p.pixels_per_line = static_cast<SANE_Int>(Pixels(w10, static_cast<uint32_t>(s.nRez)));
  p.lines = static_cast<SANE_Int>(Pixels(h10, static_cast<uint32_t>(s.nRez)));
  // Black and white packs eight pixels into a byte and rounds up: 1653 pixels take 207 bytes,
  // against 1653 in grey and 4959 in colour.
  p.bytes_per_line =
      s.nClrMode == 1 ? (p.pixels_per_line + 7) / 8 : p.pixels_per_line * (colour ? 3 : 1);
  return p;
}

}  // namespace dvdsane
