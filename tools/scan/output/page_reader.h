// The page files read row by row for the output formats that write a page
// anew: the caller layer's page reader (caller/pages.h).
#pragma once

#include "caller/pages.h"

namespace dvdscan {

using dvdcaller::PageLayout;
using dvdcaller::PageReader;

}  // namespace dvdscan
