// Precompiled header of the tests: the library headers of cmake/library_headers.h and
// GoogleTest's. Only a build speed-up: every test file includes what it uses itself.
#pragma once

#include "../cmake/library_headers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
