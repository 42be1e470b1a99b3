// The test framework, compiled once on top of std.h and reused by every test
// binary (the JSON reader is added for the tests that use it: json.h).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
