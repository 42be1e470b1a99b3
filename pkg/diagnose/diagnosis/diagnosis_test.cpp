/*
 * Checks that registered tests can be run by name, and that a repeated name keeps the later test
 * and logs one warning. The catalog and the logger are shared by the whole process, so the fixture
 * resets both around each test and sends log output to a recorder that the tests read back.
 */
#include "pkg/diagnose/diagnosis/diagnosis.h"

#include <gtest/gtest.h>

#include <memory>

#include "pkg/util/log/log.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::diagnosis {
namespace {

class RegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Entries left by another test would change the sizes asserted below.
    GlobalCatalog().clear();
    log::logtest::ResetForTest();
    log::SetupLogger(rec_, "debug");
  }
  void TearDown() override {
    GlobalCatalog().clear();
    log::logtest::ResetForTest();
  }

  std::shared_ptr<log::logtest::Recorder> rec_ = std::make_shared<log::logtest::Recorder>();
};

TEST_F(RegisterTest, StoresTestsUnderTheirNames) {
  Register("Docker availability", [] { return util::MakeError("down"); });
  Register("Kubelet availability", [] { return util::Error{}; });
  ASSERT_EQ(GlobalCatalog().size(), 2u);
  EXPECT_EQ(GlobalCatalog().at("Docker availability")().message(), "down");
  // An empty Error converts to false, which is how a test reports a pass.
  EXPECT_FALSE(GlobalCatalog().at("Kubelet availability")());
  EXPECT_TRUE(rec_->Records().empty());
}

TEST_F(RegisterTest, SecondRegistrationOverridesAndWarnsOnce) {
  Register("Docker availability", [] { return util::MakeError("first"); });
  Register("Docker availability", [] { return util::MakeError("second"); });
  ASSERT_EQ(GlobalCatalog().size(), 1u);
  EXPECT_EQ(GlobalCatalog().at("Docker availability")().message(), "second");

  // Only the second call finds the name taken, hence exactly one record.
  const auto records = rec_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::LogLevel::Warn);
  EXPECT_EQ(records[0].message, "Diagnosis Docker availability already registered, overriding it");
}

}  // namespace
}  // namespace kelvane::diagnosis
