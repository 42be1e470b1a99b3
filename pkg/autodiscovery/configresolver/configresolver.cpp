/*
 * Replaces the %%...%% variables in a configuration's YAML sections and builds the resolved
 * configuration for one service. Within a section the variables are located first, one walk over
 * the text then records the YAML context at each, and finally the values are fetched, fitted to
 * that context and spliced in. Variables and contexts are matched by index, so both lists must
 * keep text order. A failed service value ends the resolution, while a failed environment value
 * leaves its variable as written and is reported once the sections are done.
 */
#include "pkg/autodiscovery/configresolver/configresolver.h"

#include <re2/re2.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

#include "pkg/autodiscovery/configresolver/configresolver_impl.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/tmplvar/tmplvar.h"

namespace kelvane::configresolver {
namespace {

// The same runs tmplvar::Parse finds, with their places in the text.
const RE2& VarPattern() {
  // Built on first use and never destroyed, so it stays usable while other statics are torn down
  // at exit. Latin-1 makes matching bytewise; in UTF-8 mode the dot would not match invalid UTF-8.
  // It does not match a newline either, so a variable cannot span lines.
  static const RE2* const re = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2("(%%.+?%%)", opts);
  }();
  return *re;
}

// A variable with its half-open byte range in the scanned text, the %% marks included: 3 to 11 in
// "h: %%host%%".
struct Found {
  size_t begin = 0;
  size_t end = 0;
  tmplvar::TemplateVar var;
};

// Results are in text order and do not overlap, because each match is consumed before the next
// search. "%%a%%b%%c%%" gives %%a%% and %%c%%, with b left as plain text.
std::vector<Found> FindVariables(std::string_view text) {
  std::vector<Found> out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  while (RE2::FindAndConsume(&input, VarPattern(), &match)) {
    auto vars = tmplvar::ParseString(std::string_view(match.data(), match.size()));
    // A run that does not parse to exactly one variable is passed over and comes out unchanged as
    // ordinary text.
    if (vars.size() != 1) continue;
    const auto begin = static_cast<size_t>(match.data() - text.data());
    out.push_back(Found{begin, begin + match.size(), std::move(vars[0])});
  }
  return out;
}

// Where in the YAML text a variable stands.
enum class Place { Plain, DoubleQuoted, SingleQuoted, Comment };
// Decides which values fit at a position. scalarStart is true where the next character would begin
// a plain scalar; flowDepth counts the [ and { still open around it.
struct Context {
  Place place = Place::Plain;
  bool scalarStart = false;
  int flowDepth = 0;
};

// Line breaks count too, so a colon at the end of a line separates a key from its value.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The state of a walk over YAML text, one character at a time.
struct Scanner {
  Place place = Place::Plain;
  bool scalarStart = true;
  int flow = 0;

  Context Here() const { return Context{place, place == Place::Plain && scalarStart, flow}; }

  // Takes the character at i; returns where the next one is.
  size_t Advance(std::string_view text, size_t i) {
    const char c = text[i];
    switch (place) {
      case Place::Plain:
        Plain(text, i);
        break;
      case Place::DoubleQuoted:
        // An escape takes two characters, so an escaped quote does not close the string. After a
        // trailing backslash the result is one past the text's size, which still ends the caller's
        // loop.
        if (c == '\\') return i + 2;
        if (c == '"') Leave();
        break;
      case Place::SingleQuoted:
        // A doubled quote is an escaped one and must be tried before the closing quote; otherwise
        // 'it''s' would end after "it".
        if (c == '\'' && i + 1 < text.size() && text[i + 1] == '\'') return i + 2;
        if (c == '\'') Leave();
        break;
      case Place::Comment:
        if (c == '\n') {
          place = Place::Plain;
          scalarStart = true;
        }
        break;
    }
    return i + 1;
  }

 private:
  void Leave() {
    place = Place::Plain;
    scalarStart = false;
  }

  // Updates the state for one character outside quotes and comments. Characters that match no
  // earlier branch are scalar content, after which quotes are ordinary until a new scalar can
  // begin: in "a: it's" the apostrophe opens no string.
  void Plain(std::string_view text, size_t i) {
    const char c = text[i];
    const bool blankAfter = i + 1 >= text.size() || IsBlank(text[i + 1]);
    if (c == '\n') {
      scalarStart = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      // blanks keep the position's kind
    } else if (c == '#' && (i == 0 || IsBlank(text[i - 1]))) {
      place = Place::Comment;
    } else if (scalarStart && c == '"') {
      place = Place::DoubleQuoted;
    } else if (scalarStart && c == '\'') {
      place = Place::SingleQuoted;
    } else if ((c == '-' || c == '?') && scalarStart && blankAfter) {
      // After "- " a scalar can still start, so in "- %%host%%" the variable stands at the start.
      // Without the blank, as in "-1", the dash is content.
      scalarStart = true;
    } else if (c == ':' && (blankAfter || (flow > 0 && i + 1 < text.size() && text[i + 1] == ','))) {
      scalarStart = true;
    } else if (c == '[' || c == '{') {
      ++flow;
      scalarStart = true;
    } else if (c == ']' || c == '}') {
      if (flow > 0) --flow;
      scalarStart = false;
    } else {
      // A comma begins a new entry only inside a flow collection; elsewhere "a, b" is one scalar.
      scalarStart = c == ',' && flow > 0;
    }
  }
};

// One walk over the text noting the context at each variable's start; the
// variables themselves are opaque content.
std::vector<Context> ScanContexts(std::string_view text, const std::vector<Found>& found) {
  std::vector<Context> out;
  out.reserve(found.size());
  Scanner sc;
  size_t next = 0;
  for (size_t i = 0; i < text.size();) {
    if (next < found.size() && i == found[next].begin) {
      out.push_back(sc.Here());
      i = found[next++].end;
      // A variable is scalar content itself, so the second one in "%%host%%%%port%%" is not at the
      // scalar's start.
      if (sc.place == Place::Plain) sc.scalarStart = false;
      continue;
    }
    i = sc.Advance(text, i);
  }
  while (out.size() < found.size()) out.push_back(sc.Here());
  return out;
}

bool HasLineBreak(std::string_view v) { return v.find_first_of("\r\n") != std::string_view::npos; }

// Escapes whatever would end or break a double-quoted string. Control characters without a short
// form become \x and two hex digits, so byte 0x01 gives \x01. Bytes from 0x80 up are copied, which
// keeps UTF-8 text intact.
std::string EscapeDoubleQuoted(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (const char c : v) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += util::Sprintf("\\x%02x", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Why the value cannot stand in a plain scalar, or empty.
std::string PlainProblem(const Context& ctx, std::string_view v) {
  if (HasLineBreak(v)) return "a line break in a plain scalar";
  // Each of these would end the scalar early: a colon with a blank starts a mapping value, a blank
  // with # starts a comment.
  for (std::string_view bad : {": ", ":\t", " #", "\t#"}) {
    if (v.find(bad) != std::string_view::npos) return util::Sprintf("%q in a plain scalar", bad);
  }
  if (!v.empty() && v.back() == ':') return "a trailing \":\" in a plain scalar";
  // In "[%%extra_v%%]" the value "a,b" would turn one element into two.
  if (ctx.flowDepth > 0 && v.find_first_of(",[]{}") != std::string_view::npos) {
    return "a flow indicator inside a flow collection";
  }
  if (ctx.scalarStart && !v.empty()) {
    const char c = v.front();
    // These three are indicators only when a blank or nothing follows, so "-1" and "::1" pass
    // while "- a" and a lone "-" are refused. The characters listed below are refused whatever
    // follows them.
    const bool needsBlank = c == '-' || c == '?' || c == ':';
    const bool blankAfter = v.size() == 1 || IsBlank(v[1]);
    if ((needsBlank && blankAfter) || std::string_view(",[]{}#&*!|>'\"%@`").find(c) != std::string_view::npos) {
      return util::Sprintf("the indicator %q at the start of a plain scalar", std::string(1, c));
    }
  }
  return {};
}

std::expected<std::string, std::string> Escape(const Context& ctx, std::string_view v) {
  switch (ctx.place) {
    case Place::DoubleQuoted:
      return EscapeDoubleQuoted(v);
    case Place::SingleQuoted: {
      // YAML folds a line break inside single quotes, so the value would change, and that style
      // has no escape for it.
      if (HasLineBreak(v)) return std::unexpected("a line break inside single quotes");
      std::string out;
      for (const char c : v) {
        out += c;
        if (c == '\'') out += '\'';
      }
      return out;
    }
    case Place::Comment:
      if (HasLineBreak(v)) return std::unexpected("a line break in a comment");
      return std::string(v);
    case Place::Plain:
      break;
  }
  if (std::string problem = PlainProblem(ctx, v); !problem.empty()) return std::unexpected(problem);
  return std::string(v);
}

using Getter = std::function<std::expected<std::string, util::Error>(const util::Context&, const std::string& key,
                                                                     listeners::Service&)>;

std::expected<std::string, util::Error> GetHost(const util::Context& ctx, const std::string& key,
                                                listeners::Service& svc) {
  auto hosts = svc.GetHosts(ctx);
  if (!hosts) {
    return std::unexpected(util::Errorf("failed to extract IP address for container %s, ignoring it. Source error: %s",
                                        svc.GetEntity(), hosts.error()));
  }
  if (hosts->empty())
    return std::unexpected(util::Errorf("no network found for container %s, ignoring it", svc.GetEntity()));
  if (auto it = hosts->find(key); it != hosts->end()) return it->second;
  log::Debugf("Network %q not found, trying bridge IP instead", key);
  if (hosts->size() == 1) return hosts->begin()->second;
  if (auto it = hosts->find("bridge"); it != hosts->end()) return it->second;
  return std::unexpected(util::Errorf("failed to resolve IP address for container %s, ignoring it. Source error: %s",
                                      svc.GetEntity(), "not able to determine which network is reachable"));
}

std::expected<std::string, util::Error> GetPort(const util::Context& ctx, const std::string& key,
                                                listeners::Service& svc) {
  auto ports = svc.GetPorts(ctx);
  if (!ports) {
    return std::unexpected(util::Errorf("failed to extract port list for container %s, ignoring it. Source error: %s",
                                        svc.GetEntity(), ports.error()));
  }
  if (ports->empty())
    return std::unexpected(util::Errorf("no port found for container %s - ignoring it", svc.GetEntity()));
  // Without a key the last port in the service's list is taken: 443 for 80 and 443.
  if (key.empty()) return std::to_string(ports->back().Port);
  // A numeric key is a zero-based index, not a port number: with ports 80 and 443, key 0 gives 80
  // and key 2 fails. The limit of nine digits keeps std::stoul in range; longer digit strings are
  // looked up as names.
  if (key.find_first_not_of("0123456789") == std::string::npos && key.size() < 10) {
    const size_t idx = std::stoul(key);
    if (idx >= ports->size()) {
      return std::unexpected(
          util::Errorf("index given for the port template var is too big, skipping container %s", svc.GetEntity()));
    }
    return std::to_string((*ports)[idx].Port);
  }
  for (const auto& p : *ports) {
    if (p.Name == key) return std::to_string(p.Port);
  }
  return std::unexpected(util::Errorf("port %s not found, skipping container %s", key, svc.GetEntity()));
}

std::expected<std::string, util::Error> GetPid(const util::Context& ctx, const std::string&, listeners::Service& svc) {
  auto pid = svc.GetPid(ctx);
  if (!pid) {
    return std::unexpected(
        util::Errorf("failed to get pid for service %s, skipping config - %s", svc.GetEntity(), pid.error()));
  }
  return std::to_string(*pid);
}

std::expected<std::string, util::Error> GetHostname(const util::Context& ctx, const std::string&,
                                                    listeners::Service& svc) {
  auto h = svc.GetHostname(ctx);
  if (!h) {
    return std::unexpected(
        util::Errorf("failed to get hostname for service %s, skipping config - %s", svc.GetEntity(), h.error()));
  }
  return *h;
}

std::expected<std::string, util::Error> GetExtra(const util::Context&, const std::string& key,
                                                 listeners::Service& svc) {
  auto v = svc.GetExtraConfig(key);
  if (!v) {
    return std::unexpected(
        util::Errorf("failed to get extra info for service %s, skipping config - %s", svc.GetEntity(), v.error()));
  }
  return *v;
}

// Null means the name is not a service variable, and Substitute then leaves its text alone. The
// table does not change once built, so the returned pointer stays valid.
const Getter* LookupGetter(const std::string& name) {
  static const std::map<std::string, Getter> table = {
      {"host", GetHost},         {"port", GetPort},   {"pid", GetPid},
      {"hostname", GetHostname}, {"extra", GetExtra}, {"kube", GetExtra},
  };
  auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

std::expected<std::string, util::Error> EnvValue(const tmplvar::TemplateVar& v) {
  if (v.Key.empty()) return std::unexpected(util::Error("envvar name is missing"));
  const char* value = std::getenv(v.Key.c_str());
  // Only an unset variable fails; one set to an empty string yields an empty value.
  if (value == nullptr) return std::unexpected(util::Errorf("failed to retrieve envvar %s", v.Key));
  return std::string(value);
}

struct SectionResult {
  std::string text;
  util::Error getterErr;  // ends the resolution
  util::Error envErr;     // the first variable left in place
};

// One pass over a section: every variable of the template's own text is
// replaced at most once, so nothing that goes in is scanned again.
SectionResult Substitute(std::string_view text, listeners::Service* svc, const util::Context& ctx, bool env) {
  SectionResult r;
  const auto found = FindVariables(text);
  if (found.empty()) {
    r.text = std::string(text);
    return r;
  }
  const auto contexts = ScanContexts(text, found);
  size_t copied = 0;
  for (size_t i = 0; i < found.size(); ++i) {
    const Found& f = found[i];
    r.text.append(text.substr(copied, f.begin - copied));
    // The variable counts as uncopied until its value is in place, so after a continue the next
    // append writes it out as it stood. For "h: %%host%%" copied goes from 0 to 3, then to 11 once
    // the address is appended.
    copied = f.begin;
    if (f.var.Name == "env") {
      if (!env) continue;
      auto v = EnvValue(f.var);
      // Environment values take their place in the YAML like service
      // values: a quote in one cannot end its string.
      std::expected<std::string, std::string> placed =
          v ? Escape(contexts[i], *v) : std::expected<std::string, std::string>(std::unexpected(std::string()));
      // A value that does not fit becomes the same kind of error as a missing one, so the block
      // below handles both.
      if (v && !placed) {
        v = std::unexpected(util::Errorf("the value of %s cannot go into the template: %s", f.var.Raw, placed.error()));
      }
      if (!v) {
        log::Warnf("variable not replaced: %s", v.error());
        if (!r.envErr) r.envErr = v.error();
        continue;
      }
      r.text.append(*placed);
      copied = f.end;
      continue;
    }
    // Without a service only env variables are replaced; other names, like unknown ones, stay as
    // written.
    const Getter* g = svc != nullptr ? LookupGetter(f.var.Name) : nullptr;
    if (g == nullptr) continue;
    auto v = (*g)(ctx, f.var.Key, *svc);
    if (!v) {
      // The partial text no longer matters, because SubstituteSections discards it when getterErr
      // is set.
      r.getterErr = v.error();
      break;
    }
    auto placed = Escape(contexts[i], *v);
    if (!placed) {
      r.getterErr = util::Errorf("the value of %s for service %s cannot go into the template: %s", f.var.Raw,
                                 svc->GetEntity(), placed.error());
      break;
    }
    r.text.append(*placed);
    copied = f.end;
  }
  r.text.append(text.substr(copied));
  return r;
}

}  // namespace

// Runs the scan and escape steps of a section for one given range. Both offsets must lie within
// the text, since substr throws std::out_of_range for a start past its size.
std::expected<std::string, util::Error> PlaceValue(std::string_view text, size_t begin, size_t end,
                                                   std::string_view value) {
  std::vector<Found> found{Found{begin, end, {}}};
  auto ctx = ScanContexts(text, found);
  auto placed = Escape(ctx[0], value);
  if (!placed) return std::unexpected(util::Error(placed.error()));
  std::string out(text.substr(0, begin));
  out += *placed;
  out += text.substr(end);
  return out;
}

util::Error SubstituteTemplateEnvVars(integration::Config* config) {
  util::Error first;
  auto pass = [&](integration::Data& d) {
    auto r = Substitute(d.str(), nullptr, util::Background(), true);
    // Stored even when a variable failed, so the ones that did resolve take effect.
    d = integration::Data(std::move(r.text));
    if (r.envErr && !first) first = r.envErr;
  };
  pass(config->InitConfig);
  for (auto& i : config->Instances) pass(i);
  if (config->LogsConfig) pass(*config->LogsConfig);
  return first;
}

bool HasEnvOrSecretReferences(const integration::Config& config) {
  auto has = [](const integration::Data& d) {
    // Matches anywhere in the text, comments included; env references go through the same search
    // as the substitution.
    if (d.str().find("ENC[") != std::string::npos) return true;
    for (const auto& f : FindVariables(d.str())) {
      if (f.var.Name == "env") return true;
    }
    return false;
  };
  if (has(config.InitConfig)) return true;
  for (const auto& i : config.Instances) {
    if (has(i)) return true;
  }
  if (config.MetricConfig && has(*config.MetricConfig)) return true;
  return config.LogsConfig && has(*config.LogsConfig);
}

namespace {

// The resolved config before any section is touched.
integration::Config Skeleton(const integration::Config& tpl, listeners::Service& svc) {
  // Fields are copied one by one, so a template field not named here keeps its default in the
  // result.
  integration::Config c;
  c.Name = tpl.Name;
  c.Instances = tpl.Instances;
  c.InitConfig = tpl.InitConfig;
  c.MetricConfig = tpl.MetricConfig;
  c.LogsConfig = tpl.LogsConfig;
  c.ADIdentifiers = tpl.ADIdentifiers;
  c.ClusterCheck = tpl.ClusterCheck;
  c.Provider = tpl.Provider;
  c.NodeName = tpl.NodeName;
  c.Source = tpl.Source;
  c.Entity = svc.GetEntity();
  c.CreationTime = svc.GetCreationTime();
  c.MetricsExcluded = svc.HasFilter("MetricsFilter");
  c.LogsExcluded = svc.HasFilter("LogsFilter");
  return c;
}

// A file template gives way to a check the workload's labels or
// annotations define.
util::Error CheckOverride(const integration::Config& tpl, listeners::Service& svc, const util::Context& ctx) {
  // Only file templates give way; those of other providers go on whatever checks the service
  // names.
  if (tpl.Provider != "file") return {};
  auto names = svc.GetCheckNames(ctx);
  if (!names) return {};
  // An empty list, or a single empty name, suppresses the file template whatever its check is
  // called.
  if (names->empty() || (names->size() == 1 && (*names)[0].empty())) {
    return util::Errorf("ignoring config from %s: another empty config is defined with the same AD identifier: %v",
                        tpl.Source, tpl.ADIdentifiers);
  }
  for (const auto& n : *names) {
    if (n == tpl.Name) {
      return util::Errorf("ignoring config from %s: another config is defined for the check %s", tpl.Source, tpl.Name);
    }
  }
  return {};
}

// The template and environment variables of every section but the metric one.
util::Error SubstituteSections(integration::Config& c, listeners::Service& svc, const ResolveOptions& options) {
  // Held back until the sections are done, so a service error in a later section is returned
  // instead of this one.
  util::Error envErr;
  auto pass = [&](integration::Data& d) -> util::Error {
    auto s = Substitute(d.str(), &svc, options.ctx, options.resolveEnv);
    if (s.getterErr) return s.getterErr;
    if (s.envErr && !envErr) envErr = s.envErr;
    d = integration::Data(std::move(s.text));
    return {};
  };
  if (auto err = pass(c.InitConfig)) return err;
  for (auto& i : c.Instances) {
    if (auto err = pass(i)) return err;
  }
  if (c.LogsConfig) {
    if (auto err = pass(*c.LogsConfig)) return err;
  }
  if (envErr) return util::Errorf("%w, skipping service %s", envErr, svc.GetEntity());
  return {};
}

}  // namespace

std::expected<Resolved, util::Error> Resolve(const integration::Config& tpl, listeners::Service& svc,
                                             const ResolveOptions& options) {
  Resolved r{Skeleton(tpl, svc), {}};
  if (auto err = CheckOverride(tpl, svc, options.ctx)) return std::unexpected(err);
  // A config that is not a check, such as one with only a logs section, resolves even before the
  // service is ready.
  if (r.config.IsCheckConfig() && !svc.IsReady(options.ctx)) {
    return std::unexpected(util::Error("unable to resolve, service not ready"));
  }
  if (auto err = SubstituteSections(r.config, svc, options)) return std::unexpected(err);
  // Tags are merged after the substitution, so a %%...%% run in a tag is not expanded. A failure
  // to get them ends the resolution even when the template ignores tags.
  auto tags = svc.GetTags();
  if (!tags) {
    return std::unexpected(util::Errorf("couldn't get tags for service '%s', err: %w", svc.GetEntity(), tags.error()));
  }
  // Read from the template, because Skeleton does not copy this flag into the resolved config.
  if (!tpl.IgnoreAutodiscoveryTags) {
    for (auto& i : r.config.Instances) {
      if (auto err = i.MergeAdditionalTags(tags->tags)) {
        return std::unexpected(util::Errorf("unable to add tags for service '%s', err: %w", svc.GetEntity(), err));
      }
    }
  }
  r.tagsHash = tags->hash;
  return r;
}

}  // namespace kelvane::configresolver
