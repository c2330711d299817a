/*
 * Builds the XML replies of the eSCL service: scanner capabilities, scanner status and the image
 * data of one job. Each public builder starts from the XML declaration, appends its markup to one
 * string in document order and returns it, keeping no state between calls. Values from the caller
 * reach the text through Element, which escapes them, while tag names and namespaces are appended
 * as they are.
 */
#include "escld/documents.h"

namespace dvdescl {

namespace {

// The declaration is valid only at the very start of a document, so each builder begins with it
// and puts nothing before it.
const char kHead[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Only the text is escaped; the name goes in raw on both sides, so it must already be a valid
// element name.
std::string Element(const std::string& name, const std::string& text) {
  return "<" + name + ">" + XmlEscape(text) + "</" + name + ">";
}

std::string Element(const std::string& name, int64_t v) { return Element(name, std::to_string(v)); }

// The name is given without its prefix, which is added here to the opening and closing tags alike.
// The maximum sizes serve as the physical maximum too.
std::string InputCaps(const std::string& name, const Offer& o) {
  std::string x = "<scan:" + name + ">";
  x += Element("scan:MinWidth", o.minWidth) + Element("scan:MaxWidth", o.maxWidth) +
       Element("scan:MinHeight", o.minHeight) + Element("scan:MaxHeight", o.maxHeight) +
       Element("scan:MaxPhysicalWidth", o.maxWidth) +
       Element("scan:MaxPhysicalHeight", o.maxHeight) + Element("scan:MaxScanRegions", 1);
  x += "<scan:SettingProfiles><scan:SettingProfile><scan:ColorModes>";
  for (const std::string& m : o.colorModes) x += Element("scan:ColorMode", m);
  x += "</scan:ColorModes><scan:DocumentFormats>";
  for (const std::string& f : o.formats)
    x += Element("pwg:DocumentFormat", f) + Element("scan:DocumentFormatExt", f);
  x += "</scan:DocumentFormats><scan:SupportedResolutions><scan:DiscreteResolutions>";
  // One number serves both axes, so 300 is offered as 300 by 300 and mixed pairs cannot be
  // expressed.
  for (int32_t r : o.resolutions)
    x += "<scan:DiscreteResolution>" + Element("scan:XResolution", r) +
         Element("scan:YResolution", r) + "</scan:DiscreteResolution>";
  x += "</scan:DiscreteResolutions></scan:SupportedResolutions>";
  x += "</scan:SettingProfile></scan:SettingProfiles><scan:SupportedIntents>";
  for (const std::string& i : o.intents) x += Element("scan:SupportedIntent", i);
  x += "</scan:SupportedIntents></scan:" + name + ">\n";
  return x;
}

}  // namespace

// Works in a single pass over the input, so the ampersands it writes are not escaped again.
// Escaping the same text twice would, however, show the entities to the reader. Bytes from 0x80 up
// pass unchanged, which keeps UTF-8 sequences whole; the unsigned cast in the default case matters
// here, as a signed char would compare below 0x20 and become a space.
std::string XmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // Control characters other than tab and line ends have no place in XML.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
          out += ' ';
        else
          out += c;
    }
  }
  return out;
}

std::string CapabilitiesXml(const Offer& o) {
  std::string x = kHead;
  x += "<scan:ScannerCapabilities xmlns:pwg=\"";
  x += kPwgNs;
  x += "\" xmlns:scan=\"";
  x += kScanNs;
  x += "\">\n";
  x += Element("pwg:Version", "2.63") + Element("pwg:MakeAndModel", o.makeAndModel) +
       Element("pwg:SerialNumber", o.serial) + Element("scan:UUID", o.uuid) +
       Element("scan:AdminURI", "/eSCL/ScannerCapabilities") +
       Element("scan:IconURI", "/eSCL/ScannerIcon") + "\n";
  x += "<scan:Platen>" + InputCaps("PlatenInputCaps", o) + "</scan:Platen>\n";
  x += "<scan:Adf>" + InputCaps("AdfSimplexInputCaps", o);
  // Duplex shows in two places, the input capabilities here and the option below; both hang on the
  // same flag so that they agree.
  if (o.duplex) x += InputCaps("AdfDuplexInputCaps", o);
  x += "<scan:AdfOptions><scan:AdfOption>DetectPaperLoaded</scan:AdfOption>";
  if (o.duplex) x += "<scan:AdfOption>Duplex</scan:AdfOption>";
  x += "</scan:AdfOptions></scan:Adf>\n</scan:ScannerCapabilities>\n";
  return x;
}

std::string StatusXml(const StatusView& s) {
  std::string x = kHead;
  x += "<scan:ScannerStatus xmlns:pwg=\"";
  x += kPwgNs;
  x += "\" xmlns:scan=\"";
  x += kScanNs;
  x += "\">\n";
  x += Element("pwg:Version", "2.63") + Element("pwg:State", s.state);
  // An empty state leaves the element out instead of writing an empty one; the job reason below is
  // treated alike.
  if (!s.adfState.empty()) x += Element("scan:AdfState", s.adfState);
  x += "\n<scan:Jobs>";
  // Jobs appear in the order of the list; an empty list still yields an empty Jobs element.
  for (const JobInfo& j : s.jobs) {
    x += "<scan:JobInfo>" + Element("pwg:JobUri", "/eSCL/ScanJobs/" + j.uuid) +
         Element("pwg:JobUuid", j.uuid) + Element("scan:Age", j.age) +
         Element("pwg:ImagesCompleted", j.imagesCompleted) +
         Element("pwg:ImagesToTransfer", j.imagesToTransfer) + Element("pwg:JobState", j.state);
    if (!j.reason.empty())
      x += "<pwg:JobStateReasons>" + Element("pwg:JobStateReason", j.reason) +
           "</pwg:JobStateReasons>";
    x += "</scan:JobInfo>";
  }
  x += "</scan:Jobs>\n</scan:ScannerStatus>\n";
  return x;
}

}  // namespace dvdescl

namespace dvdescl {

// The job path is formed as in StatusXml, so a client sees the same URI in both. A line is counted
// as three bytes per pixel in colour and one otherwise, without padding: a width of 2480 gives
// 7440 or 2480. The width is widened first so that the product is formed in 64 bits.
std::string ImageInfoXml(const std::string& uuid, const JobPlan& plan) {
  std::string x = kHead;
  x += "<scan:ImageInfo xmlns:pwg=\"";
  x += kPwgNs;
  x += "\" xmlns:scan=\"";
  x += kScanNs;
  x += "\">";
  x +=
      Element("pwg:JobUri", "/eSCL/ScanJobs/" + uuid) + Element("pwg:JobUuid", uuid) +
      Element("scan:ActualWidth", plan.width) + Element("scan:ActualHeight", plan.height) +
      Element("scan:ActualBytesPerLine", static_cast<int64_t>(plan.width) * (plan.colour ? 3 : 1)) +
      "</scan:ImageInfo>\n";
  return x;
}

}  // namespace dvdescl
