/*
 * Reads credential files whole into memory and then checks their content. The token path trims and
 * validates the text and returns it, while the two certificate functions only parse with OpenSSL
 * and report success or an error, keeping nothing. Parse failures are taken from OpenSSL's
 * per-thread error queue, which is emptied afterwards so that no stale entry shows up in a later
 * message.
 */
#include "pkg/util/kubernetes/auth.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "pkg/util/ascii.h"
#include "pkg/util/strfmt.h"

namespace kelvane::kubernetes {

namespace {

std::expected<std::string, util::Error> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(util::Errorf("open %s: %s", path, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(util::Errorf("read %s: %s", path, std::strerror(errno)));
  return ss.str();
}

// Reports the oldest queued error and drops the rest; the text is cut to fit the buffer if need
// be.
std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  ERR_clear_error();
  return buf;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

}  // namespace

std::expected<std::string, util::Error> TrimToken(std::string_view content) {
  while (!content.empty() && util::IsSpace(content.back())) content.remove_suffix(1);
  if (content.empty()) return std::unexpected(util::Error("the token is empty"));
  // As unsigned char, bytes from 0x80 up pass; as a negative signed char they would fall under
  // 0x21. Space is 0x20, so "ab cd" fails here, while "abc \n" was already trimmed to "abc".
  for (unsigned char c : content) {
    if (c < 0x21 || c == 0x7f) return std::unexpected(util::Error("the token holds control bytes or spaces"));
  }
  return std::string(content);
}

std::expected<std::string, util::Error> GetBearerToken(const std::string& path) {
  auto content = ReadAll(path);
  if (!content) return std::unexpected(util::Errorf("could not read token from %s: %s", path, content.error()));
  auto token = TrimToken(*content);
  if (!token) return std::unexpected(util::Errorf("could not read token from %s: %s", path, token.error()));
  return token;
}

util::Error GetCertificates(const std::string& certPath, const std::string& keyPath) {
  auto cert = ReadAll(certPath);
  if (!cert) return cert.error();
  auto key = ReadAll(keyPath);
  if (!key) return key.error();
  // The BIO reads the string's memory without copying it, so cert must outlive cb; the order of
  // declaration sees to that.
  std::unique_ptr<BIO, BioFree> cb(BIO_new_mem_buf(cert->data(), static_cast<int>(cert->size())));
  // Reads the first certificate in the file only, so that is the one the key has to match.
  std::unique_ptr<X509, X509Free> x(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!x) return util::Errorf("tls: failed to find any PEM data in certificate input: %s", OpenSSLError());
  std::unique_ptr<BIO, BioFree> kb(BIO_new_mem_buf(key->data(), static_cast<int>(key->size())));
  std::unique_ptr<EVP_PKEY, PKeyFree> k(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!k) return util::Errorf("tls: failed to find any PEM data in key input: %s", OpenSSLError());
  if (X509_check_private_key(x.get(), k.get()) != 1) {
    return util::Errorf("tls: private key does not match public key: %s", OpenSSLError());
  }
  return {};
}

util::Error GetCertificateAuthority(const std::string& path) {
  auto content = ReadAll(path);
  if (!content) return content.error();
  std::unique_ptr<BIO, BioFree> b(BIO_new_mem_buf(content->data(), static_cast<int>(content->size())));
  int loaded = 0;
  while (true) {
    std::unique_ptr<X509, X509Free> x(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
    // Running out of PEM blocks and meeting a malformed one both end the loop; certificates
    // counted before that still make the file acceptable.
    if (!x) break;
    ++loaded;
  }
  // Even a successful load ends with one failed read, whose error would otherwise stay queued.
  ERR_clear_error();
  if (loaded == 0) return util::Errorf("fail to load certificate authority: %s", path);
  return {};
}

}  // namespace kelvane::kubernetes
