// The credentials the Kubernetes clients authenticate with: the bearer
// token file, a PEM client certificate and key, and a PEM certificate
// authority file.
//
//   auto token = kubernetes::GetBearerToken("/var/run/secrets/kubernetes.io/serviceaccount/token");
//   if (!token) return token.error();    // "could not read token from ...: ..."
//   headers.emplace_back("Authorization", "bearer " + *token);
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::kubernetes {

// The token in the file at `path`, trailing white space (the final line
// break) removed. An unreadable file, an empty token or one with control
// bytes or spaces inside: "could not read token from %s: %s" (a token is
// sent as one header line, and such bytes would end it).
std::expected<std::string, util::Error> GetBearerToken(const std::string& path);

// Checks that the PEM certificate (chain) and the PEM private key can be
// read as one pair; the error of the failed load otherwise.
util::Error GetCertificates(const std::string& certPath, const std::string& keyPath);

// Checks that the file holds at least one PEM certificate; a read failure
// as is, or "fail to load certificate authority: %s" (the path).
util::Error GetCertificateAuthority(const std::string& path);

// Token text rules, exposed for the tests: the trimmed token, or why not.
std::expected<std::string, util::Error> TrimToken(std::string_view content);

}  // namespace kelvane::kubernetes
