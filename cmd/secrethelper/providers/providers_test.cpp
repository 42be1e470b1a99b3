#include "cmd/secrethelper/providers/providers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kelvane::secrethelper::providers {
namespace {

namespace fs = std::filesystem;

class SecretFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kel-secrets-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "secrets" / "sub");
    fs::create_directories(root_ / "secrets-sibling");
    dir_ = (root_ / "secrets").string();
    Write("secrets/db", "pa55\n");
    Write("secrets/sub/inner", "deep");
    Write("secrets/empty", "");
    Write("secrets/max", std::string(kMaxSecretSize, 'x'));
    Write("secrets/over", std::string(kMaxSecretSize + 1, 'x'));
    Write("secrets-sibling/other", "not yours");
    Write("outside", "not yours either");
    fs::create_symlink("db", root_ / "secrets" / "link-in");
    fs::create_symlink("sub/inner", root_ / "secrets" / "link-deep");
    fs::create_symlink("../secrets-sibling/other", root_ / "secrets" / "link-sibling");
    fs::create_symlink("../outside", root_ / "secrets" / "link-out");
    fs::create_symlink((root_ / "outside").string(), root_ / "secrets" / "link-abs");
    fs::create_symlink("..", root_ / "secrets" / "up");
    fs::create_symlink((root_ / "secrets" / "sub" / "inner").string(), root_ / "secrets" / "link-abs-in");
    fs::create_symlink("sub/../db", root_ / "secrets" / "link-dots-in");
    fs::create_symlink((root_ / "secrets-sibling").string(), root_ / "secrets" / "dir-abs");
    fs::create_symlink("sub", root_ / "secrets" / "dir-in");
    fs::create_symlink((root_ / "secrets" / "sub").string(), root_ / "secrets" / "dir-abs-in");
    ASSERT_EQ(::mkfifo((root_ / "secrets" / "fifo").c_str(), 0600), 0);
  }
  void TearDown() override { fs::remove_all(root_); }
  void Write(const std::string& rel, const std::string& body) { std::ofstream(root_ / rel) << body; }

  fs::path root_;
  std::string dir_;
};

TEST_F(SecretFileTest, HandlesResolveBeneathTheFolderOnly) {
  const std::string out = "secret \"%s\" is outside the secrets directory \"" ;
  struct Case {
    std::string handle, value, error;
  } cases[] = {
      {"db", "pa55\n", ""},
      {"sub/inner", "deep", ""},
      {"./db", "pa55\n", ""},
      {"empty", "", ""},
      {"max", std::string(kMaxSecretSize, 'x'), ""},
      {"over", "", "secret exceeds max allowed size"},
      {"missing", "", "secret does not exist"},
      {"link-in", "pa55\n", ""},
      {"link-deep", "deep", ""},
      {"fifo", "", "secret is not a regular file"},
      {"sub", "", "secret is not a regular file"},
      {"../outside", "", "secret \"../outside\" is outside the secrets directory \"" + dir_ + "\""},
      {"sub/../../outside", "", "secret \"sub/../../outside\" is outside the secrets directory \"" + dir_ + "\""},
      {root_.string() + "/outside", "",
       "secret \"" + root_.string() + "/outside\" is outside the secrets directory \"" + dir_ + "\""},
      {"link-sibling", "", "not following symlink \"../secrets-sibling/other\" outside of \"" + dir_ + "\""},
      {"link-out", "", "not following symlink \"../outside\" outside of \"" + dir_ + "\""},
      {"link-abs", "", "not following symlink \"" + root_.string() + "/outside\" outside of \"" + dir_ + "\""},
      {"link-abs-in", "deep", ""},
      {"link-dots-in", "pa55\n", ""},
      {"up/outside", "", "secret \"up/outside\" is outside the secrets directory \"" + dir_ + "\""},
  };
  for (const auto& c : cases) {
    Result r = ReadSecretFile(dir_, c.handle);
    EXPECT_EQ(r.value, c.value) << c.handle;
    EXPECT_EQ(r.error, c.error) << c.handle;
  }
  // No folder: no file is read.
  EXPECT_EQ(ReadSecretFile("", "db").error, "secret \"db\" is outside the secrets directory \"\"");
}

// A path as written (no secrets folder): links are followed within the
// path's own folder only.
TEST_F(SecretFileTest, PathsAsWrittenStayInTheirFolder) {
  struct Case {
    std::string path, value, error;
  } cases[] = {
      {dir_ + "/db", "pa55\n", ""},
      {dir_ + "/sub/inner", "deep", ""},
      {dir_ + "/link-in", "pa55\n", ""},
      {dir_ + "/link-abs-in", "deep", ""},
      {dir_ + "/sub/../link-sibling", "", "not following symlink \"../secrets-sibling/other\" outside of \"" + dir_ + "/sub/..\""},
      {dir_ + "/link-out", "", "not following symlink \"../outside\" outside of \"" + dir_ + "\""},
      {dir_ + "/missing", "", "secret does not exist"},
      {root_.string() + "/outside", "not yours either", ""},
      // A link on the way to the file follows the same rule.
      {dir_ + "/up/outside", "", "not following symlink \"..\" outside of \"" + dir_ + "\""},
      {dir_ + "/dir-abs/other", "",
       "not following symlink \"" + root_.string() + "/secrets-sibling\" outside of \"" + dir_ + "\""},
      {dir_ + "/dir-in/inner", "deep", ""},
      {dir_ + "/dir-abs-in/inner", "deep", ""},
      {dir_ + "/sub/../db", "pa55\n", ""},
  };
  for (const auto& c : cases) {
    Result r = ReadSecretPath(c.path);
    EXPECT_EQ(r.value, c.value) << c.path;
    EXPECT_EQ(r.error, c.error) << c.path;
  }
  // Relative to the working folder.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  Result r = ReadSecretPath("db");
  fs::current_path(cwd);
  EXPECT_EQ(r.value, "pa55\n");
  EXPECT_EQ(r.error, "");
}

class FakeSecrets final : public SecretGetter {
 public:
  std::string askedNs, askedName;
  std::expected<std::map<std::string, std::string>, util::Error> GetSecret(const std::string& ns,
                                                                           const std::string& name) override {
    askedNs = ns;
    askedName = name;
    if (name == "gone") return std::unexpected(util::Error("secrets \"gone\" not found"));
    return std::map<std::string, std::string>{{"password", "s3cr3t"}};
  }
};

TEST(KubernetesSecretTest, FormatsLookupsAndErrors) {
  const std::string format = "invalid format. Use: \"namespace/name/key\"";
  struct Case {
    std::string id, value, error;
  } cases[] = {
      {"default/db.creds/password", "s3cr3t", ""},
      {"default/db.creds/user", "", "key user not found in secret default/db.creds"},
      {"default/gone/password", "", "secrets \"gone\" not found"},
      {"default/db", "", format},
      {"a/b/c/d", "", format},
      {"../b/c", "", format},
      {"default/x%2F..%2Fy/c", "", format},
      {"Default/db/password", "", format},
      {"default/-db/password", "", format},
  };
  for (const auto& c : cases) {
    FakeSecrets k;
    Result r = ReadKubernetesSecret(k, c.id);
    EXPECT_EQ(r.value, c.value) << c.id;
    EXPECT_EQ(r.error, c.error) << c.id;
  }
}

}  // namespace
}  // namespace kelvane::secrethelper::providers
