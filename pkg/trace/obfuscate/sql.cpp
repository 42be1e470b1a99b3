#include "pkg/util/nlohmann/json.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "pkg/trace/features/features.h"
#include "pkg/trace/obfuscate/query_cache.h"
#include "pkg/trace/obfuscate/sql_impl.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/utf8.h"

namespace kelvane::obfuscate {
namespace {

// A filter's answer: the kind, and the text unless the token is dropped.
struct Filtered {
  // Stays meaningful after the text is dropped, because the next token is judged by it.
  TokenKind kind;
  // May view a filter's own buffer, so it has to be written out before the next token enters that
  // filter.
  std::string_view text;
  bool present = true;
};

// The filters rewrite the token in place, field by field: copies of the
// whole struct right after its fields were stored stall on the store
// forwarding, which cost a third of the obfuscation time.
void Set(Filtered& t, TokenKind kind, std::string_view text) {
  t.kind = kind;
  t.text = text;
  t.present = true;
}
void SetDropped(Filtered& t, TokenKind kind) {
  t.kind = kind;
  t.text = {};
  t.present = false;
}

constexpr std::string_view kQuestion = "?";

bool StartsWithLetter(std::string_view text);

class DiscardFilter {
 public:
  explicit DiscardFilter(bool keepAlias) : keepAlias_(keepAlias) {}

  // Removes comments, semicolons and, unless aliases are kept, AS with the alias after it. It
  // recognises the alias only by the previous kind, so "a AS b" leaves "a". An error ends the
  // whole attempt.
  [[nodiscard]] util::Error Filter(Filtered& t, TokenKind last) {
    if (last == kAs) {
      if (t.kind == '[') {
        if (keepAlias_) bracket_.assign("[");
        SetDropped(t, kFilteredBracketedIdentifier);
        return {};
      }
      if (keepAlias_) return {};
      SetDropped(t, kFiltered);
      return {};
    }
    if (last == kFilteredBracketedIdentifier) {
      if (t.kind == kID) {
        if (keepAlias_) {
          // A size above 1 means that a word already follows the bracket, so "[x" gets a space
          // before "y".
          if (bracket_.size() > 1) bracket_ += ' ';
          bracket_ += t.text;
        }
        SetDropped(t, kFilteredBracketedIdentifier);
        return {};
      }
      if (t.kind == ']') {
        // With aliases kept, the bracketed alias is written whole ("[x y]").
        if (keepAlias_) {
          bracket_ += ']';
          Set(t, ']', bracket_);
          return {};
        }
        SetDropped(t, kFiltered);
        return {};
      }
      return util::Error(util::Sprintf("expected identifier in bracketed filter, got %d", t.kind));
    }
    switch (t.kind) {
      case ';':
        // The groupable kind lets GroupingFilter count the semicolon as part of a run instead of
        // resetting on it.
        SetDropped(t, kFilteredGroupable);
        return {};
      case kComment:
        SetDropped(t, kFiltered);
        return {};
      case kAs:
        if (keepAlias_) return {};
        // Dropped but still of kind kAs, so that the next token is known to be the alias.
        SetDropped(t, kAs);
        return {};
      default:
        return {};
    }
  }

 private:
  bool keepAlias_;
  std::string bracket_;
};

// Collects table names and marks their tokens as kTableName. It runs before ReplaceFilter, so the
// list keeps digits that the query text may lose: "users_1" here, "users_?" there.
class TableFinderFilter {
 public:
  // The finder judges a token by the last token that had text: a comment
  // (dropped earlier) between UPDATE or INTO and the name is passed over.
  void Filter(Filtered& t) {
    if (!t.present) return;
    const TokenKind expect = lastWithText_;
    lastWithText_ = t.kind;
    // After FROM or JOIN the text must start with a letter, so the parenthesis of a subquery is
    // not taken for a table. After UPDATE or INTO the next token with text is taken as it is.
    if (((expect == kFrom || expect == kJoin) && StartsWithLetter(t.text)) || expect == kUpdate || expect == kInto) {
      StoreName(t.text);
      lastWithText_ = kTableName;
      t.kind = kTableName;
      t.present = true;
    }
  }

  const std::string& CSV() const { return csv_; }

 private:
  void StoreName(std::string_view name) {
    // A name is listed once, at its first appearance.
    if (!seen_.emplace(name).second) return;
    if (!csv_.empty()) csv_ += ',';
    csv_ += name;
  }

  TokenKind lastWithText_ = 0;
  std::unordered_set<std::string> seen_;
  std::string csv_;
};

class ReplaceFilter {
 public:
  explicit ReplaceFilter(bool replaceDigits) : replaceDigits_(replaceDigits) {}

  void Filter(Filtered& t, TokenKind last) {
    // A double-quoted text right after '=' is treated as a value; elsewhere it may be an
    // identifier and is not masked by this rule.
    if (last == '=' && t.kind == kDoubleQuotedString) return Set(t, kFilteredGroupable, kQuestion);
    // Whatever follows SAVEPOINT is its name and is masked, even when it is a plain identifier.
    if (last == kSavepoint)
      return Set(t, t.kind == '(' ? kFilteredGroupableParenthesis : kFilteredGroupable, kQuestion);
    switch (t.kind) {
      case '?':
      case kNull:
      case kString:
      case kDollarQuotedString:
      case kNumber:
      case kBooleanLiteral:
      case kVariable:
      case kPreparedStatement:
      case kEscapeSequence:
        return Set(t, kFilteredGroupable, kQuestion);
      case kID:
      case kTableName:
        // Set marks the token as present, so a dropped one must not get there.
        if (replaceDigits_ && t.present) {
          // The token only holds a view, so the new text has to live in the filter.
          scratch_ = ReplaceDigits(t.text);
          return Set(t, t.kind, scratch_);
        }
        return;
      default:
        return;
    }
  }

 private:
  bool replaceDigits_;
  std::string scratch_;
};

// Collapses lists of masked values: "IN (1, 2, 3)" becomes "IN ( ? )", and "VALUES (1, 2), (3, 4)"
// becomes "VALUES ( ? )". filteredRun_ counts masked values since the last reset and groupCount_
// counts the groups that hold them; from the second group on, the parentheses go too.
class GroupingFilter {
 public:
  void Filter(Filtered& t, TokenKind last) {
    const bool groupable = t.kind == kFilteredGroupable || t.kind == kFilteredGroupableParenthesis;
    if ((last == '(' && groupable) || (t.kind == '(' && groupCount_ > 0)) groupCount_++;
    // The opening parenthesis was dropped as the start of another value group, but a name follows,
    // so it is put back with the name: "(1), (a" becomes "( ? ) ( a".
    if (groupCount_ > 0 && last == kFilteredGroupableParenthesis && t.kind == kID) {
      Reset();
      scratch_.assign("( ");
      scratch_ += t.text;
      return Set(t, kID, scratch_);
    }
    if (groupable) {
      if (++filteredRun_ > 1) return SetDropped(t, kFilteredGroupable);
      return;
    }
    // Commas after the first masked value would separate nothing, since the later values are
    // dropped.
    if (filteredRun_ > 0 && (t.kind == ',' || t.kind == '?')) return SetDropped(t, kFilteredGroupable);
    if (groupCount_ > 1) return SetDropped(t, t.kind == '(' ? kFilteredGroupableParenthesis : kFilteredGroupable);
    // Commas and parentheses may still lead to another group; any other token ends the list, and
    // the next value is written again.
    if (t.kind != ',' && t.kind != '(' && t.kind != ')') Reset();
  }

 private:
  void Reset() {
    filteredRun_ = 0;
    groupCount_ = 0;
  }

  int64_t filteredRun_ = 0;
  int64_t groupCount_ = 0;
  std::string scratch_;
};

bool StartsWithLetter(std::string_view text);

// The obfuscated text as it is written: a buffer sized ahead for the usual
// case (no longer than the query), grown when a token does not fit.
class OutputText {
 public:
  explicit OutputText(size_t expect) {
    // Sets the size without filling the bytes; p_ marks how much of the buffer holds real text.
    text_.resize_and_overwrite(expect + kSlack, [](char*, size_t n) { return n; });
    p_ = text_.data();
    end_ = p_ + text_.size();
  }

  bool Empty() const { return p_ == text_.data(); }

  // Writes a space first when `space`, then `t`.
  void Put(bool space, std::string_view t) {
    // The extra byte is needed even when no space is asked for, because the space is stored
    // regardless and then overwritten by the token.
    if (static_cast<size_t>(end_ - p_) < t.size() + 1) Grow(t.size() + 1);
    *p_ = ' ';
    p_ += space ? 1 : 0;
    CopyShort(p_, t);
    p_ += t.size();
  }

  std::string Take() && {
    // Cuts off the unused tail, which was never written or holds a stray space.
    text_.resize(static_cast<size_t>(p_ - text_.data()));
    return std::move(text_);
  }

 private:
  static constexpr size_t kSlack = 16;

  // Most tokens are a few bytes: copied by two overlapping moves of a
  // fixed width (reading nothing outside t) rather than a call.
  static void CopyShort(char* to, std::string_view t) {
    const char* from = t.data();
    const size_t n = t.size();
    if (n >= 8) {
      if (n > 16) {
        std::memcpy(to, from, n);
        return;
      }
      Move<8>(to, from);
      // The second move ends at the last byte and overlaps the first: 11 bytes are copied as 0 to
      // 7 and 3 to 10.
      Move<8>(to + n - 8, from + n - 8);
    } else if (n >= 4) {
      Move<4>(to, from);
      Move<4>(to + n - 4, from + n - 4);
    } else if (n >= 2) {
      Move<2>(to, from);
      Move<2>(to + n - 2, from + n - 2);
    } else if (n == 1) {
      *to = *from;
    }
  }
  template <size_t N>
  static void Move(char* to, const char* from) {
    char tmp[N];
    std::memcpy(tmp, from, N);
    std::memcpy(to, tmp, N);
  }

  void Grow(size_t need) {
    const size_t used = static_cast<size_t>(p_ - text_.data());
    // Doubling keeps repeated growth cheap; the second term covers a token longer than the doubled
    // buffer.
    const size_t size = std::max(text_.size() * 2, used + need);
    text_.resize_and_overwrite(size, [](char*, size_t n) { return n; });
    // The resize may move the buffer, so both pointers are derived anew from the saved length.
    p_ = text_.data() + used;
    end_ = text_.data() + text_.size();
  }

  std::string text_;
  // Points into text_, so a copied OutputText would write to the other object's buffer.
  char* p_;
  char* end_;
};

}  // namespace

// Either switch is enough; it supplies the default for callers that pass no options.
bool ReplaceDigitsBySwitch() { return features::Has("quantize_sql_tables") || features::Has("replace_sql_digits"); }

std::expected<ObfuscatedQuery, util::Error> AttemptObfuscation(SQLTokenizer& tok) {
  return AttemptObfuscationWithOptions(tok, SQLOptions{.ReplaceDigits = ReplaceDigitsBySwitch()});
}

// Runs one full pass over the tokenizer and returns either the whole text or an error, never a
// partial text. The filters hold state for a single query, so they are created anew here.
std::expected<ObfuscatedQuery, util::Error> AttemptObfuscationWithOptions(SQLTokenizer& tok, const SQLOptions& opts) {
  const bool tables = features::Has("table_names");
  DiscardFilter discard(features::Has("keep_sql_alias"));
  TableFinderFilter finder;
  ReplaceFilter replace(opts.ReplaceDigits);
  GroupingFilter grouping;
  OutputText out(tok.TextSize());
  TokenKind last = 0;
  for (;;) {
    TokenKind kind;
    const std::string_view text = tok.Next(kind);
    if (kind == kEndOfInput) break;
    if (kind == kLexError) {
      if (const auto& err = tok.Err()) return std::unexpected(util::Error(*err));
      // A malformed leading-zero number ("08") records no message.
      return std::unexpected(
          util::Error(util::Sprintf("at position %d: invalid number %q", tok.Pos(), std::string(text))));
    }
    Filtered f{kind, text};
    if (util::Error err = discard.Filter(f, last)) return std::unexpected(std::move(err));
    if (tables) finder.Filter(f);
    replace.Filter(f, last);
    grouping.Filter(f, last);
    // No space goes before the first text, before a comma, or between ':' and '=', so "a , b = 1"
    // is written "a, b = ?" and ":=" stays together.
    if (f.present) out.Put(!out.Empty() && f.kind != ',' && !(f.kind == '=' && last == ':'), f.text);
    // Taken after the filters and also for dropped tokens; alias removal and grouping depend on
    // it.
    last = f.kind;
  }
  // A query made up only of comments or semicolons ends here as an error, just like an empty one.
  if (out.Empty()) return std::unexpected(util::Error("result is empty"));
  return ObfuscatedQuery{std::move(out).Take(), finder.CSV()};
}

namespace {

// Decodes the first character instead of testing the first byte, so a multi-byte letter is judged
// as a whole.
bool StartsWithLetter(std::string_view text) {
  if (text.empty()) return false;
  uint32_t r;
  (void)util::DecodeRune(text, 0, &r);
  return IsLetterRune(r);
}

}  // namespace

std::expected<ObfuscatedQuery, util::Error> Obfuscator::ObfuscateSQLStringUncached(std::string_view sql,
                                                                                   const SQLOptions& opts) {
  // Starts with the escape mode that last worked. Whether a backslash escapes inside a literal
  // changes where the literal ends, so the wrong mode can make a valid query fail.
  const bool mode = sqlLiteralEscapes_.load() == 1;
  SQLTokenizer first(sql, mode);
  auto result = AttemptObfuscationWithOptions(first, opts);
  // Without an escape in the text the other mode would read it the same way, so a retry is
  // pointless.
  if (result || !first.SeenEscape()) return result;
  SQLTokenizer second(sql, !mode);
  auto retry = AttemptObfuscationWithOptions(second, opts);
  // When both modes fail, the caller gets the first error and the stored mode stays.
  if (!retry) return result;
  // Later queries start with the mode that has just succeeded.
  sqlLiteralEscapes_.store(mode ? 0 : 1);
  return retry;
}

std::expected<ObfuscatedQuery, util::Error> Obfuscator::ObfuscateSQLString(std::string_view sql) {
  return ObfuscateSQLStringWithOptions(sql, SQLOptions{.ReplaceDigits = ReplaceDigitsBySwitch()});
}

namespace {

// The last text a thread obfuscated without the query cache, with all that
// its result depends on. Traces repeat their queries (a loop, one query per
// item of a list), so consecutive spans on a worker often carry the same
// text. Only passes that left the literal-escapes mode as they found it
// are kept, so that a repeat has no side effect to replay.
struct LastQuery {
  bool valid = false;
  bool replaceDigits = false;
  bool literalEscapes = false;
  bool tableNames = false;
  bool keepAlias = false;
  std::string sql;
  ObfuscatedQuery result;
};

LastQuery& ThreadLastQuery() {
  thread_local LastQuery last;
  return last;
}

}  // namespace

std::expected<ObfuscatedQuery, util::Error> Obfuscator::ObfuscateSQLStringWithOptions(std::string_view sql,
                                                                                      const SQLOptions& opts) {
  auto shared = ObfuscateSQLStringShared(sql, opts);
  if (!shared) return std::unexpected(std::move(shared.error()));
  // Copies the answer, so the caller may keep it across further calls.
  return **shared;
}

// The returned pointer refers to storage of the calling thread and holds only until that thread's
// next call, which may overwrite it. Callers copy what they need first.
std::expected<const ObfuscatedQuery*, util::Error> Obfuscator::ObfuscateSQLStringShared(std::string_view sql,
                                                                                        const SQLOptions& opts) {
  // The answer handed out when the memo below does not keep it.
  thread_local ObfuscatedQuery held;
  if (queryCache_->Enabled()) {
    // The options are part of the key: the same text asked with other
    // options gets its own answer.
    if (auto hit = queryCache_->Get(opts, sql)) {
      held = std::move(*hit);
      return &held;
    }
    auto result = ObfuscateSQLStringUncached(sql, opts);
    if (!result) return std::unexpected(std::move(result.error()));
    // A refused entry is no error; the answer is returned anyway. Failures are not stored, so a
    // query that cannot be parsed is tried again each time.
    queryCache_->Set(opts, sql, *result);
    held = std::move(*result);
    return &held;
  }
  const bool escapes = sqlLiteralEscapes_.load() == 1;
  const bool tableNames = features::Has("table_names");
  const bool keepAlias = features::Has("keep_sql_alias");
  LastQuery& last = ThreadLastQuery();
  // The cheap comparisons come first and the text last. The two switches take part because they
  // change the table list and the aliases in the result.
  if (last.valid && last.replaceDigits == opts.ReplaceDigits && last.literalEscapes == escapes &&
      last.tableNames == tableNames && last.keepAlias == keepAlias && last.sql == sql) {
    return &last.result;
  }
  auto result = ObfuscateSQLStringUncached(sql, opts);
  // Becomes false on a failure and when the retry changed the escape mode; either way the older
  // memo is given up too.
  last.valid = result && (sqlLiteralEscapes_.load() == 1) == escapes;
  if (!result) return std::unexpected(std::move(result.error()));
  if (!last.valid) {
    held = std::move(*result);
    return &held;
  }
  last.replaceDigits = opts.ReplaceDigits;
  last.literalEscapes = escapes;
  last.tableNames = tableNames;
  last.keepAlias = keepAlias;
  last.sql.assign(sql.data(), sql.size());
  last.result = std::move(*result);
  return &last.result;
}

std::expected<const ObfuscatedQuery*, util::Error> Obfuscator::ObfuscateSQLResource(std::string_view resource) {
  return ObfuscateSQLStringShared(resource, SQLOptions{.ReplaceDigits = ReplaceDigitsBySwitch()});
}

void Obfuscator::ObfuscateSQL(Span& span) {
  // A span without a resource is left untouched, tags included.
  if (span.Resource.empty()) return;
  auto result = ObfuscateSQLResource(span.Resource);
  if (!result) {
    log::Debugf("Error parsing SQL query: %v. Resource: %q", result.error().message(), span.Resource);
    if (!span.Meta) span.Meta.emplace();
    span.Meta->try_emplace("sql.query", "Non-parsable SQL query");
    span.Resource = "Non-parsable SQL query";
    return;
  }
  const ObfuscatedQuery& q = **result;
  span.Resource = q.Query;
  if (!q.TablesCSV.empty()) {
    if (!span.Meta) span.Meta.emplace();
    (*span.Meta)["sql.tables"] = q.TablesCSV;
  }
  if (span.Meta) {
    auto it = span.Meta->find("sql.query");
    if (it != span.Meta->end() && !it->second.empty()) return;
  }
  if (!span.Meta) span.Meta.emplace();
  (*span.Meta)["sql.query"] = q.Query;
}

// Replaces each run of digits with a single mark, so "a12b3" becomes "a?b?" and names that differ
// only in numbers become equal. The result is never longer than the input.
std::string ReplaceDigits(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inDigits = false;
  for (char ch : s) {
    if (ch >= '0' && ch <= '9') {
      if (!inDigits) out += '?';
      inDigits = true;
      continue;
    }
    inDigits = false;
    out += ch;
  }
  return out;
}

// Shrinks runs of spaces to one and drops them at both ends: "  a  b " becomes "a b". Tabs and
// newlines count as ordinary characters.
std::string CompactWhitespaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pendingSpace = false;
  for (char ch : s) {
    if (ch == ' ') {
      // Stays false while nothing has been written, which drops leading spaces; a trailing one is
      // never written because no character follows it.
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    out += ch;
  }
  return out;
}

// Writes the form that DecodeSQLOptions reads back.
std::string EncodeSQLOptions(const SQLOptions& o) {
  return o.ReplaceDigits ? R"({"replace_digits":true})" : R"({"replace_digits":false})";
}

// Changes o only when a boolean is given. Null, an empty object and unknown keys leave it as it
// was, so the caller's defaults survive; malformed JSON, including empty text, comes back as an
// error rather than an exception.
util::Error DecodeSQLOptions(std::string_view json, SQLOptions& o) {
  // The parser checks that only white space follows the value.
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return util::Error(e.what());
  }
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return util::Error(util::Sprintf("cannot read a JSON %s as SQL options", std::string(doc.type_name())));
  }
  for (const auto& [key, value] : doc.items()) {
    if (key != "replace_digits" || value.is_null()) continue;
    if (!value.is_boolean()) {
      return util::Error(
          util::Sprintf("cannot read a JSON %s as \"replace_digits\" (a boolean)", std::string(value.type_name())));
    }
    o.ReplaceDigits = value.get<bool>();
  }
  return {};
}

}  // namespace kelvane::obfuscate
