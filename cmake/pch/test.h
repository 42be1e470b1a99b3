// The test framework, and the JSON reader many tests check payloads with,
// compiled once on top of std.h and reused by every test binary.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
