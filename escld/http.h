// The HTTP side of the server, on libmicrohttpd: one daemon per listening
// socket, each with its internal polling thread; the access list checked
// in the accept-policy callback before a byte is read; connection limits
// in total and per address, time-outs and a memory limit per connection;
// TLS with GnuTLS; the request line and headers at most 8 KiB and a body
// at most 64 KiB; the fixed route table; the access log. A request that
// waits (a job's first page, the next page) is a suspended connection,
// resumed when the scanner has news or its time is up.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "escld/scanner.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace dvdescl {

// An address block of the access list.
struct Cidr {
  int family = 0;  // 4 or 6
  uint8_t bytes[16] = {0};
  int prefix = 0;
};
// "192.168.1.0/24", "::1", "fe80::/10". Return false when it is none.
bool ParseCidr(const std::string& text, Cidr* cidr);
// Whether an address (4 or 16 bytes; an IPv4-mapped IPv6 address counts as
// IPv4) lies in the block.
bool CidrHolds(const Cidr& cidr, int family, const uint8_t* bytes);
// The loopback blocks, and the subnets of the machine's own interfaces
// (IPv6 link-local included).
std::vector<Cidr> LoopbackBlocks();
std::vector<Cidr> LocalSubnets();

struct Listen {
  std::string host;  // "127.0.0.1", "::1"; "" all addresses, dual stack
  int port = 8090;
  bool optional = false;  // a default: a failure to bind it is only said
};
// "127.0.0.1:8090", "[::1]:0". Return false when it is none.
bool ParseListen(const std::string& text, Listen* listen);

struct HttpConfig {
  std::vector<Listen> listen;
  std::vector<Cidr> allow;
  unsigned maxConnections = 64;
  unsigned maxPerAddress = 16;
  unsigned timeoutSeconds = 30;
  std::string tlsCert, tlsKey;  // PEM texts; both or neither
  std::FILE* accessLog = nullptr;
};

class HttpServer {
 public:
  HttpServer(const HttpConfig& config, Scanner* scanner);
  ~HttpServer();  // Stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Starts a daemon per listening socket. Return false with *error.
  bool Start(std::string* error);
  void Stop();
  // "http://127.0.0.1:PORT/eSCL" per socket, with the real port.
  const std::vector<std::string>& Urls() const { return urls_; }
  int FirstPort() const { return firstPort_; }

  // Resume every waiting request (the scanner has news).
  void WakeAll();
  // Resume the waiting requests whose time is up.
  void WakeExpired();

  struct Request;  // one request on a connection

 private:
  friend struct HttpCallbacks;
  int Respond(Request* r, MHD_Connection* c);  // an MHD_Result
  void Log(const Request& r);
  uint64_t Generation();
  bool Bind(const Listen& l, std::string* error);

  HttpConfig config_;
  Scanner* scanner_;
  std::vector<MHD_Daemon*> daemons_;
  std::vector<std::string> urls_;
  int firstPort_ = 0;
  std::mutex m_;  // the waiting requests, the log
  struct Waiting {
    Request* request;
    MHD_Connection* connection;
  };
  std::list<Waiting> waiting_;
  uint64_t generation_ = 0;  // counts the wakes
  bool stopping_ = false;
  std::string icon_;  // PNG
};

}  // namespace dvdescl
