#include "pkg/api/security/security.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "pkg/config/config.h"

namespace kelvane::api::security {
namespace {

namespace fs = std::filesystem;

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kel-token-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    cfg_ = config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
    cfg_->Set("auth_token_file_path", Path());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path() const { return (dir_ / "auth_token").string(); }
  void Write(const std::string& s) { std::ofstream(Path(), std::ios::binary) << s; }
  std::string Read() {
    std::ifstream in(Path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  std::shared_ptr<config::Config> cfg_;
};

TEST_F(TokenTest, CreateMakesOwnerOnly64HexNoNewlineAndKeepsIt) {
  auto t = CreateOrFetchToken(*cfg_);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_TRUE(std::regex_match(*t, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(Read(), *t);
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = CreateOrFetchToken(*cfg_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *t);
  // No temporary files are left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(TokenTest, FetchNeverCreates) {
  auto t = FetchAuthToken(*cfg_);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().message().starts_with("unable to read authentication token file: ")) << t.error().message();
  EXPECT_FALSE(fs::exists(Path()));
}

TEST_F(TokenTest, ReadTrimsTrailingWhiteSpaceAndValidatesLength) {
  struct Case {
    std::string content;
    std::string want;  // empty: an error
  };
  const std::string tok(64, 'a');
  for (const Case& c : std::vector<Case>{{tok + "\n", tok},
                                         {tok + " \r\n\t", tok},
                                         {tok, tok},
                                         {std::string(32, 'b') + "\n", std::string(32, 'b')},
                                         {std::string(31, 'c'), ""},
                                         {std::string(31, 'c') + "\n", ""},
                                         {"", ""}}) {
    Write(c.content);
    auto t = CreateOrFetchToken(*cfg_);
    if (c.want.empty()) {
      ASSERT_FALSE(t) << c.content;
      EXPECT_EQ(t.error().message(), "invalid authentication token: must be at least 32 characters in length");
      EXPECT_EQ(Read(), c.content) << "an existing file is never replaced";
    } else {
      ASSERT_TRUE(t) << t.error().message();
      EXPECT_EQ(*t, c.want);
    }
  }
}

TEST_F(TokenTest, ConcurrentCreatorsAgree) {
  std::vector<std::string> got(8);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < got.size(); i++) {
    ts.emplace_back([&, i] {
      auto t = CreateOrFetchToken(*cfg_);
      if (t) got[i] = *t;
    });
  }
  for (auto& t : ts) t.join();
  for (const auto& g : got) EXPECT_EQ(g, Read());
  EXPECT_EQ(Read().size(), 64u);
}

TEST_F(TokenTest, FleetwardTokenFromConfigOrTrimmedFile) {
  cfg_->SetConfigFile((dir_ / "kelvane.yaml").string());
  const std::string file = (dir_ / "fleetward.auth_token").string();
  EXPECT_EQ(GetFleetwardAuthTokenFilepath(*cfg_), file);
  auto missing = GetFleetwardAuthToken(*cfg_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("empty fleetward.auth_token and cannot find"), std::string::npos);
  EXPECT_FALSE(fs::exists(file));  // never created by a client

  // An editor's final line break is no part of the token.
  std::ofstream(file) << std::string(40, 'a') << "\n";
  EXPECT_EQ(*GetFleetwardAuthToken(*cfg_), std::string(40, 'a'));
  std::ofstream(file) << "short\n";
  EXPECT_EQ(GetFleetwardAuthToken(*cfg_).error().message(),
            "fleetward authentication token length must be greater than 32, curently: 5");
  fs::remove(file);
  auto made = CreateOrGetFleetwardAuthToken(*cfg_);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(made->size(), 64u);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(*CreateOrGetFleetwardAuthToken(*cfg_), *made);

  cfg_->Set("fleetward.auth_token", std::string(32, 'z'));
  EXPECT_EQ(*GetFleetwardAuthToken(*cfg_), std::string(32, 'z'));
  cfg_->Set("fleetward.auth_token", std::string(20, 'z'));
  EXPECT_EQ(GetFleetwardAuthToken(*cfg_).error().message(),
            "fleetward authentication token length must be greater than 32, curently: 20");
}

// A token file that cannot be written (its folder is missing) is reported
// as such, not as a file that cannot be found.
TEST_F(TokenTest, FleetwardTokenWriteFailureIsReported) {
  cfg_->SetConfigFile((dir_ / "no-such-folder" / "kelvane.yaml").string());
  auto made = CreateOrGetFleetwardAuthToken(*cfg_);
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().message().starts_with("error writing authentication token file on fs: "))
      << made.error().message();
}

TEST(TokenEquals, Cases) {
  EXPECT_TRUE(TokenEquals("abc", "abc"));
  EXPECT_FALSE(TokenEquals("abc", "abd"));
  EXPECT_FALSE(TokenEquals("abc", "abcd"));
  EXPECT_FALSE(TokenEquals("abc", ""));
  EXPECT_FALSE(TokenEquals("", "")) << "with no token held nothing passes";
}

TEST(GenerateRootCert, NamesAndVerifies) {
  auto rc = GenerateRootCert({"127.0.0.1", "localhost", "::1", "localhost:5001"}, 2048);
  ASSERT_TRUE(rc) << rc.error().message();
  EXPECT_TRUE(rc->keyPEM.starts_with("-----BEGIN RSA PRIVATE KEY-----")) << rc->keyPEM.substr(0, 40);
  BIO* b = BIO_new_mem_buf(rc->certPEM.data(), static_cast<int>(rc->certPEM.size()));
  X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(cert, "::1", 0), 1);
  EXPECT_NE(X509_check_host(cert, "example.com", 0, 0, nullptr), 1);
  GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(sk_GENERAL_NAME_num(names), 3) << "the host with a port is left out";
  GENERAL_NAMES_free(names);
  char org[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_organizationName, org, sizeof org);
  EXPECT_STREQ(org, "Zephrel, Inc.");
  EXPECT_EQ(X509_check_ca(cert), 1);
  // Self-signed: it verifies against itself as the only root.
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, cert);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  EXPECT_EQ(X509_verify_cert(ctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  const int days = [&] {
    int d = 0, s = 0;
    ASN1_TIME_diff(&d, &s, X509_get0_notBefore(cert), X509_get0_notAfter(cert));
    return d;
  }();
  EXPECT_EQ(days, 3650);
  X509_free(cert);
}

X509* ParseCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return cert;
}

std::string KeyPEM(EVP_PKEY* key, bool encrypted = false) {
  BIO* b = BIO_new(BIO_s_mem());
  static char pass[] = "secret";
  if (encrypted) {
    PEM_write_bio_PrivateKey(b, key, EVP_aes_128_cbc(), reinterpret_cast<unsigned char*>(pass), 6, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// A new certificate over a kept key: same key, new serial; the key comes
// back as it went in.
TEST(GenerateRootCertWithKey, SignsWithTheGivenKey) {
  auto first = GenerateRootCert({"127.0.0.1", "localhost"}, 2048);
  ASSERT_TRUE(first) << first.error().message();
  auto again = GenerateRootCertWithKey({"127.0.0.1", "localhost", "127.0.0.2"}, 2048, first->keyPEM);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->keyPEM, first->keyPEM);
  X509* a = ParseCert(first->certPEM);
  X509* b = ParseCert(again->certPEM);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(a), X509_get0_pubkey(b)), 1);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a), X509_get0_serialNumber(b)), 0);
  EXPECT_EQ(X509_check_ip_asc(b, "127.0.0.2", 0), 1);
  EXPECT_EQ(X509_verify(b, X509_get0_pubkey(b)), 1);
  X509_free(a);
  X509_free(b);
}

TEST(GenerateRootCertWithKey, RefusesWhatIsNoUsableKey) {
  EVP_PKEY* small = EVP_RSA_gen(1024);
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  ASSERT_NE(small, nullptr);
  ASSERT_NE(ec, nullptr);
  auto rsa = GenerateRootCert({"127.0.0.1"}, 2048);
  ASSERT_TRUE(rsa);
  EVP_PKEY* rsaKey = nullptr;
  {
    BIO* b = BIO_new_mem_buf(rsa->keyPEM.data(), static_cast<int>(rsa->keyPEM.size()));
    rsaKey = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
  }
  ASSERT_NE(rsaKey, nullptr);
  const struct {
    std::string name, pem, error;
  } cases[] = {
      {"empty", "", "unusable key: no PEM private key"},
      {"garbage", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       "unusable key: no PEM private key"},
      {"a certificate", rsa->certPEM, "unusable key: no PEM private key"},
      // Never a prompt for a pass phrase.
      {"encrypted", KeyPEM(rsaKey, true), "unusable key: no PEM private key"},
      {"not RSA", KeyPEM(ec), "unusable key: not RSA"},
      {"1024 bits", KeyPEM(small), "unusable key: 1024 bits, not 2048"},
  };
  for (const auto& c : cases) {
    auto got = GenerateRootCertWithKey({"127.0.0.1"}, 2048, c.pem);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
  EVP_PKEY_free(small);
  EVP_PKEY_free(ec);
  EVP_PKEY_free(rsaKey);
}

TEST(ReadOwnerOnlyFile, ReadsOnlyAnOwnerOnlyRegularFileOfItsSize) {
  const fs::path dir = fs::temp_directory_path() / ("kel-owner-only-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& content, fs::perms mode) {
    std::ofstream(dir / name) << content;
    fs::permissions(dir / name, mode);
    return (dir / name).string();
  };
  const auto owner = fs::perms::owner_read | fs::perms::owner_write;
  const std::string good = write("good", "key", owner);
  fs::create_symlink(good, dir / "link");
  const struct {
    std::string name, path;
    bool ok;
    std::string error;  // a part of it
  } cases[] = {
      {"owner-only", good, true, ""},
      {"at the size limit", write("full", std::string(16, 'k'), owner), true, ""},
      {"group-readable", write("group", "key", owner | fs::perms::group_read), false, "is not owner-only"},
      {"world-writable", write("world", "key", owner | fs::perms::others_write), false, "is not owner-only"},
      {"too large", write("large", std::string(17, 'k'), owner), false, "is larger than 16 bytes"},
      {"a symbolic link", (dir / "link").string(), false, "open "},
      {"a folder", dir.string(), false, "is no regular file"},
      {"missing", (dir / "none").string(), false, "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = ReadOwnerOnlyFile(c.path, 16);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) {
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << c.name << ": " << got.error().message();
    }
  }
  EXPECT_EQ(*ReadOwnerOnlyFile(good, 16), "key");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelvane::api::security
