// The announcement's TXT record and instance name: what the clients read
// (ty, uuid, rs) and what avahi refuses (a string over 255 bytes, a label
// over 63).
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <string>
#include <vector>

#include "escld/mdns.h"
#include "escld/mdns_announcer.h"

namespace {

using dvdescl::MdnsInstanceName;
using dvdescl::MdnsScanner;
using dvdescl::MdnsService;

// Finds the first entry that begins with the key and its equals sign. Comparing key.size() + 1
// characters keeps a short key such as "is" from matching a longer key that begins with the same
// letters. "<missing>" tells an absent key apart from one that is there with an empty value.
std::string Value(const std::vector<std::string>& txt, const std::string& key) {
  for (const std::string& item : txt) {
    if (item.compare(0, key.size() + 1, key + "=") == 0) return item.substr(key.size() + 1);
  }
  return "<missing>";
}

// Fixes the port at 8090 and the host at scanhost.local, so the icon URL in the record can be
// written out in full by the tests. Only the scanner's data and the TLS flag vary.
std::vector<std::string> Txt(const MdnsScanner& scanner, bool tls = false) {
  MdnsService service;
  service.port = 8090;
  service.tls = tls;
  service.scanner = scanner;
  return dvdescl::MdnsTxt(service, "scanhost.local");
}

// Leaves platen, feeder, duplex, grey, mono and the icon path at the defaults of MdnsScanner. The
// first test counts on those defaults: it expects "platen", "color,grayscale", "F" and no icon.
MdnsScanner Flatbed() {
  MdnsScanner s;
  s.makeAndModel = "Maker Model 9";
  s.note = "Office";
  s.uuid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  s.formats = {"application/octet-stream", "image/jpeg", "image/png", "application/pdf"};
  return s;
}

TEST(EsclMdnsTxt, FlatbedRecordHoldsEveryKeyTheClientsRead) {
  std::vector<std::string> txt = Txt(Flatbed());
  EXPECT_EQ(txt.front(), "txtvers=1");  // first, as DNS-SD wants it
  EXPECT_EQ(Value(txt, "vers"), "2.0");
  EXPECT_EQ(Value(txt, "rs"), "eSCL");
  EXPECT_EQ(Value(txt, "ty"), "Maker Model 9");
  EXPECT_EQ(Value(txt, "note"), "Office");
  EXPECT_EQ(Value(txt, "uuid"), "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  EXPECT_EQ(Value(txt, "pdl"), "application/octet-stream,image/jpeg,image/png,application/pdf");
  EXPECT_EQ(Value(txt, "cs"), "color,grayscale");
  EXPECT_EQ(Value(txt, "is"), "platen");
  EXPECT_EQ(Value(txt, "duplex"), "F");
  EXPECT_EQ(Value(txt, "representation"), "<missing>");  // no icon, no key
}

TEST(EsclMdnsTxt, SourcesModesAndIconFollowTheScanner) {
  struct Case {
    bool platen, feeder, duplex, grey, mono, tls;
    const char* icon;
    const char* is;
    const char* duplexValue;
    const char* cs;
    const char* representation;
  };
  const char* icon = "/eSCL/ScannerIcon";
  const Case cases[] = {
      {true, true, false, true, false, false, "", "platen,adf", "F", "color,grayscale",
       "<missing>"},
      {true, true, true, true, false, false, "", "platen,adf", "T", "color,grayscale", "<missing>"},
      {false, true, true, true, false, false, "", "adf", "T", "color,grayscale", "<missing>"},
      {true, false, false, false, false, false, "", "platen", "F", "color", "<missing>"},
      {true, false, false, true, true, false, "", "platen", "F", "color,grayscale,binary",
       "<missing>"},
      {true, true, true, true, true, false, icon, "platen,adf", "T", "color,grayscale,binary",
       "http://scanhost.local:8090/eSCL/ScannerIcon"},
      {true, false, false, true, false, true, icon, "platen", "F", "color,grayscale",
       "https://scanhost.local:8090/eSCL/ScannerIcon"},
  };
  // Each row sets all five flags and the icon path, so nothing here depends on the defaults behind
  // Flatbed(). An empty icon path must leave the representation key out, and the TLS flag must
  // change the scheme of its URL.
  for (const Case& c : cases) {
    MdnsScanner s = Flatbed();
    s.platen = c.platen;
    s.feeder = c.feeder;
    s.duplex = c.duplex;
    s.grey = c.grey;
    s.mono = c.mono;
    s.iconPath = c.icon;
    std::vector<std::string> txt = Txt(s, c.tls);
    SCOPED_TRACE(std::string(c.is) + " " + c.duplexValue + " " + c.cs);
    EXPECT_EQ(Value(txt, "is"), c.is);
    EXPECT_EQ(Value(txt, "duplex"), c.duplexValue);
    EXPECT_EQ(Value(txt, "cs"), c.cs);
    EXPECT_EQ(Value(txt, "representation"), c.representation);
  }
}

// Two-byte characters (é) from byte 4 on: a cut in the middle of one would
// leave a string that is no longer UTF-8.
TEST(EsclMdnsTxt, LongValuesAreCutToOneTxtStringAtACharacterBoundary) {
  MdnsScanner s = Flatbed();
  s.note = "";
  for (int i = 0; i < 200; ++i) s.note += "\xc3\xa9";
  std::vector<std::string> txt = Txt(s);
  // The limit counts the whole string, key included, so the "note=" that Value() strips is put
  // back before measuring.
  std::string note = "note=" + Value(txt, "note");
  EXPECT_LE(note.size(), 255u);
  // The note is 400 bytes long. "note=" takes 5 of the 255, which leaves 250 bytes or 125 whole
  // characters, 255 in all. The lower bound catches a cut that throws away too much, and the
  // parity check below rules out 254, since 249 bytes would end in half a character.
  EXPECT_GE(note.size(), 254u);
  EXPECT_EQ((note.size() - 5) % 2, 0u) << "a character was split";
  for (const std::string& item : txt) EXPECT_LE(item.size(), 255u) << item.substr(0, 20);
}

TEST(EsclMdnsName, InstanceNameFitsOneLabel) {
  struct Case {
    std::string in;
    std::string out;
  };
  // 64 bytes in all, one over the limit. A plain cut at 63 would keep two of the euro sign's three
  // bytes, so the whole character has to go and 61 bytes stay.
  std::string euro62 = std::string(61, 'a') + "\xe2\x82\xac";  // 61 + 3 bytes
  const Case cases[] = {
      {"Office scanner", "Office scanner"},
      {"", "dovaduvi"},
      {std::string(63, 'x'), std::string(63, 'x')},
      {std::string(70, 'x'), std::string(63, 'x')},
      {euro62, std::string(61, 'a')},  // the euro sign does not fit whole
  };
  for (const Case& c : cases) EXPECT_EQ(MdnsInstanceName(c.in), c.out) << c.in;
}

}  // namespace

namespace {

using dvdescl::Announcement;
using dvdescl::MdnsAnnouncer;

// What the server hands the hook becomes the service: Apple's client needs
// application/octet-stream first in pdl, said once; the note and the icon
// come from the options.
TEST(EsclMdnsAnnouncer, ServiceFromTheServersAnnouncement) {
  Announcement a;
  a.name = "Office";
  a.port = 8443;
  a.tls = true;
  a.uuid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  a.makeAndModel = "Maker Model 9";
  a.feeder = true;
  a.duplex = true;
  MdnsAnnouncer::Options o;
  o.note = "Office";
  o.iconPath = "/eSCL/ScannerIcon";
  const std::vector<std::vector<std::string>> formats = {
      {"image/jpeg", "image/png", "application/pdf"},
      {"application/octet-stream", "image/jpeg", "image/png", "application/pdf"},
  };
  // One list lacks application/octet-stream and the other already starts with it. Both must end in
  // the same pdl, so the type is added in the first case and not repeated in the second.
  for (const std::vector<std::string>& f : formats) {
    a.formats = f;
    MdnsService s = MdnsAnnouncer::ServiceFor(a, o);
    EXPECT_EQ(s.name, "Office");
    EXPECT_EQ(s.port, 8443);
    EXPECT_TRUE(s.tls);
    EXPECT_TRUE(s.interfaces.empty());  // every interface
    std::vector<std::string> txt = dvdescl::MdnsTxt(s, "scanhost.local");
    EXPECT_EQ(Value(txt, "pdl"), "application/octet-stream,image/jpeg,image/png,application/pdf");
    EXPECT_EQ(Value(txt, "ty"), "Maker Model 9");
    EXPECT_EQ(Value(txt, "uuid"), a.uuid);
    EXPECT_EQ(Value(txt, "note"), "Office");
    EXPECT_EQ(Value(txt, "is"), "platen,adf");
    EXPECT_EQ(Value(txt, "duplex"), "T");
    EXPECT_EQ(Value(txt, "representation"), "https://scanhost.local:8443/eSCL/ScannerIcon");
  }
}

// A server on loopback only is announced on the loopback interfaces, and
// on no other.
TEST(EsclMdnsAnnouncer, LoopbackOnlyServerIsAnnouncedOnLoopbackOnly) {
  MdnsAnnouncer::Options o;
  o.loopbackOnly = true;
  MdnsService s = MdnsAnnouncer::ServiceFor(Announcement(), o);
  // An empty list stands for every interface, the opposite of what is wanted here, and the loop
  // below would then check nothing.
  ASSERT_FALSE(s.interfaces.empty());
  for (int index : s.interfaces) {
    char name[IF_NAMESIZE] = {0};
    // The name is read only after the index has been resolved; "lo" is what Linux calls its
    // loopback interface.
    ASSERT_NE(if_indextoname(unsigned(index), name), nullptr) << index;
    EXPECT_STREQ(name, "lo");
  }
}

}  // namespace
