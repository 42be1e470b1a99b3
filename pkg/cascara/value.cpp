#include "pkg/cascara/value.h"

#include "pkg/cascara/cast.h"
#include "pkg/util/strfmt.h"

namespace kelvane::cascara {

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::None:
      return true;
    case Value::Kind::StringList:
      return *a.strings() == *b.strings();
    case Value::Kind::List:
      return *a.list() == *b.list();
    case Value::Kind::Map:
      return *a.map() == *b.map();
    case Value::Kind::Float:
      return *a.floating() == *b.floating();
    default:
      return a.v_ == b.v_;
  }
}

std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::None:
      return "<nil>";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Int:
      return "int";
    case Value::Kind::Uint:
      return "uint64";
    case Value::Kind::Float:
      return "float64";
    case Value::Kind::String:
      return "string";
    case Value::Kind::Duration:
      return "duration";
    case Value::Kind::Time:
      return "time";
    case Value::Kind::StringList:
      return "[]string";
    case Value::Kind::List:
      return "[]value";
    case Value::Kind::Map:
      return "map[string]value";
  }
  return "?";
}

std::string_view Value::TypeName() const { return KindName(kind()); }

namespace {

void AppendString(std::string& out, const Value& v, bool literal) {
  switch (v.kind()) {
    case Value::Kind::None:
      out += "<nil>";
      return;
    case Value::Kind::Bool:
      out += *v.boolean() ? "true" : "false";
      return;
    case Value::Kind::Int:
      out += std::to_string(*v.integer());
      return;
    case Value::Kind::Uint:
      out += std::to_string(*v.unsigned_integer());
      return;
    case Value::Kind::Float:
      out += util::FormatFloatShortest(*v.floating());
      return;
    case Value::Kind::String:
      if (literal) {
        out += util::Quote(*v.string());
      } else {
        out += *v.string();
      }
      return;
    case Value::Kind::Duration:
      out += util::FormatDuration(*v.duration());
      return;
    case Value::Kind::Time:
      out += FormatTime(*v.time());
      return;
    case Value::Kind::StringList: {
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
    case Value::Kind::List: {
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
    case Value::Kind::Map: {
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
