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

bool CheckPageContent(const std::string& path, const char* ext, std::string* error) {
  unsigned char head[8] = {0};
  size_t got = 0;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *error = "the page file " + path + " is missing";
    return false;
  }
  ssize_t n;
  do {
    n = read(fd, head, sizeof head);
  } while (n < 0 && errno == EINTR);
  got = n > 0 ? static_cast<size_t>(n) : 0;
  close(fd);
  if (const char* want = PageContentMismatch(head, got, ext)) {
    *error = std::string("the scanner sent data that is not ") + want + " (it begins " +
             HexHead(head, got) + "), so it was not saved as ." + ext;
    return false;
  }
  return true;
}

}  // namespace dvdscan
