/*
 * Settles on a namespace in two steps: a non-empty configured value is returned as it stands,
 * while the text of the file is trimmed and checked before it is used.
 */
#include "pkg/util/kubernetes/apiserver/common/namespace.h"

#include <fstream>
#include <sstream>

#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/util/ascii.h"
#include "pkg/util/kubernetes/names.h"
#include "pkg/util/log/log.h"

namespace kelvane::common {

std::string GetResourcesNamespace() {
  std::string ns = config::Global().GetString("kube_resources_namespace");
  if (!ns.empty()) return ns;
  log::Debug("No configured namespace for the resource, fetching from the current context");
  return GetMyNamespace();
}

std::string GetMyNamespace(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  if (in) ss << in.rdbuf();
  std::string ns = ss.str();
  while (!ns.empty() && util::IsSpace(ns.back())) ns.pop_back();
  size_t start = 0;
  while (start < ns.size() && util::IsSpace(ns[start])) ++start;
  ns.erase(0, start);
  // An empty file leaves `in` good and is turned down by the label check; inner white space, as in
  // "a\nb", survives the trim and fails here too.
  if (!in || !::kelvane::kubernetes::IsDNS1123Label(ns)) {
    log::Warn("There was an error fetching the namespace from the context, using default");
    return "default";
  }
  return ns;
}

}  // namespace kelvane::common
