// The server's parts without a scanner: the ScanSettings parser (the
// observed client's exact document, other prefixes, missing values,
// truth values, documents refused), the mapping onto the settings record
// and its refusals, the pixel size rule, the route table, and the
// Capabilities and Status documents read back with expat.
#include <expat.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "caller/settings.h"
#include "escld/documents.h"
#include "escld/options.h"
#include "escld/plan.h"
#include "escld/routes.h"
#include "escld/scan_settings.h"

namespace {

using namespace dvdescl;

// sane-airscan 0.99.27's document, byte for byte.
const char kObserved[] =
    "<scan:ScanSettings xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\" "
    "xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\"><pwg:Version>2.0</"
    "pwg:Version><pwg:ScanRegions><pwg:ScanRegion><pwg:ContentRegionUnits>escl:"
    "ThreeHundredthsOfInches</pwg:ContentRegionUnits><pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</"
    "pwg:YOffset><pwg:Width>2550</pwg:Width><pwg:Height>3508</pwg:Height></pwg:ScanRegion></"
    "pwg:ScanRegions><pwg:InputSource>Feeder</pwg:InputSource><scan:ColorMode>Grayscale8</"
    "scan:ColorMode><pwg:DocumentFormat>image/png</pwg:DocumentFormat><scan:XResolution>75</"
    "scan:XResolution><scan:YResolution>75</scan:YResolution><scan:Duplex>true</scan:Duplex></"
    "scan:ScanSettings>";

// Wraps the inner elements in a ScanSettings root that binds both namespaces. The prefixes are
// parameters so that a test can rename them; the inner text must then use the same ones, as the
// document with "a" and "b" does.
std::string Doc(const std::string& inner, const std::string& pwg = "pwg",
                const std::string& scan = "scan") {
  return "<" + scan + ":ScanSettings xmlns:" + pwg + "=\"" + kPwgNs + "\" xmlns:" + scan + "=\"" +
         kScanNs + "\">" + inner + "</" + scan + ":ScanSettings>";
}

// Hands over the bytes with their length, so the empty document reaches the parser as zero bytes.
bool Parse(const std::string& doc, ScanRequest* q, std::string* error) {
  return ParseScanSettings(doc.data(), doc.size(), q, error);
}

TEST(ScanSettingsTest, ObservedClientDocumentGivesEveryValue) {
  ScanRequest q;
  std::string error;
  ASSERT_TRUE(Parse(kObserved, &q, &error)) << error;
  EXPECT_EQ(q.source, "Feeder");
  EXPECT_EQ(q.colorMode, "Grayscale8");
  EXPECT_EQ(q.format, "image/png");
  // The has flags tell a value that was sent from one that was left out. The offsets show why they
  // are needed: the client sends 0, which by the number alone would look like no offset at all.
  EXPECT_TRUE(q.hasXResolution && q.hasYResolution);
  EXPECT_EQ(q.xResolution, 75);
  EXPECT_TRUE(q.hasDuplex && q.duplex);
  EXPECT_EQ(q.units, "escl:ThreeHundredthsOfInches");
  EXPECT_TRUE(q.hasXOffset && q.hasYOffset && q.hasWidth && q.hasHeight);
  EXPECT_EQ(q.width, 2550);
  EXPECT_EQ(q.height, 3508);
  EXPECT_FALSE(q.hasIntent);
}

TEST(ScanSettingsTest, ElementsAreMatchedByNamespaceNotPrefix) {
  // Other prefixes, and the default namespace for one of them.
  const std::string inner =
      "<a:InputSource>Platen</a:InputSource><b:ColorMode>RGB24</b:ColorMode>"
      "<a:ScanRegions><a:ScanRegion><a:Width>300</a:Width></a:ScanRegion></a:ScanRegions>";
  ScanRequest q;
  std::string error;
  // Here "a" is bound to the PWG namespace and "b" to the scan one, so a parser that compared the
  // prefixes "pwg" and "scan" would find nothing.
  ASSERT_TRUE(Parse(Doc(inner, "a", "b"), &q, &error)) << error;
  EXPECT_EQ(q.source, "Platen");
  EXPECT_EQ(q.colorMode, "RGB24");
  EXPECT_EQ(q.width, 300);
  const std::string defaultNs = std::string("<ScanSettings xmlns=\"") + kScanNs + "\" xmlns:p=\"" +
                                kPwgNs + "\"><ColorMode>Grayscale8</ColorMode></ScanSettings>";
  ASSERT_TRUE(Parse(defaultNs, &q, &error)) << error;
  EXPECT_EQ(q.colorMode, "Grayscale8");
  // The right local name in the wrong namespace is not the value.
  const std::string wrongNs = Doc("<pwg:ColorMode>RGB24</pwg:ColorMode>");
  ASSERT_TRUE(Parse(wrongNs, &q, &error)) << error;
  // The same request object held Grayscale8 after the parse before. A false flag therefore also
  // shows that each parse starts from an empty request instead of adding to the old one.
  EXPECT_FALSE(q.hasColorMode);
}

TEST(ScanSettingsTest, DuplexTakesTheTruthValuesClientsSend) {
  // White space around the word is accepted, as " true " shows. An empty element, "yes" and "2" do
  // not count as false: they make the whole document fail.
  const struct {
    const char* text;
    bool ok, value;
  } cases[] = {{"true", true, true}, {"false", true, false}, {"1", true, true},
               {"0", true, false},   {" true ", true, true}, {"yes", false, false},
               {"", false, false},   {"2", false, false}};
  for (const auto& c : cases) {
    ScanRequest q;
    std::string error;
    const bool ok =
        Parse(Doc(std::string("<scan:Duplex>") + c.text + "</scan:Duplex>"), &q, &error);
    EXPECT_EQ(ok, c.ok) << c.text;
    // The value is compared only for accepted documents; for the others the table's value column
    // has no meaning.
    if (ok) {
      EXPECT_EQ(q.duplex, c.value) << c.text;
    }
  }
}

TEST(ScanSettingsTest, FormatExtWinsOverDocumentFormat) {
  ScanRequest q;
  std::string error;
  // The Ext element stands first on purpose. If the last format read simply won, the result would
  // be image/jpeg.
  ASSERT_TRUE(Parse(Doc("<scan:DocumentFormatExt>application/pdf</scan:DocumentFormatExt>"
                        "<pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat>"),
                    &q, &error));
  EXPECT_EQ(q.format, "application/pdf");
}

TEST(ScanSettingsTest, BadDocumentsAreRefused) {
  // Nests two elements more than the limit inside the root, so the depth is exceeded whether or
  // not the root itself is counted.
  std::string deep;
  for (int i = 0; i < kMaxSettingsDepth + 2; ++i) deep += "<scan:X>";
  for (int i = 0; i < kMaxSettingsDepth + 2; ++i) deep += "</scan:X>";
  // Siblings instead of nesting: the depth stays small and only the count of elements goes over
  // its limit.
  std::string many;
  for (int i = 0; i < kMaxSettingsElements + 1; ++i) many += "<scan:X/>";
  const struct {
    const char* what;
    std::string doc;
  } cases[] = {
      {"malformed", Doc("<scan:ColorMode>RGB24</scan:Color>")},
      {"empty", ""},
      {"another root", std::string("<scan:ScanJob xmlns:scan=\"") + kScanNs + "\"/>"},
      {"doctype",
       "<!DOCTYPE x [<!ENTITY a \"RGB24\">]>" + Doc("<scan:ColorMode>&a;</scan:ColorMode>")},
      {"doctype alone", "<!DOCTYPE scan:ScanSettings SYSTEM \"http://example/x.dtd\">" + Doc("")},
      {"undeclared entity", Doc("<scan:ColorMode>&a;</scan:ColorMode>")},
      {"too deep", Doc(deep)},
      {"too many", Doc(many)},
      {"long value",
       Doc("<scan:ColorMode>" + std::string(kMaxSettingsText + 1, 'x') + "</scan:ColorMode>")},
      {"too long", Doc("<scan:Intent>x</scan:Intent>" + std::string(kMaxSettingsBytes, ' '))},
      {"not a number", Doc("<scan:XResolution>3e2</scan:XResolution>")},
      {"negative", Doc("<pwg:ScanRegions><pwg:ScanRegion><pwg:Width>-5</pwg:Width>"
                       "</pwg:ScanRegion></pwg:ScanRegions>")},
  };
  // Every refusal must come with a reason in the error text. The request is new for each case, so
  // a colour mode found in it afterwards can only have come from the refused document itself.
  for (const auto& c : cases) {
    ScanRequest q;
    std::string error;
    EXPECT_FALSE(Parse(c.doc, &q, &error)) << c.what;
    EXPECT_NE(error, "") << c.what;
    EXPECT_FALSE(q.hasColorMode) << c.what;  // nothing of a refused document is kept
  }
}

// ------------------------------------------------------------ the plan

MachineInfo Machine(bool duplex) {
  // Zeroes the whole record first, so the left and top edges of the scan area are 0 and only the
  // fields set below describe the machine: JPEG from the scanner up to 300 dpi, plain pixels up to
  // 600, and an area of 216 x 356 mm.
  MachineInfo m{};
  m.Dp = duplex ? 1 : 0;
  m.JpegRes = 300;
  m.RgbRes = 600;
  m.ScanArea[2] = 216;
  m.ScanArea[3] = 356;
  return m;
}

// The outcome of one planning call. The plan is read only when ok is true; otherwise why holds the
// reason for the refusal.
struct Planned {
  bool ok;
  JobPlan plan;
  std::string why;
};

// Runs the same chain for each test: the machine record gives the capabilities, both give the
// offer, and the parsed request is planned against all three. The duplex flag describes the
// machine, not the request.
Planned Plan(const std::string& inner, bool duplex = true) {
  const MachineInfo m = Machine(duplex);
  const dvdcaller::Capabilities caps = dvdcaller::CapabilitiesOf(m);
  const Offer offer = OfferOf(m, caps);
  ScanRequest q;
  std::string error;
  // The document itself must parse. A refusal reported in the result is then known to come from
  // PlanJob and not from the parser.
  EXPECT_TRUE(Parse(Doc(inner), &q, &error)) << error;
  Planned p;
  p.ok = PlanJob(q, offer, m, caps, &p.plan, &p.why);
  return p;
}

TEST(PlanTest, AnEmptyDocumentTakesTheDefaults) {
  const Planned p = Plan("");
  ASSERT_TRUE(p.ok) << p.why;
  EXPECT_EQ(p.plan.settings.nImgPos, dvdcaller::kSourceFlatbed);
  EXPECT_EQ(p.plan.settings.nClrMode, dvdcaller::kModeColor);
  EXPECT_EQ(p.plan.dpi, 300);
  EXPECT_EQ(p.plan.format, kJpeg);
  EXPECT_TRUE(p.plan.scannerJpeg);  // the scanner gives JPEG at 300 dpi
  EXPECT_EQ(p.plan.settings.nFileFormat, dvdcaller::kFileJpeg);
  // The whole area: 216 x 356 mm in 1/300 inch at 300 dpi.
  EXPECT_EQ(p.plan.width, 2551u);
  // 216 mm is 216 * 300 / 25.4 = 2551.18 units, rounded down to 2551; 356 mm is 4204.72 units,
  // rounded up to 4205. At 300 dpi one unit is one pixel.
  EXPECT_EQ(p.plan.height, 4205u);
}

TEST(PlanTest, RequestsBecomeTheSettingsRecord) {
  // Every value here differs from the defaults of the empty document, so a field that was not
  // carried over into the settings record would show.
  const Planned feeder = Plan(
      "<pwg:InputSource>Feeder</pwg:InputSource><scan:Duplex>true</scan:Duplex>"
      "<scan:ColorMode>Grayscale8</scan:ColorMode><pwg:DocumentFormat>image/png</"
      "pwg:DocumentFormat>"
      "<scan:XResolution>200</scan:XResolution><scan:Intent>Photo</scan:Intent>");
  ASSERT_TRUE(feeder.ok) << feeder.why;
  EXPECT_EQ(feeder.plan.settings.nImgPos, dvdcaller::kSourceFeeder);
  EXPECT_EQ(feeder.plan.settings.nDuplexMode, 1);
  EXPECT_EQ(feeder.plan.settings.nClrMode, dvdcaller::kModeGray);
  EXPECT_EQ(feeder.plan.settings.nRez, 200);
  EXPECT_EQ(feeder.plan.settings.nImgType, 2);
  // PNG is written anew from plain pixels.
  EXPECT_EQ(feeder.plan.settings.nFileFormat, dvdcaller::kFileRgb);
  EXPECT_FALSE(feeder.plan.scannerJpeg);
  // JPEG above the scanner's JPEG limit: plain pixels, encoded here.
  const Planned high = Plan("<scan:XResolution>600</scan:XResolution>");
  // 600 dpi is within what the machine scans but above its JPEG limit of 300, so the job is
  // accepted and only the way the JPEG is made changes.
  ASSERT_TRUE(high.ok) << high.why;
  EXPECT_FALSE(high.plan.scannerJpeg);
  // Duplex on the platen means nothing.
  const Planned platen = Plan("<scan:Duplex>true</scan:Duplex>", false);
  // This machine has no duplex at all, yet the request passes because its source is the platen by
  // default. The same wish for the feeder is refused, as the last case of
  // ValuesNotOfferedAreRefused shows.
  ASSERT_TRUE(platen.ok) << platen.why;
  EXPECT_EQ(platen.plan.settings.nDuplexMode, 0);
  // A preview at the preview's resolution.
  const Planned preview =
      Plan("<scan:Intent>Preview</scan:Intent><scan:XResolution>200</scan:XResolution>");
  ASSERT_TRUE(preview.ok);
  EXPECT_TRUE(preview.plan.preview);
}

TEST(PlanTest, TheRegionGivesTheAreaAndThePixels) {
  // The observed client's area -l 10 -t 20 -x 100 -y 150 at 150 dpi is
  // 118, 236, 1181 x 1772; it expects 591 x 886 pixels. At 200 dpi here.
  const Planned p = Plan(
      "<pwg:ScanRegions><pwg:ScanRegion><pwg:XOffset>118</pwg:XOffset><pwg:YOffset>236</"
      "pwg:YOffset><pwg:Width>1181</pwg:Width><pwg:Height>1772</pwg:Height></pwg:ScanRegion></"
      "pwg:ScanRegions><scan:XResolution>200</scan:XResolution>");
  ASSERT_TRUE(p.ok) << p.why;
  EXPECT_EQ(p.plan.width, 787u);    // 1181 * 200 / 300 = 787.33
  EXPECT_EQ(p.plan.height, 1181u);  // 1772 * 200 / 300 = 1181.33
  // The area is rounded outwards: 118 units are 9.99 mm and become 9, while the right edge at 118
  // + 1181 = 1299 units is 109.98 mm and becomes 110. Rounding to the nearest millimetre could cut
  // into the region. The pixel size is still taken from the units, not from these millimetres.
  const DvdRect& a = p.plan.settings.rctScanArea;
  // Whole millimetres around 9.99..109.99 x 19.98..170.01.
  EXPECT_EQ(a.left, 9);
  EXPECT_EQ(a.top, 19);
  EXPECT_EQ(a.right, 110);
  EXPECT_EQ(a.bottom, 171);
}

TEST(PlanTest, PixelsRoundHalfUp) {
  // One unit is 1/300 inch, so the pixels are units * dpi / 300. 1181 at 150 dpi is 590.5 and
  // gives 591; 2550 at 75 dpi is 637.5 and gives 638; 2 at 75 dpi is exactly one half and still
  // gives 1. Only a width of 0 gives 0 pixels here.
  const struct {
    int64_t units;
    int32_t dpi;
    uint32_t pixels;
  } cases[] = {{1181, 150, 591}, {2550, 75, 638}, {3508, 75, 877},   {2, 75, 1},
               {1, 150, 1},      {3, 100, 1},     {2480, 300, 2480}, {0, 300, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(PixelsOf(c.units, c.dpi), c.pixels) << c.units << " at " << c.dpi;
}

TEST(PlanTest, ValuesNotOfferedAreRefused) {
  // Each document is well formed and passes the parser; the refusal depends on the offer. The 300
  // and 600 dpi pair is refused because the two axes differ. The offset 2000 with width 1000 ends
  // at 3000, beyond the area's 2551 units although each number alone would fit. A width of 4 units
  // is too small to scan.
  const char* cases[] = {
      "<pwg:InputSource>Camera</pwg:InputSource>",
      "<scan:ColorMode>BlackAndWhite1</scan:ColorMode>",
      "<scan:ColorMode>RGB48</scan:ColorMode>",
      "<pwg:DocumentFormat>image/tiff</pwg:DocumentFormat>",
      "<scan:XResolution>75</scan:XResolution>",
      "<scan:XResolution>300</scan:XResolution><scan:YResolution>600</scan:YResolution>",
      "<scan:Intent>Hologram</scan:Intent>",
      "<pwg:ScanRegions><pwg:ScanRegion><pwg:ContentRegionUnits>escl:Millimeters</"
      "pwg:ContentRegionUnits></pwg:ScanRegion></pwg:ScanRegions>",
      "<pwg:ScanRegions><pwg:ScanRegion><pwg:XOffset>2000</pwg:XOffset><pwg:Width>1000</"
      "pwg:Width></pwg:ScanRegion></pwg:ScanRegions>",
      "<pwg:ScanRegions><pwg:ScanRegion><pwg:Width>4</pwg:Width></pwg:ScanRegion></"
      "pwg:ScanRegions>",
  };
  for (const char* c : cases) {
    const Planned p = Plan(c);
    EXPECT_FALSE(p.ok) << c;
    EXPECT_NE(p.why, "") << c;
  }
  const Planned duplex =
      Plan("<pwg:InputSource>Feeder</pwg:InputSource><scan:Duplex>1</scan:Duplex>", false);
  // Unlike the platen, the feeder could not honour the wish, so it is refused and not quietly
  // turned into a one-sided scan.
  EXPECT_FALSE(duplex.ok);
}

// ------------------------------------------------------------ routes

TEST(RouteTest, OnlyTheFixedPathsAreFound) {
  // The form a job id has in a path: lower-case hexadecimal digits with dashes. The same id in
  // capitals is among the 404 cases below.
  const std::string id = "0c9f6d3a-1b2c-4d5e-8f90-a1b2c3d4e5f6";
  // The status is the router's verdict, not the final answer: 200 means only that path and method
  // fit. With 405 the endpoint is still named and allow lists the methods it takes, while 404 has
  // neither.
  const struct {
    const char* method;
    std::string path;
    int status;
    Endpoint endpoint;
    const char* allow;
  } cases[] = {
      {"GET", "/eSCL/ScannerCapabilities", 200, Endpoint::kCapabilities, ""},
      {"HEAD", "/eSCL/ScannerStatus", 200, Endpoint::kStatus, ""},
      {"GET", "/eSCL/ScannerStatus?x=1", 200, Endpoint::kStatus, ""},
      {"POST", "/eSCL/ScanJobs", 200, Endpoint::kScanJobs, ""},
      {"GET", "/eSCL/ScanJobs/" + id + "/NextDocument", 200, Endpoint::kNextDocument, ""},
      {"GET", "/eSCL/ScanJobs/" + id + "/ScanImageInfo", 200, Endpoint::kScanImageInfo, ""},
      {"DELETE", "/eSCL/ScanJobs/" + id, 200, Endpoint::kJob, ""},
      {"POST", "/eSCL/ScannerStatus", 405, Endpoint::kStatus, "GET, HEAD"},
      {"GET", "/eSCL/ScanJobs", 405, Endpoint::kScanJobs, "POST"},
      {"GET", "/eSCL/ScanJobs/" + id, 405, Endpoint::kJob, "DELETE"},
      {"PUT", "/eSCL/ScanJobs/" + id + "/NextDocument", 405, Endpoint::kNextDocument, "GET"},
      // A HEAD would take a page from the job.
      {"HEAD", "/eSCL/ScanJobs/" + id + "/NextDocument", 405, Endpoint::kNextDocument, "GET"},
      {"GET", "/", 404, Endpoint::kNone, ""},
      {"GET", "/eSCL", 404, Endpoint::kNone, ""},
      {"GET", "/escl/ScannerStatus", 404, Endpoint::kNone, ""},
      {"GET", "/eSCL/ScannerStatus/", 404, Endpoint::kNone, ""},
      {"GET", "/eSCL//ScannerStatus", 404, Endpoint::kNone, ""},
      {"GET", "//eSCL/ScannerStatus", 404, Endpoint::kNone, ""},
      {"GET", "/eSCL/../eSCL/ScannerStatus", 404, Endpoint::kNone, ""},
      {"GET", "/eSCL/%2e%2e/eSCL/ScannerStatus", 404, Endpoint::kNone, ""},
      {"GET", "/eSCL/ScanJobs/../../etc/passwd", 404, Endpoint::kNone, ""},
      {"GET", "http://127.0.0.1/eSCL/ScannerStatus", 404, Endpoint::kNone, ""},
      {"GET", "/eSCL/ScanJobs/" + id + "/NextDocument/x", 404, Endpoint::kNone, ""},
      {"GET", "/eSCL/ScanJobs/NOT-A-JOB/NextDocument", 404, Endpoint::kNone, ""},
      {"GET", "/eSCL/ScanJobs/0C9F6D3A-1B2C-4D5E-8F90-A1B2C3D4E5F6/NextDocument", 404,
       Endpoint::kNone, ""},
      {"DELETE", "/eSCL/ScanJobs/" + id + "%00", 404, Endpoint::kNone, ""},
  };
  // Paths are compared as they stand, apart from a query, which is dropped. Nothing is decoded,
  // folded or resolved: an escaped "..", a double slash, a trailing slash and a full URI all lead
  // to 404, even where a normalising router would arrive at a real endpoint.
  for (const auto& c : cases) {
    const Route r = Resolve(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (c.status != 404) {
      EXPECT_EQ(r.endpoint, c.endpoint) << c.path;
    }
    EXPECT_EQ(r.allow, c.allow) << c.path;
    // Routes such as ScannerStatus carry no job, so an empty id is passed over; where there is
    // one, it must be exactly the id in the path.
    if (r.status == 200 && !r.job.empty()) {
      EXPECT_EQ(r.job, id);
    }
  }
}

// ------------------------------------------------------------ documents

// A document read back: every element's path of local names (namespace
// URIs checked) with its text.
struct Element {
  std::string path, text;
};
// The state shared by the three expat callbacks below. The stack holds the names of the open
// elements, and text collects the characters since the last tag. The two flags are separate: a
// document can be well formed and still use a wrong namespace.
struct ReadBack {
  std::vector<Element> elements;
  std::vector<std::string> stack;
  std::string text;
  bool namespacesOk = true;
  bool ok = false;
};

// The parser made in Read() joins namespace URI and local name with '|'. The URI is checked and
// dropped, so paths hold local names only. A name without the separator is in no namespace at all
// and counts as wrong.
void XMLCALL StartEl(void* d, const char* name, const char**) {
  ReadBack* r = static_cast<ReadBack*>(d);
  std::string n = name;
  const size_t sep = n.find('|');
  if (sep == std::string::npos) {
    r->namespacesOk = false;
  } else {
    const std::string uri = n.substr(0, sep);
    if (uri != kPwgNs && uri != kScanNs) r->namespacesOk = false;
    n = n.substr(sep + 1);
  }
  r->stack.push_back(n);
  r->text.clear();
}
// The path is built before the pop, so it still includes the closing element. Elements are
// therefore listed in the order they close: children come before their parent, and siblings keep
// the document's order.
void XMLCALL EndEl(void* d, const char*) {
  ReadBack* r = static_cast<ReadBack*>(d);
  std::string path;
  for (const std::string& s : r->stack) path += "/" + s;
  r->elements.push_back({path, r->text});
  r->stack.pop_back();
  r->text.clear();
}
// Expat may deliver one run of text in several calls, for example around an entity such as &lt;,
// and the bytes are not null-terminated. Hence the append with an explicit length.
void XMLCALL TextEl(void* d, const char* s, int n) {
  static_cast<ReadBack*>(d)->text.append(s, static_cast<size_t>(n));
}

// The whole document goes in with one call marked as the last, so an unclosed element makes ok
// false too. The callbacks write into the local result through the user data pointer, and the
// parser is freed before the result is returned.
ReadBack Read(const std::string& xml) {
  ReadBack r;
  XML_Parser p = XML_ParserCreateNS(nullptr, '|');
  XML_SetUserData(p, &r);
  XML_SetElementHandler(p, StartEl, EndEl);
  XML_SetCharacterDataHandler(p, TextEl);
  r.ok = XML_Parse(p, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(p);
  return r;
}

// Matches the end of a path. A full path from the root thus counts exactly that element, and a
// short one such as "DocumentFormats/DocumentFormat" counts it under every input source at once.
int Count(const ReadBack& r, const std::string& suffix) {
  int n = 0;
  for (const Element& e : r.elements)
    if (e.path.size() >= suffix.size() &&
        e.path.compare(e.path.size() - suffix.size(), suffix.size(), suffix) == 0)
      ++n;
  return n;
}

// Compares the full path, unlike Count(), and returns the texts in document order, so a test can
// check the order of the colour modes as well.
std::vector<std::string> Texts(const ReadBack& r, const std::string& path) {
  std::vector<std::string> out;
  for (const Element& e : r.elements)
    if (e.path == path) out.push_back(e.text);
  return out;
}

TEST(DocumentsTest, CapabilitiesOfferDiscreteResolutionsAndDuplexBesideSimplex) {
  for (bool duplex : {false, true}) {
    const MachineInfo m = Machine(duplex);
    Offer o = OfferOf(m, dvdcaller::CapabilitiesOf(m));
    // The name holds the characters XML reserves. Reading it back unchanged shows that the writer
    // escapes them; a bare "<" or "&" would already fail the parse.
    o.makeAndModel = "Maker <&> \"Model\"";
    o.uuid = "0c9f6d3a-1b2c-4d5e-8f90-a1b2c3d4e5f6";
    const ReadBack r = Read(CapabilitiesXml(o));
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.namespacesOk);
    EXPECT_EQ(Texts(r, "/ScannerCapabilities/MakeAndModel"),
              std::vector<std::string>{"Maker <&> \"Model\""});
    EXPECT_EQ(Count(r, "/ScannerCapabilities/Platen/PlatenInputCaps"), 1);
    EXPECT_EQ(Count(r, "/ScannerCapabilities/Adf/AdfSimplexInputCaps"), 1);
    EXPECT_EQ(Count(r, "/ScannerCapabilities/Adf/AdfDuplexInputCaps"), duplex ? 1 : 0);
    EXPECT_EQ(Count(r, "XResolutionRange"), 0);
    EXPECT_EQ(Count(r,
                    "/ScannerCapabilities/Platen/PlatenInputCaps/SettingProfiles/"
                    "SettingProfile/SupportedResolutions/DiscreteResolutions/"
                    "DiscreteResolution/XResolution"),
              5);
    EXPECT_EQ(Texts(r, "/ScannerCapabilities/Platen/PlatenInputCaps/MaxWidth"),
              std::vector<std::string>{"2551"});
    EXPECT_EQ(Texts(r, "/ScannerCapabilities/Platen/PlatenInputCaps/MaxHeight"),
              std::vector<std::string>{"4205"});
    const std::vector<std::string> modes =
        Texts(r,
              "/ScannerCapabilities/Platen/PlatenInputCaps/SettingProfiles/SettingProfile/"
              "ColorModes/ColorMode");
    EXPECT_EQ(modes, (std::vector<std::string>{"RGB24", "Grayscale8"}));
    // Three formats for each input: platen, one-sided feeder and, with duplex, the two-sided
    // feeder. That makes 9 with duplex and 6 without.
    EXPECT_EQ(Count(r, "DocumentFormats/DocumentFormat"), (duplex ? 3 : 2) * 3);
  }
}

TEST(DocumentsTest, StatusNamesTheStateTheFeederAndTheJobs) {
  for (const char* adf :
       {"ScannerAdfJam", "ScannerAdfDoorOpen", "ScannerAdfEmpty", "ScannerAdfLoaded"}) {
    StatusView v;
    v.state = "Stopped";
    v.adfState = adf;
    JobInfo j;
    j.uuid = "0c9f6d3a-1b2c-4d5e-8f90-a1b2c3d4e5f6";
    j.state = "Processing";
    j.reason = "JobScanning";
    j.imagesCompleted = 2;
    j.imagesToTransfer = 1;
    // The same job twice is enough to show that each entry of the list gets a JobInfo element of
    // its own.
    v.jobs = {j, j};
    const ReadBack r = Read(StatusXml(v));
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.namespacesOk);
    EXPECT_EQ(Texts(r, "/ScannerStatus/State"), std::vector<std::string>{"Stopped"});
    EXPECT_EQ(Texts(r, "/ScannerStatus/AdfState"), std::vector<std::string>{adf});
    EXPECT_EQ(Count(r, "/ScannerStatus/Jobs/JobInfo"), 2);
    EXPECT_EQ(Texts(r, "/ScannerStatus/Jobs/JobInfo/JobUri")[0],
              "/eSCL/ScanJobs/0c9f6d3a-1b2c-4d5e-8f90-a1b2c3d4e5f6");
    // The reason sits one level deeper than the other values, in a list element of its own.
    EXPECT_EQ(Texts(r, "/ScannerStatus/Jobs/JobInfo/JobStateReasons/JobStateReason")[0],
              "JobScanning");
    EXPECT_EQ(Texts(r, "/ScannerStatus/Jobs/JobInfo/ImagesCompleted")[0], "2");
  }
}

// ------------------------------------------------------------ command line

bool ParseLine(std::vector<std::string> args, ServerOptions* o, std::string* error) {
  // The program name takes the place of argv[0]. It goes in before any pointer is taken, because
  // the insertion moves the strings. The argument list is a copy, so the parser gets writable
  // characters that live until the call returns, and each call starts from default options.
  args.insert(args.begin(), "dovaduvi-escld");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  *o = ServerOptions();
  return ParseOptions(static_cast<int>(argv.size()), argv.data(), o, error);
}

TEST(OptionsTest, TheCommandLineGivesTheServersSettings) {
  ServerOptions o;
  std::string error;
  // Covers both spellings, "--hold 3" and "--job-idle=9". A repeated --listen adds to the list in
  // the order given, and the lone "-" after --access-log is taken as its value, not as an option.
  ASSERT_TRUE(ParseLine({"--simulate", "--sim-pages", "5", "--sim-size=100x60", "--listen",
                         "127.0.0.1:0", "--listen", "[::1]:8090", "--allow", "10.0.0.0/8", "--hold",
                         "3", "--job-idle=9", "--access-log", "-", "--no-mdns"},
                        &o, &error))
      << error;
  EXPECT_TRUE(o.sim.enabled);
  EXPECT_EQ(o.sim.pages, 5);
  EXPECT_EQ(o.sim.width, 100);
  EXPECT_EQ(o.sim.height, 60);
  EXPECT_EQ(o.listen, (std::vector<std::string>{"127.0.0.1:0", "[::1]:8090"}));
  EXPECT_EQ(o.allow, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(o.holdSeconds, 3);
  EXPECT_EQ(o.jobIdleSeconds, 9);
  EXPECT_EQ(o.accessLog, "-");
  EXPECT_TRUE(o.noMdns);
  // One command line for each kind of mistake: unknown option, value not allowed, missing partner
  // option, missing value, number below or above its range, a value given to a plain switch, and a
  // word that belongs to no option.
  const std::vector<std::vector<std::string>> bad = {
      {"--password", "secret"},    // no such option: never on the command line
      {"--password-file", "-"},    // a server has no terminal to ask on
      {"--tls-cert", "cert.pem"},  // without its key
      {"--hold"},                  // no value
      {"--hold", "-1"},
      {"--sim-pages", "0"},
      {"--simulate=yes"},
      {"--port", "65536"},
      {"stray"},
  };
  for (const auto& args : bad) {
    EXPECT_FALSE(ParseLine(args, &o, &error)) << args[0];
    EXPECT_NE(error, "") << args[0];
  }
}

TEST(OptionsTest, HelpNamesEveryOption) {
  // The names are looked up as plain text. "--listen " is searched with its trailing space because
  // without it the entry for --listen-network would satisfy the search even if --listen were
  // missing from the help.
  const std::string help = HelpText();
  for (const char* name : {"--simulate",
                           "--sim-pages",
                           "--sim-jam-at",
                           "--sim-cover-open-at",
                           "--sim-panel-cancel-at",
                           "--sim-clear-after",
                           "--sim-size",
                           "--sim-scan-time",
                           "--sim-refuse",
                           "--sim-no-device",
                           "--sim-no-answer",
                           "--device",
                           "--password-file",
                           "--listen ",
                           "--listen-network",
                           "--port",
                           "--allow",
                           "--max-connections",
                           "--max-per-address",
                           "--tls-cert",
                           "--tls-key",
                           "--access-log",
                           "--hold",
                           "--job-idle",
                           "--name",
                           "--state-dir",
                           "--no-mdns"})
    EXPECT_NE(help.find(name), std::string::npos) << name;
}

}  // namespace
