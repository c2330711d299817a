/*
 * Reads a ScanSettings document with expat into a ScanRequest, whose has flags tell a value that
 * was given from one left out. ParseScanSettings runs the parser once over all the bytes. The
 * handlers share a Reader: Start opens an element, Text gathers its characters and End hands them
 * to Value, which picks the field by name and depth. A failed check calls Reader::Stop, and
 * ParseScanSettings then returns the reason and an empty request. Elements that Value does not
 * know are skipped.
 */
#include "escld/scan_settings.h"

#include <expat.h>

#include <cstdlib>
#include <cstring>

namespace dvdescl {

namespace {

// expat's namespace mode joins URI and local name with this character.
constexpr char kSep = '\x1F';

struct Reader {
  XML_Parser parser = nullptr;
  ScanRequest* out = nullptr;
  std::string error;
  // Counts the open elements: ScanSettings is at 1, ScanRegions at 2, ScanRegion at 3 and its
  // Width at 4.
  int depth = 0;
  int elements = 0;
  bool rootSeen = false;
  int regions = 0;  // ScanRegion elements begun
  bool inRegion = false;
  bool hasFormatExt = false;
  std::string text;  // of the element open now
  bool collect = false;

  // Keeps the first reason, because expat may still call a handler after XML_StopParser, for
  // example End for an empty element stopped in Start. XML_FALSE makes the stop final, so
  // XML_Parse returns an error.
  void Stop(const std::string& why) {
    if (error.empty()) error = why;
    XML_StopParser(parser, XML_FALSE);
  }
};

bool Is(const char* name, const char* ns, const char* local) {
  const size_t n = std::strlen(ns);
  // The separator must stand right behind the URI, so a longer URI with the same beginning does
  // not match, nor does a name without a namespace.
  return std::strncmp(name, ns, n) == 0 && name[n] == kSep && std::strcmp(name + n + 1, local) == 0;
}
bool Pwg(const char* name, const char* local) { return Is(name, kPwgNs, local); }
bool Scan(const char* name, const char* local) { return Is(name, kScanNs, local); }

std::string Trim(const std::string& s) {
  const char* blanks = " \t\r\n";
  const size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

bool Number(const std::string& text, int64_t* v) {
  const std::string t = Trim(text);
  // At most nine digits, 999999999, so strtoll cannot overflow. The digit check below refuses
  // signs, and with them negative numbers.
  if (t.empty() || t.size() > 9) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  *v = std::strtoll(t.c_str(), nullptr, 10);
  return true;
}

bool Boolean(const std::string& text, bool* v) {
  const std::string t = Trim(text);
  if (t == "true" || t == "1") {
    *v = true;
  } else if (t == "false" || t == "0") {
    *v = false;
  } else {
    return false;
  }
  return true;
}

void XMLCALL Start(void* data, const char* name, const char**) {
  Reader* r = static_cast<Reader*>(data);
  if (++r->depth > kMaxSettingsDepth) return r->Stop("the document is nested too deeply");
  if (++r->elements > kMaxSettingsElements) return r->Stop("the document has too many elements");
  if (r->depth == 1) {
    if (!Scan(name, "ScanSettings")) return r->Stop("the document is not ScanSettings");
    r->rootSeen = true;
  }
  if (Pwg(name, "ScanRegion")) {
    ++r->regions;
    // The first region alone counts; Value passes over what later ones hold.
    r->inRegion = r->regions == 1;
  }
  r->text.clear();
  // Set at each start and cleared at each end, so it is false when a parent closes after its
  // child: Value sees only elements without children.
  r->collect = true;
}

void Value(Reader* r, const char* name, const std::string& raw) {
  ScanRequest* q = r->out;
  const std::string t = Trim(raw);
  auto number = [&](bool* has, int64_t* v, const char* what) {
    if (!Number(t, v)) return r->Stop(std::string(what) + " is not a number: " + t);
    *has = true;
  };
  if (r->depth == 2) {
    if (Pwg(name, "InputSource")) {
      q->hasSource = true;
      q->source = t;
    } else if (Scan(name, "ColorMode")) {
      q->hasColorMode = true;
      q->colorMode = t;
    } else if (Scan(name, "DocumentFormatExt")) {
      q->hasFormat = r->hasFormatExt = true;
      q->format = t;
    } else if (Pwg(name, "DocumentFormat")) {
      // DocumentFormatExt wins in either order: coming later it overwrites this value, coming
      // first it blocks it.
      if (!r->hasFormatExt) {
        q->hasFormat = true;
        q->format = t;
      }
    } else if (Scan(name, "XResolution")) {
      number(&q->hasXResolution, &q->xResolution, "XResolution");
    } else if (Scan(name, "YResolution")) {
      number(&q->hasYResolution, &q->yResolution, "YResolution");
    } else if (Scan(name, "Duplex")) {
      if (!Boolean(t, &q->duplex)) return r->Stop("Duplex is not a truth value: " + t);
      q->hasDuplex = true;
    } else if (Scan(name, "Intent")) {
      q->hasIntent = true;
      q->intent = t;
    }
    return;
  }
  if (r->depth != 4 || !r->inRegion) return;
  if (Pwg(name, "ContentRegionUnits")) {
    q->hasUnits = true;
    q->units = t;
  } else if (Pwg(name, "XOffset")) {
    number(&q->hasXOffset, &q->xOffset, "XOffset");
  } else if (Pwg(name, "YOffset")) {
    number(&q->hasYOffset, &q->yOffset, "YOffset");
  } else if (Pwg(name, "Width")) {
    number(&q->hasWidth, &q->width, "Width");
  } else if (Pwg(name, "Height")) {
    number(&q->hasHeight, &q->height, "Height");
  }
}

void XMLCALL End(void* data, const char* name) {
  Reader* r = static_cast<Reader*>(data);
  // Value must run before the depth is lowered, as it judges the element by its own depth.
  if (r->collect) Value(r, name, r->text);
  r->collect = false;
  r->text.clear();
  if (Pwg(name, "ScanRegion")) r->inRegion = false;
  --r->depth;
}

void XMLCALL Text(void* data, const char* s, int len) {
  Reader* r = static_cast<Reader*>(data);
  if (!r->collect) return;
  // expat may deliver one value in several calls, so the limit is on the sum and each piece is
  // appended.
  if (r->text.size() + static_cast<size_t>(len) > kMaxSettingsText)
    return r->Stop("a value of the document is too long");
  r->text.append(s, static_cast<size_t>(len));
}

void XMLCALL Doctype(void* data, const char*, const char*, const char*, int) {
  static_cast<Reader*>(data)->Stop("a document type declaration is not taken");
}

void XMLCALL Entity(void* data, const char*, int, const char*, int, const char*, const char*,
                    const char*, const char*) {
  static_cast<Reader*>(data)->Stop("an entity declaration is not taken");
}

}  // namespace

bool ParseScanSettings(const char* data, size_t size, ScanRequest* request, std::string* error) {
  *request = ScanRequest();
  // Checked before parsing, also because XML_Parse takes the length as an int.
  if (size > kMaxSettingsBytes) {
    *error = "the document is too long";
    return false;
  }
  Reader r;
  r.out = request;
  r.parser = XML_ParserCreateNS("UTF-8", kSep);
  if (r.parser == nullptr) {
    *error = "no memory for the XML parser";
    return false;
  }
  XML_SetUserData(r.parser, &r);
  XML_SetElementHandler(r.parser, Start, End);
  XML_SetCharacterDataHandler(r.parser, Text);
  XML_SetStartDoctypeDeclHandler(r.parser, Doctype);
  XML_SetEntityDeclHandler(r.parser, Entity);
  // No external entity is ever read.
  XML_SetParamEntityParsing(r.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  const XML_Status st = XML_Parse(r.parser, data, static_cast<int>(size), XML_TRUE);
  // A reason set by a handler is kept, as expat itself would report just an aborted parse. The
  // message has to be built before XML_ParserFree, since the code and the line number come from
  // the parser.
  if (st != XML_STATUS_OK && r.error.empty())
    r.error = std::string("malformed XML: ") + XML_ErrorString(XML_GetErrorCode(r.parser)) +
              " at line " + std::to_string(XML_GetCurrentLineNumber(r.parser));
  XML_ParserFree(r.parser);
  if (r.error.empty() && !r.rootSeen) r.error = "the document is empty";
  if (!r.error.empty()) {
    *error = r.error;
    *request = ScanRequest();
    return false;
  }
  return true;
}

}  // namespace dvdescl
