#include <charconv>
#include <string>
#include <vector>

#include "pkg/trace/interpreter/interpreter.h"
#include "pkg/trace/traceutil/traceutil.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/text_copy.h"

namespace kelvane::trace::interpreter {
namespace {

pb::StringMap& MetaOf(pb::Span& s) {
  if (!s.Meta) s.Meta.emplace();
  return *s.Meta;
}

const std::string* Find(const pb::Span& s, std::string_view key) { return s.Meta ? s.Meta->Find(key) : nullptr; }

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string Interpreter::CreateServiceURN(std::string_view name) {
  std::string out;
  out.reserve(14 + name.size());
  out.append("urn:service:/").append(name);
  return out;
}

std::string Interpreter::CreateServiceInstanceURN(std::string_view name, std::string_view host, int64_t pid,
                                                  int64_t createTime) {
  // "urn:service-instance:/<name>:/<host>:<pid>:<createTime>", without the
  // formatter: one per span of the product's tracers.
  char nums[48];
  char* end = std::to_chars(nums, nums + 20, pid).ptr;
  *end++ = ':';
  end = std::to_chars(end, nums + sizeof nums, createTime).ptr;
  constexpr std::string_view kPrefix = "urn:service-instance:/";
  std::string out;
  out.reserve(kPrefix.size() + name.size() + 3 + host.size() + static_cast<size_t>(end - nums));
  out.append(kPrefix).append(name).append(":/").append(host).push_back(':');
  out.append(nums, end);
  return out;
}

std::string TraefikInterpreter::CreateServiceInstanceURN(std::string_view name, std::string_view host) {
  return util::Sprintf("urn:%s:/%s:/%s", "service-instance", name, host);
}

namespace {

// `Service`, then ":" and the value of each configured identifier key the
// span has, into `out`; the value at `absent` counts as missing.
void AppendServiceName(const pb::Span& s, const std::vector<std::string>& identifiers, std::string& out,
                       const std::string* absent = nullptr) {
  out.append(s.Service);
  for (const std::string& key : identifiers) {
    const std::string* v = Find(s, key);
    if (v == nullptr || v == absent) continue;
    out.push_back(':');
    out.append(*v);
  }
}

}  // namespace

std::string DefaultSpanInterpreter::ServiceName(const pb::Span& s) const {
  std::string name;
  AppendServiceName(s, Config_.ServiceIdentifiers, name);
  return name;
}

pb::Span& DefaultSpanInterpreter::Interpret(pb::Span& s, bool urnAbsent) const {
  constexpr std::string_view kPrefix = "urn:service:/";
  pb::StringMap& m = MetaOf(s);
  // Room for both entries first: the URN's slot stays where it is while
  // the name's is added.
  m.reserve(m.size() + 2);
  if (!urnAbsent) {
    // The name may read the URN the span has: it is made before the URN is
    // written.
    std::string name;
    AppendServiceName(s, Config_.ServiceIdentifiers, name);
    m.Set("span.serviceURN", CreateServiceURN(name));
    m.Set("span.serviceName", std::move(name));
    return s;
  }
  // The pipeline's path. The identifiers' values are found before the
  // URN's slot exists (its key was absent) and stay where they are while
  // both entries are added (room was made above). The URN is written whole
  // into its slot and the name copied from its tail: a record decoded into
  // again keeps its values' storage, so that most spans are named without
  // an allocation, and the short texts are copied without a call.
  constexpr size_t kFound = 8;
  const std::string* found[kFound];
  size_t n = 0;
  size_t length = kPrefix.size() + s.Service.size();
  for (const std::string& key : Config_.ServiceIdentifiers) {
    const std::string* v = m.Find(key);
    if (v == nullptr) continue;
    if (n == kFound) {
      n = kFound + 1;  // more than the common case holds: by appends
      break;
    }
    found[n++] = v;
    length += 1 + v->size();
  }
  std::string& urn = m.SlotAbsent("span.serviceURN");
  if (n > kFound) {
    urn.assign(kPrefix);
    AppendServiceName(s, Config_.ServiceIdentifiers, urn, &urn);
  } else {
    // The operation's size argument is not used: libstdc++ 12 passes the
    // grown capacity there.
    urn.resize_and_overwrite(length, [&](char* p, size_t) {
      p = util::CopyText(p, kPrefix);
      p = util::CopyText(p, s.Service);
      for (size_t i = 0; i < n; i++) {
        *p++ = ':';
        p = util::CopyText(p, *found[i]);
      }
      return length;
    });
  }
  const std::string_view name = std::string_view(urn).substr(kPrefix.size());
  m.Slot("span.serviceName").resize_and_overwrite(name.size(), [&](char* p, size_t) {
    util::CopyText(p, name);
    return name.size();
  });
  return s;
}

std::string_view ProcessSpanInterpreter::LanguageToComponentType(std::string_view language) {
  return language == "jvm" ? "java" : "process";
}

pb::Span& ProcessSpanInterpreter::Interpret(SpanWithMeta sm) const {
  pb::StringMap& m = MetaOf(sm.Span);
  const std::string* lang = m.Find("language");
  m.Set("span.serviceType", lang == nullptr ? std::string_view("service") : LanguageToComponentType(*lang));
  const std::string* name = m.Find("span.serviceName");
  std::string urn = Interpreter::CreateServiceInstanceURN(name ? std::string_view(*name) : std::string_view(),
                                                          sm.Meta.Hostname, sm.Meta.PID, sm.Meta.CreateTime);
  m.Set("span.serviceInstanceURN", std::move(urn));
  return sm.Span;
}

pb::Span& SQLSpanInterpreter::Interpret(SpanWithMeta sm) const {
  pb::StringMap& m = MetaOf(sm.Span);
  const std::string* t = m.Find("db.type");
  std::string type = t ? *t : std::string("database");
  m.Set("span.serviceType", std::move(type));
  return sm.Span;
}

void InterpretHTTPError(pb::Span& s) {
  if (s.Error == 0) return;
  auto code = traceutil::GetMetric(s, "http.status_code");
  if (!code) return;
  if (*code >= 400 && *code < 500) {
    MetaOf(s).Set("span.errorClass", "4xx");
  } else if (*code >= 500) {
    MetaOf(s).Set("span.errorClass", "5xx");
  }
}

std::expected<std::string, util::Error> URLHostname(std::string_view url) {
  auto fail = [url](std::string_view why) { return std::unexpected(util::Errorf("parse %q: %s", url, why)); };
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  for (size_t i = 0; i < url.size(); i++) {
    if (url[i] != '%') continue;
    if (i + 2 >= url.size() || !IsHex(url[i + 1]) || !IsHex(url[i + 2])) return fail("invalid URL escape");
  }
  std::string_view rest = url;
  if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  // A scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  size_t i = 0;
  while (i < rest.size()) {
    const char c = rest[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) {
      i++;
      continue;
    }
    break;
  }
  if (i < rest.size() && rest[i] == ':') {
    if (i == 0) return fail("missing protocol scheme");
    rest.remove_prefix(i + 1);
  } else if (!rest.empty() && rest[0] == ':') {
    return fail("missing protocol scheme");
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with("//")) return std::string();
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("invalid port after host");
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return fail("invalid port");
  }
  return std::string(host);
}

std::vector<pb::SpanPtr> TraefikInterpreter::Interpret(std::vector<pb::SpanPtr> spans) const {
  pb::Span* client = nullptr;
  pb::Span* server = nullptr;
  for (pb::SpanPtr& p : spans) {
    pb::Span& s = *p;
    pb::StringMap& m = MetaOf(s);
    const std::string* kind = m.Find("span.kind");
    if (kind != nullptr && *kind == "client") {
      if (const std::string* backend = m.Find("backend.name")) {
        std::string_view name = *backend;
        if (name.starts_with("backend-")) name.remove_prefix(8);
        std::string n(name);
        m.Set("span.serviceURN", CreateServiceURN(n));
        m.Set("span.serviceName", std::move(n));
      }
      if (const std::string* url = m.Find("http.url")) {
        if (auto host = URLHostname(*url)) {
          const std::string* name = m.Find("span.serviceName");
          std::string urn = CreateServiceInstanceURN(name ? std::string_view(*name) : std::string_view(), *host);
          m.Set("span.serviceInstanceURN", std::move(urn));
          m.Set("span.serviceInstanceHost", std::move(*host));
        }
      }
      client = &s;
    } else if (kind != nullptr && *kind == "server") {
      if (const std::string* h = m.Find("http.host")) {
        std::string n = *h;
        m.Set("span.serviceURN", CreateServiceURN(n));
        m.Set("span.serviceName", std::move(n));
      }
      server = &s;
    }
    InterpretHTTPError(s);
    MetaOf(s).Set("span.serviceType", "traefik");
  }
  if (client != nullptr && server != nullptr) client->ParentID = server->SpanID;
  return spans;
}

}  // namespace kelvane::trace::interpreter
