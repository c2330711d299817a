#include "tools/scan/pages.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dvdscan {

namespace {

// The library's full page file name has to fit in 260 characters.
constexpr size_t kMaxPath = 260;

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool CopyFile(const std::string& from, const std::string& to, unsigned mode, std::string* error) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) {
    *error = Errno(from);
    return false;
  }
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (out < 0) {
    *error = Errno(to);
    close(in);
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
    for (ssize_t done = 0; done < got;) {
      ssize_t put = write(out, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        *error = Errno(to);
        ok = false;
        break;
      }
      done += put;
    }
    if (!ok) break;
  }
  close(in);
  if (close(out) != 0 && ok) {
    *error = Errno(to);
    ok = false;
  }
  if (!ok) unlink(to.c_str());
  return ok;
}

// Renames without replacing an existing file. Returns 0, or the errno.
int RenameNoReplace(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
  // File systems without renameat2: a hard link fails on an existing name.
  if (link(from.c_str(), to.c_str()) == 0) {
    unlink(from.c_str());
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
  struct stat st;
  if (lstat(to.c_str(), &st) == 0) return EEXIST;
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Creates a folder and its missing parents.
bool MakeFolders(const std::string& folder, std::string* error) {
  for (size_t pos = 1; pos <= folder.size(); ++pos) {
    if (pos != folder.size() && folder[pos] != '/') continue;
    std::string part = folder.substr(0, pos);
    if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      *error = Errno("cannot create the output folder " + part);
      return false;
    }
  }
  return true;
}

std::string HexHead(const unsigned char* head, size_t size) {
  std::string out;
  for (size_t i = 0; i < size && i < 6; ++i) {
    char b[4];
    std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", head[i]);
    out += b;
  }
  return out.empty() ? std::string("nothing") : out;
}

}  // namespace

const char* PageContentMismatch(const unsigned char* head, size_t size, const char* ext) {
  auto starts = [&](const char* sig, size_t n) {
    return size >= n && std::memcmp(head, sig, n) == 0;
  };
  if (std::strcmp(ext, "bmp") == 0) return starts("BM", 2) ? nullptr : "a bitmap file";
  if (std::strcmp(ext, "jpg") == 0) return starts("\xFF\xD8\xFF", 3) ? nullptr : "a JPEG file";
  if (std::strcmp(ext, "tif") == 0)
    return starts("II*\0", 4) || starts("MM\0*", 4) ? nullptr : "a TIFF file";
  return nullptr;
}

PageStore::~PageStore() { RemoveWorkFolder(); }

bool PageStore::CreateWorkFolder(std::string* error) {
  const char* tmp = std::getenv("TMPDIR");
  tempPath_ = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  if (tempPath_.back() != '/') tempPath_ += '/';
  std::string pattern = tempPath_ + "dvdscan-" + std::to_string(getpid()) + "-XXXXXX";
  // The library's page file names: the temporary path, a separator, the
  // folder, a separator and up to 11 characters of id.
  if (pattern.size() + 2 + 11 >= kMaxPath) {
    *error = "the temporary path " + tempPath_ + " is too long for the page file names";
    return false;
  }
  std::string name = pattern;
  if (mkdtemp(&name[0]) == nullptr) {
    *error = Errno("cannot create a work folder in " + tempPath_);
    return false;
  }
  workFolder_ = name;
  folderName_ = name.substr(tempPath_.size());
  mode_t mask = umask(0);
  umask(mask);
  mode_ = 0666u & ~static_cast<unsigned>(mask);
  return true;
}

std::string PageStore::PagePath(uint32_t id) const {
  return workFolder_ + "/" + std::to_string(static_cast<int32_t>(id));
}

bool PageStore::OpenOutput(const std::string& folder, const char* prefix, std::string* error) {
  output_ = folder;
  prefix_ = prefix;
  next_ = 1;
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      *error = Errno("cannot use the output folder " + folder);
      return false;
    }
    // Missing: the nearest folder above it that exists must take a new one.
    std::string up = folder;
    for (;;) {
      while (up.size() > 1 && up.back() == '/') up.pop_back();
      size_t slash = up.rfind('/');
      up = slash == std::string::npos ? "." : slash == 0 ? "/" : up.substr(0, slash);
      if (stat(up.c_str(), &st) == 0) break;
      if (errno != ENOENT || up == "." || up == "/") {
        *error = Errno("cannot use the output folder " + folder);
        return false;
      }
    }
    if (!S_ISDIR(st.st_mode)) {
      *error = "cannot create the output folder " + folder + ": " + up + " is not a folder";
      return false;
    }
    if (access(up.c_str(), W_OK | X_OK) != 0) {
      *error = Errno("cannot create the output folder " + folder + " in " + up);
      return false;
    }
    createOutput_ = true;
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
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    *error = Errno("cannot read the output folder " + folder);
    return false;
  }
  const std::string head = prefix_ + "-";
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

bool PageStore::Deliver(uint32_t id, const char* ext, std::string* path, uint64_t* bytes,
                        std::string* error, bool* mismatch) {
  *mismatch = false;
  const std::string from = PagePath(id);
  struct stat st;
  if (lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "the page file " + from + " is missing";
    return false;
  }
  // The name promises a kind of file: hold the page's first bytes to it.
  unsigned char head[8] = {0};
  size_t got = 0;
  int fd = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    ssize_t n;
    do {
      n = read(fd, head, sizeof head);
    } while (n < 0 && errno == EINTR);
    got = n > 0 ? static_cast<size_t>(n) : 0;
    close(fd);
  }
  if (const char* want = PageContentMismatch(head, got, ext)) {
    *mismatch = true;
    *error = std::string("the scanner sent data that is not ") + want + " (it begins " +
             HexHead(head, got) + "), so it was not saved as ." + ext;
    return false;
  }
  if (createOutput_) {
    if (!MakeFolders(output_, error)) return false;
    createOutput_ = false;
  }
  // A hidden name in the output folder until the whole page is there.
  char part[64];
  std::snprintf(part, sizeof part, "/.%s-%u.%d.part", prefix_.c_str(), id,
                static_cast<int>(getpid()));
  const std::string staging = output_ + part;
  if (rename(from.c_str(), staging.c_str()) == 0) {
    chmod(staging.c_str(), mode_);
  } else if (errno == EXDEV) {
    if (!CopyFile(from, staging, mode_, error)) return false;
    unlink(from.c_str());
  } else {
    *error = Errno("cannot move " + from + " to " + output_);
    return false;
  }
  for (int tries = 0; tries < 100000; ++tries) {
    char name[64];
    std::snprintf(name, sizeof name, "/%s-%03d.%s", prefix_.c_str(), next_, ext);
    const std::string to = output_ + name;
    int rc = RenameNoReplace(staging, to);
    if (rc == 0) {
      ++next_;
      *path = to;
      *bytes = static_cast<uint64_t>(st.st_size);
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
  *error = "no free page name in " + output_;
  return false;
}

void PageStore::Discard(uint32_t id) {
  if (!workFolder_.empty()) unlink(PagePath(id).c_str());
}

void PageStore::MarkPagesSoFar() {
  seen_.clear();
  if (workFolder_.empty()) return;
  DIR* dir = opendir(workFolder_.c_str());
  if (dir == nullptr) return;
  while (struct dirent* e = readdir(dir))
    if (e->d_name[0] != '.') seen_.emplace_back(e->d_name);
  closedir(dir);
}

int64_t PageStore::CurrentPageBytes() const {
  if (workFolder_.empty()) return -1;
  DIR* dir = opendir(workFolder_.c_str());
  if (dir == nullptr) return -1;
  int64_t size = -1;
  struct timespec newest = {0, 0};
  while (struct dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    bool old = false;
    for (const std::string& n : seen_) old = old || n == e->d_name;
    if (old) continue;
    struct stat st;
    if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (size < 0 || st.st_mtim.tv_sec > newest.tv_sec ||
        (st.st_mtim.tv_sec == newest.tv_sec && st.st_mtim.tv_nsec > newest.tv_nsec)) {
      newest = st.st_mtim;
      size = st.st_size;
    }
  }
  closedir(dir);
  return size;
}

void PageStore::RemoveWorkFolder() {
  if (workFolder_.empty()) return;
  if (DIR* dir = opendir(workFolder_.c_str())) {
    while (struct dirent* e = readdir(dir)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      unlinkat(dirfd(dir), e->d_name, 0);
    }
    closedir(dir);
  }
  rmdir(workFolder_.c_str());
  workFolder_.clear();
}

}  // namespace dvdscan
