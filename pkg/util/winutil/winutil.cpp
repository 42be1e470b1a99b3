/*
 * Looks up a product's folders in the registry, with fixed paths to fall back on, and writes
 * event-log entries. The folder lookups go through ReadInstallValue, which logs a miss and returns
 * nullopt, so that each caller picks its own default. Nothing is kept between calls: the overloads
 * without a registry argument build one on the default root each time. A stored empty text counts
 * as a value for the single-folder getters but as absent for GetProductFolders.
 */
#include "pkg/util/winutil/winutil.h"

#include "platform/eventlog/eventlog.h"
#include "pkg/util/log/log.h"

namespace kelvane::winutil {
namespace {

namespace registry = platform::registry;

// The known folders of this platform.
constexpr const char* kProgramData = "/var/lib";
constexpr const char* kProgramFiles = "/opt";

// Joins and cleans: one separator between parts, none at the end.
std::string JoinPath(std::string a, std::string_view b) {
  while (a.size() > 1 && a.back() == '/') a.pop_back();
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  while (b.size() > 1 && b.back() == '/') b.remove_suffix(1);
  // A second part made only of slashes is empty by now as well. Otherwise "/data/kelvane/" and
  // "conf.d" give "/data/kelvane/conf.d".
  if (b.empty()) return a;
  return a + "/" + std::string(b);
}

// Has no failing path; the expected type lets the public getters return the result as it is.
std::expected<std::string, util::Error> getDefaultProgramDataDir() { return JoinPath(kProgramData, "kelvane"); }

std::expected<std::string, util::Error> getDefaultProgramFilesDir() { return JoinPath(kProgramFiles, "kelvane"); }

std::string KeyPath(std::string_view product) { return "SOFTWARE\\Kelvane\\" + std::string(product); }

// The string value of the installation key; nullopt (with the log lines)
// when the key or the value cannot be read.
std::optional<std::string> ReadInstallValue(const registry::Registry& reg, std::string_view product,
                                            std::string_view value, std::string_view what) {
  std::string path = KeyPath(product);
  // Reading asks for read access only: a user without full rights (the
  // tray's) reads the installer's folders too.
  auto key = reg.OpenKey(registry::Root::LocalMachine, path, registry::kKeyRead);
  // Any failure to open ends here and is logged at debug level, while a key that opens but lacks
  // the value gives a warning.
  if (!key) {
    log::Debugf("Windows installation key root (%s) not found, using default %s dir", path, what);
    return std::nullopt;
  }
  auto v = key->GetStringValue(value);
  if (!v) {
    // The wording of `what` also selects the message: anything but exactly "program data" gets the
    // install path text.
    if (what == "program data") {
      (void)log::Warnf("Windows installation key config not found, using default program data dir");
    } else {
      (void)log::Warnf("Windows installation key install path not found, using default program files dir");
    }
    return std::nullopt;
  }
  // An empty text is still a value, so the caller receives a filled optional holding "".
  return v->value;
}

}  // namespace

std::expected<std::string, util::Error> GetProgramDataDirForProduct(const registry::Registry& reg,
                                                                    std::string_view product) {
  if (auto v = ReadInstallValue(reg, product, "ConfigRoot", "program data")) return *v;
  return getDefaultProgramDataDir();
}

std::expected<std::string, util::Error> GetProgramDataDirForProduct(std::string_view product) {
  // The temporary registry lives until the end of this full expression, which covers the whole
  // call that refers to it.
  return GetProgramDataDirForProduct(registry::Registry(registry::DefaultRoot()), product);
}

std::expected<std::string, util::Error> GetProgramFilesDirForProduct(const registry::Registry& reg,
                                                                     std::string_view product) {
  // Independent of "ConfigRoot": a key may hold one value without the other, and each falls back
  // alone.
  if (auto v = ReadInstallValue(reg, product, "InstallPath", "program files")) return *v;
  return getDefaultProgramFilesDir();
}

std::expected<std::string, util::Error> GetProgramFilesDirForProduct(std::string_view product) {
  return GetProgramFilesDirForProduct(registry::Registry(registry::DefaultRoot()), product);
}

void LogEventViewer(std::string_view source, uint32_t event_id, std::string_view text) {
  auto src = platform::eventlog::Source::Register(source);
  if (!src) return;
  using platform::eventlog::EventType;
  // All four bits must match. 0x8000000F is masked to 0x80000000, a warning, but 0x90000000 keeps
  // an extra bit and reaches the default.
  switch (event_id & 0xF0000000u) {
    case 0x40000000u:
      (void)src->Report(EventType::Information, 0, event_id, {std::string(text)});
      break;
    case 0x80000000u:
      (void)src->Report(EventType::Warning, 0, event_id, {std::string(text)});
      break;
    case 0xC0000000u:
      (void)src->Report(EventType::Error, 0, event_id, {std::string(text)});
      break;
    default:
      break;
  }
  // The breaks leave only the switch, so the source is given back for ids that write nothing too.
  src->Deregister();
}

ProductFolders GetProductFolders(const registry::Registry& reg, std::string_view product) {
  ProductFolders f;
  // Only a folder the installer recorded moves everything below it; an
  // empty one would put the folders at the file-system root.
  std::optional<std::string> root = ReadInstallValue(reg, product, "ConfigRoot", "program data");
  if (root && !root->empty()) {
    // Kept as stored, a trailing slash included; only the folders below it go through JoinPath.
    f.config = *root;
    f.confd = JoinPath(*root, "conf.d");
    f.checksd = JoinPath(*root, "checks.d");
    f.run = JoinPath(*root, "run");
    f.logs = JoinPath(*root, "logs");
    return f;
  }
  // Differs from GetProgramDataDirForProduct, whose default is /var/lib/kelvane: here only the run
  // folder lies there. The product's name plays no part in these paths, so products without a
  // recorded folder share them.
  f.config = "/etc/kelvane";
  f.confd = "/etc/kelvane/conf.d";
  f.checksd = "/etc/kelvane/checks.d";
  f.run = JoinPath(getDefaultProgramDataDir().value_or("/var/lib/kelvane"), "run");
  f.logs = "/var/log/kelvane";
  return f;
}

ProductFolders GetProductFolders(std::string_view product) {
  return GetProductFolders(registry::Registry(registry::DefaultRoot()), product);
}

}  // namespace kelvane::winutil
