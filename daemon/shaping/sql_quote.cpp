/*
 * Expands an SQL statement by reading the configured text in step with the template expansion. For
 * each placeholder, the hook in expandSqlStatement lets one SqlScanner read the text up to it,
 * appends the value in the form that the state reached there demands, and jumps past the
 * placeholder. The scanner never reads the values themselves, so its state stays right only while
 * a rendering neither opens nor ends a literal, identifier or comment. Its position only moves
 * forward, so placeholders must arrive in text order.
 */
#include "shaping/sql_quote.h"

#include "shaping/template.h"

namespace tq {

namespace {

// Where the placeholder that starts at `begin` ends: the grammar is
// "{{" + one or more non-"}" + "}}", so its first "}" is the end.
size_t placeholderEnd(std::string_view text, size_t begin) { return text.find('}', begin + 2) + 2; }

// The byte at `i`, or NUL past the end.
char at(std::string_view s, size_t i) { return i < s.size() ? s[i] : '\0'; }

enum class SqlKind { Code, Single, Double, Backtick, Bracket, LineComment, BlockComment };

// Each digits() call must consume at least one digit, so "", ".5", "5." and "1e" fail and end up
// as string literals, while "-1.5e+3" passes. Size is not checked: any count of digits goes into
// the statement unchanged.
bool isPlainNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digits()) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// Escapes `r` for the inside of a literal (or identifier) quoted with `q`.
void appendSqlEscaped(std::string& out, std::string_view r, char q, SqlDialect dialect) {
  for (char c : r) {
    if (c == q) {
      out += q;
      out += q;
    } else if (dialect == SqlDialect::MariaDB && c == '\\') {
      // A value ending in a backslash would otherwise escape the closing quote and let the literal
      // run on into the configured text.
      out += "\\\\";
    } else if (dialect == SqlDialect::MariaDB && c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
}

class SqlScanner {
 public:
  SqlScanner(std::string_view text, SqlDialect dialect) : text_(text), dialect_(dialect) {}

  // Ends exactly on `limit`, the "{{" of a placeholder: no multi-character token tested in step()
  // contains "{", and a backslash just before the limit is handled separately there.
  void advanceTo(size_t limit) {
    pendingBackslash_ = false;
    while (pos_ < limit) step(limit);
  }

  // Leaves kind_ alone, so the text after the placeholder is read in the same state as the text
  // before it.
  void skipPlaceholder(size_t end) {
    pos_ = end;
    pendingBackslash_ = false;
  }

  // `out` must already end with the configured text before the placeholder, because the "-" and
  // comment checks look at its last characters. A missing name arrives as the text "null"; only
  // bare code turns it into NULL, the other states write that text.
  void render(std::string& out, std::string_view r, bool found) const {
    const bool maria = dialect_ == SqlDialect::MariaDB;
    switch (kind_) {
      case SqlKind::Code:
        if (!found) {
          out += "NULL";
        } else if (isPlainNumber(r)) {
          // "5-{{n}}" with n = -1 must not become the comment "5--1".
          bool paren = r[0] == '-' && !out.empty() && out.back() == '-';
          if (paren) out += '(';
          out += r;
          if (paren) out += ')';
        } else {
          out += sqlStringLiteral(r, dialect_);
        }
        return;
      case SqlKind::Single:
      case SqlKind::Double:
        if (pendingBackslash_) {
          // The configured backslash escapes our first character (MariaDB).
          if (r.empty()) {
            // With nothing to escape, the configured backslash would take the closing quote, so a
            // second one pairs with it: '\{{x}}' becomes '\\'.
            out += '\\';
          } else {
            out += r[0];
            r.remove_prefix(1);
          }
        }
        appendSqlEscaped(out, r, kind_ == SqlKind::Single ? '\'' : '"', dialect_);
        return;
      case SqlKind::Backtick:
        for (char c : r) {
          if (c == '`') out += '`';
          out += c;
        }
        return;
      case SqlKind::Bracket:
        for (char c : r) {
          if (c != ']') out += c;
        }
        return;
      case SqlKind::LineComment:
        for (char c : r) out += c == '\n' || c == '\r' ? ' ' : c;
        return;
      case SqlKind::BlockComment: {
        if (!r.empty()) {
          if ((r[0] == '/' && out.ends_with('*')) || (maria && out.ends_with("/*"))) out += ' ';
        }
        for (size_t i = 0; i < r.size(); ++i) {
          out += r[i];
          if (r[i] == '*' && (i + 1 == r.size() || r[i + 1] == '/')) out += ' ';
        }
        return;
      }
    }
  }

 private:
  void step(size_t limit) {
    const char c = text_[pos_];
    const char n = at(text_, pos_ + 1);
    const bool maria = dialect_ == SqlDialect::MariaDB;
    switch (kind_) {
      case SqlKind::Code:
        if (c == '\'') {
          kind_ = SqlKind::Single;
        } else if (c == '"') {
          kind_ = SqlKind::Double;
        } else if (c == '`') {
          kind_ = SqlKind::Backtick;
        } else if (c == '[' && !maria) {
          kind_ = SqlKind::Bracket;
        } else if (c == '-' && n == '-') {
          // MariaDB wants a blank or control character after "--".
          auto third = static_cast<unsigned char>(at(text_, pos_ + 2));
          // at() gives NUL past the end, so a closing "--" counts as a comment. In MariaDB "--5"
          // stays code and is passed one "-" at a time.
          if (!maria || third <= 0x20 || third == 0x7f) {
            kind_ = SqlKind::LineComment;
            pos_ += 2;
            return;
          }
        } else if (c == '#' && maria) {
          kind_ = SqlKind::LineComment;
        } else if (c == '/' && n == '*') {
          // MariaDB runs the inside of /*! ... */ and /*M! ... */.
          char n2 = at(text_, pos_ + 2);
          if (maria && n2 == '!') {
            execComment_ = true;
            pos_ += 3;
          } else if (maria && n2 == 'M' && at(text_, pos_ + 3) == '!') {
            execComment_ = true;
            pos_ += 4;
          } else {
            kind_ = SqlKind::BlockComment;
            pos_ += 2;
          }
          return;
        } else if (c == '*' && n == '/' && execComment_) {
          execComment_ = false;
          pos_ += 2;
          return;
        }
        ++pos_;
        return;
      case SqlKind::Single:
      case SqlKind::Double: {
        const char q = kind_ == SqlKind::Single ? '\'' : '"';
        if (c == '\\' && maria) {
          // Skipping two characters here would step into the placeholder. The flag tells render()
          // that the value's first character is the one being escaped.
          if (pos_ + 1 == limit) {
            pendingBackslash_ = true;
            ++pos_;
          } else {
            pos_ += 2;
          }
          return;
        }
        if (c == q) {
          // A doubled quote is a quote character within the literal, so both are passed and the
          // state is kept.
          if (n == q) {
            pos_ += 2;
            return;
          }
          kind_ = SqlKind::Code;
        }
        ++pos_;
        return;
      }
      case SqlKind::Backtick:
        if (c == '`') {
          if (n == '`') {
            pos_ += 2;
            return;
          }
          kind_ = SqlKind::Code;
        }
        ++pos_;
        return;
      case SqlKind::Bracket:
        if (c == ']') kind_ = SqlKind::Code;
        ++pos_;
        return;
      case SqlKind::LineComment:
        if (c == '\n') kind_ = SqlKind::Code;
        ++pos_;
        return;
      case SqlKind::BlockComment:
        if (c == '*' && n == '/') {
          kind_ = SqlKind::Code;
          pos_ += 2;
          return;
        }
        ++pos_;
        return;
    }
  }

  std::string_view text_;
  SqlDialect dialect_;
  size_t pos_ = 0;
  SqlKind kind_ = SqlKind::Code;
  bool execComment_ = false;  // inside MariaDB's /*! ... */ (read as code)
  bool pendingBackslash_ = false;
};

}  // namespace

std::string sqlStringLiteral(std::string_view s, SqlDialect dialect) {
  std::string out = "'";
  appendSqlEscaped(out, s, '\'', dialect);
  out += '\'';
  return out;
}

Result<std::string> expandSqlStatement(std::string_view text, std::span<const VarMap* const> maps,
                                       SqlDialect dialect) {
  SqlScanner scanner(text, dialect);
  // The hook cannot stop the expansion, so the first refusal is kept, the rest is still expanded,
  // and the result is dropped.
  std::optional<Error> refused;
  std::string expanded = expandByTemplate(
      text, maps, [&](std::string& out, size_t begin, std::string_view r, bool found) {
        scanner.advanceTo(begin);
        const size_t end = placeholderEnd(text, begin);
        // Limits the NUL search to this rendering; a NUL in the configured text does not cause a
        // refusal.
        const size_t from = out.size();
        scanner.render(out, r, found);
        // A NUL that stays a NUL (only MariaDB's literals write it \0)
        // would end the statement where the client library reads it.
        if (!refused && out.find('\0', from) != std::string::npos) {
          refused = nulByteRefusal(text.substr(begin, end - begin));
        }
        scanner.skipPlaceholder(end);
      });
  if (refused) return std::unexpected(*refused);
  return expanded;
}

Result<std::string> expandSqlStatement(std::string_view text, const VarMap& vars,
                                       SqlDialect dialect) {
  const VarMap* maps[] = {&vars};
  return expandSqlStatement(text, maps, dialect);
}

}  // namespace tq
