#include "pkg/util/flagset.h"

#include <optional>

#include "pkg/util/ascii.h"

namespace kelvane::util::flagset {

util::Error Parse(std::span<const Flag> flags, std::span<const std::string> args,
                  const std::function<void(const Flag&, std::string_view value)>& set) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") break;
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    if (a.empty() || a[0] == '-' || a[0] == '=') return util::Errorf("bad flag syntax: %s", args[i]);
    std::string_view name = a;
    std::optional<std::string_view> value;
    if (const size_t eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    const Flag* def = nullptr;
    for (const Flag& f : flags) {
      if (f.name == name) {
        def = &f;
        break;
      }
    }
    if (def == nullptr) {
      if (name == "h" || name == "help") return util::Error(std::string(kHelpRequested));
      return util::Errorf("flag provided but not defined: -%s", name);
    }
    if (def->boolean) {
      bool on = true;
      if (value) {
        auto b = ParseBoolText(*value);
        if (!b) return util::Errorf("invalid boolean value %q for -%s: parse error", *value, name);
        on = *b;
      }
      set(*def, on ? "true" : "false");
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return util::Errorf("flag needs an argument: -%s", name);
      value = args[++i];
    }
    set(*def, *value);
  }
  return {};
}

std::string Usage(std::string_view program, std::span<const Flag> flags) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const Flag& f : flags) {
    std::string help(f.help);
    std::string arg = f.boolean ? "" : " string";
    if (auto b = help.find('`'); b != std::string::npos) {
      if (auto e = help.find('`', b + 1); e != std::string::npos) {
        arg = " " + help.substr(b + 1, e - b - 1);
        help.erase(e, 1);
        help.erase(b, 1);
      }
    }
    out += "  -" + std::string(f.name) + arg + "\n    \t" + help + "\n";
  }
  return out;
}

}  // namespace kelvane::util::flagset
