/*
 * Checks that placeholder values put into a shell command line arrive as plain data wherever they
 * stand. The first tests compare the text from expandByTemplate and expandShellCommand with exact
 * strings, refusals included. Later ones expand the values of hostileValues() into templates, run
 * the result through runShellCommand and compare what the shell printed with an expectation
 * computed from the value. Arithmetic and variable name contexts, which bash evaluates, are
 * checked for refusal, with a marker file that shows whether a value was executed. The runs start
 * real shells.
 */
#include "shaping/shell_quote.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <tuple>
#include <vector>

#include "connectors/shell/shell_source.h"
#include "core/text.h"
#include "shaping/template.h"
#include "testing/temp_dir.h"

namespace tq {
namespace {

using testing::TempDir;

// Offsets count bytes of the template, not of the output: {{x}} starts at 1, the sliced y at 7 and
// {{missing}} at 22, where the output has only 14 bytes. The empty {{}} and the unclosed {{x at
// the end are copied without a call to the hook.
TEST(QuotingHook, SeesEachPlaceholdersOffsetRenderingAndWhetherItWasFound) {
  const VarMap vars = {{"x", Value(21.0)}, {"y", Value("hello")}};
  const VarMap* maps[] = {&vars};
  std::vector<std::tuple<size_t, std::string, bool>> seen;
  std::string out =
      expandByTemplate("a{{x}}b{{ y:0:2 }}{{}}{{missing}}{{x", maps,
                       [&](std::string& o, size_t begin, std::string_view r, bool found) {
                         seen.emplace_back(begin, std::string(r), found);
                         o += "<" + std::string(r) + ">";
                       });
  EXPECT_EQ(out, "a<21>b<he>{{}}<null>{{x");
  const std::vector<std::tuple<size_t, std::string, bool>> want = {
      {1, "21", true}, {7, "he", true}, {22, "null", false}};
  EXPECT_EQ(seen, want);
  // Without a complete placeholder the text comes back as it is.
  EXPECT_EQ(expandByTemplate("{{x}", maps, [](std::string&, size_t, std::string_view, bool) {}),
            "{{x}");
}

// The expansion, or "error: " and the refusal.
std::string expandOrError(std::string_view text, const VarMap& vars) {
  auto r = expandShellCommand(text, vars);
  return r ? *r : "error: " + r.error().message;
}

TEST(QuotingShell, EscapesEachRenderingForWhereItStands) {
  const VarMap vars = {{"temp", Value(21.5)},    {"word", Value("a b")},       {"q", Value("it's")},
                       {"d", Value("$x \"`\\")}, {"nl", Value("one\ntwo")},    {"empty", Value("")},
                       {"eq", Value("PATH=/x")}, {"eof", Value("EOF\necho a")}};
  // Unquoted, it's becomes 'it'\''s': the quote closes, an escaped one follows, the quote opens
  // again. A value in a comment loses its line feeds, since its second line would run as a
  // command. After an unquoted $ an empty '' comes first, because $ directly before a single quote
  // starts another kind of string in bash.
  struct Case {
    const char* text;
    // The exact text counts, not just its effect. In an unquoted here-document ${IFS+}, which
    // expands to nothing, keeps a line from starting with EOF; a quoted document expands nothing
    // and gets a blank instead. After an x the line cannot match, so neither is added.
    const char* want;
  } cases[] = {
      {"echo {{temp}} {{missing}}", "echo 21.5 null"},
      {"echo {{word}}", "echo 'a b'"},
      {"echo {{q}}", "echo 'it'\\''s'"},
      {"echo {{empty}}|wc", "echo ''|wc"},
      {"{{eq}} env", "'PATH=/x' env"},
      {"echo '{{q}}'", "echo 'it'\\''s'"},
      {"echo '{{word}}'", "echo 'a b'"},
      {"echo \"{{d}}\"", "echo \"\\$x \\\"\\`\\\\\""},
      {"echo \"{{q}}\"", "echo \"it's\""},
      {"echo $'{{q}}'", "echo $'it'\\'$'s'"},
      {"echo ok # {{nl}}\necho {{temp}}", "echo ok # one two\necho 21.5"},
      {"echo a#{{word}}", "echo a#'a b'"},
      {"echo \"$(date -d {{word}})\"", "echo \"$(date -d 'a b')\""},
      {"echo `echo {{d}}`", "echo `echo '\\$x \"\\`\\\\'`"},
      {"cat <<EOF\n{{nl}} {{d}}\nEOF\necho {{word}}",
       "cat <<EOF\none two \\$x \"\\`\\\\\nEOF\necho 'a b'"},
      {"cat <<-'E'\n{{d}}\n\tE\necho {{word}}", "cat <<-'E'\n$x \"`\\\n\tE\necho 'a b'"},
      // A value that would read as the end of the document.
      {"cat <<EOF\n{{eof}}\nEOF", "cat <<EOF\n${IFS+}EOF echo a\nEOF"},
      {"cat <<-'EOF'\n\t{{eof}}\nEOF", "cat <<-'EOF'\n\t EOF echo a\nEOF"},
      {"cat <<EOF\nx{{eof}}\nEOF", "cat <<EOF\nxEOF echo a\nEOF"},
      {"echo \\{{word}}", "echo \\a' b'"},
      {"echo ${{word}}", "echo $'''a b'"},
      {"echo \"${{word}}\"", "echo \"$\"\"a b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(expandOrError(c.text, vars), c.want) << c.text;
}

TEST(QuotingShell, ArithmeticContextsTakeOnlyPlainNumbers) {
  // A string passes when it reads as a number, as +7 does. bash expands subscripts while it
  // evaluates an expression, so a[$(id)] would run id.
  const VarMap vars = {{"n", Value(42.0)},
                       {"neg", Value(-1.5)},
                       {"plus", Value("+7")},
                       {"w", Value("x")},
                       {"bad", Value("a[$(id)]")}};
  // The message repeats the placeholder as written, inner blanks included, and puts the rendering
  // in quotes, so a missing variable is reported as "null".
  auto refused = [](const char* placeholder, const char* got) {
    return fmt::format("error: placeholder {} in an arithmetic context must be a number, got {}",
                       placeholder, got);
  };
  const std::string w = refused("{{w}}", "\"x\"");
  // One refused placeholder refuses the whole line, even after others passed. The context reaches
  // through quotes and nested $( ), and it follows a name: after declare -i n, a later n+= takes
  // only numbers, while y and z next to declare -i x stay free. In ${x:...} offset and length are
  // numeric, but the word after :-, := or :+ is not.
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"echo $(( {{n}} + {{neg}} )) $(({{plus}}))", "echo $(( 42 + -1.5 )) $((+7))"},
      {"echo $(( {{bad}} ))", refused("{{bad}}", "\"a[$(id)]\"")},
      {"echo $(( {{ missing }} ))", refused("{{ missing }}", "\"null\"")},
      {"echo $(( \"{{w}}\" ))", w},
      {"echo \"$(( '{{w}}' ))\"", w},
      {"echo $(( $(echo {{w}}) + 1 ))", w},
      {"echo $[{{neg}}] $[ {{w}} ]", w},
      {"(( x = {{w}} ))", w},
      {"for ((i={{w}}; i<3; i++)); do :; done", w},
      {"[[ {{w}} -eq 1 ]]", w},
      {"[[ -n \"{{w}}\" ]]", w},
      {"let x={{w}}", w},
      {"let \"x = {{w}}\"", w},
      {"if let x={{w}}; then :; fi", w},
      {"a[{{w}}]=1", w},
      {"unset a[{{w}}]", w},
      {"echo \"${a[{{w}}]}\" ${#b[{{n}}]}", w},
      {"cat <<EOF\n${a[{{w}}]}\nEOF", w},
      {"echo ${x:{{w}}} \"${x: -1:{{w}}}\"", w},
      {"declare -i x={{w}}", w},
      {"local -ri x={{w}}", w},
      {"declare -i n; n+={{w}}", w},
      {"typeset -i n; export n=1{{w}}", w},
      {"a=([{{w}}]=1)", w},
      {"declare -a a=( [{{n}}]=x [{{w}}]=y )", w},
      {"declare -i x={{n}}; declare y={{w}}; z={{w}}; a=({{w}} [1]={{w}}) b+=([{{n}}]=1)",
       "declare -i x=42; declare y=x; z=x; a=(x [1]=x) b+=([42]=1)"},
      {"echo ${x:{{n}}:{{neg}}} \"${x:-{{w}}}\" ${x:={{w}}} ${x:+{{w}}} ${x}{{w}}",
       "echo ${x:42:-1.5} \"${x:-x}\" ${x:=x} ${x:+x} ${x}x"},
      // Elsewhere values stay words, also right after an arithmetic context.
      {"echo $(( (1+2) << 2 )) {{w}}", "echo $(( (1+2) << 2 )) x"},
      {"(( 1 )) && echo {{w}}; [[ -n x ]] && echo {{w}}",
       "(( 1 )) && echo x; [[ -n x ]] && echo x"},
      {"let x=1; echo {{w}} a[1] \"[{{w}}]\" '${a[{{w}}]}'",
       "let x=1; echo x a[1] \"[x]\" '${a[x]}'"},
      {"[ {{w}} = x ] && echo let {{w}} ${w}[{{w}}]", "[ x = x ] && echo let x ${w}[x]"},
      {"echo \"$(( 1 )) {{w}}\" $[1]{{w}}", "echo \"$(( 1 )) x\" $[1]x"},
      {"echo $(( {{n}} )) $( (echo {{w}}) )", "echo $(( 42 )) $( (echo x) )"},
  };
  for (const auto& c : cases) EXPECT_EQ(expandOrError(c.text, vars), c.want) << c.text;
}

TEST(QuotingShell, WhereBashTakesAVariableNameOnlyANameGoesThrough) {
  const VarMap vars = {{"n", Value(2.0)}, {"w", Value("x_1")}, {"bad", Value("a[$(id)]")}};
  const std::string bad =
      "error: placeholder {{bad}} in a variable name context must be a name, got \"a[$(id)]\"";
  // Whether a word is a variable name depends on the command and the options before it: printf
  // takes one after -v, but its later words are data, and echo -v takes none. For read, the
  // argument of -p is text and the words after the options are names. A part of a name counts too,
  // as in x{{bad}}.
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"printf -v {{bad}} %s 1", bad},
      {"printf -v \"{{bad}}\" %s 1", bad},
      {"builtin printf -v {{bad}} x", bad},
      {"read {{bad}}", bad},
      {"LC_ALL=C read -r x {{bad}}", bad},
      {"read -ra {{bad}}", bad},
      {"test -v {{bad}}", bad},
      {"[ -n x -a -v {{bad}} ]", bad},
      {"unset -v {{bad}}", bad},
      {"unset x{{bad}}", bad},
      {"declare {{bad}}", bad},
      {"export {{bad}}=1", bad},
      {"[[ -v {{bad}} ]]",
       "error: placeholder {{bad}} in a variable name context must be a name or a number, got "
       "\"a[$(id)]\""},
      // Options' arguments, values and other commands' words stay words.
      {"printf -v {{w}} %s {{bad}}; read -p {{bad}} -r {{w}}; test -v {{w}} && unset {{w}}",
       "printf -v x_1 %s 'a[$(id)]'; read -p 'a[$(id)]' -r x_1; test -v x_1 && unset x_1"},
      {"[[ -v {{n}} || -v {{w}} ]]; declare {{w}}={{bad}}; echo -v {{bad}}; printf %s -v {{bad}}",
       "[[ -v 2 || -v x_1 ]]; declare x_1='a[$(id)]'; echo -v 'a[$(id)]'; printf %s -v 'a[$(id)]'"},
  };
  for (const auto& c : cases) EXPECT_EQ(expandOrError(c.text, vars), c.want) << c.text;
}

// Values from outside, each of which would change a command or statement
// that took it as it stands.
const std::vector<std::string>& hostileValues() {
  // Built on the first call and kept, so the returned reference stays valid. The tests compute
  // what they expect from each value, so a new entry needs no expected text. The value {{v}}
  // checks that an inserted rendering is not expanded again.
  static const std::vector<std::string> values = {
      "it's",
      "say \"hi\"",
      "a; printf INJECTED",
      "a && printf INJECTED",
      "a | tr a-z A-Z",
      "$(printf INJECTED)",
      "`printf INJECTED`",
      "one\ntwo\nprintf INJECTED",
      "-- comment",
      "'; DROP TABLE t; --",
      "back\\slash\\",
      "\\'",
      "\"; printf INJECTED; \"",
      "$HOME ${HOME}",
      "*",
      "~root",
      "'\"'\"'",
      "EOF\nprintf INJECTED\nEOF",
      "EOF",
      "#not a comment",
      "",
      " padded ",
      "\\\n",
      "\n",
      "Straße ✓",
      "{{v}}",
      "!x",
      "a\tb",
      "$'\\x41'",
      "*/ /*",
      ")",
  };
  return values;
}

// Command substitution drops trailing line feeds, so expectations for $( ) and backquotes go
// through this; line feeds further inside stay.
std::string stripTrailingLineFeeds(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string blankLineFeeds(std::string s) {
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

// Runs `command` with sh and returns its output, or the failure.
std::string run(const std::string& command) {
  // Error output is kept apart so that a shell's warning cannot mix into the compared text; it
  // shows only in the failure string. A non-zero exit counts as a failure too.
  CommandOutput r = runShellCommand(command, std::nullopt, OutputCapture::Separate);
  if (r.failure) return "FAILED: " + r.failure->message + ": " + r.errorOutput;
  return r.output;
}

// A command line is handed over as a C string, which ends at a NUL byte:
// whatever came after it (the end of a here-document, the next command)
// would silently be lost. A rendering with one is refused wherever it
// stands, before any other check.
TEST(QuotingShell, ARenderingWithANulByteIsRefusedInEveryContext) {
  // The length is given because the text alone would end at the NUL: four bytes, the NUL and four
  // more make 9.
  const VarMap vars = {{"v", Value(std::string("evil\0tail", 9))}, {"n", Value(2.0)}};
  const char* texts[] = {
      "echo {{v}}",
      "echo '{{v}}'",
      "echo \"{{v}}\"",
      "echo $'{{v}}'",
      "echo a{{v}}\"b\"",
      "echo \\{{v}}",
      "echo $(printf %s {{v}}) `echo {{v}}`",
      "echo ok # {{v}}",
      "cat <<EOF\n{{v}}\nEOF\necho next",
      "cat <<'EOF'\n[{{v}}]\nEOF\necho next",
      "cat <<-EOF\n\t{{v}}\n\tEOF",
      "echo $(( {{v}} + 1 ))",
      "read {{v}}",
      "echo {{n}} {{v}}",
  };
  for (const char* text : texts) {
    EXPECT_EQ(expandOrError(text, vars), "error: placeholder {{v}} holds a NUL byte") << text;
  }
  // The check looks at the rendering after the slice, not at the variable: 0:9 includes index 4,
  // where the NUL is, and 0:4 stops just before it.
  EXPECT_EQ(expandOrError("echo {{ v:0:9 }}", vars),
            "error: placeholder {{ v:0:9 }} holds a NUL byte");
  // The byte before it is fine.
  EXPECT_EQ(expandOrError("echo {{ v:0:4 }}", vars), "echo evil");
}

TEST(QuotingShell, HostileValuesArriveAsOneLiteralWordInEveryContext) {
  // Each template prints what arrived as "[...]" per argument; the trailing
  // "|end" shows that nothing after the value was swallowed.
  struct Template {
    const char* text;
    // Computes the expected output from the raw value, since here-documents, substitutions and
    // backslashes each change it in their own way. The flag matters only for the template with a
    // bare $.
    std::function<std::string(const std::string& v, bool bash)> want;
  } templates[] = {
      {"printf '[%s]' {{v}}; printf '|end'",
       [](const std::string& v, bool) { return "[" + v + "]|end"; }},
      {"printf '[%s]' '{{v}}'; printf '|end'",
       [](const std::string& v, bool) { return "[" + v + "]|end"; }},
      {"printf '[%s]' \"{{v}}\"; printf '|end'",
       [](const std::string& v, bool) { return "[" + v + "]|end"; }},
      {"printf '[%s]' a{{v}}\"b{{v}}\"'c{{v}}'; printf '|end'",
       [](const std::string& v, bool) { return "[a" + v + "b" + v + "c" + v + "]|end"; }},
      {"printf '[%s]' \"$(printf '%s' {{v}})\" $(printf '%s' x{{v}}x | wc -c); printf '|end'",
       [](const std::string& v, bool) {
         // The second argument counts bytes, and the x on either side adds 2: it's gives 6. A lone
         // line feed gives 3, which shows that it arrived although the first argument strips it.
         return "[" + stripTrailingLineFeeds(v) + "][" + std::to_string(v.size() + 2) + "]|end";
       }},
      {"set -f; printf '[%s]' \"`printf '%s' '{{v}}'`\" `printf '%s' {{v}}`x; printf '|end'",
       [](const std::string& v, bool) {
         // The unquoted substitution is split into words by the shell.
         std::string words;
         std::string field;
         // The x after the closing backquote joins the last field unless a blank comes before it:
         // " padded " gives [padded][x]. The set -f in the template keeps a * from turning into
         // file names.
         for (char c : stripTrailingLineFeeds(v) + "x") {
           if (c == ' ' || c == '\t' || c == '\n') {
             if (!field.empty()) words += "[" + field + "]";
             field.clear();
           } else {
             field += c;
           }
         }
         if (!field.empty()) words += "[" + field + "]";
         return "[" + stripTrailingLineFeeds(v) + "]" + words + "|end";
       }},
      {"printf '[%s]' ok # {{v}}\nprintf '|end'",
       [](const std::string&, bool) { return "[ok]|end"; }},
      {"cat <<EOF\n[{{v}}]\nEOF\nprintf '|end'",
       [](const std::string& v, bool) { return "[" + blankLineFeeds(v) + "]\n|end"; }},
      {"cat <<'EOF'\n[{{v}}]\nEOF\nprintf '|end'",
       [](const std::string& v, bool) { return "[" + blankLineFeeds(v) + "]\n|end"; }},
      {"cat <<EOF\n{{v}}\nEOF\nprintf '|end'",
       [](const std::string& v, bool) { return blankLineFeeds(v) + "\n|end"; }},
      // A quoted document has no way to hide a value that reads as its end
      // but a leading blank.
      {"cat <<'EOF'\n{{v}}\nEOF\nprintf '|end'",
       [](const std::string& v, bool) {
         return (v.starts_with("EOF") ? " " : "") + blankLineFeeds(v) + "\n|end";
       }},
      // bash reads "$''" as an empty $'...' string, other shells as "$".
      {"printf '[%s]' ${{v}} \"${{v}}\"; printf '|end'",
       [](const std::string& v, bool bash) {
         // For the value *, bash prints [*][$*] and other shells [$*][$*]: between double quotes
         // the $ stays in both.
         return "[" + std::string(bash ? "" : "$") + v + "][$" + v + "]|end";
       }},
      {"printf '[%s]' \\{{v}} \"\\{{v}}\"; printf '|end'",
       [](const std::string& v, bool) {
         // A configured backslash escapes the first character: a line feed
         // then continues the line (and is gone), any other character stays.
         std::string bare = !v.empty() && v[0] == '\n' ? v.substr(1) : v;
         // Between double quotes a backslash disappears only before $, a backquote, a double
         // quote, a backslash or a line feed; before anything else it is printed. So it's gives
         // [it's][\it's], while a value starting with $ gives itself twice.
         std::string quoted =
             v.empty() || std::string_view("$`\"\\\n").find(v[0]) == std::string_view::npos
                 ? "\\" + v
                 : (v[0] == '\n' ? v.substr(1) : v);
         return "[" + bare + "][" + quoted + "]|end";
       }},
  };
  // "sh" here is dash; the device's may be bash.
  const bool haveBash = !run("command -v bash").empty();
  for (const auto& t : templates) {
    for (const std::string& v : hostileValues()) {
      const VarMap vars = {{"v", Value(v)}};
      const std::string command = expandShellCommand(t.text, vars).value();
      EXPECT_EQ(run(command), t.want(v, false))
          << "template: " << quote(t.text) << "\nvalue: " << quote(v)
          << "\ncommand: " << quote(command);
      if (haveBash) {
        // The finished line passes through two shells: shellWord makes it one word for sh, which
        // hands it to bash unchanged.
        EXPECT_EQ(run("bash -c " + shellWord(command)), t.want(v, true))
            << "bash, template: " << quote(t.text) << "\nvalue: " << quote(v)
            << "\ncommand: " << quote(command);
      }
    }
  }
}

// Tested apart, since not each sh knows $'...'. Backslash sequences are decoded inside it, so a
// value's own backslashes must be escaped to come out as they were.
TEST(QuotingShell, AnsiCQuotedStringsKeepHostileValuesInsideWithBash) {
  if (run("command -v bash").empty()) GTEST_SKIP() << "bash not installed";
  for (const std::string& v : hostileValues()) {
    const VarMap vars = {{"v", Value(v)}};
    const std::string inner =
        expandShellCommand("printf '[%s]' $'{{v}}'; printf '|end'", vars).value();
    EXPECT_EQ(run("bash -c " + shellWord(inner)), "[" + v + "]|end") << quote(v);
  }
}

TEST(QuotingShell, HostileValuesInArithmeticContextsAreRefusedOrStayNumbers) {
  if (run("command -v bash").empty()) GTEST_SKIP() << "bash not installed";
  TempDir dir;
  // The touch in the values below creates this file only if a shell executes it, so the file's
  // existence proves that a value ran as code.
  const std::string mark = (dir.path() / "injected").string();
  std::vector<std::string> values = hostileValues();
  // Loops over copies, so that MARK can be replaced by the path. The plain numbers at the end are
  // there to reach the part that runs the command.
  for (std::string v :
       {"a[$(touch MARK)]", "x[`touch MARK`]+1", "a[$(touch MARK)0]", "0", "-7", "+3", "12.0"}) {
    size_t at = v.find("MARK");
    if (at != std::string::npos) v.replace(at, 4, mark);
    values.push_back(v);
  }
  // Each prints the number it was given (the fraction is bash's error).
  const char* templates[] = {
      "echo $(( {{v}} ))",
      "echo $(( \"{{v}}\" ))",
      "echo $[{{v}}]",
      "(( x = {{v}} )); echo $x",
      "let x={{v}}; echo $x",
      "let \"x = {{v}}\"; echo $x",
      "[[ {{v}} -eq 0 ]]; echo {{v}}",
      "a=(5); a[{{v}}]=1; echo {{v}}",
      "a=(5); echo \"${a[{{v}}]}\" >/dev/null; echo {{v}}",
      "for ((i={{v}}; i<0; i++)); do :; done; echo {{v}}",
      "x=123456789; y=${x:{{v}}:1}; echo {{v}}",
      "declare -i x={{v}}; echo $x",
      "declare -i x; x={{v}}; echo $x",
      "a=([{{v}}]=1); echo {{v}}",
  };
  for (const char* t : templates) {
    for (const std::string& v : values) {
      auto command = expandShellCommand(t, {{"v", Value(v)}});
      if (!command) {
        EXPECT_TRUE(command.error().message.starts_with("placeholder {{v}} in an arithmetic"))
            << command.error().message;
        continue;
      }
      // Only numbers get through, and run as themselves.
      std::string out = run("bash -c " + shellWord(*command));
      EXPECT_FALSE(std::filesystem::exists(mark)) << "template: " << t << "\nvalue: " << quote(v);
      // ASSERT leaves the test at once, because std::stol below can throw on text that is not a
      // number.
      ASSERT_TRUE(std::regex_match(v, std::regex(R"([+-]?\d+(\.\d+)?)"))) << quote(v);
      // The comparison is by number, since +3 may be printed as 3. A fraction is left out because
      // bash arithmetic knows integers only, and a failed command because a number may not fit its
      // template, such as a negative subscript that reaches before a one-element array.
      if (v.find('.') == std::string::npos && !out.starts_with("FAILED")) {
        EXPECT_EQ(std::stol(out), std::stol(v)) << "template: " << t << "\nvalue: " << quote(v);
      }
    }
  }
}

TEST(QuotingShell, HostileValuesWhereBashTakesVariableNamesAreRefusedOrStayNames) {
  if (run("command -v bash").empty()) GTEST_SKIP() << "bash not installed";
  TempDir dir;
  const std::string mark = (dir.path() / "injected").string();
  std::vector<std::string> values = hostileValues();
  // x and _v2 are names and reach the run below; so does EOF from the shared list, which is a
  // valid name as well.
  for (std::string v : {"a[$(touch MARK)]", "a[`touch MARK`]=1", "x", "_v2"}) {
    size_t at = v.find("MARK");
    if (at != std::string::npos) v.replace(at, 4, mark);
    values.push_back(v);
  }
  // Each line ends with echo ok, which also sets the status of the whole line, so a test -v on an
  // unset variable does not make the run fail.
  const char* templates[] = {
      "printf -v {{v}} %s 1; echo ok",
      "read {{v}} <<< 1; echo ok",
      "read -r -a {{v}} <<< 1; echo ok",
      "test -v {{v}}; [ -v {{v}} ]; [[ -v {{v}} ]]; echo ok",
      "unset {{v}}; echo ok",
      "declare {{v}}=1; export {{v}}; echo ok",
  };
  for (const char* t : templates) {
    for (const std::string& v : values) {
      auto command = expandShellCommand(t, {{"v", Value(v)}});
      if (!command) {
        EXPECT_TRUE(command.error().message.starts_with("placeholder {{v}} in a variable name"))
            << command.error().message;
        continue;
      }
      EXPECT_EQ(run("bash -c " + shellWord(*command)), "ok\n") << t << "\nvalue: " << quote(v);
      EXPECT_FALSE(std::filesystem::exists(mark)) << "template: " << t << "\nvalue: " << quote(v);
      // What was accepted must be a plain name without a subscript, so that bash has nothing to
      // expand in it.
      EXPECT_TRUE(std::regex_match(v, std::regex("[A-Za-z_][A-Za-z0-9_]*"))) << quote(v);
    }
  }
}

}  // namespace
}  // namespace tq
