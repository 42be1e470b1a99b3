/*
 * Turns AWS credentials and an instance ID into a signed DescribeTags call and its XML answer into
 * "key:value" strings. DescribeTags drives the path: it resolves the endpoint, fills a SignInput,
 * has SignV4 append the signing headers, posts the same bytes and hands the body to
 * parseDescribeTags. Credentials are found separately, first in the environment and then in an INI
 * file. The small helpers do the hashing, escaping and tag searching that these steps share.
 * Signing has to come last before sending, because the signature covers the body and the headers
 * present at that moment.
 */
#include "pkg/util/ec2/api.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fstream>
#include <sstream>

#include "pkg/util/cloudproviders/common/common.h"
#include "pkg/util/http/http.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/url.h"

namespace kelvane::ec2 {
namespace {

// Lower-case digits matter here: Signature Version 4 compares hashes and the signature as
// lower-case hex text. The byte 0xAF gives "a" from its high four bits and "f" from its low four.
std::string Hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(d[p[i] >> 4]);
    out.push_back(d[p[i] & 15]);
  }
  return out;
}

// Fetched once: the implicit fetch of EVP_sha256() at each use costs more
// than the hashing of a short request.
const EVP_MD* SHA256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// The length is passed explicitly, so bodies may hold zero bytes. An empty input still has a
// digest, which the canonical request needs even without a body.
std::string SHA256Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, SHA256(), nullptr);
  return Hex(md, n);
}

// HMAC-SHA256 over one digest context of the thread, reused.
std::string HMAC256(std::string_view key, std::string_view msg) {
  // One context per thread needs no lock, and the unique_ptr frees it when the thread ends. Each
  // EVP_DigestInit_ex2 below starts it afresh, so nothing carries over between calls.
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // HMAC wants the key padded with zeros to the 64-byte block of SHA-256, which the initializer
  // provides. A key over 64 bytes is replaced by its 32-byte digest; one of exactly 64 is copied
  // as it is.
  unsigned char k[64] = {0};
  unsigned int n = 0;
  if (key.size() > sizeof k) {
    EVP_Digest(key.data(), key.size(), k, &n, SHA256(), nullptr);
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  unsigned char pad[64];
  unsigned char inner[EVP_MAX_MD_SIZE];
  for (size_t i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
  EVP_DigestInit_ex2(ctx.get(), SHA256(), nullptr);
  EVP_DigestUpdate(ctx.get(), pad, sizeof pad);
  EVP_DigestUpdate(ctx.get(), msg.data(), msg.size());
  EVP_DigestFinal_ex(ctx.get(), inner, &n);
  // The outer pass works from the same padded key, so k must stay unchanged after the inner pad is
  // built.
  for (size_t i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5c;
  unsigned char out[EVP_MAX_MD_SIZE];
  EVP_DigestInit_ex2(ctx.get(), SHA256(), nullptr);
  EVP_DigestUpdate(ctx.get(), pad, sizeof pad);
  EVP_DigestUpdate(ctx.get(), inner, n);
  EVP_DigestFinal_ex(ctx.get(), out, &n);
  // The result is raw bytes, not hex, because SignV4 feeds it back in as the next key.
  return std::string(reinterpret_cast<char*>(out), n);
}

// Text made only of blanks ends with b equal to e and gives an empty string. Dropping "\r" also
// lets the INI reader take files with CRLF line ends.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

// Trimmed, inner runs of blanks as one.
std::string CanonValue(std::string_view v) {
  std::string t = Trim(v), out;
  bool blank = false;
  for (char c : t) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    // A run of blanks is only remembered and written as one space before the next other character,
    // so "a \t b" becomes "a b". Since t is already trimmed, no space can come first.
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Letters, digits and "-_.~" pass; every other byte becomes "%" and two upper-case hex digits, so
// a space gives "%20" and "/" gives "%2F". The loop variable is unsigned, so bytes from 0x80 up
// still index the digit table within its range.
std::string FormEscape(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(d[c >> 4]);
      out.push_back(d[c & 15]);
    }
  }
  return out;
}

// Decodes in a single pass and never rescans its output, so "&amp;lt;" yields the text "&lt;" and
// not "<".
std::string XMLUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    const size_t semi = s.find(';', i);
    // With no ";" left in the text, the "&" is kept as a plain character and reading goes on
    // behind it.
    if (semi == std::string_view::npos) {
      out.push_back('&');
      continue;
    }
    const std::string_view ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp") out.push_back('&');
    else if (ent == "lt") out.push_back('<');
    else if (ent == "gt") out.push_back('>');
    else if (ent == "quot") out.push_back('"');
    else if (ent == "apos") out.push_back('\'');
    else if (ent.starts_with("#x") || ent.starts_with("#")) {
      const bool hex = ent.starts_with("#x");
      const long cp = std::strtol(std::string(ent.substr(hex ? 2 : 1)).c_str(), nullptr, hex ? 16 : 10);
      // The code point is written as UTF-8. For "&#233;" the value is 0xE9, which takes the
      // two-byte form: 0xC0 | 3 gives 0xC3 and 0x80 | 0x29 gives 0xA9.
      if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
      } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      }
    } else {
      // An entity with an unknown name is copied through whole, with its "&" and ";".
      out.append(s.substr(i, semi - i + 1));
    }
    // Continues at the semicolon, which the loop's own increment then skips.
    i = semi;
  }
  return out;
}

// The text of the first <name>...</name> in [from, to), and where it ends;
// an empty element (<name/>) gives "".
std::optional<std::pair<std::string, size_t>> Element(std::string_view xml, std::string_view name, size_t from,
                                                      size_t to) {
  const std::string open = "<" + std::string(name);
  for (size_t at = xml.find(open, from); at != std::string_view::npos && at < to; at = xml.find(open, at + 1)) {
    const size_t after = at + open.size();
    if (after >= xml.size()) return std::nullopt;
    const char c = xml[after];
    // The search text has no closing bracket, so "<key" would also hit "<keyName>". Only ">", a
    // space or "/" after the name makes it the wanted element; otherwise the search moves on.
    if (c != '>' && c != ' ' && c != '/') continue;
    const size_t gt = xml.find('>', after);
    if (gt == std::string_view::npos) return std::nullopt;
    // The position returned is just behind the tag, as for a full element, so a caller looping
    // over siblings can go on from it.
    if (xml[gt - 1] == '/') return std::make_pair(std::string(), gt + 1);
    const std::string close = "</" + std::string(name) + ">";
    // The first closing tag ends the element, so this suits names that do not nest inside
    // themselves, such as the items of a tagSet. The text comes back still escaped; callers
    // unescape after cutting, so an escaped "<" in a value is not mistaken for a tag.
    const size_t end = xml.find(close, gt + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::make_pair(std::string(xml.substr(gt + 1, end - gt - 1)), end + close.size());
  }
  return std::nullopt;
}

}  // namespace

// Walks the text once, remembering the current section and taking keys only while it equals the
// profile. If a key is repeated, the last one wins.
std::expected<Credentials, util::Error> credentialsFromINI(std::string_view text, std::string_view profile) {
  std::istringstream in{std::string(text)};
  std::string line, section;
  Credentials c;
  bool found = false;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      section = Trim(t.substr(1, t.size() - 2));
      // Both spellings of a section header are accepted: "[profile ops]" and "[ops]" each select
      // the profile "ops".
      if (section.starts_with("profile ")) section = Trim(section.substr(8));
      continue;
    }
    if (section != profile) continue;
    // Splits at the first "=", so a value that itself contains "=" stays whole.
    const size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string k = Trim(t.substr(0, eq)), v = Trim(t.substr(eq + 1));
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (k == "aws_access_key_id") c.AccessKeyID = v, found = true;
    if (k == "aws_secret_access_key") c.SecretAccessKey = v;
    if (k == "aws_session_token") c.SessionToken = v;
  }
  // Both the key ID and the secret are required, while the session token is optional. The error
  // names the profile and none of the values.
  if (!found || c.AccessKeyID.empty() || c.SecretAccessKey.empty()) {
    return std::unexpected(util::Errorf("shared credentials file: profile %s has no keys", profile));
  }
  return c;
}

// The first source that applies decides. A credentials file that opens but lacks the profile's
// keys returns its own error; the general error is for when no file could be opened.
std::expected<Credentials, util::Error> DefaultCredentials() {
  auto env = [](const char* n) {
    const char* v = std::getenv(n);
    return v ? std::string(v) : std::string();
  };
  // The environment counts only if both variables are non-empty, so half a pair falls through to
  // the file. The lambda treats an unset variable like an empty one.
  if (!env("AWS_ACCESS_KEY_ID").empty() && !env("AWS_SECRET_ACCESS_KEY").empty()) {
    return Credentials{env("AWS_ACCESS_KEY_ID"), env("AWS_SECRET_ACCESS_KEY"), env("AWS_SESSION_TOKEN")};
  }
  std::string path = env("AWS_SHARED_CREDENTIALS_FILE");
  if (path.empty() && !env("HOME").empty()) path = env("HOME") + "/.aws/credentials";
  std::string profile = env("AWS_PROFILE");
  if (profile.empty()) profile = "default";
  if (!path.empty()) {
    std::ifstream f(path);
    if (f) {
      std::stringstream ss;
      ss << f.rdbuf();
      return credentialsFromINI(ss.str(), profile);
    }
  }
  return std::unexpected(util::Error("no valid credential sources found (environment, shared credentials file)"));
}

// Builds the canonical request, hashes it into the string to sign, derives a key for this day,
// region and service, and appends the result. It adds to in.headers, so each SignInput is to be
// signed once. Path and query go in as given and must already be in canonical form.
void SignV4(SignInput& in, const Credentials& creds) {
  char date[32], stamp[16];
  std::tm tm{};
  // The time must be UTC, as the "Z" in the format says. Both strings come from the same tm, so
  // the day in the scope agrees with the day in x-amz-date.
  gmtime_r(&in.when, &tm);
  std::strftime(date, sizeof date, "%Y%m%dT%H%M%SZ", &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%d", &tm);
  // The date and token are appended before the canonical list is built, so the signature covers
  // them. The authorization header is added at the end and is not part of it.
  in.headers.emplace_back("x-amz-date", date);
  if (!creds.SessionToken.empty()) in.headers.emplace_back("x-amz-security-token", creds.SessionToken);

  std::vector<std::pair<std::string, std::string>> canon;
  for (const auto& [k, v] : in.headers) {
    std::string lk = k;
    std::transform(lk.begin(), lk.end(), lk.begin(), [](unsigned char ch) { return std::tolower(ch); });
    canon.emplace_back(lk, CanonValue(v));
  }
  // Signature Version 4 wants headers ordered by lower-case name. The header block and the signed
  // list are both built from this order and so agree.
  std::sort(canon.begin(), canon.end());
  std::string headers, signedHeaders;
  for (const auto& [k, v] : canon) {
    headers += k + ":" + v + "\n";
    if (!signedHeaders.empty()) signedHeaders += ";";
    signedHeaders += k;
  }
  // Each header line already ends in a line feed, so the extra "\n" makes the blank line that the
  // format requires before the list of signed names.
  const std::string request = in.method + "\n" + in.path + "\n" + in.query + "\n" + headers + "\n" + signedHeaders +
                              "\n" + SHA256Hex(in.body);
  const std::string scope = std::string(stamp) + "/" + in.region + "/" + in.service + "/aws4_request";
  const std::string toSign = "AWS4-HMAC-SHA256\n" + std::string(date) + "\n" + scope + "\n" + SHA256Hex(request);
  // Each HMAC result is the key for the next: date, region, service, then the fixed ending. These
  // must be the same parts, in the same order, as in scope, or the service derives another key and
  // refuses the signature.
  std::string key = HMAC256("AWS4" + creds.SecretAccessKey, stamp);
  key = HMAC256(key, in.region);
  key = HMAC256(key, in.service);
  key = HMAC256(key, "aws4_request");
  const std::string sig = HMAC256(key, toSign);
  in.headers.emplace_back("authorization", "AWS4-HMAC-SHA256 Credential=" + creds.AccessKeyID + "/" + scope +
                                               ", SignedHeaders=" + signedHeaders +
                                               ", Signature=" + Hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size()));
}

std::string APIEndpoint(std::string_view region) {
  std::string base = "https://ec2." + std::string(region) + ".amazonaws.com";
  // Regions starting with "cn-", such as "cn-north-1", live under a host name with an added ".cn".
  if (region.starts_with("cn-")) base += ".cn";
  return cloudproviders::common::Endpoint("ec2_api", base);
}

std::expected<std::vector<std::string>, util::Error> parseDescribeTags(std::string_view xml) {
  std::vector<std::string> out;
  auto set = Element(xml, "tagSet", 0, xml.size());
  // A missing tagSet is an error, but an empty one is a valid answer and gives an empty list.
  if (!set) return std::unexpected(util::Error("DescribeTags: no tagSet in the answer"));
  const std::string& body = set->first;
  size_t pos = 0;
  while (auto item = Element(body, "item", pos, body.size())) {
    const std::string& it = item->first;
    // Both look-ups stay inside one item, so an item without a value cannot pick up the next
    // one's. It gives "key:" with nothing behind it, and an item without a key is left out.
    auto key = Element(it, "key", 0, it.size());
    auto value = Element(it, "value", 0, it.size());
    if (key) out.push_back(XMLUnescape(key->first) + ":" + (value ? XMLUnescape(value->first) : std::string()));
    // Moves past the item just read; without this the loop would find the same one forever.
    pos = item->second;
  }
  return out;
}

std::expected<std::vector<std::string>, util::Error> DescribeTags(const util::Context& ctx, std::string_view region,
                                                                 std::string_view instance_id,
                                                                 const Credentials& creds) {
  const std::string base = APIEndpoint(region);
  auto u = util::ParseURL(base + "/");
  if (!u) return std::unexpected(util::Errorf("unable to get aws session, %s", u.error()));
  // The request carries the signature and perhaps a session token in its headers, so plain http is
  // accepted only for a loopback endpoint. The check runs before anything is signed or sent.
  if (u->scheme != "https" && !(u->scheme == "http" && cloudproviders::common::IsLoopbackURL(base))) {
    return std::unexpected(util::Errorf("unable to get aws session, the EC2 API is only reached over https"));
  }
  SignInput in;
  in.region = std::string(region);
  in.path = "/";
  in.body = "Action=DescribeTags&Version=2016-11-15&Filter.1.Name=resource-id&Filter.1.Value.1=" +
            FormEscape(instance_id);
  // The host is signed, so it must equal the Host header that goes out; both are taken from the
  // same base URL.
  in.headers = {{"content-type", "application/x-www-form-urlencoded; charset=utf-8"}, {"host", u->host}};
  in.when = std::time(nullptr);
  SignV4(in, creds);

  http::Request req;
  req.method = "POST";
  req.url = base + "/";
  req.ctx = ctx;
  // The signature holds a hash of the body, so the very same bytes must be sent.
  req.body = in.body;
  for (const auto& [k, v] : in.headers) {
    if (k == "host") continue;  // the transport writes it from the URL
    // Changing the case of the names does no harm, since the signature was made over their
    // lower-case forms.
    req.headers.emplace_back(http::CanonicalHeaderKey(k), v);
  }
  // Bounded by the caller's context only.
  http::Client client(http::CreateHTTPTransport());
  auto resp = client.Do(req);
  if (!resp) return std::unexpected(util::Errorf("DescribeTags request failed: %s", resp.error()));
  if (resp->status != 200) {
    std::string code, message;
    // An error answer may lack either element; its string then stays empty and the status code
    // still tells the failure.
    if (auto c = Element(resp->body, "Code", 0, resp->body.size())) code = XMLUnescape(c->first);
    if (auto m = Element(resp->body, "Message", 0, resp->body.size())) message = XMLUnescape(m->first);
    return std::unexpected(util::Errorf("DescribeTags: status code %d: %s: %s", resp->status, code, message));
  }
  return parseDescribeTags(resp->body);
}

}  // namespace kelvane::ec2
