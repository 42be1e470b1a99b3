/*
 * Locates, creates, reads and checks two secret tokens kept in files, and builds self-signed RSA
 * certificates with their keys as PEM text. Both tokens take the same path: settle the file name,
 * optionally create the file from RandomHex through an exclusive WriteOwnerOnlyFile, then read it
 * back and check its length, so a process that loses the creation race still ends up with the
 * winner's bytes. Certificates go through MakeRootCert, over a fresh key or one supplied by the
 * caller. Nothing is cached in memory between calls; the files are the state that processes share.
 * Failures come back as values, and a util::Error tests true when it holds one.
 */
#include "pkg/api/security/security.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>

#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::api::security {
namespace {

namespace fs = std::filesystem;

// A token file is small; anything larger is not a token.
constexpr size_t kMaxTokenFile = 4096;

// Shared by both tokens. Only the size is judged here, so an empty file gives an empty string and
// the callers' length checks refuse it.
std::expected<std::string, util::Error> ReadTokenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        util::Errorf("unable to read authentication token file: open %s: %s", path, std::strerror(errno)));
  }
  std::string content;
  char buf[1024];
  // Stops at end of file or once the limit is passed. With at most 4096 bytes held before a read
  // of up to 1024, content never exceeds 5120 bytes, however large the file is.
  while (content.size() <= kMaxTokenFile) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close() may overwrite errno before the message is built.
      const int e = errno;
      ::close(fd);
      return std::unexpected(
          util::Errorf("unable to read authentication token file: read %s: %s", path, std::strerror(e)));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Tested before trimming, so a 64-character token followed by 5000 blanks is refused rather than
  // cut down to size.
  if (content.size() > kMaxTokenFile) {
    return std::unexpected(util::Errorf("unable to read authentication token file: %s is larger than %d bytes", path,
                                        static_cast<int>(kMaxTokenFile)));
  }
  // An editor's final line break (or spaces) is no part of the token.
  while (!content.empty() && std::strchr(" \t\r\n\v\f", content.back()) != nullptr) content.pop_back();
  return content;
}

// Common body of FetchAuthToken and CreateOrFetchToken. Even after creating the file it returns
// what the file holds, not the text it generated, so that concurrent creators agree on one token.
std::expected<std::string, util::Error> FetchToken(const config::Config& cfg, bool create) {
  const std::string path = GetAuthTokenFilepath(cfg);
  if (create) {
    struct stat st {};
    // Only a file that does not exist is created. Another stat failure, such as a folder that may
    // not be searched, skips creation and is reported by the read below.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
      // 32 random bytes become 64 characters, twice the minimum that ValidateAuthToken asks for.
      std::string token = RandomHex(32);
      if (token.empty()) {
        return std::unexpected(
            util::Errorf("can't create agent authentication token value: %s", "random source failed"));
      }
      if (util::Error err = WriteOwnerOnlyFile(path, token, /*exclusive=*/true)) {
        // A creator that won the race wrote its token: that one is read.
        if (::stat(path.c_str(), &st) != 0) {
          return std::unexpected(util::Errorf("error writing authentication token file on fs: %s", err));
        }
      } else {
        log::Infof("Saved a new authentication token to %s", path);
      }
    }
  }
  auto token = ReadTokenFile(path);
  if (!token) return token;
  // Applies to files written by hand as well as generated ones: after trimming, 31 bytes fail and
  // 32 pass.
  if (util::Error err = ValidateAuthToken(*token)) return std::unexpected(err);
  return token;
}

// The free function is part of the type, so the deleter holds no state and each early return below
// releases its OpenSSL object.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Frees the names in the stack along with the stack itself.
void FreeNames(GENERAL_NAMES* n) { GENERAL_NAMES_free(n); }
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, FreeNames>>;

// The bytes belong to the BIO, so they are copied out by length before the BIO is freed.
std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

// Adds one extension from its OpenSSL configuration text. The certificate is passed as both issuer
// and subject because it is self-signed; values such as "hash" are computed from it, so the fields
// they depend on must already be set.
bool AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // Position -1 appends. X509_add_ext stores a copy, so the local extension is freed whether or
  // not the call succeeds.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// The subject alternative names: IPs as IP entries, names as DNS entries; a
// text with a port is no host name and is left out.
bool AddNames(X509* cert, const std::vector<std::string>& hosts) {
  Names names(sk_GENERAL_NAME_new_null());
  for (const std::string& h : hosts) {
    unsigned char addr[16];
    int len = 0;
    if (::inet_pton(AF_INET, h.c_str(), addr) == 1) {
      len = 4;
    } else if (::inet_pton(AF_INET6, h.c_str(), addr) == 1) {
      len = 16;
    }
    GENERAL_NAME* gn = GENERAL_NAME_new();
    if (len > 0) {
      ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
      ASN1_OCTET_STRING_set(ip, addr, len);
      // The set0 call hands ip over to gn, and the push below hands gn to the list, so neither is
      // freed separately.
      GENERAL_NAME_set0_value(gn, GEN_IPADD, ip);
    } else if (!h.empty() && h.find(':') == std::string::npos) {
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      ASN1_STRING_set(dns, h.data(), static_cast<int>(h.size()));
      GENERAL_NAME_set0_value(gn, GEN_DNS, dns);
    } else {
      GENERAL_NAME_free(gn);
      continue;
    }
    sk_GENERAL_NAME_push(names.get(), gn);
  }
  // The list is encoded into the certificate; names keeps ownership and frees it on return.
  return X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

}  // namespace

// A configured path wins. Otherwise "/etc/x/agent.yaml" leads to "/etc/x/auth_token", and with no
// configuration file the working directory is used; the error_code form keeps a failed lookup from
// throwing.
std::string GetAuthTokenFilepath(const config::Config& cfg) {
  if (std::string p = cfg.GetString("auth_token_file_path"); !p.empty()) return p;
  std::string used = const_cast<config::Config&>(cfg).ConfigFileUsed();
  std::error_code ec;
  const fs::path folder = used.empty() ? fs::current_path(ec) : fs::path(used).parent_path();
  return (folder / "auth_token").string();
}

// Derived from the token path, so moving the token with auth_token_file_path moves this file too:
// "/run/x/token" gives "/run/x/ipc_cert.pem".
std::string GetIPCCertFilepath(const config::Config& cfg) {
  return (fs::path(GetAuthTokenFilepath(cfg)).parent_path() / "ipc_cert.pem").string();
}

std::string GetIPCKeyFilepath(const config::Config& cfg) {
  return (fs::path(GetAuthTokenFilepath(cfg)).parent_path() / "ipc_key.pem").string();
}

std::expected<std::string, util::Error> FetchAuthToken(const config::Config& cfg) { return FetchToken(cfg, false); }

// Does not consult auth_token_file_path, so this token can lie in a different folder from the
// agent's own.
std::string GetFleetwardAuthTokenFilepath(const config::Config& cfg) {
  std::string used = const_cast<config::Config&>(cfg).ConfigFileUsed();
  std::error_code ec;
  const fs::path folder = used.empty() ? fs::current_path(ec) : fs::path(used).parent_path();
  return (folder / "fleetward.auth_token").string();
}

namespace {
// GCC 12 reads the move of a text known to be at least 32 bytes long as a
// copy into the 16-byte short-string buffer (false -Warray-bounds and
// -Wstringop-overread reports where the check is inlined, below).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
std::expected<std::string, util::Error> FleetwardTokenLength(std::string token) {
  if (token.size() < kMinTokenLength) {
    return std::unexpected(util::Errorf("fleetward authentication token length must be greater than %d, curently: %d",
                                        static_cast<int>(kMinTokenLength), static_cast<int>(token.size())));
  }
  return token;
}

std::expected<std::string, util::Error> getFleetwardAuthToken(const config::Config& cfg, bool create) {
  // A configured value takes precedence even when creation is allowed, and then no file is read or
  // written. It is checked as given: this code trims only tokens that come from a file.
  if (std::string configured = cfg.GetString("fleetward.auth_token"); !configured.empty()) {
    log::Info("Using configured fleetward.auth_token");
    return FleetwardTokenLength(configured);
  }
  const std::string path = GetFleetwardAuthTokenFilepath(cfg);
  log::Debugf("Empty fleetward.auth_token, loading from %s", path);
  struct stat st {};
  if (create && ::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    std::string token = RandomHex(32);
    if (token.empty()) {
      return std::unexpected(util::Errorf("can't create fleetward authentication token value: %s", "random source failed"));
    }
    if (util::Error err = WriteOwnerOnlyFile(path, token, /*exclusive=*/true)) {
      // A creator that won the race wrote its token: that one is read.
      if (::stat(path.c_str(), &st) != 0) {
        return std::unexpected(util::Errorf("error writing authentication token file on fs: %s", err));
      }
    } else {
      log::Infof("Saved a new authentication token for the Fleetward at %s", path);
    }
  }
  // Checked again so that a missing file gets a message of its own, naming the empty setting,
  // apart from a file that exists but cannot be read.
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(util::Errorf("empty fleetward.auth_token and cannot find %q: %s", path, std::strerror(errno)));
  }
  auto token = ReadTokenFile(path);
  if (!token) return std::unexpected(util::Errorf("empty fleetward.auth_token and cannot read %s: %s", path, token.error()));
  log::Debugf("fleetward.auth_token loaded from %s", path);
  return FleetwardTokenLength(*token);
}
#pragma GCC diagnostic pop
}  // namespace

std::expected<std::string, util::Error> GetFleetwardAuthToken(const config::Config& cfg) {
  return getFleetwardAuthToken(cfg, false);
}
std::expected<std::string, util::Error> CreateOrGetFleetwardAuthToken(const config::Config& cfg) {
  return getFleetwardAuthToken(cfg, true);
}

std::expected<std::string, util::Error> CreateOrFetchToken(const config::Config& cfg) { return FetchToken(cfg, true); }

util::Error ValidateAuthToken(std::string_view token) {
  if (token.size() < kMinTokenLength) {
    return util::Errorf("invalid authentication token: must be at least %d characters in length",
                        static_cast<int>(kMinTokenLength));
  }
  return {};
}

// Each byte gives two digits, high half first: 0x3f becomes "3f". Callers must treat an empty
// result as failure and never store it as a token.
std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : buf) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool TokenEquals(std::string_view held, std::string_view presented) {
  // Without the empty check, an unset token would equal an empty presented one. CRYPTO_memcmp
  // takes a single length for both sides, so unequal sizes must be turned away first.
  if (held.empty() || held.size() != presented.size()) return false;
  return CRYPTO_memcmp(held.data(), presented.data(), held.size()) == 0;
}

// The content is completed under a temporary name and then given its real one, so a reader of path
// never sees a half-written file.
util::Error WriteOwnerOnlyFile(const std::string& path, std::string_view content, bool exclusive, bool durable) {
  const fs::path target(path);
  // For "/etc/x/auth_token" this is "/etc/x/.auth_token.XXXXXX". The same folder matters because
  // link() and rename() do not work across file systems. mkostemp replaces the X's in place, so
  // tmp then holds the real name.
  std::string tmp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return util::Errorf("create %s: %s", tmp, std::strerror(errno));
  // Takes the error number as an argument, captured before close() and unlink() can change errno.
  // It also removes the temporary file, so a failed write leaves nothing behind.
  auto fail = [&](const char* what, int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return util::Errorf("%s %s: %s", what, tmp, std::strerror(e));
  };
  // Sets the exact mode whatever the umask, before any content is written.
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    // write() may accept only part of the data; the loop goes on from the first byte not yet
    // written.
    done += static_cast<size_t>(n);
  }
  if (durable && ::fsync(fd) != 0) return fail("sync", errno);
  ::close(fd);
  // link() never replaces: of two creators exactly one wins.
  int rc = exclusive ? ::link(tmp.c_str(), path.c_str()) : ::rename(tmp.c_str(), path.c_str());
  // Kept before unlink() changes errno. After a link, unlink() drops the second name and the file
  // lives on at path; after a rename the temporary name is already gone and the call fails
  // harmlessly.
  const int e = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) return util::Errorf("%s %s: %s", exclusive ? "link" : "rename", path, std::strerror(e));
  return {};
}

std::expected<std::string, util::Error> ReadOwnerOnlyFile(const std::string& path, size_t maxBytes) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path. O_NONBLOCK keeps the open
  // from waiting on a FIFO that has no writer, so the file type check below can turn it away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(util::Errorf("open %s: %s", path, std::strerror(errno)));
  auto fail = [fd](util::Error err) {
    ::close(fd);
    return std::unexpected(std::move(err));
  };
  struct stat st {};
  // Examines the open descriptor, not the path, so the checks apply to the very file that is read
  // even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return fail(util::Errorf("stat %s: %s", path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return fail(util::Errorf("%s is no regular file", path));
  // The mask 077 covers all group and other bits: 0600 leaves 0 and passes, 0640 leaves 040 and is
  // refused.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return fail(util::Errorf("%s is not owner-only (mode %o, owner %d)", path, static_cast<int>(st.st_mode & 07777),
                             static_cast<int>(st.st_uid)));
  }
  if (static_cast<uintmax_t>(st.st_size) > maxBytes) {
    return fail(util::Errorf("%s is larger than %d bytes", path, static_cast<int>(maxBytes)));
  }
  std::string content;
  char buf[4096];
  // The file may grow after fstat, so the limit is enforced again here; at most maxBytes plus one
  // 4096-byte buffer is ever held.
  while (content.size() <= maxBytes) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(util::Errorf("read %s: %s", path, std::strerror(errno)));
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (content.size() > maxBytes)
    return std::unexpected(util::Errorf("%s is larger than %d bytes", path, static_cast<int>(maxBytes)));
  return content;
}

namespace {

// Borrows key, which the caller still owns. Each step runs only if those before it succeeded, so
// the first failure skips the rest and ends in the single error below.
std::expected<RootCert, util::Error> MakeRootCert(const std::vector<std::string>& hosts, EVP_PKEY* key) {
  Cert cert(X509_new());
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) {
    return std::unexpected(util::Errorf("failed to generate serial number: %s", "random source failed"));
  }
  // Read as an unsigned number, so the serial is never negative even when its top bit is set; 128
  // bits stay within the 20 octets X.509 allows.
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  // Versions count from zero: 2 means X.509 v3, the version that permits the extensions added
  // below.
  ok = ok && X509_set_version(cert.get(), 2) == 1;
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok && X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("Zephrel, Inc."), -1, -1, 0) == 1;
  // Copies the subject as it now stands, so the organisation must be added first; equal names mark
  // the certificate as self-issued.
  ok = ok && X509_set_issuer_name(cert.get(), name) == 1;
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr;
  // 87600 hours times 3600 is 315,360,000 seconds, counted from the present moment.
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert.get()), 87600L * 3600L) != nullptr;
  ok = ok && X509_set_pubkey(cert.get(), key) == 1;
  ok = ok && AddExt(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  ok = ok && AddExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  ok = ok && AddExt(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth");
  // "hash" digests the certificate's public key, so X509_set_pubkey has to come before it.
  ok = ok && AddExt(cert.get(), NID_subject_key_identifier, "hash");
  ok = ok && AddNames(cert.get(), hosts);
  // The signature covers all the fields and extensions, so a change to the certificate after this
  // point would invalidate it. X509_sign returns the signature's length, hence the test for more
  // than zero.
  ok = ok && X509_sign(cert.get(), key, EVP_sha256()) > 0;
  // Its public half verifies what its private half signed.
  ok = ok && X509_verify(cert.get(), key) == 1;
  if (!ok) return std::unexpected(util::Error("unable to generate certificate"));

  RootCert out;
  Bio certBio(BIO_new(BIO_s_mem()));
  Bio keyBio(BIO_new(BIO_s_mem()));
  // No cipher is passed, so the private key text is unencrypted and whoever stores it must protect
  // it.
  if (PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey_traditional(keyBio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(util::Error("unable to generate certificate"));
  }
  out.certPEM = BioText(certBio.get());
  out.keyPEM = BioText(keyBio.get());
  return out;
}

}  // namespace

std::expected<RootCert, util::Error> GenerateRootCert(const std::vector<std::string>& hosts, int bits) {
  PKey key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key) return std::unexpected(util::Errorf("generating random key: %v", "RSA key generation failed"));
  return MakeRootCert(hosts, key.get());
}

std::expected<RootCert, util::Error> GenerateRootCertWithKey(const std::vector<std::string>& hosts, int bits,
                                                             std::string_view keyPEM) {
  // The BIO takes an int length, and a negative one would make it look for a terminating zero,
  // which a string_view need not have.
  if (keyPEM.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(util::Error("unusable key: too large"));
  }
  Bio in(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())));
  // No pass phrase: an encrypted key is refused, never asked for.
  PKey key(in ? PEM_read_bio_PrivateKey(
                    in.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr)
              : nullptr);
  // Failed parsing attempts leave entries in the thread's OpenSSL error queue, where a later,
  // unrelated TLS call could take them for its own.
  ERR_clear_error();
  if (!key) return std::unexpected(util::Error("unusable key: no PEM private key"));
  // An RSA-PSS key has a different base id and is refused too.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return std::unexpected(util::Error("unusable key: not RSA"));
  // The size must match exactly: a 4096-bit key is refused when 2048 is asked for, although it is
  // larger.
  if (EVP_PKEY_get_bits(key.get()) != bits) {
    return std::unexpected(util::Errorf("unusable key: %d bits, not %d", EVP_PKEY_get_bits(key.get()), bits));
  }
  // A damaged key signs what no client verifies: MakeRootCert checks its
  // signature (the library's check of the key's parts tests its primes, a
  // twentieth of a second).
  auto cert = MakeRootCert(hosts, key.get());
  ERR_clear_error();
  if (!cert) return std::unexpected(util::Errorf("unusable key: %v", cert.error()));
  return cert;
}

}  // namespace kelvane::api::security
