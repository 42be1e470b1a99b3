// The EC2 Query API as the host tags need it: credentials (explicit or the
// default chain), Signature Version 4, and DescribeTags for one instance.
//
//   auto creds = ec2::DefaultCredentials();              // environment, shared file
//   auto tags = ec2::DescribeTags(ctx, "eu-west-1", "i-0abc", *creds);
//
// Keys, tokens and signatures are never logged or put in errors.
#pragma once

#include <ctime>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace kelvane::ec2 {

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;  // empty: none
};

// AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY / AWS_SESSION_TOKEN, else the
// profile AWS_PROFILE (or "default") of the shared credentials file
// (AWS_SHARED_CREDENTIALS_FILE, or ~/.aws/credentials).
[[nodiscard]] std::expected<Credentials, util::Error> DefaultCredentials();
// The profile of an INI credentials text (tests and DefaultCredentials).
[[nodiscard]] std::expected<Credentials, util::Error> credentialsFromINI(std::string_view text,
                                                                        std::string_view profile);

// A request to sign: `headers` must hold "host"; signed are every header
// given, whose names are lower-cased.
struct SignInput {
  std::string method = "POST";
  std::string path = "/";
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string region;
  std::string service = "ec2";
  std::time_t when = 0;
};
// Adds "x-amz-date", "x-amz-security-token" (when there is a token) and
// "authorization" to `in.headers`.
void SignV4(SignInput& in, const Credentials& creds);

// "https://ec2.<region>.amazonaws.com", or `test_endpoints.ec2_api`.
std::string APIEndpoint(std::string_view region);

// DescribeTags with the filter resource-id = `instance_id`: "key:value"
// in the order returned (one page).
[[nodiscard]] std::expected<std::vector<std::string>, util::Error> DescribeTags(const util::Context& ctx,
                                                                               std::string_view region,
                                                                               std::string_view instance_id,
                                                                               const Credentials& creds);
// The key/value pairs of a DescribeTags answer's tagSet items.
[[nodiscard]] std::expected<std::vector<std::string>, util::Error> parseDescribeTags(std::string_view xml);

}  // namespace kelvane::ec2
