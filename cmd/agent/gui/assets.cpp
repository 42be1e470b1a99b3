#include <algorithm>

#include "cmd/agent/gui/internal.h"
#include "pkg/util/html.h"
#include "pkg/util/strfmt.h"

namespace kelvane::agent::gui {

struct EmbeddedAsset {
  std::string_view name;
  const char* begin;
  const char* end;
};
extern const EmbeddedAsset kEmbeddedAssets[];
extern const size_t kEmbeddedAssetCount;

namespace {
constexpr std::string_view kNotFound = ": file does not exist";
}

std::expected<std::string_view, util::Error> Asset(std::string_view path) {
  std::string name(path);
  std::replace(name.begin(), name.end(), '\\', '/');
  for (size_t i = 0; i < kEmbeddedAssetCount; ++i) {
    const EmbeddedAsset& a = kEmbeddedAssets[i];
    if (a.name == name) return std::string_view(a.begin, static_cast<size_t>(a.end - a.begin));
  }
  return std::unexpected(util::Error("open " + std::string(path) + std::string(kNotFound)));
}

bool IsNotFound(const util::Error& e) { return e.message().starts_with("open ") && e.message().ends_with(kNotFound); }

std::vector<std::string> AssetNames() {
  std::vector<std::string> out;
  for (size_t i = 0; i < kEmbeddedAssetCount; ++i) out.emplace_back(kEmbeddedAssets[i].name);
  return out;
}

std::string MimeType(std::string_view name) {
  const size_t slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  const std::string_view ext = last.substr(dot);
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".eot", "application/vnd.ms-fontobject"},
      {".otf", "font/otf"},
      {".html", "text/html; charset=utf-8"},
      {".tmpl", "text/plain; charset=utf-8"},
      {".scss", "text/plain; charset=utf-8"},
      {".json", "application/json"},
  };
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return std::string(t);
  }
  return "";
}

std::expected<std::string, util::Error> RenderPage(std::string_view asset,
                                                   const std::vector<std::pair<std::string, std::string>>& values) {
  auto text = Asset(asset);
  if (!text) return std::unexpected(text.error());
  std::string out;
  out.reserve(text->size() + 128);
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t open = rest.find("{{");
    if (open == std::string_view::npos) {
      out.append(rest);
      break;
    }
    out.append(rest.substr(0, open));
    const size_t close = rest.find("}}", open + 2);
    if (close == std::string_view::npos) return std::unexpected(util::Errorf("template: %s: unclosed action", asset));
    const std::string_view key = rest.substr(open + 2, close - open - 2);
    auto it = std::find_if(values.begin(), values.end(), [&](const auto& kv) { return kv.first == key; });
    if (it == values.end()) {
      return std::unexpected(util::Errorf("template: %s: no value for %q", asset, std::string(key)));
    }
    out += util::HTMLEscape(it->second);
    rest = rest.substr(close + 2);
  }
  return out;
}

}  // namespace kelvane::agent::gui
