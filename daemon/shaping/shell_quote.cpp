#include "shaping/shell_quote.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "core/text.h"
#include "shaping/template.h"

namespace tq {

namespace {

// Where the placeholder that starts at `begin` ends: the grammar is
// "{{" + one or more non-"}" + "}}", so its first "}" is the end.
size_t placeholderEnd(std::string_view text, size_t begin) { return text.find('}', begin + 2) + 2; }

// The byte at `i`, or NUL past the end.
char at(std::string_view s, size_t i) { return i < s.size() ? s[i] : '\0'; }

bool isShellSafe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_@%+:,./-").find(c) != std::string_view::npos;
}

void appendSingleQuoted(std::string& out, std::string_view s) {
  out += '\'';
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
}

void appendShellWord(std::string& out, std::string_view s) {
  if (!s.empty() && std::all_of(s.begin(), s.end(), isShellSafe)) {
    out += s;
  } else {
    appendSingleQuoted(out, s);
  }
}

std::string replaceLineBreaks(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

struct HereDocument {
  std::string delimiter;
  bool quoted = false;     // some part of the delimiter was quoted: no expansions
  bool stripTabs = false;  // <<-
};

enum class ShKind { Command, Single, Ansi, Double, Comment, HereDoc };

struct ShFrame {
  ShKind kind = ShKind::Command;
  // Command frames.
  bool backquote = false;    // inside `...`
  bool paren = false;        // inside $(...), $((...)) or ((...)): ends at an unmatched ")"
  bool bracket = false;      // inside $[...] or a subscript name[...]: ends at an unmatched "]"
  bool brace = false;        // inside ${name:offset:length}: ends at an unmatched "}"
  bool dbracket = false;     // inside [[ ... ]]
  bool arith = false;        // the shell evaluates what is read here as arithmetic
  int depth = 0;             // open parentheses, brackets or braces (whichever ends the frame)
  bool inWord = false;       // the last thing read belongs to a word ("#" does not start a comment)
  size_t wordStart = 0;      // where the word being read started
  bool commandStart = true;  // the next word is a command's first
  bool letCommand = false;   // the command being read is "let": its arguments are arithmetic
  bool compound = false;     // inside name=(...): a "[" starting a word opens a subscript
  // The simple command being read, for the builtins that take variable names.
  std::string_view command;   // its name, once read
  std::string_view lastWord;  // the word read last
  bool optionsEnded = false;  // "--" or an argument that is no option was read
  bool integerAttr = false;   // declare -i (and typeset, local): values are arithmetic
  bool nameArg = false;       // the next word is a variable name (printf -v, read -a, test -v)
  bool optionArg = false;     // the next word is an option's argument (read -p PROMPT)
  bool standalone = false;    // a ((...)) or [[...]] command, not part of a word
  std::vector<HereDocument> pending;  // documents whose bodies start with the next line
  // HereDoc frames.
  HereDocument doc;
  bool lineStart = true;
};

// What the configured text has left open right before a placeholder.
enum class Pending { None, Backslash, Dollar };

// What bash makes of a placeholder's rendering where it stands.
enum class Role {
  Literal,       // a word or part of one
  Number,        // arithmetic: only a plain number
  Name,          // a variable name (printf -v, read, unset, declare, test -v)
  NameOrNumber,  // [[ -v ... ]]: a variable name or a positional parameter
};

// A plain number: an optional sign, decimal digits and an optional fraction.
bool isShellNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == start) return false;
  if (i < s.size() && s[i] == '.') {
    start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

bool isNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A variable name: a letter or "_", then letters, digits and "_" (ASCII).
bool isShellName(std::string_view s) {
  if (s.empty() || !isNameStart(s[0]) || static_cast<unsigned char>(s[0]) >= 0x80) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80 && isNameChar(c); });
}

// "name=" or "name+=" (what may stand before a command, or before "(" in a
// compound array assignment).
bool isAssignmentPrefix(std::string_view w) {
  if (w.empty() || w.back() != '=') return false;
  w.remove_suffix(1);
  if (!w.empty() && w.back() == '+') w.remove_suffix(1);
  return isShellName(w);
}
// Whether the word is an assignment: "name=..." or "name+=...".
bool isAssignmentWord(std::string_view w) {
  size_t eq = w.find('=');
  return eq != std::string_view::npos && isAssignmentPrefix(w.substr(0, eq + 1));
}

// The builtins that declare variables; -i makes their values arithmetic.
bool isDeclareCommand(std::string_view w) {
  return w == "declare" || w == "typeset" || w == "local" || w == "export" || w == "readonly";
}

// Words after which the next word still starts a command.
bool isReservedWord(std::string_view w) {
  static constexpr std::string_view kWords[] = {"if",    "then",  "else", "elif", "do",
                                                "while", "until", "!",    "{",    "time"};
  return std::find(std::begin(kWords), std::end(kWords), w) != std::end(kWords);
}

// Reads a command line the way the shell does, far enough to know the
// context of each placeholder. Placeholders count as word characters.
//
// bash evaluates the text of an arithmetic context, and evaluating
// "a[$(cmd)]" runs cmd, whatever quotes the text came in. So inside $((...)),
// $[...], ((...)), [[...]], the arguments of "let", array subscripts
// (name[...] where a word starts, ${name[...]}) and the offset and length of
// ${name:offset:length}, and in anything nested inside them, a rendering must
// be a plain number.
class ShellScanner {
 public:
  explicit ShellScanner(std::string_view text) : text_(text) { frames_.push_back({}); }

  // Reads the configured text up to `limit`, the start of a placeholder.
  void advanceTo(size_t limit) {
    pending_ = Pending::None;
    while (pos_ < limit) step(limit);
  }

  void skipPlaceholder(size_t begin, size_t end) {
    ShFrame& f = frames_.back();
    if (f.kind == ShKind::Command) beginWord(f, begin);
    pos_ = end;
    pending_ = Pending::None;
    if (f.kind == ShKind::HereDoc) f.lineStart = false;
  }

  // Whether the placeholder about to be rendered stands where the shell
  // evaluates arithmetic.
  bool inArithmetic() const {
    return std::any_of(frames_.begin(), frames_.end(), [](const ShFrame& f) {
      return f.kind == ShKind::Command && (f.arith || f.letCommand);
    });
  }

  // What the placeholder that starts at `begin` (the text has been read up
  // to it) stands for.
  Role roleAt(size_t begin) const {
    // The innermost command frame reads the word the placeholder is part of
    // (quotes are part of a word); a comment or here-document body is not a
    // word of it.
    auto it = frames_.rbegin();
    for (; it != frames_.rend() && it->kind != ShKind::Command; ++it) {
      if (it->kind == ShKind::Comment || it->kind == ShKind::HereDoc) {
        return inArithmetic() ? Role::Number : Role::Literal;
      }
    }
    const ShFrame& f = *it;
    const std::string_view word =
        f.inWord ? text_.substr(f.wordStart, begin - f.wordStart) : std::string_view();
    if (f.dbracket && word.empty() && (f.lastWord == "-v" || f.lastWord == "-R")) {
      return Role::NameOrNumber;
    }
    if (inArithmetic()) return Role::Number;
    if (f.commandStart) {
      // An assignment to a variable declared with -i earlier is arithmetic.
      return isIntegerAssignment(word) ? Role::Number : Role::Literal;
    }
    if (f.command.empty() || f.optionArg) return Role::Literal;
    if (f.nameArg) return Role::Name;
    if (isDeclareCommand(f.command)) {
      // The name part is a name; the value after "=" is arithmetic with -i.
      if (word.find('=') == std::string_view::npos) return Role::Name;
      return f.integerAttr || isIntegerAssignment(word) ? Role::Number : Role::Literal;
    }
    if (f.command == "unset") return Role::Name;
    if (f.command == "read") {
      const bool option = !f.optionsEnded && !word.empty() && word[0] == '-';
      return option ? Role::Literal : Role::Name;
    }
    return Role::Literal;
  }

  void render(std::string& out, std::string_view r) const {
    std::string piece;
    const ShFrame& f = frames_.back();
    switch (f.kind) {
      case ShKind::Command:
        if (pending_ == Pending::Backslash) {
          // The configured backslash escapes our first character, which
          // thereby stays itself; with nothing to escape, a line feed turns
          // the backslash into a line continuation that vanishes.
          if (r.empty()) {
            piece += "\n''";
          } else {
            piece += r[0];
            // An escaped line feed vanishes too; the word must not.
            if (r.size() > 1 || r[0] == '\n') appendShellWord(piece, r.substr(1));
          }
        } else {
          // "$" followed by quotes is a literal "$" (or nothing, in bash).
          if (pending_ == Pending::Dollar) piece += "''";
          appendShellWord(piece, r);
        }
        break;
      case ShKind::Single:
        for (char c : r) {
          if (c == '\'') {
            piece += "'\\''";
          } else {
            piece += c;
          }
        }
        break;
      case ShKind::Ansi:
        if (pending_ == Pending::Backslash) {
          if (r.empty()) {
            piece += '\\';
          } else {
            piece += r[0];
            r.remove_prefix(1);
          }
        }
        for (char c : r) {
          if (c == '\'') {
            piece += "'\\'$'";
          } else if (c == '\\') {
            piece += "'\\\\$'";
          } else {
            piece += c;
          }
        }
        break;
      case ShKind::Double:
        appendEscaped(piece, r, std::string_view("$`\"\\\n"), false);
        break;
      case ShKind::HereDoc:
        // A value at the start of a line must not be read as the line that
        // ends the document: an unquoted document gets an empty expansion
        // in front of it, a quoted one (which has none) a blank.
        if (startsLine(out, f.doc) && replaceLineBreaks(r).starts_with(f.doc.delimiter)) {
          piece = f.doc.quoted ? " " : "${IFS+}";
        }
        if (f.doc.quoted) {
          piece += replaceLineBreaks(r);
        } else {
          appendEscaped(piece, r, std::string_view("$`\\\n"), true);
        }
        break;
      case ShKind::Comment:
        piece = replaceLineBreaks(r);
        break;
    }
    // Backquotes take one level of backslashes away before the command
    // inside them is read.
    for (const ShFrame& frame : frames_) {
      if (frame.kind != ShKind::Command || !frame.backquote) continue;
      std::string layered;
      for (char c : piece) {
        if (c == '\\' || c == '`' || c == '$') layered += '\\';
        layered += c;
      }
      piece = std::move(layered);
    }
    out += piece;
  }

 private:
  // Inside "..." or an unquoted here-document: \ $ ` (and " in "...") get a
  // backslash. `special` lists what a configured backslash right before the
  // placeholder escapes.
  void appendEscaped(std::string& piece, std::string_view r, std::string_view special,
                     bool hereDoc) const {
    if (pending_ == Pending::Backslash) {
      if (r.empty()) {
        piece += '\\';  // "\\": a backslash that escapes nothing further
      } else if (special.find(r[0]) != std::string_view::npos) {
        piece += r[0] == '\n' && hereDoc ? ' ' : r[0];
        r.remove_prefix(1);
      }
    } else if (pending_ == Pending::Dollar) {
      if (!hereDoc) {
        piece += "\"\"";  // "$""...": the "$" stays a literal dollar
      } else if (!r.empty() &&
                 (std::isalnum(static_cast<unsigned char>(r[0])) ||
                  std::string_view("_{(@*#?$!-").find(r[0]) != std::string_view::npos)) {
        piece += '\\';  // no way to quote inside a here-document
      }
    }
    for (char c : r) {
      if (c == '\n' && hereDoc) {
        piece += ' ';
        continue;
      }
      if (c == '\\' || c == '$' || c == '`' || (c == '"' && !hereDoc)) piece += '\\';
      piece += c;
    }
  }

  // Whether `out` ends at the start of a document line (after the leading
  // tabs that <<- removes).
  static bool startsLine(std::string_view out, const HereDocument& doc) {
    size_t i = out.size();
    while (doc.stripTabs && i > 0 && out[i - 1] == '\t') --i;
    return i == 0 || out[i - 1] == '\n';
  }

  void push(ShFrame f) { frames_.push_back(std::move(f)); }
  static ShFrame arithFrame(bool paren, bool bracket, int depth) {
    ShFrame f;
    f.paren = paren;
    f.bracket = bracket;
    f.arith = true;
    f.depth = depth;
    return f;
  }

  void beginWord(ShFrame& f, size_t at) {
    if (f.inWord) return;
    f.inWord = true;
    f.wordStart = at;
  }
  // Whether `word` (read so far) assigns to a variable declared with -i.
  bool isIntegerAssignment(std::string_view word) const {
    size_t eq = word.find('=');
    if (eq == std::string_view::npos || !isAssignmentPrefix(word.substr(0, eq + 1))) return false;
    std::string_view name = word.substr(0, eq);
    if (name.ends_with('+')) name.remove_suffix(1);
    return std::find(integerNames_.begin(), integerNames_.end(), name) != integerNames_.end();
  }

  // Ends the word being read; notes the command's name ("let" and the
  // builtins that take variable names) and its options.
  void endWord(ShFrame& f) {
    if (!f.inWord) return;
    f.inWord = false;
    const std::string_view word = text_.substr(f.wordStart, pos_ - f.wordStart);
    if (f.commandStart && !f.compound) {
      if (word == "let") f.letCommand = true;
      // Assignments before a command, and "builtin" or "command", leave the
      // next word in command position.
      f.commandStart =
          isReservedWord(word) || isAssignmentWord(word) || word == "builtin" || word == "command";
      if (!f.commandStart) f.command = word;
    } else if (!f.command.empty()) {
      noteArgument(f, word);
    }
    f.lastWord = word;
  }
  void noteArgument(ShFrame& f, std::string_view word) {
    if (word.empty()) return;
    const bool consumed = f.nameArg || f.optionArg;
    f.nameArg = f.optionArg = false;
    if (consumed) return;
    if ((f.command == "test" || f.command == "[") && (word == "-v" || word == "-R")) {
      f.nameArg = true;
      return;
    }
    if (isDeclareCommand(f.command) && f.integerAttr && (f.optionsEnded || word[0] != '-')) {
      std::string_view name = word.substr(0, word.find('='));
      if (name.ends_with('+')) name.remove_suffix(1);
      if (isShellName(name)) integerNames_.push_back(name);
    }
    if (f.optionsEnded) return;
    if (word == "--" || word.size() < 2 || (word[0] != '-' && word[0] != '+')) {
      f.optionsEnded = true;
      return;
    }
    if (isDeclareCommand(f.command) && word[0] == '-' && word.find('i') != std::string_view::npos) {
      f.integerAttr = true;
    } else if (f.command == "printf" && word == "-v") {
      f.nameArg = true;
    } else if (f.command == "read") {
      // The last letter of an option group may take the next word.
      if (word.back() == 'a') {
        f.nameArg = true;
      } else if (std::string_view("dinNptu").find(word.back()) != std::string_view::npos) {
        f.optionArg = true;
      }
    }
  }
  // Ends the word and the command being read (";", "&", "|", a line feed,
  // a parenthesis).
  void endCommand(ShFrame& f) {
    endWord(f);
    f.commandStart = true;
    f.letCommand = false;
    f.command = {};
    f.lastWord = {};
    f.optionsEnded = f.integerAttr = f.nameArg = f.optionArg = false;
  }

  // Whether the "[" at pos_ opens an array subscript: it follows a name
  // that follows "${" ("${#" and "${!" too), or, in a command, a name that
  // starts the word.
  bool opensSubscript(const ShFrame& f) const {
    size_t i = pos_;
    while (i > 0 && isNameChar(text_[i - 1])) --i;
    if (i == pos_ || !isNameStart(text_[i])) return false;
    if (f.kind == ShKind::Command && f.inWord && f.wordStart == i) return true;
    size_t j = i;
    if (j > 0 && (text_[j - 1] == '#' || text_[j - 1] == '!')) --j;
    return j >= 2 && text_[j - 1] == '{' && text_[j - 2] == '$';
  }
  static ShFrame frameOf(ShKind kind) {
    ShFrame f;
    f.kind = kind;
    return f;
  }
  static ShFrame commandFrame(bool backquote, bool paren) {
    ShFrame f;
    f.backquote = backquote;
    f.paren = paren;
    return f;
  }

  // A backslash and the character it escapes.
  void escape(size_t limit) {
    if (pos_ + 1 == limit) {
      pending_ = Pending::Backslash;
      ++pos_;
    } else {
      pos_ += 2;
    }
  }

  // "$": command substitution, $'...' (in commands only) or a plain dollar.
  void dollar(size_t limit, bool inCommand) {
    if (pos_ + 1 == limit) {
      pending_ = Pending::Dollar;
      ++pos_;
      return;
    }
    char n = at(text_, pos_ + 1);
    if (n == '(' && at(text_, pos_ + 2) == '(') {
      pos_ += 3;
      push(arithFrame(true, false, 1));
    } else if (n == '(') {
      pos_ += 2;
      push(commandFrame(false, true));
    } else if (n == '[') {
      pos_ += 2;
      push(arithFrame(false, true, 0));
    } else if (n == '{') {
      // ${name:offset} and ${name:offset:length} (not ${name:-word} and the
      // like): the rest up to the closing brace is arithmetic.
      size_t j = pos_ + 2;
      while (j < limit && isNameChar(text_[j])) ++j;
      if (j == pos_ + 2 && j < limit &&
          std::string_view("@*#?$!-0123456789").find(text_[j]) != std::string_view::npos) {
        ++j;
      }
      if (j > pos_ + 2 && j < limit && text_[j] == ':' &&
          std::string_view("-=?+").find(at(text_, j + 1)) == std::string_view::npos) {
        pos_ = j + 1;
        ShFrame a = arithFrame(false, false, 0);
        a.brace = true;
        return push(std::move(a));
      }
      ++pos_;
    } else if (n == '\'' && inCommand) {
      pos_ += 2;
      push(frameOf(ShKind::Ansi));
    } else {
      ++pos_;
    }
  }

  // "<<" or "<<-" and the delimiter word after it; the body starts with the
  // next line of this command.
  void hereDocument(size_t limit) {
    HereDocument doc;
    pos_ += 2;
    if (pos_ < limit && text_[pos_] == '-') {
      doc.stripTabs = true;
      ++pos_;
    }
    while (pos_ < limit && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
    while (pos_ < limit &&
           std::string_view(" \t\n;&|<>()").find(text_[pos_]) == std::string_view::npos) {
      char c = text_[pos_];
      if (c == '\'' || c == '"') {
        doc.quoted = true;
        size_t close = text_.find(c, pos_ + 1);
        if (close == std::string_view::npos || close >= limit) close = limit;
        doc.delimiter.append(text_.substr(pos_ + 1, close - pos_ - 1));
        pos_ = std::min(close + 1, limit);
      } else if (c == '\\') {
        doc.quoted = true;
        if (pos_ + 1 < limit) doc.delimiter += text_[pos_ + 1];
        pos_ = std::min(pos_ + 2, limit);
      } else {
        doc.delimiter += c;
        ++pos_;
      }
    }
    if (!doc.delimiter.empty()) frames_.back().pending.push_back(std::move(doc));
  }

  // At the start of a body line: whether this line ends the document (it is
  // then read up to and including its line feed).
  bool endsDocument(const HereDocument& doc) {
    size_t nl = text_.find('\n', pos_);
    std::string_view line = text_.substr(pos_, nl == std::string_view::npos ? nl : nl - pos_);
    if (doc.stripTabs) {
      while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
    }
    if (line != doc.delimiter || line.find("{{") != std::string_view::npos) return false;
    pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
    return true;
  }

  void step(size_t limit) {
    ShFrame& f = frames_.back();
    const char c = text_[pos_];
    switch (f.kind) {
      case ShKind::Single:
        if (c == '\'') frames_.pop_back();
        ++pos_;
        return;
      case ShKind::Ansi:
        if (c == '\\') return escape(limit);
        if (c == '\'') frames_.pop_back();
        ++pos_;
        return;
      case ShKind::Double:
        if (c == '\\') return escape(limit);
        if (c == '$') return dollar(limit, false);
        if (c == '[' && opensSubscript(f)) {
          ++pos_;
          return push(arithFrame(false, true, 0));
        }
        ++pos_;
        if (c == '"') {
          frames_.pop_back();
        } else if (c == '`') {
          push(commandFrame(true, false));
        }
        return;
      case ShKind::Comment:
        // The line feed itself is read by the command around the comment.
        if (c == '\n') {
          frames_.pop_back();
        } else {
          ++pos_;
        }
        return;
      case ShKind::HereDoc:
        if (f.lineStart) {
          f.lineStart = false;
          if (endsDocument(f.doc)) {
            frames_.pop_back();
            return;
          }
        }
        if (c == '\n') {
          f.lineStart = true;
        } else if (!f.doc.quoted) {
          if (c == '\\') return escape(limit);
          if (c == '$') return dollar(limit, false);
          if (c == '[' && opensSubscript(f)) {
            ++pos_;
            return push(arithFrame(false, true, 0));
          }
          if (c == '`') {
            ++pos_;
            push(commandFrame(true, false));
            return;
          }
        }
        ++pos_;
        return;
      case ShKind::Command:
        break;
    }

    switch (c) {
      case '\\':
        beginWord(f, pos_);
        return escape(limit);
      case '\'':
        beginWord(f, pos_);
        ++pos_;
        return push(frameOf(ShKind::Single));
      case '"':
        beginWord(f, pos_);
        ++pos_;
        return push(frameOf(ShKind::Double));
      case '`':
        if (f.backquote) {
          ++pos_;
          endCommandFrame();
        } else {
          beginWord(f, pos_);
          ++pos_;
          push(commandFrame(true, false));
        }
        return;
      case '$':
        beginWord(f, pos_);
        return dollar(limit, true);
      case '(':
        if (f.inWord && !f.arith &&
            isAssignmentPrefix(text_.substr(f.wordStart, pos_ - f.wordStart))) {
          // name=(...): a compound array assignment, whose "[...]=" subscripts
          // are arithmetic.
          ++pos_;
          ShFrame a = commandFrame(false, true);
          a.compound = true;
          a.commandStart = false;
          return push(std::move(a));
        }
        if (!f.inWord && !f.arith && at(text_, pos_ + 1) == '(') {
          // ((...)): an arithmetic command (also "for ((...))").
          endCommand(f);
          pos_ += 2;
          ShFrame a = arithFrame(true, false, 1);
          a.standalone = true;
          return push(std::move(a));
        }
        if (f.paren) ++f.depth;
        endCommand(f);
        ++pos_;
        return;
      case ')':
        ++pos_;
        if (f.paren && f.depth == 0) return endCommandFrame();
        if (f.paren) --f.depth;
        endCommand(f);
        return;
      case '[':
        if (f.bracket) {
          ++f.depth;
        } else if (!f.inWord && !f.arith && at(text_, pos_ + 1) == '[' &&
                   std::string_view(" \t\n").find(at(text_, pos_ + 2)) != std::string_view::npos) {
          // [[ ... ]]: bash evaluates the operands of -eq, -lt and the like.
          endWord(f);
          pos_ += 2;
          ShFrame a = arithFrame(false, false, 0);
          a.dbracket = true;
          a.standalone = true;
          return push(std::move(a));
        } else if (opensSubscript(f) || (f.compound && !f.inWord)) {
          ++pos_;
          return push(arithFrame(false, true, 0));
        }
        beginWord(f, pos_);
        ++pos_;
        return;
      case ']':
        if (f.bracket) {
          ++pos_;
          if (f.depth == 0) return endCommandFrame();
          --f.depth;
          return;
        }
        if (f.dbracket && !f.inWord && at(text_, pos_ + 1) == ']') {
          pos_ += 2;
          return endCommandFrame();
        }
        beginWord(f, pos_);
        ++pos_;
        return;
      case '{':
      case '}':
        if (f.brace) {
          ++pos_;
          if (c == '{') {
            ++f.depth;
          } else if (f.depth-- == 0) {
            endCommandFrame();
          }
          return;
        }
        beginWord(f, pos_);
        ++pos_;
        return;
      case '#':
        ++pos_;
        if (!f.inWord) push(frameOf(ShKind::Comment));
        return;
      case '\n': {
        ++pos_;
        endCommand(f);
        std::vector<HereDocument> docs = std::move(f.pending);
        f.pending.clear();
        // The first document's body comes first: it goes on top.
        for (auto it = docs.rbegin(); it != docs.rend(); ++it) {
          ShFrame body = frameOf(ShKind::HereDoc);
          body.doc = std::move(*it);
          push(std::move(body));
        }
        return;
      }
      case '<':
        endWord(f);
        if (at(text_, pos_ + 1) == '<') {
          if (f.arith) {
            pos_ += 2;  // a shift
            return;
          }
          if (at(text_, pos_ + 2) == '<') {
            pos_ += 3;  // here-string
            return;
          }
          return hereDocument(limit);
        }
        ++pos_;
        return;
      case ' ':
      case '\t':
      case '>':
        endWord(f);
        ++pos_;
        return;
      case ';':
      case '&':
      case '|':
        endCommand(f);
        ++pos_;
        return;
      default:
        beginWord(f, pos_);
        ++pos_;
        return;
    }
  }

  // Leaves a $(...), `...`, $((...)), $[...] or subscript (what follows
  // belongs to the same word), or a ((...)) or [[...]] command.
  void endCommandFrame() {
    if (frames_.size() <= 1) return;
    const bool standalone = frames_.back().standalone;
    frames_.pop_back();
    ShFrame& f = frames_.back();
    if (f.kind != ShKind::Command) return;
    if (standalone) {
      f.inWord = false;
      f.commandStart = false;
    } else {
      f.inWord = true;
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::vector<ShFrame> frames_;  // never empty; the innermost context last
  Pending pending_ = Pending::None;
  std::vector<std::string_view> integerNames_;  // declared with -i so far
};

}  // namespace

std::string shellWord(std::string_view s) {
  std::string out;
  appendShellWord(out, s);
  return out;
}

Result<std::string> expandShellCommand(std::string_view text, std::span<const VarMap* const> maps) {
  ShellScanner scanner(text);
  std::optional<Error> refused;
  std::string expanded =
      expandByTemplate(text, maps, [&](std::string& out, size_t begin, std::string_view r, bool) {
        scanner.advanceTo(begin);
        const size_t end = placeholderEnd(text, begin);
        if (!refused) {
          const std::string_view placeholder = text.substr(begin, end - begin);
          if (r.find('\0') != std::string_view::npos) refused = nulByteRefusal(placeholder);
        }
        if (!refused) {
          const std::string_view placeholder = text.substr(begin, end - begin);
          switch (scanner.roleAt(begin)) {
            case Role::Literal:
              break;
            case Role::Number:
              if (!isShellNumber(r)) {
                refused = Error(
                    fmt::format("placeholder {} in an arithmetic context must be a number, got {}",
                                placeholder, quote(cutText(r))));
              }
              break;
            case Role::Name:
              if (!isShellName(r)) {
                refused = Error(
                    fmt::format("placeholder {} in a variable name context must be a name, got {}",
                                placeholder, quote(cutText(r))));
              }
              break;
            case Role::NameOrNumber:
              if (!isShellName(r) && !isShellNumber(r)) {
                refused = Error(fmt::format(
                    "placeholder {} in a variable name context must be a name or a number, got {}",
                    placeholder, quote(cutText(r))));
              }
              break;
          }
        }
        scanner.render(out, r);
        scanner.skipPlaceholder(begin, end);
      });
  if (refused) return std::unexpected(*refused);
  return expanded;
}

Result<std::string> expandShellCommand(std::string_view text, const VarMap& vars) {
  const VarMap* maps[] = {&vars};
  return expandShellCommand(text, maps);
}

}  // namespace tq
