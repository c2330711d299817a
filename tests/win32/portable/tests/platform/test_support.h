// Stands in for tests/platform/test_support.h when the platform-independent
// tests of tests/platform (events, threads) are cross-built for Windows: the
// timing helpers they use, without that header's POSIX-only ones (temporary
// folders, environment variables).
#pragma once

#include "gtest/gtest.h"
#include "tests/platform/clock_support.h"
