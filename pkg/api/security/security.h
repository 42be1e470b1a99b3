// The auth token of the agent's local API and the self-signed certificate its
// TLS server presents.
//
//   auto token = security::CreateOrFetchToken(cfg);      // the API server, at start
//   auto token = security::FetchAuthToken(cfg);          // a client: never creates
//   auto cert = security::GenerateRootCert({"127.0.0.1", "localhost"}, 2048);
//   auto again = security::GenerateRootCertWithKey(hosts, 2048, cert->keyPEM);  // the same key
//   if (security::TokenEquals(*token, presented)) ...    // constant time
//   std::string nonce = security::RandomHex(32);         // 64 hex characters
//
// The token file holds 64 lowercase hexadecimal characters and nothing else;
// it is created owner-only (0600) and atomically (a temporary file linked
// into place, so of two concurrent creators one wins and both read the
// winner's token). A token read back is trimmed of trailing white space, so
// an editor's final line break does not lock clients out.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/util/error.h"

namespace kelvane::api::security {

inline constexpr size_t kMinTokenLength = 32;

// `auth_token_file_path`, else "auth_token" beside the configuration file in
// use (the default configuration folder when none was read).
std::string GetAuthTokenFilepath(const config::Config& cfg);

// "ipc_cert.pem" beside the token file: the certificate the running agent
// presents, which its clients trust.
std::string GetIPCCertFilepath(const config::Config& cfg);

// "ipc_key.pem" beside the token file: the RSA key (PKCS #1) of that
// certificate, owner-only, kept from one start to the next. Whoever can
// read it can read the token beside it.
std::string GetIPCKeyFilepath(const config::Config& cfg);

// Reads the token; never creates the file.
[[nodiscard]] std::expected<std::string, util::Error> FetchAuthToken(const config::Config& cfg);
// Creates the token file when missing, then reads it.
[[nodiscard]] std::expected<std::string, util::Error> CreateOrFetchToken(const config::Config& cfg);

// The token shared with fleetward: `fleetward.auth_token` when set, else
// the file "fleetward.auth_token" beside the configuration file (trimmed
// of trailing white space like the agent token). At least 32 characters.
[[nodiscard]] std::expected<std::string, util::Error> GetFleetwardAuthToken(const config::Config& cfg);
// The same, creating the file (owner-only, atomically) when missing.
[[nodiscard]] std::expected<std::string, util::Error> CreateOrGetFleetwardAuthToken(const config::Config& cfg);
// "fleetward.auth_token" beside the configuration file in use.
std::string GetFleetwardAuthTokenFilepath(const config::Config& cfg);

// Fails when the token has fewer than 32 bytes.
[[nodiscard]] util::Error ValidateAuthToken(std::string_view token);

// Compares two tokens in time independent of where they differ; an empty
// `held` token matches nothing.
bool TokenEquals(std::string_view held, std::string_view presented);

// Lower-case hex of `bytes` bytes from the system's secure random source
// (the token's, a sign-in code's); "" when the source fails.
std::string RandomHex(size_t bytes);

// The certificate of the local API: PEM of the certificate and of its RSA key
// (PKCS #1).
struct RootCert {
  std::string certPEM;
  std::string keyPEM;
};

// A self-signed CA certificate for `hosts` (IP addresses become IP entries,
// other names DNS entries; a "host:port" text is no host name and is left
// out), organisation "Zephrel, Inc.", valid from now for 3,650 days.
[[nodiscard]] std::expected<RootCert, util::Error> GenerateRootCert(const std::vector<std::string>& hosts, int bits);

// The same certificate over the RSA key held in `keyPEM` (a PEM private
// key) instead of a new one: a new certificate costs a signature, a new
// key a search for two primes (a quarter of a second and more of CPU).
// Fails with "unusable key: ..." when `keyPEM` holds no RSA key of `bits`
// bits.
[[nodiscard]] std::expected<RootCert, util::Error> GenerateRootCertWithKey(const std::vector<std::string>& hosts,
                                                                           int bits, std::string_view keyPEM);

// Writes `content` to `path` owner-only (0600) through a temporary file in
// the same folder; with `exclusive` an existing file is kept and the call
// fails with EEXIST.
// With `durable` the content is on disk before the file takes its name
// (a file that must outlive a crash: the token, a kept key); without it
// the write costs no wait for the disk (a file written anew at each start:
// the certificate).
[[nodiscard]] util::Error WriteOwnerOnlyFile(const std::string& path, std::string_view content, bool exclusive,
                                             bool durable = true);

// The content of `path` when it is a regular file (not a symbolic link) of
// this process's user that no one else may read or write, of at most
// `maxBytes` bytes; otherwise why not.
[[nodiscard]] std::expected<std::string, util::Error> ReadOwnerOnlyFile(const std::string& path, size_t maxBytes);

}  // namespace kelvane::api::security
