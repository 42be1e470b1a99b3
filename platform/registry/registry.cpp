#include "platform/registry/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include "pkg/util/nlohmann/json.h"
#include <sstream>

#include "pkg/util/strfmt.h"

namespace kelvane::platform::registry {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kValuesFile = "values.json";

std::mutex default_root_mu;
std::string default_root = [] {
  const char* env = std::getenv("KELVANE_REGISTRY_ROOT");
  return std::string(env != nullptr && *env != '\0' ? env : "/var/lib/kelvane/registry");
}();

// Serialises read-modify-write of values files within the process.
std::mutex write_mu;

util::Error Fail(uint32_t code, std::string text) { return util::Error::Make<RegistryError>(code, std::move(text)); }

// Nothing on this system writes a key or value unless an installer or the
// agent itself has: the text says which one is missing and where it would be.
util::Error KeyNotFound(std::string_view path, const std::string& folder) {
  return Fail(RegistryError::kFileNotFound,
              util::Sprintf("registry key \"%s\" has not been written (no folder %s)", path, folder));
}
util::Error ValueNotFound(std::string_view name, const std::string& folder) {
  return Fail(RegistryError::kFileNotFound,
              util::Sprintf("registry value \"%s\" has not been written (not in %s/%s)", name, folder, kValuesFile));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::expected<Json, util::Error> LoadValues(const std::string& folder) {
  std::ifstream in(folder + "/" + kValuesFile);
  if (!in) return Json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    Json j = Json::parse(ss.str());
    if (!j.is_object()) return std::unexpected(Fail(RegistryError::kInvalidData, "The data is invalid."));
    return j;
  } catch (const Json::exception&) {
    return std::unexpected(Fail(RegistryError::kInvalidData, "The data is invalid."));
  }
}

std::expected<Json, util::Error> FindValue(const std::string& folder, std::string_view name) {
  auto values = LoadValues(folder);
  if (!values) return std::unexpected(values.error());
  auto it = values->find(Lower(name));
  if (it == values->end() || !it->is_object() || !it->contains("type") || !it->contains("data")) {
    return std::unexpected(ValueNotFound(name, folder));
  }
  return *it;
}

ValueKind KindOf(const Json& entry) {
  if (!entry["type"].is_number_unsigned()) return ValueKind::None;
  return static_cast<ValueKind>(entry["type"].get<uint32_t>());
}

}  // namespace

std::string DefaultRoot() {
  std::lock_guard lock(default_root_mu);
  return default_root;
}

void SetDefaultRoot(std::string root) {
  std::lock_guard lock(default_root_mu);
  default_root = std::move(root);
}

std::expected<std::string, util::Error> Registry::FolderOf(Root root, std::string_view path) const {
  std::string folder = root_ + (root == Root::LocalMachine ? "/hkey_local_machine" : "/hkey_current_user");
  std::vector<std::string_view> segs;
  size_t start = 0;
  while (true) {
    size_t end = path.find('\\', start);
    segs.push_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (segs.size() > 1 && segs.back().empty()) segs.pop_back();  // one trailing "\\"
  for (std::string_view seg : segs) {
    // Segments never leave the registry's folder.
    if (seg.empty() || seg == "." || seg == ".." || seg.find('/') != std::string_view::npos ||
        seg.find('\0') != std::string_view::npos) {
      return std::unexpected(Fail(RegistryError::kBadPathname, "The specified path is invalid: " + util::Quote(path)));
    }
    folder += "/" + Lower(seg);
  }
  return folder;
}

std::expected<Key, util::Error> Registry::OpenKey(Root root, std::string_view path, uint32_t access) const {
  auto folder = FolderOf(root, path);
  if (!folder) return std::unexpected(folder.error());
  struct stat st;
  if (::stat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(KeyNotFound(path, *folder));
  int mode = R_OK | X_OK;
  if (access & (kKeySetValue | kKeyCreateSubKey)) mode |= W_OK;
  if (::faccessat(AT_FDCWD, folder->c_str(), mode, AT_EACCESS) != 0) {
    return std::unexpected(Fail(RegistryError::kAccessDenied, "Access is denied."));
  }
  Key key;
  key.folder_ = *folder;
  key.access_ = access;
  return key;
}

std::expected<Key, util::Error> Registry::CreateKey(Root root, std::string_view path, uint32_t access) const {
  auto folder = FolderOf(root, path);
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return std::unexpected(Fail(RegistryError::kAccessDenied, "Access is denied."));
  return OpenKey(root, path, access);
}

std::expected<StringValue, util::Error> Key::GetStringValue(std::string_view name) const {
  auto entry = FindValue(folder_, name);
  if (!entry) return std::unexpected(entry.error());
  ValueKind kind = KindOf(*entry);
  if ((kind != ValueKind::String && kind != ValueKind::ExpandString) || !(*entry)["data"].is_string()) {
    return std::unexpected(Fail(RegistryError::kUnsupportedType, "Unsupported type."));
  }
  return StringValue{(*entry)["data"].get<std::string>(), kind};
}

std::expected<IntegerValue, util::Error> Key::GetIntegerValue(std::string_view name) const {
  auto entry = FindValue(folder_, name);
  if (!entry) return std::unexpected(entry.error());
  ValueKind kind = KindOf(*entry);
  if ((kind != ValueKind::Dword && kind != ValueKind::Qword) || !(*entry)["data"].is_number_unsigned()) {
    return std::unexpected(Fail(RegistryError::kUnsupportedType, "Unsupported type."));
  }
  return IntegerValue{(*entry)["data"].get<uint64_t>(), kind};
}

std::expected<std::vector<std::string>, util::Error> Key::GetStringsValue(std::string_view name) const {
  auto entry = FindValue(folder_, name);
  if (!entry) return std::unexpected(entry.error());
  const Json& data = (*entry)["data"];
  if (KindOf(*entry) != ValueKind::MultiString || !data.is_array()) {
    return std::unexpected(Fail(RegistryError::kUnsupportedType, "Unsupported type."));
  }
  std::vector<std::string> out;
  for (const auto& s : data) {
    if (!s.is_string()) return std::unexpected(Fail(RegistryError::kInvalidData, "The data is invalid."));
    out.push_back(s.get<std::string>());
  }
  return out;
}

util::Error Key::Store(std::string_view name, ValueKind kind, const std::string& json_data) {
  if (!(access_ & kKeySetValue)) return Fail(RegistryError::kAccessDenied, "Access is denied.");
  std::lock_guard lock(write_mu);
  auto values = LoadValues(folder_);
  if (!values) return values.error();
  std::string lname = Lower(name);
  if (kind == ValueKind::None) {
    values->erase(lname);
  } else {
    (*values)[lname] = Json{{"name", std::string(name)}, {"type", static_cast<uint32_t>(kind)},
                            {"data", Json::parse(json_data)}};
  }
  std::string text = values->dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  std::string tmp = folder_ + "/." + kValuesFile + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(RegistryError::kAccessDenied, "Access is denied.");
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), (folder_ + "/" + kValuesFile).c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Fail(RegistryError::kAccessDenied, "Access is denied.");
  }
  return {};
}

util::Error Key::SetStringValue(std::string_view name, std::string_view value) {
  return Store(name, ValueKind::String, Json(std::string(value)).dump(-1, ' ', false, Json::error_handler_t::replace));
}

util::Error Key::SetExpandStringValue(std::string_view name, std::string_view value) {
  return Store(name, ValueKind::ExpandString,
               Json(std::string(value)).dump(-1, ' ', false, Json::error_handler_t::replace));
}

util::Error Key::SetDWordValue(std::string_view name, uint32_t value) {
  return Store(name, ValueKind::Dword, std::to_string(value));
}

util::Error Key::SetQWordValue(std::string_view name, uint64_t value) {
  return Store(name, ValueKind::Qword, std::to_string(value));
}

util::Error Key::SetStringsValue(std::string_view name, const std::vector<std::string>& value) {
  return Store(name, ValueKind::MultiString, Json(value).dump(-1, ' ', false, Json::error_handler_t::replace));
}

util::Error Key::DeleteValue(std::string_view name) { return Store(name, ValueKind::None, "null"); }

}  // namespace kelvane::platform::registry
