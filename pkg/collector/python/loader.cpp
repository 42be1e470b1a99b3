// PythonCheckLoader: finds a check's module and class in the runtime and
// builds a configured PythonCheck from one instance.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/collector/check/handler/handler.h"
#include "pkg/collector/loaders/loaders.h"
#include "pkg/collector/python/module_probe.h"
#include "pkg/collector/python/python.h"
#include "pkg/collector/python/python_impl.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/expvar/expvar.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::collector::python {

// Guards configureErrors: readers copy the map under a shared lock and writers append under an
// exclusive one. It is defined before kPyLoaderPublished, so it already exists when that
// initializer runs.
util::SharedMutex statsMu;

namespace {

// Keyed by "<check> (<version>)", with the error texts in the order they came. A check that fails
// twice in the same way has the text twice.
std::map<std::string, std::vector<std::string>> configureErrors GUARDED_BY(statsMu);

// Writes the map as one JSON object of string arrays. Keys come out in the map's sorted order, and
// an empty map gives "{}". For example, the key "a (1.0)" with errors x and y gives {"a
// (1.0)":["x","y"]}.
std::string JSONOfMap(const std::map<std::string, std::vector<std::string>>& m) {
  std::string out = "{";
  bool firstKey = true;
  auto quote = [](const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') {
        q += '\\';
        q += c;
      } else if (c == '\n') {
        q += "\\n";
      } else if (static_cast<unsigned char>(c) < 0x20) {
        // JSON allows no raw control characters inside a string, so those other than a newline
        // become a space. The cast to unsigned matters: where char is signed, the bytes of UTF-8
        // text would be negative and would be blanked too.
        q += ' ';
      } else {
        q += c;
      }
    }
    return q + "\"";
  };
  for (const auto& [k, v] : m) {
    if (!firstKey) out += ",";
    firstKey = false;
    out += quote(k) + ":[";
    for (size_t i = 0; i < v.size(); i++) out += (i ? "," : "") + quote(v[i]);
    out += "]";
  }
  return out + "}";
}

// The constant exists only to run this lambda during static initialization, which publishes the
// map before main. The inner lambdas read the errors and warnings when they are called, so later
// entries show up.
const bool kPyLoaderPublished = [] {
  auto m = std::make_shared<expvar::Map>();
  m->Set("ConfigureErrors", std::make_shared<expvar::Func>([] { return JSONOfMap(expvarConfigureErrors()); }));
  m->Set("Py3Warnings", std::make_shared<expvar::Func>([] { return JSONOfMap(expvarPy3Warnings()); }));
  (void)expvar::Publish("pyLoader", m);  // best effort: the name is the package's own
  return true;
}();

class PythonCheckLoader final : public check::Loader {
 public:
  check::LoadResult Load(const integration::Config& config, const integration::Data& instance) override;
  std::string Name() const override { return "python"; }
  std::string String() const override { return "Python Check Loader"; }
};

// What FindClass hands to Load. Once FindClass has succeeded, Load must release both module and
// cls with runbridge_decref on every way out.
struct FoundClass {
  runbridge_pyobject_s* module = nullptr;
  runbridge_pyobject_s* cls = nullptr;
  // The name that did load, so it carries the package prefix for a packaged check and differs from
  // the configured name then.
  std::string moduleName;
  bool packaged = false;
};

// The check's module and class: "kelvane_checks.<name>" first, then the
// bare name from the check folders.
std::expected<FoundClass, util::Error> FindClass(runbridge_s* rb, const std::string& name) {
  // Refuses names such as "os.path" or "../x" before they become part of a module name.
  if (!IsPlainCheckName(name)) {
    return std::unexpected(util::Error("invalid python check name '" + name +
                                       "': a check name is made of letters, digits and underscores"));
  }
  const std::string packaged = std::string(kPackagedCheckPrefix) + "." + name;
  util::Error lastErr;
  // The order decides which module wins when both exist. For "cpu" the packaged module is tried
  // first and a bare "cpu" from the check folders only after it failed.
  for (const std::string& candidate : {packaged, name}) {
    CText cName = Tracked(candidate);
    FoundClass f;
    // Non-zero means found. Each turn has its own FoundClass, so nothing a failed first try left
    // behind reaches the second.
    if (get_class(rb, cName.get(), &f.module, &f.cls) != 0) {
      f.moduleName = candidate;
      // A bare name cannot match here, because IsPlainCheckName has already refused names with a
      // dot.
      f.packaged = candidate.starts_with(std::string(kPackagedCheckPrefix) + ".");
      return f;
    }
    if (util::Error err = getRunbridgeError(rb)) {
      log::Debugf("Unable to load python module - %s: %v", candidate, err);
      lastErr = err;
    } else {
      log::Debugf("Unable to load python module - %s", candidate);
      // Gives the caller a real error even when the runtime reports none, since an empty one would
      // read as success.
      lastErr = util::Error("unable to load python module " + candidate);
    }
  }
  // The caller gets the error of the bare name, the last one tried. The packaged module's error is
  // found only in the debug log.
  log::Debugf("PyLoader returning %s for %s", lastErr.message(), name);
  return std::unexpected(lastErr);
}

// Reads a text attribute of a module. On failure it sets *ok to false and leaves the runtime's
// error for the caller to fetch with getRunbridgeError.
std::string ModuleAttr(runbridge_s* rb, runbridge_pyobject_s* module, const char* attr, bool* ok) {
  CText cAttr = Tracked(attr);
  char* value = nullptr;
  if (get_attr_string(rb, module, cAttr.get(), &value) == 0) {
    *ok = false;
    return "";
  }
  *ok = true;
  // The text is copied before the runtime's buffer is freed. A null value with a successful call
  // counts as an empty attribute, and *ok stays true.
  std::string out = value ? value : "";
  runbridge_free(rb, value);
  return out;
}

// Runs the checks that need no interpreter first, then takes the lock, finds the class, reads the
// version, starts the linter, and builds and configures the check. Each failure returns a null
// check with an error.
check::LoadResult PythonCheckLoader::Load(const integration::Config& config, const integration::Data& instance) {
  if (!RuntimeInitialized()) return {nullptr, util::Error("python is not initialized")};
  // Before the interpreter runs, a name that no folder of the runtime's
  // path holds (a built-in check's) is answered without starting it.
  if (!InterpreterStarted() && !CheckModuleMayExist(config.Name, RuntimeCheckModuleSearch())) {
    util::Error err("unable to import module '" + config.Name + "': no check module '" + config.Name +
                    "' in the check folders or the " + std::string(kPackagedCheckPrefix) + " package");
    log::Debugf("PyLoader returning %s for %s", err.message(), config.Name);
    return {nullptr, err};
  }
  // Held until the function returns, as the runtime calls below need the interpreter. The first
  // take starts the interpreter, so it can be slow, and it fails once the agent is stopping.
  auto glock = newStickyLock();
  if (!glock) return {nullptr, glock.error()};
  runbridge_s* rb = glock->runtime();
  const std::string& name = config.Name;
  // There is no COM to prepare on Linux; the settings still log as they do
  // elsewhere.
  if (!config::Global().GetBool("win_skip_com_init")) {
    log::Debugf("Performing platform loading prep");
  } else {
    log::Infof("Skipping platform loading prep");
  }

  auto found = FindClass(rb, name);
  if (!found) return {nullptr, found.error()};

  bool ok = false;
  std::string version = ModuleAttr(rb, found->module, "__version__", &ok);
  if (!ok) {
    log::Debugf("python check '%s' doesn't have a '__version__' attribute: %s", name, getRunbridgeError(rb).message());
    // A missing version does not fail the load. The placeholder also appears in the key of a
    // configure error, as in "mycheck (unversioned)".
    version = "unversioned";
  }

  // Only modules loaded by their bare name are linted; those from the package are skipped.
  if (!config::Global().GetBool("disable_py3_validation") && !found->packaged) {
    std::string file = ModuleAttr(rb, found->module, "__file__", &ok);
    if (!ok) {
      log::Debugf("Could not query the __file__ attribute for check %s: %s", found->moduleName,
                  getRunbridgeError(rb).message());
    }
    // Reached even when __file__ could not be read; the linter then gets the empty text that
    // ModuleAttr returned.
    StartLint(found->moduleName, file);
  }

  auto chk = NewPythonCheck(name, found->cls);
  if (!chk) {
    runbridge_decref(rb, found->cls);
    runbridge_decref(rb, found->module);
    return {nullptr, chk.error()};
  }
  // The error is kept, not returned at once, so that the class and module references are released
  // on both outcomes. They are held until Configure has ended.
  util::Error err = (*chk)->Configure(instance, config.InitConfig, config.Source);
  runbridge_decref(rb, found->cls);
  runbridge_decref(rb, found->module);
  if (err) {
    // Makes the failure visible under "ConfigureErrors" in the published map; the returned error
    // names the check without its version.
    addExpvarConfigureError(name + " (" + version + ")", err.message());
    return {nullptr, util::Error("could not configure check instance for python check " + name + ": " + err.message())};
  }
  (*chk)->SetVersion(version);
  log::Debugf("python loader: done loading check %s (version %s)", name, version);
  // Registration comes only after a successful Configure. It is optional: without a manager it is
  // skipped, and its result does not change what Load returns.
  if (auto manager = check::handler::GetCheckManager()) {
    std::shared_ptr<check::handler::CheckIdentifier> identity = *chk;
    (void)manager->RegisterCheckHandler(std::move(identity), instance, config.InitConfig);
  }
  return {*chk, {}};
}

}  // namespace

// Compares ASCII ranges directly, so the locale has no influence. "http_check" passes, while "",
// "1st" and "my-check" do not.
bool IsPlainCheckName(const std::string& name) {
  if (name.empty()) return false;
  if (name[0] >= '0' && name[0] <= '9') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::map<std::string, std::vector<std::string>> expvarConfigureErrors() {
  // Returns a copy made under the lock, so the caller can walk it while other threads add errors.
  util::ReaderLock lock(statsMu);
  return configureErrors;
}

void addExpvarConfigureError(const std::string& key, const std::string& errText) {
  log::Errorf("py.loader: could not configure check '%s': %s", key, errText);
  // Taken after logging, so the lock covers just the append.
  util::WriterLock lock(statsMu);
  configureErrors[key].push_back(errText);
}

check::LoaderPtr NewPythonCheckLoader() { return std::make_shared<PythonCheckLoader>(); }

void RegisterLoader() {
  static std::once_flag once;
  // Repeated or concurrent calls add one catalog entry. The factory makes a new loader each time
  // it is called.
  std::call_once(once, [] {
    loaders::RegisterLoader(20, [] { return loaders::LoaderFactoryResult{NewPythonCheckLoader(), {}}; });
  });
}

}  // namespace kelvane::collector::python
