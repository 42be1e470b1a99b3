/*
 * Picks the writer call by the type a value holds and calls itself for the members of lists and
 * maps, so nested values go depth-first into the same writer.
 */
#include "pkg/util/common/value_json.h"

#include <type_traits>
#include <variant>

namespace kelvane::common {

void WriteJson(util::JsonWriter& w, const Value& v) {
  std::visit(
      [&w](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          w.Uint(x);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Double(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(x);
        } else if constexpr (std::is_same_v<T, ValueList>) {
          w.BeginArray();
          for (const Value& e : x) WriteJson(w, e);
          w.EndArray();
        } else {
          // Reached by elimination, with ValueMap the one type left: a type added to Storage needs
          // its own branch above, or it would be treated as a map here.
          w.BeginObject();
          for (const auto& [k, e] : x) {
            w.Key(k);
            WriteJson(w, e);
          }
          w.EndObject();
        }
      },
      v.storage());
}

}  // namespace kelvane::common
