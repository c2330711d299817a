/*
 * Serves the scanner over HTTP with libmicrohttpd, one daemon for each listen address. Accept
 * turns away peers outside the allowed blocks; Handle gathers a request over several calls and
 * passes it to Respond, which asks the Scanner and either queues the answer or suspends the
 * connection in waiting_. WakeAll and WakeExpired resume such connections, after which Handle is
 * called again and Respond asks anew. m_ guards waiting_, generation_ and stopping_, which the
 * daemons' threads share with whoever wakes or stops the server.
 */
#include "escld/http.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>

#include "caller/formats.h"
#include "escld/routes.h"
#include "escld/scan_settings.h"

namespace dvdescl {

namespace {

using Clock = std::chrono::steady_clock;

// Handle adds up the request line and headers and answers 431 above this.
constexpr size_t kMaxHeaderBytes = 8 * 1024;
// A POST waits this long for its job's first sign before it is answered 201.
constexpr auto kPostWait = std::chrono::seconds(20);

// The address of a peer, IPv4-mapped IPv6 as IPv4.
bool PeerBytes(const sockaddr* a, int* family, uint8_t* bytes) {
  // bytes needs room for 16, of which an IPv4 address fills the first 4. On false neither output
  // is set.
  if (a == nullptr) return false;
  if (a->sa_family == AF_INET) {
    std::memcpy(bytes, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, 4);
    *family = 4;
    return true;
  }
  if (a->sa_family == AF_INET6) {
    const uint8_t* b = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr.s6_addr;
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    // A dual-stack socket reports IPv4 clients in this form; left as family 6 they would match no
    // IPv4 block.
    if (std::memcmp(b, kMapped, 12) == 0) {
      std::memcpy(bytes, b + 12, 4);
      *family = 4;
    } else {
      std::memcpy(bytes, b, 16);
      *family = 6;
    }
    return true;
  }
  return false;
}

std::string PeerText(const sockaddr* a) {
  int family = 0;
  uint8_t b[16];
  if (!PeerBytes(a, &family, b)) return "-";
  char text[INET6_ADDRSTRLEN];
  inet_ntop(family == 4 ? AF_INET : AF_INET6, b, text, sizeof text);
  return text;
}

// Leaves percent escapes in the URL as the client sent them, so Resolve and the access log see the
// raw text. The result is the string's length, here unchanged.
size_t NoUnescape(void*, MHD_Connection*, char* s) { return std::strlen(s); }

}  // namespace

// ------------------------------------------------------------ addresses

bool ParseCidr(const std::string& text, Cidr* c) {
  *c = Cidr();
  // Without a slash, substr takes the whole text and the block is a single address, prefix 32 or
  // 128.
  const size_t slash = text.find('/');
  const std::string addr = text.substr(0, slash);
  if (inet_pton(AF_INET, addr.c_str(), c->bytes) == 1) {
    c->family = 4;
    c->prefix = 32;
  } else if (inet_pton(AF_INET6, addr.c_str(), c->bytes) == 1) {
    c->family = 6;
    c->prefix = 128;
  } else {
    return false;
  }
  if (slash != std::string::npos) {
    const std::string p = text.substr(slash + 1);
    // With one to three digits std::stoi can neither throw nor overflow.
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos)
      return false;
    const int n = std::stoi(p);
    // A prefix of 33 is refused for IPv4 but fits IPv6. Address bits beyond the prefix are kept;
    // CidrHolds ignores them.
    if (n > c->prefix) return false;
    c->prefix = n;
  }
  return true;
}

// Compares the whole bytes, then the remaining bits under a mask. Prefix 12 gives whole 1, rest 4
// and mask 0xF0, so against a second byte of 16 (0x10), 31 (0x1F) matches and 32 (0x20) does not.
// Prefix 0 holds every address of its family.
bool CidrHolds(const Cidr& c, int family, const uint8_t* bytes) {
  if (family != c.family) return false;
  const int whole = c.prefix / 8, rest = c.prefix % 8;
  if (std::memcmp(c.bytes, bytes, static_cast<size_t>(whole)) != 0) return false;
  // Also keeps the index in range: with prefix 128, whole is 16, one past the last byte.
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (c.bytes[whole] & mask) == (bytes[whole] & mask);
}

std::vector<Cidr> LoopbackBlocks() {
  Cidr v4, v6;
  ParseCidr("127.0.0.0/8", &v4);
  ParseCidr("::1/128", &v6);
  return {v4, v6};
}

// A snapshot of the interfaces at the time of the call; an address added later is not in it.
std::vector<Cidr> LocalSubnets() {
  std::vector<Cidr> out = LoopbackBlocks();
  ifaddrs* list = nullptr;
  // Without the interface list, the loopback blocks alone are returned.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr) continue;
    Cidr c;
    const uint8_t* mask = nullptr;
    size_t n = 0;
    if (i->ifa_addr->sa_family == AF_INET) {
      c.family = 4;
      n = 4;
      std::memcpy(c.bytes, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      mask = reinterpret_cast<const uint8_t*>(
          &reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      c.family = 6;
      n = 16;
      std::memcpy(c.bytes, reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr.s6_addr, 16);
      mask = reinterpret_cast<sockaddr_in6*>(i->ifa_netmask)->sin6_addr.s6_addr;
    } else {
      continue;
    }
    // Clears the host part and counts the mask's bits into the prefix: mask bytes 255, 255, 240
    // and 0 give 8 + 8 + 4 + 0 = 20.
    for (size_t k = 0; k < n; ++k) {
      c.bytes[k] &= mask[k];
      for (int bit = 7; bit >= 0; --bit)
        if (mask[k] & (1 << bit)) ++c.prefix;
    }
    out.push_back(c);
  }
  freeifaddrs(list);
  // IPv6 link-local addresses, whatever the interfaces say.
  Cidr link;
  ParseCidr("fe80::/10", &link);
  out.push_back(link);
  return out;
}

bool ParseListen(const std::string& text, Listen* l) {
  *l = Listen();
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    // The bracket must be closed and followed by a colon. In "[::1]:80" close is 4, so the host is
    // the three characters from 1 and the port starts at 6.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    in6_addr a;
    if (inet_pton(AF_INET6, host.c_str(), &a) != 1) return false;
  } else {
    // An IPv6 address without brackets gets this far but fails inet_pton below, as does an empty
    // host.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    in_addr a;
    if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  }
  // Five digits fit an int, so 70000 is converted and then refused by the range check. Port 0
  // passes: the system picks one and Bind reads it back.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const int p = std::stoi(port);
  if (p > 65535) return false;
  // Written last, so a failure leaves *l at its defaults.
  l->host = host;
  l->port = p;
  return true;
}

// ------------------------------------------------------------ requests

struct HttpServer::Request {
  std::string method, url, version, peer;
  std::string body;
  // Set when the body outgrows kMaxSettingsBytes; the 413 waits until the upload has ended.
  bool tooLarge = false;
  bool started = false;  // the handler has seen the whole request
  Route route;
  Clock::time_point since = Clock::now();
  // Set when the request first has to wait and not moved by later wakes.
  Clock::time_point deadline{};
  bool waiting = false;
  std::string postJob;  // the job a waiting POST started
  // Stays 0 until Send or SendAnswer has tried to queue a response; Log leaves out requests with
  // 0.
  int status = 0;
  // Shared with StreamBody, since the response can outlive the request that Completed deletes.
  std::shared_ptr<std::atomic<uint64_t>> bytes = std::make_shared<std::atomic<uint64_t>>(0);
};

namespace {

// Owned by the response: FreeStream deletes it when libmicrohttpd lets go of the response.
struct StreamBody {
  std::unique_ptr<PageStream> stream;
  std::shared_ptr<std::atomic<uint64_t>> bytes;
};

ssize_t ReadStream(void* cls, uint64_t, char* buf, size_t max) {
  StreamBody* b = static_cast<StreamBody*>(cls);
  const ssize_t n = b->stream->Read(buf, max);
  if (n > 0) {
    b->bytes->fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    return n;
  }
  // A plain 0 would mean "nothing yet, ask again" to libmicrohttpd, so the end has its own code.
  if (n == 0) return MHD_CONTENT_READER_END_OF_STREAM;
  std::fprintf(stderr, "dovaduvi-escld: a page could not be sent: %s\n",
               b->stream->Error().c_str());
  // The 200 is already queued, so breaking off the connection is what shows the client that the
  // page is incomplete.
  return MHD_CONTENT_READER_END_WITH_ERROR;
}

void FreeStream(void* cls) { delete static_cast<StreamBody*>(cls); }

MHD_Result Send(MHD_Connection* c, HttpServer::Request* r, int status, const std::string& body,
                const char* type, const std::vector<std::pair<const char*, std::string>>& headers) {
  MHD_Response* resp = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                       MHD_RESPMEM_MUST_COPY);
  if (resp == nullptr) return MHD_NO;
  if (!body.empty()) MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  for (const auto& h : headers) MHD_add_response_header(resp, h.first, h.second.c_str());
  const MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(status), resp);
  // The queue holds its own reference; this drops ours, whether or not queueing worked.
  MHD_destroy_response(resp);
  r->status = status;
  r->bytes->store(body.size(), std::memory_order_relaxed);
  return ok;
}

MHD_Result SendAnswer(MHD_Connection* c, HttpServer::Request* r, Answer* a) {
  if (a->page) {
    StreamBody* b = new StreamBody{std::move(a->page), r->bytes};
    const std::string type = b->stream->ContentType();
    // The encoded length is not known until the last row is done, hence the unknown size. Up to 64
    // KiB is asked of ReadStream at a time.
    MHD_Response* resp =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, ReadStream, b, FreeStream);
    if (resp == nullptr) {
      // No response took ownership, so FreeStream will not run.
      delete b;
      return MHD_NO;
    }
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, type.c_str());
    const MHD_Result ok = MHD_queue_response(c, MHD_HTTP_OK, resp);
    MHD_destroy_response(resp);
    r->status = 200;
    return ok;
  }
  std::vector<std::pair<const char*, std::string>> headers;
  if (!a->location.empty()) headers.push_back({MHD_HTTP_HEADER_LOCATION, a->location});
  if (a->status == 503) headers.push_back({MHD_HTTP_HEADER_RETRY_AFTER, "1"});
  // An XML body is told from plain text by its first character.
  const bool xml = a->status == 200 && !a->body.empty() && a->body[0] == '<';
  return Send(c, r, a->status, a->body, xml ? "text/xml" : "text/plain; charset=utf-8", headers);
}

// The 4 stands for the colon, the space and the line end: a key of 4 and a value of 1 count as 9
// bytes.
MHD_Result CountHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  *static_cast<size_t*>(cls) += std::strlen(key) + 4 + (value ? std::strlen(value) : 0);
  return MHD_YES;
}

}  // namespace

struct HttpCallbacks {
  // Runs before any HTTP is read. An empty allow list refuses everyone, as does an address that is
  // neither IPv4 nor IPv6.
  static MHD_Result Accept(void* cls, const sockaddr* addr, socklen_t) {
    HttpServer* s = static_cast<HttpServer*>(cls);
    int family = 0;
    uint8_t b[16];
    if (!PeerBytes(addr, &family, b)) return MHD_NO;
    for (const Cidr& c : s->config_.allow)
      if (CidrHolds(c, family, b)) return MHD_YES;
    return MHD_NO;
  }

  static MHD_Result Handle(void* cls, MHD_Connection* c, const char* url, const char* method,
                           const char* version, const char* upload, size_t* uploadSize,
                           void** state) {
    HttpServer* s = static_cast<HttpServer*>(cls);
    HttpServer::Request* r = static_cast<HttpServer::Request*>(*state);
    // The first call brings the headers alone. *state hands the Request to the later calls and to
    // Completed, which deletes it.
    if (r == nullptr) {
      r = new HttpServer::Request;
      *state = r;
      r->method = method;
      r->url = url;
      r->version = version;
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      r->peer = PeerText(info != nullptr ? info->client_addr : nullptr);
      // The 4 is two spaces and the line end: "GET /eSCL HTTP/1.1" counts 3 + 5 + 8 + 4 = 20.
      size_t headerBytes = std::strlen(method) + std::strlen(url) + std::strlen(version) + 4;
      MHD_get_connection_values(c, MHD_HEADER_KIND, CountHeader, &headerBytes);
      if (headerBytes > kMaxHeaderBytes)
        return Send(c, r, 431, "the request's headers are too long\n", "text/plain", {});
      r->route = Resolve(r->method, r->url);
      if (r->route.status == 404) return Send(c, r, 404, "no such resource\n", "text/plain", {});
      if (r->route.status == 405)
        return Send(c, r, 405, "not with this method\n", "text/plain",
                    {{MHD_HTTP_HEADER_ALLOW, r->route.allow}});
      const char* length =
          MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
      // Refuses by the announced length before the body is sent. A chunked body announces none, so
      // the size is checked again as the data arrives.
      if (length != nullptr && std::strtoull(length, nullptr, 10) > kMaxSettingsBytes)
        return Send(c, r, 413, "the request's body is too long\n", "text/plain", {});
      return MHD_YES;
    }
    // Setting *uploadSize to 0 tells libmicrohttpd that the data was taken. An answer cannot be
    // queued in the middle of an upload, so excess data is dropped and refused in the final call.
    if (*uploadSize != 0) {
      if (r->body.size() + *uploadSize > kMaxSettingsBytes)
        r->tooLarge = true;
      else
        r->body.append(upload, *uploadSize);
      *uploadSize = 0;
      return MHD_YES;
    }
    if (r->tooLarge) return Send(c, r, 413, "the request's body is too long\n", "text/plain", {});
    // Reached when the body is complete, and again each time the suspended connection is resumed.
    return static_cast<MHD_Result>(s->Respond(r, c));
  }

  // Runs when a request ends, answered or broken off, and is where the Request is freed.
  static void Completed(void* cls, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
    HttpServer* s = static_cast<HttpServer*>(cls);
    HttpServer::Request* r = static_cast<HttpServer::Request*>(*state);
    if (r == nullptr) return;
    s->Log(*r);
    delete r;
    *state = nullptr;
  }
};

// ------------------------------------------------------------ the server

namespace {

// The icon: a scanner's outline in grey, drawn at start.
std::string MakeIcon() {
  struct Sink : dvdcaller::ByteSink {
    std::string data;
    bool Write(const void* d, size_t n) override {
      data.append(static_cast<const char*>(d), n);
      return true;
    }
    std::string Failure() const override { return "no memory"; }
  } sink;
  dvdcaller::PngWriter png(&sink);
  dvdcaller::PageLayout l;
  l.width = l.height = 64;
  l.channels = 1;
  if (!png.Begin(l, 0, 0)) return "";
  uint8_t row[64];
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      const bool body = y >= 24 && y < 52 && x >= 4 && x < 60;
      const bool lid = y >= 16 && y < 22 && x >= 4 && x < 60;
      const bool glass = y >= 30 && y < 34 && x >= 10 && x < 54;
      // The glass lies inside the body, so it is tested first. Rows 22 and 23 stay white between
      // lid and body.
      row[x] = glass ? 0xE0 : (body || lid) ? 0x50 : 0xFF;
    }
    if (!png.AddRow(row)) return "";
  }
  return png.End() ? sink.data : "";
}

}  // namespace

HttpServer::HttpServer(const HttpConfig& config, Scanner* scanner)
    : config_(config), scanner_(scanner), icon_(MakeIcon()) {}

HttpServer::~HttpServer() { Stop(); }

uint64_t HttpServer::Generation() {
  std::lock_guard<std::mutex> lock(m_);
  return generation_;
}

// Loops until there is an answer to queue or the connection is suspended. A daemon's thread serves
// many connections, so a wait must not block here.
int HttpServer::Respond(Request* r, MHD_Connection* c) {
  for (;;) {
    // Read before stopping_ and before the scanner is asked, so that a wake at any later moment
    // shows as a changed number below.
    const uint64_t generation = Generation();
    bool stopping;
    {
      std::lock_guard<std::mutex> lock(m_);
      stopping = stopping_;
    }
    const bool expired = stopping || (r->waiting && Clock::now() >= r->deadline);
    Answer a;
    const std::string& job = r->route.job;
    switch (r->route.endpoint) {
      case Endpoint::kCapabilities:
        a = scanner_->Capabilities();
        break;
      case Endpoint::kStatus:
        a = scanner_->Status();
        break;
      case Endpoint::kIcon:
        return Send(c, r, 200, icon_, "image/png", {});
      case Endpoint::kScanJobs:
        // Once postJob is set, a repeated pass asks for that job's result; calling Post again
        // would submit the same body twice.
        a = r->postJob.empty() ? scanner_->Post(r->peer, r->body)
                               : scanner_->PostResult(r->postJob, expired);
        break;
      case Endpoint::kNextDocument:
        a = scanner_->Next(r->peer, job, expired);
        break;
      case Endpoint::kScanImageInfo:
        a = scanner_->ImageInfo(r->peer, job);
        break;
      case Endpoint::kJob:
        a = scanner_->Delete(r->peer, job);
        break;
      default:
        return Send(c, r, 404, "no such resource\n", "text/plain", {});
    }
    if (!a.wait) return SendAnswer(c, r, &a);
    // On the first wait only, so that being woken without an answer does not prolong the deadline.
    if (!r->waiting) {
      r->waiting = true;
      const bool post = r->route.endpoint == Endpoint::kScanJobs;
      if (post) r->postJob = a.job;
      r->deadline = Clock::now() + (post ? std::chrono::seconds(kPostWait)
                                         : std::chrono::seconds(scanner_->HoldSeconds()));
    }
    // Held over the comparison and the suspension, because WakeAll takes the same lock: no wake
    // can slip in between. If 7 was read above and it is now 8, the scanner is asked again.
    std::lock_guard<std::mutex> lock(m_);
    // News that came while the answer was made: ask again at once.
    if (generation_ != generation) continue;
    // The raw pointers stay good because libmicrohttpd does not complete a request while its
    // connection is suspended.
    waiting_.push_back(Waiting{r, c});
    MHD_suspend_connection(c);
    return MHD_YES;
  }
}

// The new generation also reaches requests that are between asking the scanner and suspending.
// Those still without an answer enter the list again through Respond.
void HttpServer::WakeAll() {
  std::lock_guard<std::mutex> lock(m_);
  ++generation_;
  for (const Waiting& w : waiting_) MHD_resume_connection(w.connection);
  waiting_.clear();
}

// A suspended connection has no timeout of its own, so this has to be called from time to time.
// The resumed request finds its deadline passed and tells the scanner so.
void HttpServer::WakeExpired() {
  std::lock_guard<std::mutex> lock(m_);
  const Clock::time_point now = Clock::now();
  for (auto i = waiting_.begin(); i != waiting_.end();) {
    if (stopping_ || now >= i->request->deadline) {
      MHD_resume_connection(i->connection);
      i = waiting_.erase(i);
    } else {
      ++i;
    }
  }
}

// The byte count is the body's size for a fixed answer and what ReadStream handed over for a page.
// The time is UTC, hence the fixed +0000.
void HttpServer::Log(const Request& r) {
  if (config_.accessLog == nullptr || r.status == 0) return;
  const std::time_t t = std::time(nullptr);
  std::tm tm;
  gmtime_r(&t, &tm);
  char when[64];
  std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S +0000", &tm);
  // Several daemon threads may log at once; the lock keeps each line together with its flush.
  std::lock_guard<std::mutex> lock(m_);
  std::fprintf(config_.accessLog, "%s - - [%s] \"%s %s %s\" %d %llu\n", r.peer.c_str(), when,
               r.method.c_str(), r.url.c_str(), r.version.c_str(), r.status,
               static_cast<unsigned long long>(r.bytes->load(std::memory_order_relaxed)));
  std::fflush(config_.accessLog);
}

bool HttpServer::Bind(const Listen& l, std::string* error) {
  unsigned flags =
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  const sockaddr* addr = nullptr;
  const bool ipv6 = l.host.find(':') != std::string::npos;
  // No host means all addresses, IPv4 and IPv6 on one socket; the port then comes from the
  // argument of MHD_start_daemon.
  if (l.host.empty()) {
    flags |= MHD_USE_DUAL_STACK;
  } else if (ipv6) {
    flags |= MHD_USE_IPv6;
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(l.port));
    inet_pton(AF_INET6, l.host.c_str(), &v6.sin6_addr);
    addr = reinterpret_cast<const sockaddr*>(&v6);
  } else {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(l.port));
    inet_pton(AF_INET, l.host.c_str(), &v4.sin_addr);
    addr = reinterpret_cast<const sockaddr*>(&v4);
  }
  const bool tls = !config_.tlsCert.empty();
  if (tls) flags |= MHD_USE_TLS;
  std::vector<MHD_OptionItem> o;
  o.push_back(
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&HttpCallbacks::Completed), this});
  o.push_back(
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(config_.maxConnections), nullptr});
  o.push_back(
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<intptr_t>(config_.maxPerAddress), nullptr});
  o.push_back(
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(config_.timeoutSeconds), nullptr});
  // Larger than kMaxHeaderBytes, so headers somewhat over that limit still reach Handle and get
  // its 431.
  o.push_back({MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(32 * 1024), nullptr});
  o.push_back({MHD_OPTION_UNESCAPE_CALLBACK, reinterpret_cast<intptr_t>(&NoUnescape), nullptr});
  // Points at v4 or v6 above, so both must live until the daemon has started.
  if (addr != nullptr) o.push_back({MHD_OPTION_SOCK_ADDR, 0, const_cast<sockaddr*>(addr)});
  if (tls) {
    o.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(config_.tlsKey.c_str())});
    o.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(config_.tlsCert.c_str())});
  }
  o.push_back({MHD_OPTION_END, 0, nullptr});
  MHD_Daemon* d =
      MHD_start_daemon(flags, static_cast<uint16_t>(l.port), &HttpCallbacks::Accept, this,
                       &HttpCallbacks::Handle, this, MHD_OPTION_ARRAY, o.data(), MHD_OPTION_END);
  const std::string shown = l.host.empty() ? "[::]" : ipv6 ? "[" + l.host + "]" : l.host;
  if (d == nullptr) {
    *error = "cannot listen on " + shown + ":" + std::to_string(l.port);
    return false;
  }
  int port = l.port;
  // Asks the socket for its real port, which differs from l.port when that is 0.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(d, MHD_DAEMON_INFO_LISTEN_FD);
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  if (info != nullptr &&
      getsockname(info->listen_fd, reinterpret_cast<sockaddr*>(&bound), &size) == 0)
    port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  daemons_.push_back(d);
  if (firstPort_ == 0) firstPort_ = port;
  urls_.push_back(std::string(tls ? "https" : "http") + "://" + shown + ":" + std::to_string(port) +
                  "/eSCL");
  return true;
}

bool HttpServer::Start(std::string* error) {
  std::string failures;
  for (const Listen& l : config_.listen) {
    std::string why;
    if (Bind(l, &why)) continue;
    // A required address that fails undoes those already opened; an optional one is reported and
    // skipped.
    if (!l.optional) {
      *error = why;
      Stop();
      return false;
    }
    std::fprintf(stderr, "dovaduvi-escld: %s (skipped)\n", why.c_str());
  }
  // Reached with nothing configured, or when each address was optional and failed.
  if (daemons_.empty()) {
    *error = "no address to listen on";
    return false;
  }
  return true;
}

void HttpServer::Stop() {
  {
    // Set before the wake, so that resumed requests count as expired. The block ends first because
    // WakeAll locks m_ itself.
    std::lock_guard<std::mutex> lock(m_);
    stopping_ = true;
  }
  WakeAll();
  // libmicrohttpd requires suspended connections to be resumed before a daemon is stopped.
  for (MHD_Daemon* d : daemons_) MHD_stop_daemon(d);
  // Lets Stop run again, as it does from the destructor, without stopping a daemon twice.
  daemons_.clear();
}

}  // namespace dvdescl
