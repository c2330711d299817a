// The server's announcer hook (announce.h) on mDNS: Up publishes the
// service through MdnsPublisher, Down withdraws it. What the hook does not
// carry (the TXT note, whether the server is on loopback only) comes with
// the options.
#pragma once

#include <string>

#include "escld/announce.h"
#include "escld/mdns.h"

namespace dvdescl {

class MdnsAnnouncer : public Announcer {
 public:
  struct Options {
    std::string note;           // TXT note: --name, or empty
    bool loopbackOnly = false;  // every socket on a loopback address
    std::string iconPath;       // TXT representation, "": none
    bool mono = false;          // the server sends BlackAndWhite1
  };

  MdnsAnnouncer(Options options, MdnsPublisher::Log log);
  ~MdnsAnnouncer() override;

  bool Start() { return publisher_.Start(); }
  void Stop() { publisher_.Stop(); }
  void Up(const Announcement& what) override;
  void Down() override;

  // The service Up publishes for `what`.
  static MdnsService ServiceFor(const Announcement& what, const Options& options);

 private:
  Options options_;
  MdnsPublisher publisher_;
};

}  // namespace dvdescl
