/*
 * Matches a request's method and path, as plain text, against the paths the server knows. Resolve
 * cuts off the query and the /eSCL/ prefix, tries the fixed rows, then the job paths; Found
 * settles the method. The path is therefore judged before the method: an unknown path is 404 with
 * any method, a known one with the wrong method 405.
 */
#include "escld/routes.h"

namespace dvdescl {

namespace {

struct Row {
  const char* path;  // after /eSCL/
  Endpoint endpoint;
  const char* method;
};

const Row kFixed[] = {
    {"ScannerCapabilities", Endpoint::kCapabilities, "GET"},
    {"ScannerStatus", Endpoint::kStatus, "GET"},
    {"ScannerIcon", Endpoint::kIcon, "GET"},
    {"ScanJobs", Endpoint::kScanJobs, "POST"},
};

Route Found(Endpoint e, const std::string& method, const char* allowed, const std::string& job) {
  Route r;
  r.endpoint = e;
  r.job = job;
  // HEAD is GET without the body, but not for a page, which a GET takes
  // from the job.
  const bool head = std::string(allowed) == "GET" && e != Endpoint::kNextDocument;
  const bool ok = method == allowed || (head && method == "HEAD");
  r.status = ok ? 200 : 405;
  if (!ok) r.allow = head ? "GET, HEAD" : allowed;
  return r;
}

}  // namespace

// Checks the shape alone, 36 characters with dashes at 8, 13, 18 and 23, and says nothing of
// whether such a job exists.
bool IsJobId(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

Route Resolve(const std::string& method, const std::string& target) {
  const std::string path = target.substr(0, target.find('?'));
  static const std::string kRoot = "/eSCL/";
  if (path.compare(0, kRoot.size(), kRoot) != 0) return Route();
  const std::string rest = path.substr(kRoot.size());
  for (const Row& row : kFixed)
    if (rest == row.path) return Found(row.endpoint, method, row.method, "");
  static const std::string kJobs = "ScanJobs/";
  if (rest.compare(0, kJobs.size(), kJobs) != 0) return Route();
  const std::string tail = rest.substr(kJobs.size());
  const size_t slash = tail.find('/');
  // Without a slash, substr takes the entire tail. "ScanJobs/" with nothing behind it gives an
  // empty id and so 404; a slash after the id with no leaf behind it also ends in 404.
  const std::string id = tail.substr(0, slash);
  if (!IsJobId(id)) return Route();
  if (slash == std::string::npos) return Found(Endpoint::kJob, method, "DELETE", id);
  const std::string leaf = tail.substr(slash + 1);
  if (leaf == "NextDocument") return Found(Endpoint::kNextDocument, method, "GET", id);
  if (leaf == "ScanImageInfo") return Found(Endpoint::kScanImageInfo, method, "GET", id);
  return Route();
}

}  // namespace dvdescl
