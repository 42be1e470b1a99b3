#include "pkg/cascara/value.h"

#include "pkg/cascara/cast.h"
#include "pkg/util/strfmt.h"

namespace kelvane::cascara {

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNone:
      return true;
    case Value::Kind::kStringList:
      return *a.strings() == *b.strings();
    case Value::Kind::kList:
      return *a.list() == *b.list();
    case Value::Kind::kMap:
      return *a.map() == *b.map();
    case Value::Kind::kFloat:
      return *a.floating() == *b.floating();
    default:
      return a.v_ == b.v_;
  }
}

std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNone:
      return "<nil>";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kInt:
      return "int";
    case Value::Kind::kUint:
      return "uint64";
    case Value::Kind::kFloat:
      return "float64";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kDuration:
      return "duration";
    case Value::Kind::kTime:
      return "time";
    case Value::Kind::kStringList:
      return "[]string";
    case Value::Kind::kList:
      return "[]value";
    case Value::Kind::kMap:
      return "map[string]value";
  }
  return "?";
}

std::string_view Value::TypeName() const { return KindName(kind()); }

namespace {

void AppendString(std::string& out, const Value& v, bool literal) {
  switch (v.kind()) {
    case Value::Kind::kNone:
      out += "<nil>";
      return;
    case Value::Kind::kBool:
      out += *v.boolean() ? "true" : "false";
      return;
    case Value::Kind::kInt:
      out += std::to_string(*v.integer());
      return;
    case Value::Kind::kUint:
      out += std::to_string(*v.unsigned_integer());
      return;
    case Value::Kind::kFloat:
      out += util::FormatFloatShortest(*v.floating());
      return;
    case Value::Kind::kString:
      if (literal) {
        out += util::Quote(*v.string());
      } else {
        out += *v.string();
      }
      return;
    case Value::Kind::kDuration:
      out += util::FormatDuration(*v.duration());
      return;
    case Value::Kind::kTime:
      out += FormatTime(*v.time());
      return;
    case Value::Kind::kStringList: {
      out += literal ? "[]string{" : "[";
      bool first = true;
      for (const auto& s : *v.strings()) {
        if (!first) out += literal ? ", " : " ";
        first = false;
        out += literal ? util::Quote(s) : s;
      }
      out += literal ? "}" : "]";
      return;
    }
    case Value::Kind::kList: {
      out += literal ? "[]value{" : "[";
      bool first = true;
      for (const auto& e : *v.list()) {
        if (!first) out += literal ? ", " : " ";
        first = false;
        AppendString(out, e, literal);
      }
      out += literal ? "}" : "]";
      return;
    }
    case Value::Kind::kMap: {
      out += literal ? "map[string]value{" : "map[";
      bool first = true;
      for (const auto& [k, e] : *v.map()) {
        if (!first) out += literal ? ", " : " ";
        first = false;
        out += literal ? util::Quote(k) : k;
        out += ':';
        AppendString(out, e, literal);
      }
      out += literal ? "}" : "]";
      return;
    }
  }
}

}  // namespace

std::string Value::String() const {
  std::string out;
  AppendString(out, *this, false);
  return out;
}

std::string Value::Literal() const {
  std::string out;
  AppendString(out, *this, true);
  return out;
}

}  // namespace kelvane::cascara
