// The server's fixed route table: the exact paths under /eSCL and the
// methods each takes. A job id is a path segment that is only ever looked
// up among the jobs, never part of a file name; nothing else of a path
// reaches the server.
#pragma once

#include <string>

namespace dvdescl {

enum class Endpoint {
  kNone,
  kCapabilities,   // GET /eSCL/ScannerCapabilities
  kStatus,         // GET /eSCL/ScannerStatus
  kIcon,           // GET /eSCL/ScannerIcon
  kScanJobs,       // POST /eSCL/ScanJobs
  kJob,            // DELETE /eSCL/ScanJobs/<id>
  kNextDocument,   // GET /eSCL/ScanJobs/<id>/NextDocument
  kScanImageInfo,  // GET /eSCL/ScanJobs/<id>/ScanImageInfo
};

struct Route {
  int status = 404;  // 200: found; 404: no such path; 405: not with this method
  Endpoint endpoint = Endpoint::kNone;
  std::string job;    // the id segment of the job paths
  std::string allow;  // 405: the methods the path takes ("GET", "POST", ...)
};

// The route of a request line's method and path (as the client sent it,
// before any decoding; a query is cut off).
Route Resolve(const std::string& method, const std::string& path);

// Whether a text is a job id as the server makes them (a lower-case UUID).
bool IsJobId(const std::string& id);

}  // namespace dvdescl
