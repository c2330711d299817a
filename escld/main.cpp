// dovaduvi-escld: the scanner shared on the network as an eSCL (AirScan)
// scanner. One process owns the library and the scanner; clients reach it
// by HTTP under /eSCL. This file reads the command line, the password, the
// scanner's UUID and the TLS files, starts the scanner and the server,
// says where it listens, and ends on SIGINT or SIGTERM.
#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#ifdef DOVADUVI_ESCLD_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "caller/connection.h"
#include "escld/announce.h"
#include "escld/http.h"
#ifdef DOVADUVI_ESCLD_MDNS
#include "escld/mdns_announcer.h"
#endif
#include "escld/options.h"
#include "escld/routes.h"
#include "escld/scanner.h"

namespace {

using namespace dvdescl;

void Fail(const std::string& what) { std::fprintf(stderr, "dovaduvi-escld: %s\n", what.c_str()); }

bool ReadText(const std::string& path, std::string* text, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  return true;
}

// Makes every folder of path (mode 0700).
bool MakeFolders(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at < path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

std::string StateFolder(const ServerOptions& o) {
  if (!o.stateDir.empty()) return o.stateDir;
  const char* state = std::getenv("STATE_DIRECTORY");
  if (state != nullptr && state[0] == '/') {
    // systemd may name several folders, separated by ':'.
    const std::string s = state;
    return s.substr(0, s.find(':'));
  }
  const char* home = std::getenv("HOME");
  std::string h = home != nullptr && home[0] == '/' ? home : "";
  if (h.empty()) {
    const passwd* pw = getpwuid(getuid());
    if (pw != nullptr && pw->pw_dir != nullptr) h = pw->pw_dir;
  }
  return h + "/.local/state/dovaduvi-escld";
}

// The scanner's UUID, kept in the state folder so that clients know it again
// after a restart.
bool StableUuid(const std::string& folder, std::string* uuid, std::string* error) {
  const std::string path = folder + "/uuid";
  std::string text;
  std::string ignored;
  if (ReadText(path, &text, &ignored)) {
    text = text.substr(0, text.find_first_of("\r\n"));
    if (IsJobId(text)) {
      *uuid = text;
      return true;
    }
  }
  if (!MakeFolders(folder)) {
    *error = "cannot make the state folder " + folder + ": " + std::strerror(errno);
    return false;
  }
  *uuid = NewUuid();
  const std::string staging = path + ".new";
  {
    std::ofstream out(staging, std::ios::trunc);
    out << *uuid << "\n";
    if (!out) {
      *error = "cannot write " + staging;
      return false;
    }
  }
  if (std::rename(staging.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool IsLoopback(const std::string& host) {
  Cidr c;
  if (!ParseCidr(host, &c)) return false;
  for (const Cidr& b : LoopbackBlocks())
    if (CidrHolds(b, c.family, c.bytes)) return true;
  return false;
}

bool ListenConfig(const ServerOptions& o, HttpConfig* http, std::string* error) {
  if (o.listenNetwork) {
    Listen l;
    l.host = "";
    l.port = o.port;
    http->listen.push_back(l);
  }
  for (const std::string& text : o.listen) {
    Listen l;
    if (!ParseListen(text, &l)) {
      *error = "--listen " + text + ": expected ADDRESS:PORT, e.g. 127.0.0.1:8090 or [::1]:8090";
      return false;
    }
    if (!o.listenNetwork && !IsLoopback(l.host)) {
      *error = "--listen " + text + ": only loopback addresses without --listen-network";
      return false;
    }
    http->listen.push_back(l);
  }
  if (http->listen.empty()) {
    Listen v4, v6;
    v4.host = "127.0.0.1";
    v6.host = "::1";
    v4.port = v6.port = o.port;
    v4.optional = v6.optional = true;
    http->listen = {v4, v6};
  }
  for (const std::string& text : o.allow) {
    Cidr c;
    if (!ParseCidr(text, &c)) {
      *error = "--allow " + text + ": expected an address or a block such as 192.168.1.0/24";
      return false;
    }
    http->allow.push_back(c);
  }
  if (http->allow.empty()) http->allow = o.listenNetwork ? LocalSubnets() : LoopbackBlocks();
  http->maxConnections = static_cast<unsigned>(o.maxConnections);
  http->maxPerAddress = static_cast<unsigned>(o.maxPerAddress);
  if (!o.tlsCert.empty() &&
      (!ReadText(o.tlsCert, &http->tlsCert, error) || !ReadText(o.tlsKey, &http->tlsKey, error)))
    return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ServerOptions o;
  std::string error;
  if (!ParseOptions(argc, argv, &o, &error)) {
    Fail(error);
    return 2;
  }
  if (o.help) {
    std::fputs(HelpText().c_str(), stdout);
    return 0;
  }
  if (o.version) {
    std::printf("dovaduvi-escld %s\n", DOVADUVI_VERSION);
    return 0;
  }
  // The signals are taken by sigwait below; every thread started from
  // here on has them blocked.
  // A process started in the background by a shell inherits SIGINT
  // ignored, and an ignored signal never reaches sigwait: each gets a
  // handler of its own first.
  struct sigaction taken {};
  taken.sa_handler = [](int) {};
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &taken, nullptr);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  signal(SIGPIPE, SIG_IGN);

  HttpConfig http;
  if (!ListenConfig(o, &http, &error)) {
    Fail(error);
    return 2;
  }
  ScannerConfig sc;
  sc.simulate = o.sim.enabled;
  sc.sim = dvdcaller::SimulatorOptions(o.sim);
  sc.device = o.device;
  sc.capture = o.capture;
  sc.holdSeconds = o.holdSeconds;
  sc.jobIdleSeconds = o.jobIdleSeconds;
  sc.processing.blankPercent = o.skipBlank;
  sc.processing.deskew = o.deskew;
  sc.processing.ocrLanguage = o.ocr;
  sc.logon.passwordFile = o.passwordFile;
  std::string warning;
  if (dvdcaller::ReadPassword(sc.logon, &sc.password, &error, &warning) != 0) {
    Fail(error);
    return 2;
  }
  if (!warning.empty()) Fail(warning);
  if (!StableUuid(StateFolder(o), &sc.uuid, &error)) {
    Fail(error);
    return 1;
  }
  std::FILE* log = nullptr;
  if (o.accessLog == "-") {
    log = stdout;
  } else if (!o.accessLog.empty()) {
    log = std::fopen(o.accessLog.c_str(), "ae");
    if (log == nullptr) {
      Fail("cannot open the access log " + o.accessLog + ": " + std::strerror(errno));
      return 1;
    }
  }
  http.accessLog = log;

  // The announcement on mDNS, while a scanner is connected; its messages
  // come from its own thread.
  std::unique_ptr<Announcer> announcer;
  if (!o.noMdns) {
#ifdef DOVADUVI_ESCLD_MDNS
    MdnsAnnouncer::Options mdns;
    mdns.note = o.name;
    mdns.loopbackOnly = !o.listenNetwork;  // then every socket is on loopback
    mdns.iconPath = "/eSCL/ScannerIcon";
    std::unique_ptr<MdnsAnnouncer> m(
        new MdnsAnnouncer(mdns, [](const std::string& line) { Fail(line); }));
    if (m->Start()) announcer = std::move(m);
#else
    Fail("mDNS: built without avahi-client; the scanner is not announced");
#endif
  }
  sc.announcer = announcer.get();
  Scanner scanner(sc);
  HttpServer server(http, &scanner);
  scanner.SetWakers([&server] { server.WakeAll(); }, [&server] { server.WakeExpired(); });
  if (!server.Start(&error)) {
    Fail(error);
    return 1;
  }
  Announcement a;
  a.name = o.name;
  a.port = server.FirstPort();
  a.tls = !http.tlsCert.empty();
  scanner.SetAnnouncement(a);
  if (!scanner.Start(&error)) {
    Fail(error);
    return 1;
  }
  for (const std::string& url : server.Urls())
    std::printf("dovaduvi-escld: listening on %s\n", url.c_str());
  std::fflush(stdout);
#ifdef DOVADUVI_ESCLD_SYSTEMD
  sd_notify(0, "READY=1");
#endif
  int sig = 0;
  while (sigwait(&stops, &sig) != 0) {
  }
#ifdef DOVADUVI_ESCLD_SYSTEMD
  sd_notify(0, "STOPPING=1");
#endif
  // A job that runs is cancelled, the scanner disconnected.
  scanner.Stop();
  server.Stop();
  if (log != nullptr && log != stdout) std::fclose(log);
  return 0;
}
