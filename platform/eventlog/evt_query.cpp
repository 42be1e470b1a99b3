/*
 * Turns query text into a tree of nested predicates by recursive descent, then wraps the root in
 * an immutable query object. The parser moves a single offset forward through the text, and the
 * first error ends the parse and is passed up unchanged with its offset. The current scope decides
 * which names are legal, while and/or and parentheses work the same in all scopes. Names and
 * values are copied into the predicates, so the result does not depend on the query text staying
 * alive.
 */
#include "platform/eventlog/evt_query.h"

#include <cctype>
#include <charconv>
#include <functional>
#include <vector>

namespace kelvane::platform::eventlog {
namespace {

using Pred = std::function<bool(const EventRecord&)>;

// An empty predicate stands for the plain "*" and matches every event; calling it unchecked would
// throw std::bad_function_call.
class Compiled final : public Query {
 public:
  explicit Compiled(Pred p) : p_(std::move(p)) {}
  bool Matches(const EventRecord& e) const override { return !p_ || p_(e); }

 private:
  Pred p_;
};

// Which bracket the parser is inside, and so which names Atom accepts.
enum class Scope { Top, System, EventData };

// Keeps i_ <= s_.size(), which the substr calls rely on: substr throws for a start beyond the end.
// Holds only a view, so the text must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  std::expected<Pred, std::string> All() {
    Blank();
    if (!Eat("*")) return Fail("expected *");
    Blank();
    if (AtEnd()) return Pred{};
    if (!Eat("[")) return Fail("expected [");
    auto p = Or(Scope::Top);
    if (!p) return p;
    if (!Eat("]")) return Fail("expected ]");
    Blank();
    // Text left after the closing bracket is an error, so a second "*[...]" joined with "and" is
    // refused; the "and" belongs inside the one outer bracket.
    if (!AtEnd()) return Fail("unexpected text");
    return p;
  }

 private:
  std::unexpected<std::string> Fail(std::string_view what) const {
    return std::unexpected(std::string(what) + " at offset " + std::to_string(i_));
  }
  bool AtEnd() const { return i_ >= s_.size(); }
  void Blank() {
    while (!AtEnd() && std::isspace(static_cast<unsigned char>(s_[i_]))) i_++;
  }
  // Skips blanks even when the token does not match, but consumes the token only on success, so
  // callers can try alternatives in turn.
  bool Eat(std::string_view t) {
    Blank();
    if (s_.substr(i_, t.size()) != t) return false;
    i_ += t.size();
    return true;
  }
  // A keyword followed by something that cannot continue a name.
  bool Word(std::string_view w) {
    Blank();
    if (s_.substr(i_, w.size()) != w) return false;
    const size_t j = i_ + w.size();
    // Keeps "or" from matching the start of "order", and "Level" that of "Levels".
    if (j < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[j])) || s_[j] == '_')) return false;
    i_ = j;
    return true;
  }
  std::expected<std::string, std::string> Quoted() {
    Blank();
    if (AtEnd() || (s_[i_] != '\'' && s_[i_] != '"')) return Fail("expected a quoted text");
    const char q = s_[i_++];
    // There are no escapes: the text runs to the next quote of the same kind, so a value holding '
    // has to be written in double quotes.
    const size_t end = s_.find(q, i_);
    if (end == std::string_view::npos) return Fail("unterminated text");
    std::string out(s_.substr(i_, end - i_));
    i_ = end + 1;
    return out;
  }

  // Each operand is a whole "and" chain, so "and" binds tighter: "a or b and c" reads as a or (b
  // and c). Parentheses override this through Atom.
  std::expected<Pred, std::string> Or(Scope sc) {
    auto l = And(sc);
    if (!l) return l;
    Pred p = std::move(*l);
    while (Word("or")) {
      auto r = And(sc);
      if (!r) return r;
      // The old predicate is moved into the new one, which makes chains group to the left and
      // keeps short-circuit evaluation in written order.
      p = [a = std::move(p), b = std::move(*r)](const EventRecord& e) { return a(e) || b(e); };
    }
    return p;
  }
  std::expected<Pred, std::string> And(Scope sc) {
    auto l = Atom(sc);
    if (!l) return l;
    Pred p = std::move(*l);
    while (Word("and")) {
      auto r = Atom(sc);
      if (!r) return r;
      p = [a = std::move(p), b = std::move(*r)](const EventRecord& e) { return a(e) && b(e); };
    }
    return p;
  }
  std::expected<Pred, std::string> Bracketed(Scope inner) {
    if (!Eat("[")) return Fail("expected [");
    auto p = Or(inner);
    if (!p) return p;
    if (!Eat("]")) return Fail("expected ]");
    return p;
  }
  std::expected<Pred, std::string> Atom(Scope sc) {
    if (Eat("(")) {
      // The scope is passed on unchanged, so a group may hold just what is legal around it.
      auto p = Or(sc);
      if (!p) return p;
      if (!Eat(")")) return Fail("expected )");
      return p;
    }
    switch (sc) {
      case Scope::Top:
        if (Word("System")) return Bracketed(Scope::System);
        if (Word("EventData")) return Bracketed(Scope::EventData);
        return Fail("expected System or EventData");
      case Scope::System:
        if (Word("Provider")) {
          if (!Eat("[") || !Eat("@Name") || !Eat("=")) return Fail("expected [@Name=");
          auto name = Quoted();
          if (!name) return std::unexpected(name.error());
          if (!Eat("]")) return Fail("expected ]");
          return Pred([n = *name](const EventRecord& e) { return e.provider == n; });
        }
        // Only the low 16 bits are compared: a stored id of 65536 + 7036 matches EventID=7036.
        if (Word("EventID")) return Compare([](const EventRecord& e) -> uint64_t { return e.eventID & 0xffff; });
        if (Word("Level")) return Compare([](const EventRecord& e) -> uint64_t { return e.level; });
        if (Word("Task")) return Compare([](const EventRecord& e) -> uint64_t { return e.task; });
        return Fail("expected Provider, EventID, Level or Task");
      case Scope::EventData: {
        if (!Word("Data") || !Eat("[") || !Eat("@Name") || !Eat("=")) return Fail("expected Data[@Name=");
        auto key = Quoted();
        if (!key) return std::unexpected(key.error());
        if (!Eat("]") || !Eat("=")) return Fail("expected ]=");
        auto value = Quoted();
        if (!value) return std::unexpected(value.error());
        return Pred([k = *key, v = *value](const EventRecord& e) {
          // Any one pair with this name and value is enough, so a repeated name matches on each of
          // its values; an event without the name does not match.
          for (const auto& [n, x] : e.data) {
            if (n == k && x == v) return true;
          }
          return false;
        });
      }
    }
    return Fail("unexpected");
  }
  std::expected<Pred, std::string> Compare(std::function<uint64_t(const EventRecord&)> field) {
    int op = -1;  // 0 =, 1 !=, 2 <, 3 <=, 4 >, 5 >=
    // Two-character operators are tried first; otherwise "<=2" would be taken as "<" and then fail
    // on "=2".
    if (Eat("!=")) op = 1;
    else if (Eat("<=")) op = 3;
    else if (Eat(">=")) op = 5;
    else if (Eat("=")) op = 0;
    else if (Eat("<")) op = 2;
    else if (Eat(">")) op = 4;
    else return Fail("expected a comparison");
    // from_chars does not skip blanks itself. It also refuses a minus sign for an unsigned type
    // and reports a number beyond 64 bits, so both end as parse errors.
    Blank();
    uint64_t n = 0;
    const char* b = s_.data() + i_;
    auto [end, ec] = std::from_chars(b, s_.data() + s_.size(), n);
    if (ec != std::errc() || end == b) return Fail("expected a number");
    i_ += static_cast<size_t>(end - b);
    return Pred([field = std::move(field), op, n](const EventRecord& e) {
      const uint64_t v = field(e);
      switch (op) {
        case 0: return v == n;
        case 1: return v != n;
        case 2: return v < n;
        case 3: return v <= n;
        case 4: return v > n;
        default: return v >= n;
      }
    });
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::expected<std::shared_ptr<const Query>, std::string> ParseQuery(std::string_view text) {
  Parser p(text);
  auto pred = p.All();
  if (!pred) return std::unexpected(pred.error());
  return std::make_shared<Compiled>(std::move(*pred));
}

}  // namespace kelvane::platform::eventlog
