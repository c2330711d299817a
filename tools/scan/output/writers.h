// The writers of the output formats that decode a page and write it anew:
// pdf (one document of all the pages), png, pnm and tiff (one file per
// page, or with multi one file of all the pages).
#pragma once

#include <memory>
#include <string>

#include "tools/scan/output/destination.h"
#include "tools/scan/output/output.h"
#include "tools/scan/output/page_reader.h"

namespace dvdscan {

std::unique_ptr<PageOutput> OpenImageOutput(const OutputSpec& spec, std::unique_ptr<Destination> to,
                                            std::string* error);

// One page in each format, to a descriptor that stays the caller's (PNM
// and PNG only append; TIFF needs a file it can seek in). dpi: the page's
// resolution (0: none known).
// *bytes: what was written; where names fd in a message ("the PNG file").
bool WritePng(int fd, const std::string& where, PageReader* page, double xDpi, double yDpi,
              uint64_t* bytes, std::string* error);
bool WritePnm(int fd, const std::string& where, PageReader* page, uint64_t* bytes,
              std::string* error);

}  // namespace dvdscan
