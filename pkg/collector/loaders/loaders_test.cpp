/*
 * Fills the process-wide catalog with working and failing factories, then checks the order, the
 * single build and the refusal of late registrations. The steps depend on running in this
 * sequence, because the first LoaderCatalog call closes the catalog.
 */
#include "pkg/collector/loaders/loaders.h"

#include <gtest/gtest.h>

namespace kelvane::collector::loaders {
namespace {

class NamedLoader : public check::Loader {
 public:
  explicit NamedLoader(std::string name) : name_(std::move(name)) {}
  check::LoadResult Load(const integration::Config&, const integration::Data&) override { return {}; }
  std::string Name() const override { return name_; }
  std::string String() const override { return name_ + " loader"; }

 private:
  std::string name_;
};

// The counter is captured as a raw pointer and must outlive the factory's calls.
LoaderFactory Factory(const std::string& name, int* calls) {
  return [name, calls] {
    ++*calls;
    return LoaderFactoryResult{std::make_shared<NamedLoader>(name), {}};
  };
}

TEST(LoaderCatalog, OrderedOnceWithoutFailedFactories) {
  int calls = 0;
  RegisterLoader(30, Factory("core", &calls));
  RegisterLoader(10, Factory("jmx", &calls));
  // Does not touch the counter, so four factories give three calls and three loaders.
  RegisterLoader(20, [] { return LoaderFactoryResult{nullptr, util::Error("no runtime")}; });
  RegisterLoader(10, Factory("jmx2", &calls));
  const auto& list = LoaderCatalog();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->Name(), "jmx");
  EXPECT_EQ(list[1]->Name(), "jmx2");
  EXPECT_EQ(list[2]->Name(), "core");
  EXPECT_EQ(&LoaderCatalog(), &list);
  EXPECT_EQ(calls, 3);  // factories run once
  // Priority 5 would sort first if it were accepted.
  RegisterLoader(5, Factory("late", &calls));
  EXPECT_EQ(LoaderCatalog().size(), 3u);
}

}  // namespace
}  // namespace kelvane::collector::loaders
