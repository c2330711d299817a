/*
 * Turns an output specification into the object that receives the scanned pages. The destination
 * is opened first, so an unusable place fails before any writer exists; then the format decides
 * whether page files are kept unchanged here or the destination is handed over to OpenImageOutput.
 * A kept page is checked, claimed and measured, then copied to standard output or moved into place
 * through a staging name.
 */
#include "tools/scan/output/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/scan/output/destination.h"
#include "tools/scan/output/writers.h"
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
    // The content check comes before ClaimFile, so a rejected page does not use up a place that
    // takes only one file.
    if (!CheckPageContent(page.path, page.ext, error)) return false;
    if (!to_->ClaimFile(error)) return false;
    struct stat st;
    // The size is taken now because the page file leaves this path below.
    if (lstat(page.path.c_str(), &st) != 0) {
      *error = Errno(page.path);
      return false;
    }
    *bytes = static_cast<uint64_t>(st.st_size);
    if (to_->ToStdout()) {
      if (!to_->CopyToStdout(page.path, error)) return false;
      // Moving takes the page out of the work folder, but a copied page must be removed here to
      // count as consumed.
      unlink(page.path.c_str());
      *writtenPath = "-";
      return true;
    }
    std::string staging;
    if (!to_->TakeOver(page.path, &staging, error)) return false;
    return to_->Place(staging, page.ext, writtenPath, error);
  }

  // Each page is already complete when AddPage returns, so there is nothing to close.
  bool Finish(std::string*) override { return true; }
  std::string Where() const override { return to_->Where(); }

 private:
  std::unique_ptr<Destination> to_;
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
      return std::unique_ptr<PageOutput>(new KeepAsIs(std::move(to)));
    default:
      return OpenImageOutput(spec, std::move(to), error);
  }
}

}  // namespace dvdscan
