#include "tools/scan/output/destination.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dvdscan {

namespace {

// Reads errno, so it has to run before clean-up calls such as close or unlink, which may change
// it.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// The folder part of a file name ("." for none).
std::string FolderOf(const std::string& file) {
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  // "/page.bmp" lies in the root; the substr below would give an empty name for it.
  if (slash == 0) return "/";
  return file.substr(0, slash);
}

// A batch pattern's one number: "%d" or "%0Nd" (N up to 9), "%%" a
// percent sign. Returns false when the pattern holds no number, another
// conversion, or two numbers.
bool ExpandPattern(const std::string& pattern, int number, std::string* out, bool* hasNumber) {
  out->clear();
  *hasNumber = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      *out += pattern[i];
      continue;
    }
    if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
      *out += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    int width = 0;
    // A width counts only after a zero: "p%03d.tif" with number 7 gives "p007.tif", while "%3d"
    // stops at the '3' and is refused, as is a lone '%' at the end.
    if (j < pattern.size() && pattern[j] == '0') {
      ++j;
      if (j < pattern.size() && pattern[j] >= '1' && pattern[j] <= '9') width = pattern[j++] - '0';
    }
    if (j >= pattern.size() || pattern[j] != 'd' || *hasNumber) return false;
    char text[32];
    std::snprintf(text, sizeof text, "%0*d", width, number);
    *out += text;
    *hasNumber = true;
    // Leaves i on the 'd'; the loop's own step then moves past it.
    i = j;
  }
  // A name without a number also ends here, with *hasNumber false, so a plain file name is
  // accepted.
  return true;
}

// Renames without replacing an existing file. Returns 0, or the errno.
int RenameNoReplace(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These two codes mean the kernel or the file system lacks the call or its flag. Other errors
  // are final, EEXIST among them, which makes Place try the next number.
  if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
  // File systems without renameat2: a hard link fails on an existing name.
  if (link(from.c_str(), to.c_str()) == 0) {
    // Both names now lead to the same file, so dropping the old one completes the move.
    unlink(from.c_str());
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
  struct stat st;
  // With lstat, even a symbolic link that leads nowhere counts as a taken name.
  if (lstat(to.c_str(), &st) == 0) return EEXIST;
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// The caller keeps ownership of out; the name in to serves only the error message.
bool CopyFile(const std::string& from, int out, const std::string& to, std::string* error) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) {
    *error = Errno(from);
    return false;
  }
  char buffer[1 << 16];
  bool ok = true;
  for (;;) {
    ssize_t got = read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = Errno(from);
      ok = false;
      break;
    }
    if (got == 0) break;
    if (!WriteAll(out, buffer, static_cast<size_t>(got))) {
      *error = Errno("cannot write " + to);
      ok = false;
      break;
    }
  }
  close(in);
  return ok;
}

}  // namespace

Destination::~Destination() {
  if (stdoutFd_ >= 0) close(stdoutFd_);
}

std::string Destination::Folder() const {
  if (spec_.path.empty()) return spec_.folder;
  return FolderOf(spec_.path);
}

bool Destination::Open(const OutputSpec& spec, std::string* error) {
  spec_ = spec;
  mode_t mask = umask(0);
  umask(mask);
  mode_ = 0666u & ~static_cast<unsigned>(mask);
  if (spec.path == "-") {
    // The image gets standard output to itself; what the tool says on
    // stdout goes to stderr from now on.
    std::fflush(stdout);
    // A reader that goes away (`| head`) makes the write fail, and the job
    // ends as after any failed page instead of the process dying mid-job.
    signal(SIGPIPE, SIG_IGN);
    stdoutFd_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (stdoutFd_ < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      *error = Errno("cannot use standard output");
      return false;
    }
    return true;
  }
  if (!spec.path.empty()) {
    std::string name;
    if (!ExpandPattern(spec.path, spec.start, &name, &pattern_)) {
      *error = "the output name " + spec.path +
               " may hold one number, %d (or %03d and the like), and %% for a percent sign";
      return false;
    }
    if (name.empty() || name.back() == '/') {
      *error = "the output name " + spec.path + " names no file";
      return false;
    }
    struct stat st;
    if (stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      *error = "the output file " + name + " is a folder";
      return false;
    }
    // A file the user named is not replaced unless asked for (a pattern's
    // files are, as scanimage's are), and what is not a plain file (a
    // device, a pipe) is not replaced by one at all.
    if (!pattern_ && lstat(name.c_str(), &st) == 0) {
      if (!spec.overwrite) {
        *error = "the output file " + name +
                 " exists already: --overwrite replaces it, or choose another name";
        return false;
      }
      if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        *error = "the output " + name + " is not a file that --overwrite replaces; choose a file";
        return false;
      }
    }
  }
  const std::string folder = Folder();
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      *error = Errno("cannot use the output folder " + folder);
      return false;
    }
    // Missing: it is made with the first file, as ./scans is, but only inside
    // a folder that exists. A path that misses more than its last folder is
    // rather mistyped than meant to be made.
    std::string up = folder;
    while (up.size() > 1 && up.back() == '/') up.pop_back();
    const size_t slash = up.rfind('/');
    up = slash == std::string::npos ? "." : slash == 0 ? "/" : up.substr(0, slash);
    if (stat(up.c_str(), &st) != 0) {
      *error = errno == ENOENT ? "the output folder " + folder + " cannot be made: " + up +
                                     " does not exist either; name a folder that exists, or "
                                     "a new one inside a folder that exists"
                               : Errno("cannot use the output folder " + folder);
      return false;
    }
    if (!S_ISDIR(st.st_mode)) {
      *error = "cannot create the output folder " + folder + ": " + up + " is not a folder";
      return false;
    }
    if (access(up.c_str(), W_OK | X_OK) != 0) {
      *error = Errno("cannot create the output folder " + folder + " in " + up);
      return false;
    }
    createFolder_ = true;
    return true;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = "the output " + folder + " is not a folder";
    return false;
  }
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    *error = Errno("cannot write to the output folder " + folder);
    return false;
  }
  if (!spec.path.empty()) return true;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    *error = Errno("cannot read the output folder " + folder);
    return false;
  }
  const std::string head = spec_.prefix + "-";
  int highest = 0;
  while (struct dirent* e = readdir(dir)) {
    const char* n = e->d_name;
    if (std::strncmp(n, head.c_str(), head.size()) != 0) continue;
    char* end = nullptr;
    long v = std::strtol(n + head.size(), &end, 10);
    if (end == n + head.size() || *end != '.' || v <= 0 || v > 999999) continue;
    if (v > highest) highest = static_cast<int>(v);
  }
  closedir(dir);
  next_ = highest + 1;
  return true;
}

bool Destination::MakeFolder(std::string* error) {
  if (!createFolder_) return true;
  // One folder, in one that Open found.
  const std::string folder = Folder();
  if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
    *error = Errno("cannot create the output folder " + folder);
    return false;
  }
  createFolder_ = false;
  return true;
}

bool Destination::ClaimFile(std::string* error) {
  // Pages are counted when claimed, not when placed, so a page that fails later has still used up
  // the single name.
  if (TakesOneFile() && claimed_ > 0) {
    *error = std::string(ToStdout() ? "standard output" : "the output file " + spec_.path) +
             " takes one page in this format, and a second one came (name the files with a "
             "pattern holding %d, or choose --format pdf, or --format tiff --multi)";
    return false;
  }
  ++claimed_;
  return true;
}

// Returns an open descriptor that the caller must close, or -1 with *error set.
int Destination::CreateStaging(std::string* staging, std::string* error) {
  if (stdoutFd_ >= 0) {
    const char* tmp = std::getenv("TMPDIR");
    *staging = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/.dvdscan-out-XXXXXX";
    // mkostemp writes the real name over the X's, directly in the caller's string.
    int fd = mkostemp(&(*staging)[0], O_CLOEXEC);
    if (fd < 0) *error = Errno("cannot make a temporary file for standard output");
    return fd;
  }
  if (!MakeFolder(error)) return -1;
  for (int tries = 0; tries < 1000; ++tries) {
    char part[96];
    std::snprintf(part, sizeof part, "/.%s-%d.%d.%d.part", spec_.prefix.c_str(),
                  static_cast<int>(getpid()), placed_, tries);
    *staging = Folder() + part;
    // O_EXCL refuses an existing file, so a clash moves on to the next tries value. Staging in the
    // target folder lets Place finish with a plain rename.
    int fd = open(staging->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode_);
    if (fd >= 0) return fd;
    if (errno != EEXIST) {
      *error = Errno("cannot write in the output folder " + Folder());
      return -1;
    }
  }
  *error = "no free temporary name in " + Folder();
  return -1;
}

bool Destination::TakeOver(const std::string& from, std::string* staging, std::string* error) {
  if (!MakeFolder(error)) return false;
  char part[96];
  std::snprintf(part, sizeof part, "/.%s-%d.%d.part", spec_.prefix.c_str(),
                static_cast<int>(getpid()), placed_);
  *staging = Folder() + part;
  if (rename(from.c_str(), staging->c_str()) == 0) {
    // A rename keeps the mode the file was created with, so the mode worked out in Open is applied
    // here.
    chmod(staging->c_str(), mode_);
    return true;
  }
  // EXDEV means the two names lie on different file systems, where only a copy can move the data.
  if (errno != EXDEV) {
    *error = Errno("cannot move " + from + " to " + Folder());
    return false;
  }
  // This replaces the name in *staging with a newly created one.
  int out = CreateStaging(staging, error);
  if (out < 0) return false;
  bool ok = CopyFile(from, out, *staging, error);
  // A delayed write error may show up only at close. An earlier copy error keeps its own message.
  if (close(out) != 0 && ok) {
    *error = Errno(*staging);
    ok = false;
  }
  if (!ok) {
    unlink(staging->c_str());
    return false;
  }
  // The source goes only after a complete copy; a failed one leaves it in place.
  unlink(from.c_str());
  return true;
}

// The source file stays on disk whether or not the copy succeeds.
bool Destination::CopyToStdout(const std::string& from, std::string* error) {
  if (CopyFile(from, stdoutFd_, "to standard output", error)) return true;
  return false;
}

std::string Destination::NextName(const char* ext) const {
  if (stdoutFd_ >= 0) return "-";
  if (!spec_.path.empty()) {
    std::string name;
    bool number = false;
    // With start 10 and increment 5, the third page (placed_ is 2) gets 20. The result needs no
    // check because Open has already accepted the pattern.
    ExpandPattern(spec_.path, spec_.start + placed_ * spec_.increment, &name, &number);
    return name;
  }
  char name[64];
  std::snprintf(name, sizeof name, "/%s-%03d.%s", spec_.prefix.c_str(), next_, ext);
  return spec_.folder + name;
}

bool Destination::Place(const std::string& staging, const char* ext, std::string* path,
                        std::string* error) {
  if (!spec_.path.empty()) {
    // A name the user chose: it replaces a file of that name with
    // --overwrite, or for a pattern; a named file is otherwise never
    // replaced, also not one that appeared since Open.
    const std::string to = NextName(ext);
    const int rc = pattern_ || spec_.overwrite
                       ? (rename(staging.c_str(), to.c_str()) == 0 ? 0 : errno)
                       : RenameNoReplace(staging, to);
    if (rc != 0) {
      errno = rc;
      *error = rc == EEXIST ? "the output file " + to +
                                  " has appeared meanwhile and is not replaced (--overwrite "
                                  "replaces it)"
                            : Errno("cannot name the output " + to);
      unlink(staging.c_str());
      return false;
    }
    ++placed_;
    *path = to;
    return true;
  }
  for (int tries = 0; tries < 100000; ++tries) {
    const std::string to = NextName(ext);
    int rc = RenameNoReplace(staging, to);
    if (rc == 0) {
      ++next_;
      ++placed_;
      *path = to;
      return true;
    }
    if (rc != EEXIST) {
      errno = rc;
      *error = Errno("cannot name the page " + to);
      unlink(staging.c_str());
      return false;
    }
    ++next_;  // taken meanwhile by another run
  }
  unlink(staging.c_str());
  *error = "no free page name in " + spec_.folder;
  return false;
}

std::string Destination::Where() const {
  // Tested first because Folder() would turn the path "-" into ".".
  if (stdoutFd_ >= 0) return "standard output";
  return Folder();
}

}  // namespace dvdscan
