// The hook through which the server tells the network that it is there: it
// calls Up when a scanner is connected (with what to announce) and Down
// when it is gone. The default does nothing; an mDNS announcer plugs in
// here without touching the jobs.
#pragma once

#include <string>
#include <vector>

namespace dvdescl {

struct Announcement {
  std::string name;  // the service's instance name
  int port = 0;      // of the first listening socket
  bool tls = false;
  std::string uuid;
  std::string makeAndModel;
  std::vector<std::string> formats;  // MIME types
  bool colour = true, grey = true;
  bool platen = true, feeder = true, duplex = false;
};

class Announcer {
 public:
  virtual ~Announcer() = default;
  virtual void Up(const Announcement& what) { (void)what; }
  virtual void Down() {}
};

}  // namespace dvdescl
