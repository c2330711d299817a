#include "escld/mdns_announcer.h"

#include <utility>

namespace dvdescl {

MdnsAnnouncer::MdnsAnnouncer(Options options, MdnsPublisher::Log log)
    : options_(std::move(options)), publisher_(std::move(log)) {}

MdnsAnnouncer::~MdnsAnnouncer() { publisher_.Stop(); }

MdnsService MdnsAnnouncer::ServiceFor(const Announcement& what, const Options& options) {
  MdnsService s;
  s.name = what.name;
  s.port = uint16_t(what.port);
  s.tls = what.tls;
  if (options.loopbackOnly) s.interfaces = MdnsLoopbackInterfaces();
  s.scanner.makeAndModel = what.makeAndModel;
  s.scanner.note = options.note;
  s.scanner.uuid = what.uuid;
  // Apple's client takes grey JPEG pages only with this type listed.
  s.scanner.formats = {"application/octet-stream"};
  for (const std::string& f : what.formats) {
    if (f != s.scanner.formats[0]) s.scanner.formats.push_back(f);
  }
  s.scanner.colour = what.colour;
  s.scanner.grey = what.grey;
  s.scanner.mono = options.mono;
  s.scanner.platen = what.platen;
  s.scanner.feeder = what.feeder;
  s.scanner.duplex = what.duplex;
  s.scanner.iconPath = options.iconPath;
  return s;
}

void MdnsAnnouncer::Up(const Announcement& what) {
  MdnsService s = ServiceFor(what, options_);
  // On loopback only and no loopback interface found: announcing on every
  // interface would name a server no other machine can reach.
  if (options_.loopbackOnly && s.interfaces.empty()) return;
  publisher_.Publish(s);
}

void MdnsAnnouncer::Down() { publisher_.Withdraw(); }

}  // namespace dvdescl
