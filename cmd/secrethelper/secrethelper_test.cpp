#include "cmd/secrethelper/secrethelper.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kelvane::secrethelper {
namespace {

namespace fs = std::filesystem;

TEST(ParseInputTest, VersionsAndLists) {
  struct Case {
    std::string input, error;
  } cases[] = {
      {R"({"version":"1.0","secrets":["a"]})", ""},
      {R"({"version":"1.7","secrets":["a"],"other":1})", ""},
      {R"({"version":"1","secrets":["a"]})", ""},
      {R"({"version":"2.0","secrets":["a"]})", "incompatible protocol version \"2.0\""},
      {R"({"version":"","secrets":["a"]})", "incompatible protocol version \"\""},
      {R"({"secrets":["a"]})", "incompatible protocol version \"\""},
      {R"({"version":"1.0","secrets":[]})", "no secrets listed in input"},
      {R"({"version":"1.0"})", "no secrets listed in input"},
      {R"({"version":"1.0","secrets":"a"})", "failed to unmarshal json input"},
      {"not json", "failed to unmarshal json input"},
  };
  for (const auto& c : cases) {
    auto r = ParseInputSecrets(c.input);
    EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.input;
  }
}

class FakeKube final : public providers::SecretGetter {
 public:
  std::expected<std::map<std::string, std::string>, util::Error> GetSecret(const std::string&,
                                                                           const std::string&) override {
    return std::map<std::string, std::string>{{"k", "kube-value"}};
  }
};

TEST(ReadSecretsTest, OneJsonTextWithAnAnswerPerHandle) {
  const fs::path dir = fs::temp_directory_path() / ("kel-sh-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "db") << "pa55<&>";
  std::ofstream(dir / "empty") << "";
  int made = 0;
  KubeClientFactory kube = [&made](std::chrono::seconds t) -> std::expected<std::unique_ptr<providers::SecretGetter>, util::Error> {
    EXPECT_EQ(t, std::chrono::seconds(10));
    ++made;
    return std::make_unique<FakeKube>();
  };
  std::string out;
  ASSERT_FALSE(ReadSecrets(R"({"version":"1.0","secrets":["db","missing","empty","db"]})", out, dir.string(), false, kube));
  EXPECT_EQ(out, R"({"db":{"value":"pa55\u003c\u0026\u003e"},"empty":{},"missing":{"error":"secret does not exist"}})");

  const std::string abs = (dir / "db").string();
  const std::string req = R"({"version":"1.0","secrets":["file@)" + abs +
                          R"(","file@/etc/hostname","db","vault@x","k8s_secret@ns/s/k","k8s_secret@a/b/c"]})";
  ASSERT_FALSE(ReadSecrets(req, out, dir.string(), true, kube));
  EXPECT_EQ(out, "{\"db\":{\"value\":\"pa55\\u003c\\u0026\\u003e\"},"
                 "\"file@/etc/hostname\":{\"error\":\"secret \\\"/etc/hostname\\\" is outside the secrets directory \\\"" +
                     dir.string() + "\\\"\"},"
                 "\"file@" + abs + "\":{\"value\":\"pa55\\u003c\\u0026\\u003e\"},"
                 "\"k8s_secret@a/b/c\":{\"error\":\"key c not found in secret a/b\"},"
                 "\"k8s_secret@ns/s/k\":{\"value\":\"kube-value\"},"
                 "\"vault@x\":{\"error\":\"provider not supported: vault\"}}");
  EXPECT_EQ(made, 2);  // a client per Kubernetes handle

  // No folder: "file@" paths (and bare handles) as written.
  ASSERT_FALSE(ReadSecrets(R"({"version":"1.0","secrets":["file@)" + abs + R"("]})", out, "", true, kube));
  EXPECT_EQ(out, "{\"file@" + abs + "\":{\"value\":\"pa55\\u003c\\u0026\\u003e\"}}");
  ASSERT_FALSE(ReadSecrets(R"({"version":"1.0","secrets":[")" + abs + R"("]})", out, "", false, kube));
  EXPECT_EQ(out, "{\"" + abs + "\":{\"value\":\"pa55\\u003c\\u0026\\u003e\"}}");

  // A bad request writes nothing.
  out = "untouched";
  EXPECT_TRUE(ReadSecrets(R"({"version":"2.0","secrets":["db"]})", out, dir.string(), false, kube));
  EXPECT_EQ(out, "untouched");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelvane::secrethelper
