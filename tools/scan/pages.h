// The page files of dovaduvi-scan: the check that a page is what its name
// says before the output layer (tools/scan/output/) takes it. The page
// folder itself is the caller layer's connection's (caller/connection.h).
#pragma once

#include <cstddef>
#include <string>

#include "caller/pages.h"

namespace dvdscan {

// Whether the first bytes of a page file are those of the file kind its
// extension names (caller/pages.h).
using dvdcaller::PageContentMismatch;
// Holds the first bytes of the page file at path to the kind ext names.
// Returns true, or false with the message that the page was not saved.
bool CheckPageContent(const std::string& path, const char* ext, std::string* error);

}  // namespace dvdscan
