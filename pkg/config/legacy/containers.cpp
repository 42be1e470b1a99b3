// The old docker_daemon and kubernetes check files into the new docker and
// kubelet checks.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>

#include "pkg/autodiscovery/providers/file.h"
#include "pkg/collector/corechecks/containers/docker/docker_impl.h"
#include "pkg/config/legacy/legacy.h"
#include "pkg/util/ascii.h"
#include "pkg/util/file.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/yaml.h"
#include "pkg/version/version.h"

namespace kelvane::config::legacy {
namespace {

using util::YamlNode;

constexpr std::string_view kKubernetesChanges =
    "https://docs.kelvane.com/agent/guide/upgrade/#kubernetes-integration";

// Appends the parts one by one, then resolves "." and ".." in the text alone, without looking at
// the disk. A root of "/host/" with {"proc"} gives "/host/proc". The parts must be relative, since
// on POSIX appending an absolute path with /= discards what came before it.
std::string JoinPath(std::string_view root, std::initializer_list<std::string_view> parts) {
  std::filesystem::path p{std::string(root)};
  for (auto part : parts) p /= std::string(part);
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// A key absent or null leaves `out` alone; a value of another kind is an
// error naming its line.
util::Error KindError(const YamlNode& v, std::string_view key, std::string_view want) {
  return util::Errorf("yaml: line %d: cannot unmarshal %q into %s (key %q)", v.line(), v.scalar(), want, key);
}

// Accepts any scalar and keeps its text, so an unquoted 4194 arrives as "4194" and true as "true".
// Callers that need a type use ReadInt or ReadFlag, or parse the text afterwards.
util::Error ReadText(const YamlNode& m, std::string_view key, std::string* out) {
  const YamlNode* v = m.Find(key);
  if (v == nullptr || v->IsNull()) return {};
  if (!v->IsScalar()) return KindError(*v, key, "string");
  *out = v->scalar();
  return {};
}

// The resolved type of the scalar decides, so a plain word ends in the same error as a list or a
// map. `out` is written only on success.
util::Error ReadInt(const YamlNode& m, std::string_view key, int64_t* out) {
  const YamlNode* v = m.Find(key);
  if (v == nullptr || v->IsNull()) return {};
  if (v->IsScalar()) {
    auto s = util::ResolveYamlScalar(*v);
    if (s.type == util::YamlScalar::Type::Int) {
      *out = s.i;
      return {};
    }
  }
  return KindError(*v, key, "int");
}

util::Error ReadFlag(const YamlNode& m, std::string_view key, bool* out) {
  const YamlNode* v = m.Find(key);
  if (v == nullptr || v->IsNull()) return {};
  if (v->IsScalar()) {
    auto s = util::ResolveYamlScalar(*v);
    if (s.type == util::YamlScalar::Type::Bool) {
      *out = s.b;
      return {};
    }
  }
  return KindError(*v, key, "bool");
}

// A sequence that is present replaces the contents of `out`, even when it is empty. If an item
// fails, `out` holds the items read before it, so callers must check the error before using the
// list.
util::Error ReadTexts(const YamlNode& m, std::string_view key, std::vector<std::string>* out) {
  const YamlNode* v = m.Find(key);
  if (v == nullptr || v->IsNull()) return {};
  if (!v->IsSequence()) return KindError(*v, key, "[]string");
  out->clear();
  for (const auto& item : v->items()) {
    if (!item.IsScalar()) return KindError(item, key, "string");
    out->push_back(item.scalar());
  }
  return {};
}

// Adds to `out` without clearing it first; a later entry with the same key text overwrites an
// earlier one.
util::Error ReadTextMap(const YamlNode& m, std::string_view key, std::map<std::string, std::string>* out) {
  const YamlNode* v = m.Find(key);
  if (v == nullptr || v->IsNull()) return {};
  if (!v->IsMap()) return KindError(*v, key, "map[string]string");
  for (const auto& e : v->entries()) {
    // Null passes this check, so a key with nothing after its colon stays in the map instead of
    // failing the import.
    if (!e.value.IsScalar() && !e.value.IsNull()) return KindError(e.value, key, "string");
    (*out)[e.key.KeyText()] = e.value.scalar();
  }
  return {};
}

// An empty document becomes an empty map, so the readers above find no keys and leave their
// defaults in place instead of failing. A list or a plain scalar at the top level is an error,
// because the callers look up settings by key.
std::expected<YamlNode, util::Error> ParseMap(const std::string& text) {
  auto doc = util::ParseYaml(text);
  if (!doc) return std::unexpected(doc.error());
  if (doc->IsNull()) return YamlNode::Map();
  if (!doc->IsMap()) return std::unexpected(util::Errorf("yaml: cannot unmarshal %s into a map", doc->KeyText()));
  return std::move(*doc);
}

// An empty vector gives an empty sequence, so callers that want the key left out must test for
// emptiness first.
YamlNode Texts(const std::vector<std::string>& v) {
  YamlNode seq = YamlNode::Sequence();
  for (const auto& s : v) seq.Append(YamlNode::String(s));
  return seq;
}

// Writes {"instances": [instance]} to `dst` for the new `check`.
util::Error WriteCheckFile(const YamlNode& instance, const std::string& src, const std::string& dst, bool overwrite,
                           std::string_view check, std::ostream& out) {
  YamlNode doc = YamlNode::Map();
  doc.Set("instances", YamlNode::Sequence({instance}));
  // The text is produced before any disk access, so a document that cannot be marshalled leaves an
  // existing destination as it was.
  auto text = util::EmitYamlDocument(doc);
  if (!text) {
    return util::Errorf("Could not marshall final configuration for the new %s check: %s", check, text.error());
  }
  struct stat st {};
  // lstat examines the name itself, so a dangling symbolic link also counts as an existing file. A
  // failure other than ENOENT, such as a denied directory, is treated as existing too, because
  // absence has not been established.
  if (::lstat(dst.c_str(), &st) == 0 || errno != ENOENT) {
    if (!overwrite) {
      return util::Error("destination file already exists, run the command again with --force or -f to overwrite it");
    }
    // The old file is moved rather than copied, and on POSIX the rename replaces a backup left by
    // an earlier run. If a later step fails, the previous contents are found under the .bak name.
    if (::rename(dst.c_str(), (dst + ".bak").c_str()) != 0) {
      return util::Errorf("unable to create a backup copy of the destination file: %v",
                          util::Errorf("rename %s %s.bak: %s", dst, dst, std::strerror(errno)));
    }
  }
  std::error_code ec;
  const auto folder = std::filesystem::path(dst).parent_path();
  std::filesystem::create_directories(folder, ec);
  if (ec) return util::Errorf("mkdir %s: %s", folder.string(), ec.message());
  // Gives the owner full access, the group read and enter, and others nothing, also on a folder
  // that existed before. `ec` is not examined afterwards, so a refused change does not stop the
  // import.
  std::filesystem::permissions(folder, std::filesystem::perms(0750), ec);
  if (util::Error err = util::WriteFileReplacing(dst, *text, 0640)) {
    return util::Errorf("Could not write new %s configuration to %s: %s", check, dst, err);
  }
  out << util::Sprintf("Successfully imported the contents of %s into %s\n", src, dst);
  return {};
}

// With no version available the name ends in 0, so a message can still be built.
std::string MajorVersionName() {
  auto v = version::Agent();
  return util::Sprintf("Kelvane Agent %d", v ? v->Major : 0);
}

}  // namespace

// Reduces the older spellings of a prefix to "image:" or "name:" and drops what it cannot map,
// with a warning on `out`. Order and duplicates are kept. The result may be empty even when
// `items` is not, which ImportDockerConf checks before it sets anything.
std::vector<std::string> handleFilterList(const std::vector<std::string>& items, const std::string& name,
                                          std::ostream& out) {
  std::vector<std::string> result;
  for (const auto& item : items) {
    // Only the first colon splits the item, so an image tag survives: "docker_image:redis:3" has
    // the prefix "docker_image" and the value "redis:3", and becomes "image:redis:3".
    size_t colon = item.find(':');
    if (colon == std::string::npos) {
      out << util::Sprintf("\t- Warning: \"%s\" item wrongly formatted (should be 'tag:value'), got '%s'. Dropping it\n",
                           name, item);
      continue;
    }
    std::string prefix = item.substr(0, colon);
    std::string value = item.substr(colon + 1);
    if (prefix == "docker_image" || prefix == "image_name" || prefix == "image") {
      result.push_back("image:" + value);
    } else if (prefix == "container_name" || prefix == "name") {
      result.push_back("name:" + value);
    } else {
      // The whole item is left out of the result here, not just its prefix.
      out << util::Sprintf(
          "\t- Warning: \"%s\" list now only accepts prefix \"image:\" for image name or \"name:\" for container name. "
          "Prefix '%s' will be dropped. See docker.yaml.example for more information\n",
          name, prefix);
    }
  }
  return result;
}

// Splits one old file over two targets: options of the check go to `dst`, while root paths,
// filters and label tags go to `converter`. Steps run in that order without rollback, so an error
// return can leave earlier settings in `converter` or a finished file at `dst`.
util::Error ImportDockerConf(const std::string& src, const std::string& dst, bool overwrite,
                             config::Config& converter, std::ostream& out) {
  out << "Warning: the new docker check includes a change in the exclude/include list that may impact your billing. "
         "Please check docs/agent/changes.md#docker-check documentation to learn more.\n";
  auto c = providers::GetIntegrationConfigFromFile("docker_daemon", src);
  if (!c) return util::Errorf("Could not load %s: %s", src, c.error());
  if (!c->InitConfig.empty()) {
    auto init = ParseMap(c->InitConfig.str());
    std::string root;
    // A missing docker_root leaves `root` empty without an error, and the two path settings below
    // are then not touched.
    util::Error err = init ? ReadText(*init, "docker_root", &root) : init.error();
    if (err) return util::Errorf("Could not Unmarshal init_config from %s: %s", src, err);
    if (!root.empty()) {
      // A docker_root of "/host" gives "/host/sys/fs/cgroup" here and "/host/proc" below.
      converter.Set("container_cgroup_root", JoinPath(root, {"sys", "fs", "cgroup"}));
      converter.Set("container_proc_root", JoinPath(root, {"proc"}));
    }
  }
  // Having no instance is a success: no check file is written, but root paths taken from
  // init_config stay set.
  if (c->Instances.empty()) return {};
  if (c->Instances.size() > 1) {
    out << util::Sprintf("Warning: %s contains more than one instance: converting only the first one\n", src);
  }
  // Refers to text owned by `c`, which must stay alive until the second parse of `first` further
  // down.
  const std::string& first = c->Instances[0].str();
  collector::corechecks::containers::docker::DockerConfig parsed;
  // The instance is read by the new check's own parser, so the values written below are the ones
  // that check understands, including whatever Parse leaves in fields the old file does not
  // mention.
  if (util::Error err = parsed.Parse(first)) return util::Errorf("Could not parse instance from %s: %s", src, err);
  YamlNode instance = YamlNode::Map();
  instance.Set("collect_container_size", YamlNode::Bool(parsed.CollectContainerSize));
  instance.Set("collect_container_size_frequency", YamlNode::Uint(parsed.CollectContainerSizeFreq));
  instance.Set("collect_exit_codes", YamlNode::Bool(parsed.CollectExitCodes));
  {
    YamlNode codes = YamlNode::Sequence();
    for (int64_t code : parsed.OkExitCodes) codes.Append(YamlNode::Int(code));
    instance.Set("ok_exit_codes", std::move(codes));
  }
  instance.Set("collect_images_stats", YamlNode::Bool(parsed.CollectImagesStats));
  instance.Set("collect_image_size", YamlNode::Bool(parsed.CollectImageSize));
  instance.Set("collect_disk_stats", YamlNode::Bool(parsed.CollectDiskStats));
  instance.Set("collect_volume_count", YamlNode::Bool(parsed.CollectVolumeCount));
  instance.Set("tags", Texts(parsed.Tags));
  instance.Set("collect_events", YamlNode::Bool(parsed.CollectEvent));
  instance.Set("filtered_event_types", Texts(parsed.FilteredEventType));
  {
    YamlNode capped = YamlNode::Map();
    for (const auto& [k, v] : parsed.CappedMetrics) capped.Set(k, YamlNode::Float(v));
    instance.Set("capped_metrics", std::move(capped));
  }
  instance.Set("collect_container_topology", YamlNode::Bool(parsed.CollectContainerTopology));
  // Without `overwrite`, an existing destination ends the import here, before the filters and
  // labels reach `converter`.
  if (util::Error err = WriteCheckFile(instance, src, dst, overwrite, "docker", out)) return err;

  std::vector<std::string> labels, exclude, include;
  // The same text is parsed a second time because these three lists become agent-wide settings and
  // are not part of the instance written above.
  auto legacy = ParseMap(first);
  // Each read runs only while `err` is empty, so `*legacy` is not dereferenced after a failed
  // parse and the first error is the one reported.
  util::Error err = legacy ? util::Error() : legacy.error();
  if (!err) err = ReadTexts(*legacy, "collect_labels_as_tags", &labels);
  if (!err) err = ReadTexts(*legacy, "exclude", &exclude);
  if (!err) err = ReadTexts(*legacy, "include", &include);
  if (err) return util::Errorf("Could not Unmarshal instances from %s: %s", src, err);
  // When the list is empty or every item was dropped, the key is not set, so an empty list does
  // not replace what `converter` already holds.
  if (auto items = handleFilterList(exclude, "exclude", out); !items.empty()) {
    converter.Set("ac_exclude", Value(StringList(items)));
  }
  if (auto items = handleFilterList(include, "include", out); !items.empty()) {
    converter.Set("ac_include", Value(StringList(items)));
  }
  if (!labels.empty()) {
    Map m;
    // Each label becomes a tag of the same name: "team" maps to "team". The old list had no
    // separate tag names to carry over.
    for (const auto& l : labels) m[l] = l;
    converter.Set("docker_labels_as_tags", Value(std::move(m)));
  }
  out << util::Sprintf(
      "Successfully imported the contents of %s into zephrel.yaml (see 'Autodiscovery' section in "
      "zephrel.yaml.example)\n\n",
      src);
  return {};
}

// Groups fields by exact message text, so fields share an output line only if callers pass
// identical strings. Messages keep the order of their first use, and fields the order in which
// they were added.
void kubeDeprecations::add(const std::string& field, const std::string& message) {
  for (auto& [m, fields] : entries_) {
    if (m == message) {
      fields.push_back(field);
      return;
    }
  }
  entries_.emplace_back(message, std::vector<std::string>{field});
}

// Prints one line per message with its fields joined by commas, for example "api_server_url,
// apiserver_ca_cert: " followed by the shared advice. Without entries even the heading is left
// out.
void kubeDeprecations::print(std::ostream& out) const {
  if (entries_.empty()) return;
  out << "The following fields are deprecated and not converted:\n";
  for (const auto& [message, fields] : entries_) {
    std::string joined;
    for (const auto& f : fields) joined += (joined.empty() ? "" : ", ") + f;
    out << util::Sprintf("  - %s: %s\n", joined, message);
  }
}

// Works in two passes over the first instance: a few fields go into the kubelet check file, then
// the rest is read and sent to `converter` or recorded as deprecated. The collected deprecations
// are both printed and returned, so a caller can inspect them without parsing the output.
std::expected<kubeDeprecations, util::Error> importKubernetesConfWithDeprec(const std::string& src,
                                                                            const std::string& dst, bool overwrite,
                                                                            config::Config& converter,
                                                                            std::ostream& out) {
  out << "Warning: The Kubernetes integration has been overhauled, please see " << kKubernetesChanges << "\n";
  kubeDeprecations deprecations;
  auto c = providers::GetIntegrationConfigFromFile("kubernetes", src);
  if (!c) return std::unexpected(util::Errorf("Could not load %s: %s", src, c.error()));
  // Without an instance nothing is written or set, and the empty collection signals success.
  if (c->Instances.empty()) return deprecations;
  if (c->Instances.size() > 1) {
    out << util::Sprintf("Warning: %s contains more than one instance: converting only the first one\n", src);
  }
  auto doc = ParseMap(c->Instances[0].str());
  {
    int64_t cadvisorPort = 0;
    std::vector<std::string> tags, rates, gauges;
    // These four fields are validated before the file is written, so a wrong type in one of them
    // leaves `dst` untouched.
    util::Error err = doc ? util::Error() : doc.error();
    if (!err) err = ReadInt(*doc, "cadvisor_port", &cadvisorPort);
    if (!err) err = ReadTexts(*doc, "tags", &tags);
    if (!err) err = ReadTexts(*doc, "enabled_rates", &rates);
    if (!err) err = ReadTexts(*doc, "enabled_gauges", &gauges);
    if (err) return std::unexpected(util::Errorf("Could not parse instance from %s: %s", src, err));
    YamlNode instance = YamlNode::Map();
    // Written even when the old file lacks the key, in which case it is 0; the lists below appear
    // only when they have items.
    instance.Set("cadvisor_port", YamlNode::Int(cadvisorPort));
    if (!tags.empty()) instance.Set("tags", Texts(tags));
    if (!rates.empty()) instance.Set("enabled_rates", Texts(rates));
    if (!gauges.empty()) instance.Set("enabled_gauges", Texts(gauges));
    if (util::Error werr = WriteCheckFile(instance, src, dst, overwrite, "kubelet", out)) return std::unexpected(werr);
  }

  // The initial values are what an absent or null key yields. The steps below treat 0 and empty
  // text as not given, whereas a false flag is passed on as false.
  struct {
    int64_t KubeletPort = 0;
    std::string KubeletHost, KubeletClientCrt, KubeletClientKey, KubeletCACert, KubeletTokenPath, KubeletTLSVerify;
    std::map<std::string, std::string> NodeLabelsToTags;
    bool CollectEvents = false, CollectMetrics = false, CollectTopology = false;
    int64_t CollectTimeout = 0;
    bool LeaderCandidate = false;
    int64_t LeaderLeaseDuration = 0;
    std::string CollectServiceTags;
    int64_t ServiceTagUpdateTag = 0;
    // CadvisorPort is filled from the old "port" key, not from "cadvisor_port". It is read as text
    // because only its presence matters.
    std::string CadvisorPort, APIServerURL, APIServerClientCrt, APIServerClientKey, APIServerCACert;
    std::vector<std::string> Namespaces;
    std::string NamespacesRegexp;
    bool UseHisto = false;
    std::string LabelTagPrefix;
    std::vector<std::string> Tags;
  } k;
  // `doc` holds a map at this point, since the block above returned if parsing failed.
  const YamlNode& m = *doc;
  util::Error err;
  // Every read below still runs after a failure, but only the first error is kept, so the report
  // names the earliest bad field in this order. Nothing has gone to `converter` yet, although the
  // check file is already on disk.
  auto keep = [&](util::Error e) {
    if (e && !err) err = std::move(e);
  };
  keep(ReadInt(m, "kubelet_port", &k.KubeletPort));
  keep(ReadText(m, "host", &k.KubeletHost));
  keep(ReadText(m, "kubelet_client_crt", &k.KubeletClientCrt));
  keep(ReadText(m, "kubelet_client_key", &k.KubeletClientKey));
  keep(ReadText(m, "kubelet_cert", &k.KubeletCACert));
  keep(ReadText(m, "bearer_token_path", &k.KubeletTokenPath));
  keep(ReadText(m, "kubelet_tls_verify", &k.KubeletTLSVerify));
  keep(ReadTextMap(m, "node_labels_to_host_tags", &k.NodeLabelsToTags));
  keep(ReadFlag(m, "collect_events", &k.CollectEvents));
  keep(ReadFlag(m, "collect_metrics", &k.CollectMetrics));
  keep(ReadFlag(m, "collect_topology", &k.CollectTopology));
  keep(ReadInt(m, "collect_timeout", &k.CollectTimeout));
  keep(ReadFlag(m, "leader_candidate", &k.LeaderCandidate));
  keep(ReadInt(m, "leader_lease_duration", &k.LeaderLeaseDuration));
  keep(ReadText(m, "collect_service_tags", &k.CollectServiceTags));
  keep(ReadInt(m, "service_tag_update_freq", &k.ServiceTagUpdateTag));
  keep(ReadText(m, "port", &k.CadvisorPort));
  keep(ReadText(m, "api_server_url", &k.APIServerURL));
  keep(ReadText(m, "apiserver_client_crt", &k.APIServerClientCrt));
  keep(ReadText(m, "apiserver_client_key", &k.APIServerClientKey));
  keep(ReadText(m, "apiserver_ca_cert", &k.APIServerCACert));
  keep(ReadTexts(m, "namespaces", &k.Namespaces));
  keep(ReadText(m, "namespace_name_regexp", &k.NamespacesRegexp));
  keep(ReadFlag(m, "use_histogram", &k.UseHisto));
  keep(ReadText(m, "label_to_tag_prefix", &k.LabelTagPrefix));
  keep(ReadTexts(m, "tags", &k.Tags));
  if (err) return std::unexpected(util::Errorf("Could not Unmarshal instances from %s: %s", src, err));

  // The old file had a single port, so both the HTTP and the HTTPS setting receive it: 10250 is
  // stored under both keys. Zero or a negative number sets neither.
  if (k.KubeletPort > 0) {
    converter.Set("kubernetes_http_kubelet_port", k.KubeletPort);
    converter.Set("kubernetes_https_kubelet_port", k.KubeletPort);
  }
  // Empty text means the option was not given, and the setting in `converter` is then left alone.
  auto text = [&](const std::string& v, std::string_view key) {
    if (!v.empty()) converter.Set(key, v);
  };
  text(k.KubeletHost, "kubernetes_kubelet_host");
  text(k.KubeletClientCrt, "kubelet_client_crt");
  text(k.KubeletClientKey, "kubelet_client_key");
  text(k.KubeletCACert, "kubelet_client_ca");
  text(k.KubeletTokenPath, "kubelet_auth_token_path");
  if (!k.NodeLabelsToTags.empty()) {
    Map labels;
    for (const auto& [l, t] : k.NodeLabelsToTags) labels[l] = t;
    converter.Set("kubernetes_node_labels_as_tags", Value(std::move(labels)));
  }
  // Set only if the text can be read as a boolean; an absent or unreadable value leaves the
  // setting as it is.
  if (auto v = util::ParseBoolText(k.KubeletTLSVerify)) converter.Set("kubelet_tls_verify", *v);
  // Unlike the TLS option above, this one is set in every case, and absent or unreadable text
  // counts as true.
  converter.Set("kubernetes_collect_service_tags", util::ParseBoolText(k.CollectServiceTags).value_or(true));
  // These four flags are written even when the old file omits them, so a missing key is stored as
  // an explicit false.
  converter.Set("collect_kubernetes_events", k.CollectEvents);
  converter.Set("collect_kubernetes_metrics", k.CollectMetrics);
  converter.Set("collect_kubernetes_topology", k.CollectTopology);
  converter.Set("leader_election", k.LeaderCandidate);
  if (k.LeaderLeaseDuration > 0) converter.Set("leader_lease_duration", k.LeaderLeaseDuration);
  if (k.ServiceTagUpdateTag > 0) converter.Set("kubernetes_service_tag_update_freq", k.ServiceTagUpdateTag);

  // The fields below share one string so that kubeDeprecations::add puts them on one line.
  const std::string kubeconfig = "please use kubernetes_kubeconfig_path instead";
  if (!k.APIServerURL.empty()) deprecations.add("api_server_url", kubeconfig);
  if (!k.APIServerClientCrt.empty()) deprecations.add("apiserver_client_crt", kubeconfig);
  if (!k.APIServerClientKey.empty()) deprecations.add("apiserver_client_key", kubeconfig);
  if (!k.APIServerCACert.empty()) deprecations.add("apiserver_ca_cert", kubeconfig);
  if (k.UseHisto) deprecations.add("use_histogram", "please contact support to determine the best alternative for you");
  // Built once and used for both namespace options, which are therefore reported together.
  const std::string allNamespaces = MajorVersionName() + " now collects metrics from all available namespaces";
  if (!k.Namespaces.empty()) deprecations.add("namespaces", allNamespaces);
  if (!k.NamespacesRegexp.empty()) deprecations.add("namespace_name_regexp", allNamespaces);
  if (!k.LabelTagPrefix.empty()) {
    deprecations.add("label_to_tag_prefix", "please specify mapping per label via kubernetes_pod_labels_as_tags");
  }
  if (!k.CadvisorPort.empty()) {
    deprecations.add("port", MajorVersionName() +
                                 " default mode is to collect kubelet metrics via the new prometheus endpoints. On "
                                 "clusters older than 1.7.6, manually set the cadvisor_port setting to enable cadvisor "
                                 "collection");
  }
  deprecations.print(out);
  out << util::Sprintf("Successfully imported the contents of %s into zephrel.yaml\n\n", src);
  return deprecations;
}

}  // namespace kelvane::config::legacy
