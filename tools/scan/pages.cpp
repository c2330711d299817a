/*
 * Checks that a page file begins like the kind it is said to be, and keeps the temporary work
 * folder in which page files arrive. CreateWorkFolder has to succeed first: while workFolder_ is
 * empty, the measuring, discarding and cleaning methods do nothing or return -1. MarkPagesSoFar
 * records the names present, and CurrentPageBytes then looks only at files that came later. The
 * destructor removes the folder with the files left in it.
 */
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

// Shows at most six bytes, such as "42 4D 36". The buffer just holds a space, two digits and the
// terminator.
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

// Returns null when the content fits, else words for what was expected. An extension without a
// known signature, such as "rgb", passes unchecked. The TIFF signatures contain a zero byte, so
// they are compared by length, and data shorter than the signature does not match.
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

bool CheckPageContent(const std::string& path, const char* ext, std::string* error) {
  unsigned char head[8] = {0};
  size_t got = 0;
  // O_NOFOLLOW refuses a symbolic link in the page file's place; that too is reported as missing.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *error = "the page file " + path + " is missing";
    return false;
  }
  ssize_t n;
  do {
    n = read(fd, head, sizeof head);
  } while (n < 0 && errno == EINTR);
  // An empty file and a failed read both give 0 bytes, which the message shows as "nothing".
  got = n > 0 ? static_cast<size_t>(n) : 0;
  close(fd);
  if (const char* want = PageContentMismatch(head, got, ext)) {
    *error = std::string("the scanner sent data that is not ") + want + " (it begins " +
             HexHead(head, got) + "), so it was not saved as ." + ext;
    return false;
  }
  return true;
}

PageStore::~PageStore() { RemoveWorkFolder(); }

bool PageStore::CreateWorkFolder(std::string* error) {
  const char* tmp = std::getenv("TMPDIR");
  // A relative or empty TMPDIR is passed over for /tmp, so the path is absolute and never empty
  // when back() is called.
  tempPath_ = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  if (tempPath_.back() != '/') tempPath_ += '/';
  std::string pattern = tempPath_ + "dvdscan-" + std::to_string(getpid()) + "-XXXXXX";
  // The library's page file names: the temporary path, a separator, the
  // folder, a separator and up to 11 characters of id.
  if (pattern.size() + 2 + 11 >= kMaxPath) {
    *error = "the temporary path " + tempPath_ + " is too long for the page file names";
    return false;
  }
  // mkdtemp replaces the X characters in place and creates the folder for this user alone.
  std::string name = pattern;
  if (mkdtemp(&name[0]) == nullptr) {
    *error = Errno("cannot create a work folder in " + tempPath_);
    return false;
  }
  // Set only after the folder exists, so RemoveWorkFolder cannot touch a folder that was not made
  // here.
  workFolder_ = name;
  folderName_ = name.substr(tempPath_.size());
  return true;
}

// The id is written as a signed number: 4294967295 becomes "-1". The longest, "-2147483648", has
// the 11 characters CreateWorkFolder reckons with.
std::string PageStore::PagePath(uint32_t id) const {
  return workFolder_ + "/" + std::to_string(static_cast<int32_t>(id));
}

void PageStore::Discard(uint32_t id) {
  if (!workFolder_.empty()) unlink(PagePath(id).c_str());
}

void PageStore::MarkPagesSoFar() {
  // Cleared first, so if the folder cannot be read, no file counts as old.
  seen_.clear();
  if (workFolder_.empty()) return;
  DIR* dir = opendir(workFolder_.c_str());
  if (dir == nullptr) return;
  while (struct dirent* e = readdir(dir))
    if (e->d_name[0] != '.') seen_.emplace_back(e->d_name);
  closedir(dir);
}

// The size of the newest regular file not in seen_, or -1 if there is none. With 1 and 2 marked
// and 1, 2 and 3 present, it is the size of 3.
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
    // The nanoseconds decide between files changed in the same second; on a full tie the one found
    // first stays.
    if (size < 0 || st.st_mtim.tv_sec > newest.tv_sec ||
        (st.st_mtim.tv_sec == newest.tv_sec && st.st_mtim.tv_nsec > newest.tv_nsec)) {
      newest = st.st_mtim;
      size = st.st_size;
    }
  }
  closedir(dir);
  return size;
}

// Adds up the regular files whether marked or not. -1 means none was found, while 0 means that
// files exist but are empty: sizes 100 and 250 give 100, then 350.
int64_t PageStore::PendingBytes() const {
  if (workFolder_.empty()) return -1;
  DIR* dir = opendir(workFolder_.c_str());
  if (dir == nullptr) return -1;
  int64_t bytes = -1;
  while (struct dirent* e = readdir(dir)) {
    struct stat st;
    if (e->d_name[0] == '.' || fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
      continue;
    bytes = (bytes < 0 ? 0 : bytes) + st.st_size;
  }
  closedir(dir);
  return bytes;
}

void PageStore::RemoveWorkFolder() {
  if (workFolder_.empty()) return;
  if (DIR* dir = opendir(workFolder_.c_str())) {
    while (struct dirent* e = readdir(dir)) {
      // Hidden files are deleted here too, unlike in the counts above, since rmdir works only on
      // an empty folder.
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      unlinkat(dirfd(dir), e->d_name, 0);
    }
    closedir(dir);
  }
  rmdir(workFolder_.c_str());
  // Makes a later call, such as the destructor's, do nothing.
  workFolder_.clear();
}

}  // namespace dvdscan
