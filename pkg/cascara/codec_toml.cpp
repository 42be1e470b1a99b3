/*
 * Reads TOML text into a Map and writes a Map as TOML through the cpptoml node tree. Reading first
 * bounds the nesting with TooDeep, then parses, then converts nodes with FromToml. Writing builds
 * nodes through TableOf and ToToml, which call each other for nested maps, and prints them in
 * EmitToml. Before that, SurvivesToml sends doubtful texts through the writer and the reader to
 * see whether they come back unchanged. Library exceptions become errors with a "toml: " prefix.
 */
#include <cpptoml.h>

#include <chrono>
#include <cmath>
#include <sstream>

#include "pkg/cascara/cast.h"
#include "pkg/cascara/codecs.h"
#include "pkg/util/strfmt.h"

namespace kelvane::cascara {
namespace {

constexpr int kMaxTOMLDepth = 512;

// The parser descends recursively into arrays and inline tables: refuse
// nesting deep enough to matter before it sees the document.
bool TooDeep(std::string_view text) {
  // A single pass that tracks just enough syntax to tell real brackets from those in comments and
  // quoted text. A table header such as [a] opens and closes on its own line, so it adds nothing
  // lasting to the depth.
  int depth = 0;
  char quote = 0;
  bool comment = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (comment) {
      comment = c != '\n';
      continue;
    }
    if (quote) {
      // A backslash hides the next character in double quotes only. In single quotes it is an
      // ordinary character, so 'C:\' ends at its second quote.
      if (c == '\\' && quote == '"') {
        i++;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '#') {
      comment = true;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxTOMLDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket must not take the depth below zero, or the nesting after it would
      // be counted too low.
      depth--;
    }
  }
  return false;
}

// Builds a UTC time point from calendar fields. Gives nullopt for a day the calendar lacks, such
// as 30 February, and for a time outside the range of 64-bit nanoseconds; FromToml then keeps the
// value as text.
std::optional<util::Time> MakeTime(int y, int mo, int d, int h, int mi, int s, int us, int off_minutes) {
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  // The offset is subtracted because local time is UTC plus offset: 07:00 at +120 minutes is 05:00
  // UTC.
  int64_t secs = sys_days(ymd).time_since_epoch().count() * 86400LL + h * 3600 + mi * 60 + s - off_minutes * 60LL;
  // Checked before the multiplication by 1000000000, which would overflow for far dates. The limit
  // also leaves room for the fraction added afterwards.
  if (secs > 9223372035 || secs < -9223372035) return std::nullopt;
  return util::Time(util::Duration(secs * 1000000000 + us * 1000LL));
}

// Containers are converted recursively, scalars by trying one type after another. A null node
// gives an empty Value.
Value FromToml(const std::shared_ptr<cpptoml::base>& b) {
  if (!b) return Value();
  if (b->is_table()) {
    Map m;
    for (const auto& [k, v] : *b->as_table()) m.insert_or_assign(k, FromToml(v));
    return Value(std::move(m));
  }
  if (b->is_table_array()) {
    List list;
    for (const auto& t : b->as_table_array()->get()) list.push_back(FromToml(t));
    return Value(std::move(list));
  }
  if (b->is_array()) {
    List list;
    for (const auto& e : b->as_array()->get()) list.push_back(FromToml(e));
    return Value(std::move(list));
  }
  if (auto v = b->as<std::string>()) return Value(v->get());
  // Integers must be tried before doubles: the library's as<double> also accepts an integer node,
  // so in the other order 3 would become 3.0.
  if (auto v = b->as<int64_t>()) return Value(v->get());
  if (auto v = b->as<double>()) return Value(v->get());
  if (auto v = b->as<bool>()) return Value(v->get());
  if (auto v = b->as<cpptoml::offset_datetime>()) {
    const auto& t = v->get();
    // The minutes take the sign of the hours. For -05:30 this gives -5 * 60 - 30 = -330, and
    // MakeTime then turns 12:00 into 17:30 UTC. With zero hours the minutes keep their own sign.
    int off = t.hour_offset * 60 + (t.hour_offset < 0 ? -std::abs(t.minute_offset) : t.minute_offset);
    if (auto tp = MakeTime(t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond, off)) return Value(*tp);
  }
  if (auto v = b->as<cpptoml::local_datetime>()) {
    const auto& t = v->get();
    // A date-time without an offset is read as UTC, and a bare date below as midnight UTC.
    if (auto tp = MakeTime(t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond, 0)) return Value(*tp);
  }
  if (auto v = b->as<cpptoml::local_date>()) {
    const auto& t = v->get();
    if (auto tp = MakeTime(t.year, t.month, t.day, 0, 0, 0, 0, 0)) return Value(*tp);
  }
  // Local times of day, and dates outside what a time point holds, as text.
  std::ostringstream out;
  cpptoml::toml_writer w(out);
  b->accept(w);
  return Value(out.str());
}

std::expected<std::shared_ptr<cpptoml::base>, util::Error> ToToml(const Value& v, const std::string& key);

std::expected<std::shared_ptr<cpptoml::table>, util::Error> TableOf(const Map& m) {
  auto t = cpptoml::make_table();
  for (const auto& [k, e] : m) {
    // TOML has no null, so a key with an empty value is left out of the table. An empty value
    // inside a list cannot be dropped without moving its neighbours, and ToToml reports it as an
    // error.
    if (e.IsNone()) continue;
    auto b = ToToml(e, k);
    if (!b) return std::unexpected(b.error());
    t->insert(k, *b);
  }
  return t;
}

// The key serves error messages only; list elements are converted under the key of their list.
std::expected<std::shared_ptr<cpptoml::base>, util::Error> ToToml(const Value& v, const std::string& key) {
  switch (v.kind()) {
    case Value::Kind::None:
      return std::unexpected(util::Errorf("toml: cannot write an empty value for %q", key));
    case Value::Kind::Bool:
      // With the type spelled out, make_value takes an rvalue reference, so the cast here and
      // those below supply a temporary copy.
      return cpptoml::make_value<bool>(bool(*v.boolean()));
    case Value::Kind::Int:
      return cpptoml::make_value<int64_t>(int64_t(*v.integer()));
    case Value::Kind::Uint:
      if (*v.unsigned_integer() > static_cast<uint64_t>(INT64_MAX)) {
        return std::unexpected(util::Errorf("toml: %d does not fit a TOML integer (key %q)", *v.unsigned_integer(), key));
      }
      return cpptoml::make_value<int64_t>(static_cast<int64_t>(*v.unsigned_integer()));
    case Value::Kind::Float:
      return cpptoml::make_value<double>(double(*v.floating()));
    case Value::Kind::String:
      return cpptoml::make_value<std::string>(std::string(*v.string()));
    case Value::Kind::Duration:
      // Durations and times go out as quoted text and therefore read back as text values.
      return cpptoml::make_value<std::string>(util::FormatDuration(*v.duration()));
    case Value::Kind::Time:
      return cpptoml::make_value<std::string>(FormatRFC3339Nano(*v.time()));
    case Value::Kind::StringList: {
      auto a = cpptoml::make_array();
      for (const auto& s : *v.strings()) a->push_back(std::string(s));
      return a;
    }
    case Value::Kind::List: {
      const List& list = *v.list();
      // A list becomes an array of tables only if it has elements and they are all maps. An empty
      // list must stay a plain array, since an array of tables with no tables has no header to
      // write.
      bool tables = !list.empty();
      for (const auto& e : list) tables = tables && e.IsMap();
      if (tables) {
        auto ta = cpptoml::make_table_array();
        for (const auto& e : list) {
          auto t = TableOf(*e.map());
          if (!t) return std::unexpected(t.error());
          ta->push_back(*t);
        }
        return ta;
      }
      auto a = cpptoml::make_array();
      for (const auto& e : list) {
        auto b = ToToml(e, key);
        if (!b) return b;
        // The library throws when an array is added to a list that began with another type. That
        // exception is not caught here but in EmitToml, which turns it into an error.
        if ((*b)->is_array()) {
          a->push_back((*b)->as_array());
          continue;
        }
        // Arrays hold values of one type only.
        bool pushed = false;
        // What counts is the written type, not the kind of Value: a text and a duration may share
        // a list because both are strings by now. In [1, 2.5] the library throws on the second
        // push, pushed turns false and the list is refused below.
        if (auto s = (*b)->as<std::string>()) {
          pushed = true;
          try {
            a->push_back(s);
          } catch (const std::exception&) {
            pushed = false;
          }
        } else if (auto i = (*b)->as<int64_t>()) {
          pushed = true;
          try {
            a->push_back(i);
          } catch (const std::exception&) {
            pushed = false;
          }
        } else if ((*b)->is_value()) {
          // Floats and booleans are taken from the source element e, because strings and integers
          // have already been dealt with. A table among other values matches no branch and is
          // refused as well.
          if (auto f = e.floating()) {
            pushed = true;
            try {
              a->push_back(cpptoml::make_value<double>(double(*f)));
            } catch (const std::exception&) {
              pushed = false;
            }
          } else if (auto bo = e.boolean()) {
            pushed = true;
            try {
              a->push_back(cpptoml::make_value<bool>(bool(*bo)));
            } catch (const std::exception&) {
              pushed = false;
            }
          }
        }
        if (!pushed) return std::unexpected(util::Errorf("toml: the list %q mixes kinds of values", key));
      }
      return a;
    }
    case Value::Kind::Map: {
      auto t = TableOf(*v.map());
      if (!t) return std::unexpected(t.error());
      return std::shared_ptr<cpptoml::base>(*t);
    }
  }
  return std::unexpected(util::Error("toml: unknown value"));
}

}  // namespace

std::expected<Map, util::Error> ParseTomlDocument(std::string_view text) {
  // Must come before the parser is built and run, because the parser's own recursion is what the
  // limit bounds.
  if (TooDeep(text)) return std::unexpected(util::Error("toml: document nested too deeply"));
  try {
    std::istringstream in{std::string(text)};
    cpptoml::parser p(in);
    auto table = p.parse();
    Value v = FromToml(table);
    // The parser's root is a table, so FromToml gives a map here and map() has something to point
    // to. The Map is copied out before v goes away.
    return *v.map();
  } catch (const std::exception& e) {
    return std::unexpected(util::Error(std::string("toml: ") + e.what()));
  }
}

namespace {

// Kept apart from WriteTomlDocument so that SurvivesToml can write a probe without starting the
// text check again, which would recurse without end on the same text.
std::expected<std::string, util::Error> EmitToml(const Map& m) {
  try {
    auto t = TableOf(m);
    if (!t) return std::unexpected(t.error());
    std::ostringstream out;
    out << **t;
    return out.str();
  } catch (const std::exception& e) {
    return std::unexpected(util::Error(std::string("toml: ") + e.what()));
  }
}

// Whether a text written as a value and as a key reads back the same (the
// TOML library writes some control characters in a form it cannot read).
bool SurvivesToml(const std::string& text) {
  // Values and keys are written by different rules, so the text is tried in both places. A failed
  // write, a failed read or a changed map counts as not surviving.
  for (const Map& m : {Map{{"k", Value(text)}}, Map{{text, Value("v")}}}) {
    auto written = EmitToml(m);
    if (!written) return false;
    auto back = ParseTomlDocument(*written);
    if (!back || *back != m) return false;
  }
  return true;
}

}  // namespace

std::expected<std::string, util::Error> WriteTomlDocument(const Map& m) {
  if (util::Error err = CheckWritableTexts(m, "toml", SurvivesToml)) return std::unexpected(err);
  return EmitToml(m);
}

}  // namespace kelvane::cascara
