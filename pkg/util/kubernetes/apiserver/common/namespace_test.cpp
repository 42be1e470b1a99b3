/*
 * Writes sample contents to a temporary file, checks what GetMyNamespace makes of each, then
 * removes the file to check the missing-file case.
 */
#include "pkg/util/kubernetes/apiserver/common/namespace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kelvane::common {
namespace {

TEST(NamespaceTest, TrimmedKubernetesNamesOnly) {
  // The process id keeps test processes that run side by side off each other's file.
  const auto path = std::filesystem::temp_directory_path() / ("kel-ns-" + std::to_string(::getpid()));
  struct Case {
    const char* content;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{"monitoring\n", "monitoring"},
                                         {" kube-system \r\n", "kube-system"},
                                         {"", "default"},
                                         {"../etc\n", "default"},
                                         {"Upper", "default"},
                                         {"a\nb\n", "default"}}) {
    // The unnamed stream closes at the end of this statement, so the content is on file before
    // GetMyNamespace opens it.
    std::ofstream(path) << c.content;
    EXPECT_EQ(GetMyNamespace(path.string()), c.want) << c.content;
  }
  std::filesystem::remove(path);
  EXPECT_EQ(GetMyNamespace(path.string()), "default");
}

}  // namespace
}  // namespace kelvane::common
