// The flare's container entries: the agent's own container as the engine
// inspects it, and the engine's container list as a table.

#include <algorithm>
#include <functional>
#include <map>

#include "pkg/flare/flare_impl.h"
#include "pkg/util/json_depth.h"
#include "pkg/util/log/log.h"
#include "pkg/util/nlohmann/json.h"
#include "pkg/util/strfmt.h"

namespace kelvane::flare {

namespace {

// The minimum includes the padding: PORTS needs 5 + 3 = 8 columns and still gets 20.
constexpr size_t kTableMinWidth = 20;
constexpr size_t kTablePadding = 3;
// Asked of the engine and enforced again on its answer in ZipDockerPs.
constexpr int kMaxListedContainers = 500;
// Counted in bytes, not characters, and without the ellipsis.
constexpr size_t kMaxCommandCut = 29;

// What the inspection shows in place of the container's environment.
const char* const kStrippedEnvironment[] = {
    "Stripped out",
    "See runtime_config_dump.yaml for consolidated configuration",
    "and envvars.log for whitelisted envvars if found",
};

// Characters of a UTF-8 text: the bytes that do not continue a sequence.
size_t Width(std::string_view s) {
  // é is the two bytes C3 A9; A9 masked with C0 is 80 and is not counted, so the width is 1.
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// An empty address still leaves its blank, as in [{ 9000 0 udp}], and no ports give [].
std::string PortList(const std::vector<ListedContainer::Port>& ports) {
  std::string out = "[";
  for (size_t i = 0; i < ports.size(); i++) {
    if (i > 0) out += ' ';
    const ListedContainer::Port& p = ports[i];
    out += util::Sprintf("{%s %d %d %s}", p.ip, p.privatePort, p.publicPort, p.type);
  }
  return out + "]";
}

std::string NameList(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); i++) {
    if (i > 0) out += ' ';
    out += names[i];
  }
  return out + "]";
}

// "sha256:" and one or more word characters.
bool IsImageID(std::string_view s) {
  constexpr std::string_view kPrefix = "sha256:";
  // The prefix alone is refused, so the all_of below never accepts an empty ID.
  if (!s.starts_with(kPrefix) || s.size() == kPrefix.size()) return false;
  return std::all_of(s.begin() + kPrefix.size(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Distinct image IDs asked of the engine at most: an inspection names one
// or two; past these an ID is left as it is.
constexpr size_t kMaxImagesNamed = 16;

using ImageNames = std::map<std::string, std::string, std::less<>>;

// The document's depth is bounded before it is parsed, and so is this walk.
// Each distinct ID is asked once (`named`).
void NameImages(nlohmann::ordered_json& j, const std::function<std::string(const std::string&)>& imageName,
                ImageNames& named) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      // A string such as kelagent:1 under this key fails the ID test and goes to the other branch,
      // where recursion leaves scalars alone.
      if (it.key() == "Image" && it.value().is_string() && IsImageID(it.value().get_ref<const std::string&>())) {
        // Refers into the node that is replaced below, so it must not be used after that
        // assignment.
        const std::string& id = it.value().get_ref<const std::string&>();
        auto found = named.find(id);
        if (found == named.end()) {
          // The lookup comes before this bound, so IDs named earlier are still replaced once the
          // map is full.
          if (named.size() == kMaxImagesNamed) continue;
          found = named.emplace(id, imageName(id)).first;
        }
        it.value() = found->second;
      } else {
        NameImages(it.value(), imageName, named);
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) NameImages(v, imageName, named);
  }
}

}  // namespace

// Keeps the text up to and including the first blank, at most 29 bytes, and adds an ellipsis only
// if something was cut. For sleep 100000 the blank is at 5, so 6 bytes stay. The cut can fall
// inside a UTF-8 character, which the quoting in ContainerTable then escapes.
std::string TrimCommand(std::string_view command) {
  const size_t blank = command.find(' ');
  size_t cut = blank != std::string_view::npos && blank > 0 ? blank + 1 : command.size();
  cut = std::min(cut, kMaxCommandCut);
  if (cut == command.size()) return std::string(command);
  return std::string(command.substr(0, cut)) + "…";
}

// Measures in a first pass and pads in a second, as a late row can widen a column. A widest cell
// of 35 characters with padding 3 gives 38. Rows may differ in length.
std::string AlignRight(const std::vector<std::vector<std::string>>& rows, size_t minWidth, size_t padding) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    // Only the added columns start at minWidth; resize leaves the widths already measured.
    if (row.size() > widths.size()) widths.resize(row.size(), minWidth);
    for (size_t i = 0; i < row.size(); i++) widths[i] = std::max(widths[i], Width(row[i]) + padding);
  }
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); i++) {
      // Cannot wrap below zero, since the width is at least that of this cell plus the padding.
      out.append(widths[i] - Width(row[i]), ' ');
      out += row[i];
    }
    out += '\n';
  }
  return out;
}

// An empty list still gives the header row.
std::string ContainerTable(const std::vector<ListedContainer>& list) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(list.size() + 1);
  rows.push_back({"CONTAINER ID", "IMAGE", "COMMAND", "STATUS", "PORTS", "NAMES"});
  for (const ListedContainer& c : list) {
    rows.push_back({c.id.substr(0, 12), c.image, util::Sprintf("%q", TrimCommand(c.command)), c.status,
                    PortList(c.ports), NameList(c.names)});
  }
  return AlignRight(rows, kTableMinWidth, kTablePadding);
}

std::expected<std::string, util::Error> SelfInspectionText(
    std::string_view doc, const std::function<std::string(const std::string&)>& imageName) {
  // Must come before the parse, since NameImages recurses once per level.
  if (util::Error err = util::CheckJSONDepth(doc)) return std::unexpected(err);
  // The ordered type keeps the engine's order of keys; plain json would sort them.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(doc, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(util::Error("invalid inspect data"));
  // A missing or null Config is left as it is, with no Env added.
  if (auto config = j.find("Config"); config != j.end() && config->is_object()) {
    (*config)["Env"] = nlohmann::ordered_json::array();
    for (const char* line : kStrippedEnvironment) (*config)["Env"].push_back(line);
  }
  ImageNames named;
  NameImages(j, imageName, named);
  // Invalid UTF-8 is replaced instead of making dump throw.
  return j.dump(1, '\t', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

std::expected<std::unique_ptr<ContainerEngine>, util::Error> Reach(const ContainerEngineSource& source) {
  // Calling an empty std::function would throw, so it is turned into an ordinary error.
  if (!source) return std::unexpected(util::Error("no container engine client in this program"));
  return source();
}

}  // namespace

// An engine that cannot be reached is an error here, while ZipDockerPs treats it as nothing to
// report.
util::Error Entries::ZipDockerSelfInspect(const ContainerEngineSource& source) {
  auto engine = Reach(source);
  if (!engine) return engine.error();
  auto doc = (*engine)->InspectSelf();
  if (!doc) return doc.error();
  // Borrows the engine, which outlives the call that uses the lambda.
  auto text = SelfInspectionText(*doc, [&](const std::string& id) { return (*engine)->ImageName(id); });
  if (!text) return text.error();
  return WriteText("docker_inspect.log", *text, defaultScrubber);
}

util::Error Entries::ZipDockerPs(const ContainerEngineSource& source) {
  auto engine = Reach(source);
  if (!engine) {
    // A host without a container engine is normal, so the flare gets neither entry nor error. Once
    // the engine is reached, a failed listing is returned.
    log::Debugf("Couldn't reach docker for getting `docker ps`: %s", engine.error());
    return {};
  }
  auto list = (*engine)->ListAll(kMaxListedContainers);
  if (!list) return list.error();
  // An engine that does not honour the bound is cut to it here.
  if (list->size() > static_cast<size_t>(kMaxListedContainers)) list->resize(kMaxListedContainers);
  return WriteText("docker_ps.log", ContainerTable(*list), defaultScrubber);
}

}  // namespace kelvane::flare
