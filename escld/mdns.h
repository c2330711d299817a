// The server's mDNS announcement: one `_uscan._tcp` service (`_uscans._tcp`
// with TLS) published through the avahi daemon, while a scanner is there.
//
// The publisher runs on an avahi threaded poll of its own. Without an avahi
// daemon it says so once (on the `log` callback) and goes on waiting for
// one: the server serves whether or not it is announced. It follows the
// daemon through restarts, and a name taken on the network is replaced by
// avahi's alternative name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dvdescl {

// What the TXT record says about the scanner and the server.
struct MdnsScanner {
  std::string makeAndModel;          // ty
  std::string note;                  // note: the server's name or the location
  std::string uuid;                  // uuid: the server's UUID, without braces
  std::vector<std::string> formats;  // pdl: MIME types offered
  bool colour = true;                // cs: color
  bool grey = true;                  // cs: grayscale
  bool mono = false;                 // cs: binary
  bool platen = true;                // is: platen
  bool feeder = false;               // is: adf
  bool duplex = false;               // duplex=T|F
  std::string iconPath;              // representation: the icon's path on the
                                     // server ("/eSCL/ScannerIcon"), "" none
};

// The service as published.
struct MdnsService {
  std::string name;  // the instance name the clients list
  uint16_t port = 0;
  bool tls = false;
  // The network interfaces (their indexes) to announce on; empty: all.
  std::vector<int> interfaces;
  MdnsScanner scanner;
};

// The service type for a server with or without TLS.
const char* MdnsServiceType(bool tls);

// The TXT strings, "key=value", each at most 255 bytes (longer values are
// cut at a character boundary). The icon's URL names the server by `host`
// (the host name avahi announces, "name.local") and the service's port.
std::vector<std::string> MdnsTxt(const MdnsService& service, const std::string& host);

// `name` as an instance name: at most 63 bytes, cut at a character
// boundary; an empty name becomes "dovaduvi".
std::string MdnsInstanceName(const std::string& name);

// The indexes of this machine's loopback interfaces: where a server that
// listens on loopback addresses only is announced (elsewhere it could not
// be reached).
std::vector<int> MdnsLoopbackInterfaces();

class MdnsPublisher {
 public:
  using Log = std::function<void(const std::string& line)>;

  // `log` gets one line per event (without a newline). It is called on
  // the poll thread, also from within Publish and Withdraw, and must not
  // call back into the publisher. Start and Stop come from one thread;
  // Publish, Withdraw and PublishedName from any thread in between.
  explicit MdnsPublisher(Log log);
  ~MdnsPublisher();  // Stop()
  MdnsPublisher(const MdnsPublisher&) = delete;
  MdnsPublisher& operator=(const MdnsPublisher&) = delete;

  // Starts the poll thread and the connection to the daemon. False when
  // the poll thread could not be made (said on `log`).
  bool Start();
  // The scanner is there: publish `service` (or replace what is published).
  void Publish(const MdnsService& service);
  // The scanner is gone: withdraw the service.
  void Withdraw();
  // Withdraws and ends the poll thread. Safe to call twice.
  void Stop();

  // The instance name as published last (after renames); empty before.
  std::string PublishedName() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace dvdescl
