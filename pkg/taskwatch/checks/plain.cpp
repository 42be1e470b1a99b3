#include "pkg/util/nlohmann/json.h"

#include "pkg/taskwatch/checks/message.h"

namespace kelvane::taskwatch::checks {
namespace {

// True when the member holds its default and is left out.
bool Strip(nlohmann::ordered_json& j) {
  if (j.is_null()) return true;
  if (j.is_boolean()) return !j.get<bool>();
  if (j.is_number()) return j == 0;
  if (j.is_string()) return j.get_ref<const std::string&>().empty();
  if (j.is_array()) {
    for (auto& e : j) {
      if (e.is_object()) Strip(e);
    }
    return j.empty();
  }
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end();) {
      if (Strip(it.value())) {
        it = j.erase(it);
      } else {
        ++it;
      }
    }
  }
  return false;  // a present record stays, even when empty
}

}  // namespace

std::string PlainRecord(const std::string& json) {
  auto j = nlohmann::ordered_json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return "";
  Strip(j);
  try {
    return j.dump(2);
  } catch (const nlohmann::ordered_json::exception& e) {
    return std::string("marshal error: ") + e.what();
  }
}

}  // namespace kelvane::taskwatch::checks
