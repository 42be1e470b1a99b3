// The verification of signed metadata from the backend: any bytes as a
// trusted root, a rotated root, a timestamp, a snapshot or targets fail
// with an error (none is signed by a known key) and never crash; the
// canonical form of any JSON is itself canonical.
//
// Input: one byte choosing the document's place, then the document.
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "pkg/config/remote/tuf.h"
#include "test/fuzz/driver/fuzz_check.h"

namespace tuf = kelvane::config::remote::tuf;

namespace {

class Remote : public tuf::RemoteStore {
 public:
  std::map<std::string, std::string> m;
  std::optional<std::string> GetMeta(const std::string& name) override {
    auto it = m.find(name);
    return it == m.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::optional<std::string> GetTarget(const std::string&) override { return std::nullopt; }
};

class Local : public tuf::LocalStore {
 public:
  std::expected<std::map<std::string, std::string>, kelvane::util::Error> GetMeta() override { return m; }
  kelvane::util::Error Commit(const std::map<std::string, std::string>&, const std::set<std::string>&) override {
    return {};
  }
  std::map<std::string, std::string> m;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string doc(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (auto c = tuf::CanonicalJSON(doc)) {
    auto again = tuf::CanonicalJSON(*c);
    KELVANE_FUZZ_CHECK(again.has_value() && *again == *c, "the canonical form is not canonical");
  }
  Remote remote;
  Local local;
  std::string root = doc;
  switch (data[0] % 4) {
    case 0: break;
    case 1: remote.m["2.root.json"] = doc; root = "{}"; break;
    case 2: remote.m["timestamp.json"] = doc; root = "{}"; break;
    default: local.m["snapshot.json"] = doc; root = "{}"; break;
  }
  tuf::Client c("fuzz", local, remote, root);
  KELVANE_FUZZ_CHECK(static_cast<bool>(c.Update(kelvane::util::Time{})), "unsigned metadata verified");
  tuf::PartialClient p(root);
  KELVANE_FUZZ_CHECK(static_cast<bool>(p.Verify({doc}, doc, {}, kelvane::util::Time{})), "unsigned targets verified");
  return 0;
}
