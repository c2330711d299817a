/*
 * Keeps one DNS-SD service registered with the avahi daemon for as long as the caller wants it.
 * Publish and Withdraw record the wish in State under the poll lock. The registration happens at
 * once if the client is running, otherwise in OnClient when the daemon turns up. Register fills
 * and commits an entry group, and OnGroup then reports the name as established or picks another
 * after a collision. A lost connection goes through a timer, which replaces the client. Start must
 * come before Publish, since a Publish without a running poll thread is dropped.
 */
#include "escld/mdns.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace dvdescl {

namespace {

constexpr size_t kTxtMax = 255;   // one TXT string
constexpr size_t kLabelMax = 63;  // one DNS label: the instance name
// After a failed connection to the daemon (no system bus yet, or the bus
// went away), the next try comes this much later.
constexpr unsigned kRetryMs = 5000;

// `text` cut to at most `max` bytes without splitting a UTF-8 character.
std::string CutUtf8(const std::string& text, size_t max) {
  if (text.size() <= max) return text;
  // text[end] is the first byte dropped. While it is a continuation byte (10xxxxxx) the cut would
  // fall inside a character, so it moves back. With "aé" (61 C3 A9) and max 2, text[2] is A9, end
  // becomes 1, and "a" is left.
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

}  // namespace

const char* MdnsServiceType(bool tls) { return tls ? "_uscans._tcp" : "_uscan._tcp"; }

// Flags that are off leave their word out, so a scanner with colour and grey but no mono gives
// "cs=color,grayscale". With none set the key stays, with an empty value.
std::vector<std::string> MdnsTxt(const MdnsService& service, const std::string& host) {
  const MdnsScanner& s = service.scanner;
  std::vector<std::string> cs, is;
  if (s.colour) cs.push_back("color");
  if (s.grey) cs.push_back("grayscale");
  if (s.mono) cs.push_back("binary");
  if (s.platen) is.push_back("platen");
  if (s.feeder) is.push_back("adf");
  std::vector<std::string> txt{
      "txtvers=1",
      "vers=2.0",
      "rs=eSCL",
      "ty=" + s.makeAndModel,
      "note=" + s.note,
      "uuid=" + s.uuid,
      "pdl=" + Join(s.formats),
      "cs=" + Join(cs),
      "is=" + Join(is),
      std::string("duplex=") + (s.duplex ? "T" : "F"),
  };
  if (!s.iconPath.empty()) {
    txt.push_back(std::string("representation=") + (service.tls ? "https" : "http") + "://" + host +
                  ":" + std::to_string(service.port) + s.iconPath);
  }
  // The limit covers the key too, since it applies to the whole "key=value" string. A long format
  // list may therefore lose its end in the middle of a type.
  for (std::string& item : txt) item = CutUtf8(item, kTxtMax);
  return txt;
}

std::string MdnsInstanceName(const std::string& name) {
  std::string out = CutUtf8(name, kLabelMax);
  return out.empty() ? "dovaduvi" : out;
}

// An empty result means that the lookup failed or found nothing. Register takes an empty interface
// list as all interfaces, so a caller that wants loopback only must check for it before
// publishing.
std::vector<int> MdnsLoopbackInterfaces() {
  std::vector<int> out;
  struct ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return out;
  for (struct ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
    if ((a->ifa_flags & IFF_LOOPBACK) == 0) continue;
    int index = int(if_nametoindex(a->ifa_name));
    if (index > 0 && std::find(out.begin(), out.end(), index) == out.end()) out.push_back(index);
  }
  freeifaddrs(all);
  return out;
}

// Everything below runs on the poll thread, or on another thread with the
// poll's lock held: avahi's objects are touched nowhere else.
struct MdnsPublisher::State {
  Log log;
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  AvahiTimeout* retry = nullptr;
  std::atomic<bool> running{false};  // the poll thread runs
  bool wanted = false;               // a scanner is there: the service should be up
  // Stays set once the message is out, so the retries every five seconds do not repeat it.
  bool saidNoDaemon = false;
  bool daemonSeen = false;  // since the last loss
  // Unlike daemonSeen, not cleared by a loss.
  bool everSeen = false;
  MdnsService service;
  std::string name;  // the instance name in use, after renames

  // Guards only `published`, so that PublishedName can read it from any thread without the poll's
  // lock, and also after the poll is gone.
  mutable std::mutex publishedLock;
  std::string published;

  void Say(const std::string& line) {
    if (log) log(line);
  }

  void SetPublished(const std::string& value) {
    std::lock_guard<std::mutex> hold(publishedLock);
    published = value;
  }

  // The daemon was there and is gone: say so. False when it was not there.
  bool Lost() {
    if (!daemonSeen) return false;
    daemonSeen = false;
    Say("mDNS: the avahi daemon went away; announcing again once it is back");
    return true;
  }

  // Said once, and not after a daemon that went away (said then).
  void NoDaemon(const char* why) {
    if (saidNoDaemon || everSeen) return;
    saidNoDaemon = true;
    std::string line = "mDNS: no avahi daemon: the scanner is not announced on the network";
    if (why != nullptr) line += std::string(" (avahi: ") + why + ")";
    Say(line + "; serving without it");
  }

  void Connect() {
    int error = 0;
    // With NO_FAIL a missing daemon is no error: the client is made and waits in the CONNECTING
    // state. OnClient can run inside this call, before `client` is set, which is why the callbacks
    // work with the client they are handed.
    AvahiClient* made = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL,
                                         &State::OnClient, this, &error);
    if (made == nullptr) {
      NoDaemon(avahi_strerror(error));
      RetryLater(kRetryMs);
      return;
    }
    client = made;
  }

  // Arms the single timer again, replacing an earlier time. With 0 ms it fires on the poll loop's
  // next turn, after the current callback has returned.
  void RetryLater(unsigned ms) {
    struct timeval when;
    avahi_elapse_time(&when, ms, 0);
    avahi_threaded_poll_get(poll)->timeout_update(retry, &when);
  }

  // Runs as a timer callback, so the old client can be freed here, which must not be done from
  // within its own callback. The group pointer is cleared as well because it would otherwise
  // dangle.
  static void OnRetry(AvahiTimeout*, void* self) {
    State* st = static_cast<State*>(self);
    if (st->client != nullptr) {
      avahi_client_free(st->client);  // frees the group with it
      st->client = nullptr;
      st->group = nullptr;
    }
    st->Connect();
  }

  static void OnClient(AvahiClient* c, AvahiClientState state, void* self) {
    State* st = static_cast<State*>(self);
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        st->daemonSeen = true;
        st->everSeen = true;
        // Picks up a Publish that came before the daemon was ready, and puts the service back
        // after a daemon restart or a host name change.
        if (st->wanted) st->Register(c);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The host name changes: the records go up again once running.
        if (st->group != nullptr) avahi_entry_group_reset(st->group);
        st->SetPublished("");
        break;
      case AVAHI_CLIENT_CONNECTING:
        // No daemon, or the daemon went away (it is restarting): its
        // records went with it.
        if (st->group != nullptr) {
          avahi_entry_group_free(st->group);
          st->group = nullptr;
        }
        st->SetPublished("");
        if (!st->Lost()) st->NoDaemon(nullptr);
        break;
      case AVAHI_CLIENT_FAILURE:
        // The bus connection is lost: a new client, outside this callback.
        st->SetPublished("");
        st->Lost();
        if (avahi_client_errno(c) != AVAHI_ERR_DISCONNECTED) {
          st->Say(std::string("mDNS: ") + avahi_strerror(avahi_client_errno(c)) + "; trying again");
        }
        // A plain disconnect is retried at once, as the new client can wait for the daemon by
        // itself. Other errors wait kRetryMs so that a lasting one does not spin.
        st->RetryLater(avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED ? 0 : kRetryMs);
        break;
    }
  }

  // The new name replaces `name`, so later registrations keep it until the next Publish. Avahi
  // counts up: "Scan" becomes "Scan #2", then "Scan #3". The string belongs to avahi's allocator
  // and goes back through avahi_free.
  void Rename() {
    char* next = avahi_alternative_service_name(name.c_str());
    Say("mDNS: the name '" + name + "' is taken; renamed to '" + next + "'");
    name = next;
    avahi_free(next);
  }

  void Register(AvahiClient* c) {
    if (group == nullptr) {
      group = avahi_entry_group_new(c, &State::OnGroup, this);
      if (group == nullptr) {
        Say(std::string("mDNS: ") + avahi_strerror(avahi_client_errno(c)));
        return;
      }
    }
    // A group with entries is already announced or on its way. Whoever wants it replaced resets it
    // first, as Publish and the collision case in OnGroup do.
    if (!avahi_entry_group_is_empty(group)) return;
    const char* host = avahi_client_get_host_name_fqdn(c);
    std::vector<std::string> txt = MdnsTxt(service, host != nullptr ? host : "localhost");
    std::vector<const char*> items;
    for (const std::string& item : txt) items.push_back(item.c_str());
    AvahiStringList* list = avahi_string_list_new_from_array(items.data(), int(items.size()));
    std::vector<int> ifaces = service.interfaces;
    if (ifaces.empty()) ifaces.push_back(AVAHI_IF_UNSPEC);
    // A name taken on this machine is known at once; one taken elsewhere
    // comes later in OnGroup. Bounded: avahi's alternatives always differ.
    int error = 0;
    // One name has to hold on all interfaces. With interfaces 1 and 2 and a collision on 2, the
    // reset also drops the entry already added on 1, and both are added again under the new name.
    // If the tries run out, the collision error is still set and is reported below.
    for (int tries = 0; tries < 100; ++tries) {
      error = 0;
      for (int iface : ifaces) {
        error = avahi_entry_group_add_service_strlst(
            group, iface, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name.c_str(),
            MdnsServiceType(service.tls), nullptr, nullptr, service.port, list);
        if (error < 0) break;
      }
      if (error != AVAHI_ERR_COLLISION) break;
      avahi_entry_group_reset(group);
      Rename();
    }
    avahi_string_list_free(list);
    // Nothing goes out on the network before the commit. Success here only means that the daemon
    // took the entries; OnGroup hears later whether the name holds.
    if (error == 0) error = avahi_entry_group_commit(group);
    if (error < 0) {
      Say(std::string("mDNS: cannot announce '") + name + "': " + avahi_strerror(error));
      // Leaves the group empty, so that a later Register is not turned away by the check for
      // entries.
      avahi_entry_group_reset(group);
    }
  }

  static void OnGroup(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self) {
    State* st = static_cast<State*>(self);
    // Events of a group other than the current one are dropped. While no group is stored yet, the
    // event is let through.
    if (g != st->group && st->group != nullptr) return;
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        st->SetPublished(st->name);
        st->Say("mDNS: announced as '" + st->name + "' (" + MdnsServiceType(st->service.tls) +
                ", port " + std::to_string(st->service.port) + ")");
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        st->Rename();
        // The reset has to precede Register, which returns early on a group that still has
        // entries.
        avahi_entry_group_reset(g);
        st->group = g;
        if (st->wanted) st->Register(avahi_entry_group_get_client(g));
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        st->Say(std::string("mDNS: ") +
                avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  bool ClientRunning() const {
    return client != nullptr && avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING;
  }
};

MdnsPublisher::MdnsPublisher(Log log) : state_(new State) { state_->log = std::move(log); }

MdnsPublisher::~MdnsPublisher() { Stop(); }

// True means that the poll thread runs, not that a daemon was found. A second call while started
// changes nothing.
bool MdnsPublisher::Start() {
  State* st = state_.get();
  if (st->poll != nullptr) return true;
  st->poll = avahi_threaded_poll_new();
  if (st->poll == nullptr) {
    st->Say("mDNS: cannot make avahi's poll; the scanner is not announced");
    return false;
  }
  // Made without a time, so it is idle until RetryLater sets one. It must exist before Connect,
  // which arms it when no client can be made.
  st->retry = avahi_threaded_poll_get(st->poll)->timeout_new(avahi_threaded_poll_get(st->poll),
                                                             nullptr, &State::OnRetry, st);
  // The client is made before the thread runs: no lock needed yet.
  st->Connect();
  if (avahi_threaded_poll_start(st->poll) < 0) {
    st->Say("mDNS: cannot start avahi's poll thread; the scanner is not announced");
    // The client goes before the poll, because its watches and timeouts live in that poll.
    if (st->client != nullptr) avahi_client_free(st->client);
    st->client = nullptr;
    avahi_threaded_poll_free(st->poll);  // frees the timeout
    st->poll = nullptr;
    return false;
  }
  st->running = true;
  return true;
}

void MdnsPublisher::Publish(const MdnsService& service) {
  State* st = state_.get();
  if (!st->running) return;
  avahi_threaded_poll_lock(st->poll);
  st->service = service;
  // Starts again from the name asked for, dropping earlier renames; if it is still taken, the
  // renaming runs anew.
  st->name = MdnsInstanceName(service.name);
  st->wanted = true;
  if (st->group != nullptr) avahi_entry_group_reset(st->group);
  if (st->ClientRunning()) st->Register(st->client);
  avahi_threaded_poll_unlock(st->poll);
}

void MdnsPublisher::Withdraw() {
  State* st = state_.get();
  if (!st->running) return;
  avahi_threaded_poll_lock(st->poll);
  // Cleared even when nothing is up, so that a daemon appearing later does not bring the service
  // back.
  st->wanted = false;
  if (st->group != nullptr && !avahi_entry_group_is_empty(st->group)) {
    avahi_entry_group_reset(st->group);
    st->Say("mDNS: '" + st->name + "' withdrawn");
  }
  st->SetPublished("");
  avahi_threaded_poll_unlock(st->poll);
}

void MdnsPublisher::Stop() {
  State* st = state_.get();
  if (st->poll == nullptr) return;
  // The order matters: Withdraw needs the running thread and takes and releases the lock, the
  // thread must have ended before the client it uses is freed, and the poll goes last. The null
  // poll then makes a second Stop return at once.
  Withdraw();
  avahi_threaded_poll_stop(st->poll);
  st->running = false;
  if (st->client != nullptr) avahi_client_free(st->client);  // and its group
  st->client = nullptr;
  st->group = nullptr;
  avahi_threaded_poll_free(st->poll);
  st->poll = nullptr;
  st->retry = nullptr;
}

std::string MdnsPublisher::PublishedName() const {
  std::lock_guard<std::mutex> hold(state_->publishedLock);
  return state_->published;
}

}  // namespace dvdescl
