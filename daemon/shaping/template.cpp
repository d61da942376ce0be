#include "shaping/template.h"

#include <utf8proc.h>

#include <charconv>
#include <cstdint>
#include <optional>

#include "core/text.h"
#include "shaping/value_path.h"

namespace tq {

namespace {

// Placeholders are found by a hand-written scan that matches exactly what
// \{\{([^}]+)\}\} matches, leftmost first and without overlap: at the first
// "{{", the run of non-"}" bytes after it must be non-empty and be followed by
// "}}". When it is not, no "{{" before that first "}" can start a match
// either, so the scan resumes after it. Every byte is looked at a bounded
// number of times: the scan is linear in the text and allocates nothing.
// (The template tests check it against the regular expression itself.)

// Length of the UTF-8 sequence at s[i], or 0 for a byte that does not start
// a valid one.
size_t runeLength(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

int64_t countRunes(std::string_view s) {
  int64_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len = runeLength(s, i);
    i += len ? len : 1;
  }
  return n;
}

// Appends code points [start, end) of `s`; invalid bytes count as one code
// point each and are written as U+FFFD.
void appendRunes(std::string& out, std::string_view s, int64_t start, int64_t end) {
  int64_t n = 0;
  for (size_t i = 0; i < s.size() && n < end; ++n) {
    size_t len = runeLength(s, i);
    if (n >= start) {
      if (len) {
        out.append(s, i, len);
      } else {
        out.append("\xEF\xBF\xBD");
      }
    }
    i += len ? len : 1;
  }
}

// A decimal integer with an optional sign and nothing else around it;
// nullopt otherwise (also beyond the 64-bit range).
std::optional<int64_t> parseInteger(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Appends the cut of `s` described by the start and length texts.
void appendCut(std::string& out, std::string_view s, std::string_view startText,
               std::optional<std::string_view> lengthText) {
  const int64_t n = countRunes(s);
  int64_t start = parseInteger(startText).value_or(0);
  if (start < 0) start += n;
  if (start < 0) start = 0;
  if (start > n) start = n;
  int64_t end = n;
  if (lengthText) {
    if (auto len = parseInteger(*lengthText)) {
      if (*len < 0) {
        end = n + *len;
      } else {
        end = *len > n - start ? n : start + *len;
      }
    }
  }
  if (end < start) end = start;
  if (end > n) end = n;
  appendRunes(out, s, start, end);
}

// The value a path names in the maps, or null when it names none. The value
// is returned through `holder` when it had to be copied out of a nested
// container, otherwise by pointer into the maps.
const Value* lookUp(std::span<const VarMap* const> maps, std::string_view path,
                    std::optional<Value>& holder) {
  if (path.empty()) return nullptr;
  size_t slash = path.find('/');
  std::string_view top = path.substr(0, slash);
  for (const VarMap* m : maps) {
    if (!m) continue;
    auto it = m->find(top);
    if (it == m->end()) continue;
    // The earliest map holding the top-level name decides, as if all maps
    // had been merged into one.
    if (slash != std::string_view::npos) {
      holder = getNestedValue(*m, path);
      return holder ? &*holder : nullptr;
    }
    const Value* v = &it->second;
    while (v->kind() == Kind::Variant) v = &v->asVariant();
    return v;
  }
  return nullptr;
}

// Appends the rendering of one placeholder's inside; false when the name was
// not found (the rendering is then "null").
bool appendPlaceholder(std::string& out, std::string_view inside,
                       std::span<const VarMap* const> maps) {
  inside = trimSpace(inside);
  size_t c1 = inside.find(':');
  std::string_view path = trimSpace(inside.substr(0, c1));
  std::optional<Value> holder;
  const Value* v = lookUp(maps, path, holder);
  if (!v) {
    out.append("null");
    return false;
  }
  if (c1 == std::string_view::npos) {
    appendTemplateText(out, *v);
    return true;
  }
  std::string_view rest = inside.substr(c1 + 1);
  size_t c2 = rest.find(':');
  std::string_view startText = trimSpace(rest.substr(0, c2));
  std::optional<std::string_view> lengthText;
  if (c2 != std::string_view::npos) {
    std::string_view third = rest.substr(c2 + 1);
    lengthText = third.substr(0, third.find(':'));
  }
  switch (v->kind()) {
    case Kind::String:
    case Kind::ObjectPath:
    case Kind::Signature:
      appendCut(out, v->asString(), startText, lengthText);
      return true;
    default: {
      std::string text;
      appendTemplateText(text, *v);
      appendCut(out, text, startText, lengthText);
    }
  }
  return true;
}

// The expansion loop; `emit(out, begin, inside)` appends what stands for the
// placeholder whose "{{" is at `begin` and whose inside is `inside`.
template <typename Emit>
std::string expandWith(std::string_view text, Emit&& emit) {
  size_t open = text.find("{{");
  if (open == std::string_view::npos) return std::string(text);
  std::string out;
  size_t copied = 0;
  while (open != std::string_view::npos) {
    size_t close = text.find('}', open + 2);
    if (close == std::string_view::npos) break;
    if (close == open + 2 || close + 1 >= text.size() || text[close + 1] != '}') {
      open = text.find("{{", close + 1);
      continue;
    }
    if (out.capacity() == 0) out.reserve(text.size() + 32);
    out.append(text, copied, open - copied);
    emit(out, open, text.substr(open + 2, close - open - 2));
    copied = close + 2;
    open = text.find("{{", copied);
  }
  if (copied == 0) return std::string(text);
  out.append(text, copied);
  return out;
}

}  // namespace

std::string expandByTemplate(std::string_view text, std::span<const VarMap* const> maps) {
  return expandWith(text, [maps](std::string& out, size_t, std::string_view inside) {
    appendPlaceholder(out, inside, maps);
  });
}

std::string expandByTemplate(std::string_view text, std::span<const VarMap* const> maps,
                             const RenderHook& hook) {
  std::string rendering;
  return expandWith(text, [&](std::string& out, size_t begin, std::string_view inside) {
    rendering.clear();
    bool found = appendPlaceholder(rendering, inside, maps);
    hook(out, begin, rendering, found);
  });
}

std::string expandByTemplate(std::string_view text, const VarMap& map) {
  const VarMap* maps[] = {&map};
  return expandByTemplate(text, maps);
}

std::string expandByTemplate(std::string_view text, const VarMap& first, const VarMap& second) {
  const VarMap* maps[] = {&first, &second};
  return expandByTemplate(text, maps);
}

Error nulByteRefusal(std::string_view placeholder) {
  return Error(fmt::format("placeholder {} holds a NUL byte", cutText(placeholder)));
}

}  // namespace tq
