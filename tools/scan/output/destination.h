// Where the files of dovaduvi-scan's output go, and how they get their
// names: numbered "<prefix>-NNN.<ext>" files in a folder (after the highest
// number already there, never replacing a file), a file the user named
// (replacing one of that name only when told to), a batch pattern with %d,
// or standard output. A file is written under a
// hidden name beside its place and gets its name only once it is complete.
#pragma once

#include <cstdint>
#include <string>

#include "caller/formats.h"
#include "tools/scan/output/output.h"

namespace dvdscan {

class Destination {
 public:
  Destination() = default;
  ~Destination();
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;

  // Checks that the place can be written (a missing folder: that it can be
  // made in the folder above it, which must exist; it is made with the
  // first file), that a named file does not exist unless it may be
  // replaced, and, for numbered files, finds the first free number. "-"
  // takes standard output over.
  bool Open(const OutputSpec& spec, std::string* error);

  bool ToStdout() const { return stdoutFd_ >= 0; }
  // The descriptor of the image's standard output.
  int StdoutFd() const { return stdoutFd_; }
  // A named file or standard output: the place takes one file.
  bool TakesOneFile() const { return stdoutFd_ >= 0 || (!spec_.path.empty() && !pattern_); }

  // One more file of one page: false with *error when the place takes one
  // file and has it already.
  bool ClaimFile(std::string* error);
  // A new hidden file beside the place of the next file, open for writing
  // (O_EXCL); for standard output a temporary file under $TMPDIR (or
  // /tmp). Returns its descriptor, or -1 with *error.
  int CreateStaging(std::string* staging, std::string* error);
  // Moves a complete file (a page file of the work folder, or one of
  // CreateStaging) to its hidden name beside the place: renamed, or copied
  // when it lies on another volume.
  bool TakeOver(const std::string& from, std::string* staging, std::string* error);
  // Gives a complete staging file its name. Returns the name.
  bool Place(const std::string& staging, const char* ext, std::string* path, std::string* error);
  // Copies a complete file to standard output.
  bool CopyToStdout(const std::string& from, std::string* error);
  // The name the next file will probably get (numbered files: another run
  // may take the number meanwhile).
  std::string NextName(const char* ext) const;
  // The folder or file, for the closing line.
  std::string Where() const;

 private:
  bool MakeFolder(std::string* error);
  std::string Folder() const;

  OutputSpec spec_;
  bool pattern_ = false;       // spec_.path holds %d
  bool createFolder_ = false;  // made with the first file
  int next_ = 1;               // numbered files: the next number
  int placed_ = 0;             // files placed so far
  int claimed_ = 0;            // files of one page begun (ClaimFile)
  unsigned mode_ = 0644;       // 0666 less the umask
  int stdoutFd_ = -1;
};

// Writes all of data to fd. Returns false with errno set.
using dvdcaller::WriteAll;

}  // namespace dvdscan
