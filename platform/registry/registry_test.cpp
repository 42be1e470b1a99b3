#include "platform/registry/registry.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace kelvane::platform::registry {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/registry-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

TEST_F(RegistryTest, ValuesOfEveryKind) {
  Registry reg(root_);
  auto key = reg.CreateKey(Root::LocalMachine, "SOFTWARE\\Kelvane\\Kelvane Agent", kKeyAllAccess);
  ASSERT_TRUE(key.has_value()) << key.error().message();
  ASSERT_FALSE(key->SetStringValue("ConfigRoot", "/data/kelvane"));
  ASSERT_FALSE(key->SetExpandStringValue("Expand", "%ProgramData%\\Kelvane"));
  ASSERT_FALSE(key->SetDWordValue("Count", 7));
  ASSERT_FALSE(key->SetStringsValue("List", {"a", "b"}));

  // Keys and value names are case-insensitive; values read back as stored.
  auto again = reg.OpenKey(Root::LocalMachine, "software\\KELVANE\\kelvane agent", kKeyRead);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again->GetStringValue("configroot"), (StringValue{"/data/kelvane", ValueKind::String}));
  EXPECT_EQ(*again->GetStringValue("Expand"), (StringValue{"%ProgramData%\\Kelvane", ValueKind::ExpandString}));
  EXPECT_EQ(*again->GetIntegerValue("Count"), (IntegerValue{7, ValueKind::Dword}));
  EXPECT_EQ(*again->GetStringsValue("List"), (std::vector<std::string>{"a", "b"}));

  const auto notAString = again->GetStringValue("Count");
  ASSERT_FALSE(notAString.has_value());
  auto* wrong = util::As<RegistryError>(notAString.error());
  ASSERT_NE(wrong, nullptr);
  EXPECT_EQ(wrong->code, RegistryError::kUnsupportedType);
  EXPECT_EQ(util::As<RegistryError>(again->GetStringValue("Missing").error())->code, RegistryError::kFileNotFound);
  // A key opened for reading refuses writes.
  EXPECT_EQ(util::As<RegistryError>(again->SetDWordValue("Count", 1))->code, RegistryError::kAccessDenied);
}

TEST_F(RegistryTest, MissingKeysAndBadPaths) {
  Registry reg(root_);
  auto missing = reg.OpenKey(Root::LocalMachine, "SOFTWARE\\Nope", kKeyRead);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(util::As<RegistryError>(missing.error())->code, RegistryError::kFileNotFound);
  // The text names what is missing and where it would be.
  EXPECT_EQ(missing.error().message(), "registry key \"SOFTWARE\\Nope\" has not been written (no folder " + root_ +
                                           "/hkey_local_machine/software/nope)");
  for (const char* bad : {"", "SOFTWARE\\..\\..\\etc", "a\\\\b", "a/b", "."}) {
    auto r = reg.CreateKey(Root::LocalMachine, bad, kKeyAllAccess);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(util::As<RegistryError>(r.error())->code, RegistryError::kBadPathname) << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(root_).parent_path() / "etc"));
}

TEST_F(RegistryTest, DamagedValuesFileIsInvalidData) {
  Registry reg(root_);
  auto key = reg.CreateKey(Root::LocalMachine, "K", kKeyAllAccess);
  ASSERT_TRUE(key.has_value());
  FILE* f = std::fopen((key->folder() + "/values.json").c_str(), "w");
  std::fputs("{broken", f);
  std::fclose(f);
  EXPECT_EQ(util::As<RegistryError>(key->GetStringValue("x").error())->code, RegistryError::kInvalidData);
}

TEST_F(RegistryTest, FullAccessNeedsWritePermission) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  Registry reg(root_);
  auto key = reg.CreateKey(Root::LocalMachine, "K", kKeyAllAccess);
  ASSERT_TRUE(key.has_value());
  std::filesystem::permissions(key->folder(), std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::remove);
  EXPECT_EQ(util::As<RegistryError>(reg.OpenKey(Root::LocalMachine, "K", kKeyAllAccess).error())->code,
            RegistryError::kAccessDenied);
  EXPECT_TRUE(reg.OpenKey(Root::LocalMachine, "K", kKeyRead).has_value());
}

}  // namespace
}  // namespace kelvane::platform::registry
