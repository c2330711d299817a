#include "tools/scan/output/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/scan/output/destination.h"
#include "tools/scan/pages.h"

namespace dvdscan {

namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// jpeg, bmp and raw: the page file as it is, under its place's name.
class KeepAsIs : public PageOutput {
 public:
  explicit KeepAsIs(std::unique_ptr<Destination> to) : to_(std::move(to)) {}

  bool AddPage(const DeliveredPage& page, std::string* writtenPath, uint64_t* bytes,
               std::string* error) override {
    if (!CheckPageContent(page.path, page.ext, error)) return false;
    if (!OneMore(error)) return false;
    struct stat st;
    if (lstat(page.path.c_str(), &st) != 0) {
      *error = Errno(page.path);
      return false;
    }
    *bytes = static_cast<uint64_t>(st.st_size);
    if (to_->ToStdout()) {
      if (!CopyToStdout(page.path, error)) return false;
      unlink(page.path.c_str());
      *writtenPath = "-";
      return true;
    }
    std::string staging;
    if (!to_->TakeOver(page.path, &staging, error)) return false;
    return to_->Place(staging, page.ext, writtenPath, error);
  }

  bool Finish(std::string*) override { return true; }
  std::string Where() const override { return to_->Where(); }

 private:
  // A named file or standard output takes one page.
  bool OneMore(std::string* error) {
    if (to_->TakesOneFile() && pages_ > 0) {
      *error = std::string(to_->ToStdout() ? "standard output" : "a named output file") +
               " takes one page of this format; a second one came (choose a pattern with %d, "
               "or --format pdf, or --format tiff --multi)";
      return false;
    }
    ++pages_;
    return true;
  }

  bool CopyToStdout(const std::string& from, std::string* error) {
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
      if (got <= 0) {
        if (got < 0) {
          *error = Errno(from);
          ok = false;
        }
        break;
      }
      if (!WriteAll(to_->StdoutFd(), buffer, static_cast<size_t>(got))) {
        *error = Errno("cannot write to standard output");
        ok = false;
        break;
      }
    }
    close(in);
    return ok;
  }

  std::unique_ptr<Destination> to_;
  int pages_ = 0;
};

}  // namespace

const char* OutputExtension(int32_t format, const char* pageExt) {
  switch (format) {
    case kOutputPdf:
      return "pdf";
    case kOutputPng:
      return "png";
    case kOutputTiff:
      return "tif";
    case kOutputPnm:
      return "pnm";
    default:
      return pageExt;
  }
}

std::unique_ptr<PageOutput> OpenPageOutput(const OutputSpec& spec, std::string* error) {
  std::unique_ptr<Destination> to(new Destination);
  if (!to->Open(spec, error)) return nullptr;
  switch (spec.format) {
    case kOutputJpeg:
    case kOutputBitmap:
    case kOutputRaw:
    case kOutputTiff:
      return std::unique_ptr<PageOutput>(new KeepAsIs(std::move(to)));
    default:
      *error = "this output format is not available";
      return nullptr;
  }
}

}  // namespace dvdscan
