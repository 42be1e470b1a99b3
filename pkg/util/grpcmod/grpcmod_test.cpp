/*
 * Checks the two outcomes of Entry that need no real module: an entry linked into the program, and
 * a library that cannot be opened.
 */
#include "pkg/util/grpcmod/grpcmod.h"

#include <gtest/gtest.h>

namespace kelvane::grpcmod {
namespace {

int Linked() { return 42; }

TEST(GrpcModuleTest, AnEntryTheProgramHoldsLoadsNothing) {
  auto fn = Entry<int (*)()>("kelvane_grpcmod_test_entry", &Linked);
  ASSERT_TRUE(fn.has_value());
  EXPECT_EQ((*fn)(), 42);
  // Resolve returns a linked address before it looks at the library at all.
  EXPECT_FALSE(Loaded());
}

TEST(GrpcModuleTest, AMissingModuleGivesItsPathAndTheSameErrorAgain) {
  SetLibraryFolderForTest("/nonexistent-kelvane");
  EXPECT_EQ(LibraryPath(), "/nonexistent-kelvane/libkelvane-grpc.so");
  // A null address stands for an entry the program does not hold, which forces the load.
  int (*none)() = nullptr;
  auto first = Entry("kelvane_grpcmod_test_entry", none);
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().message().starts_with(
      "Unable to load the gRPC module /nonexistent-kelvane/libkelvane-grpc.so: "))
      << first.error().message();
  // This answer comes from the stored loadError, without a second dlopen.
  auto again = Entry("kelvane_grpcmod_test_entry", none);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), first.error().message());
  EXPECT_FALSE(Loaded());
}

}  // namespace
}  // namespace kelvane::grpcmod
