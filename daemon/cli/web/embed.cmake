# Writes OUT, a C++ source holding every file of PAGE_DIR as bytes and the
# table that assets.h declares. Run as: cmake -DPAGE_DIR=... -DOUT=... -P embed.cmake
file(GLOB files RELATIVE ${PAGE_DIR} ${PAGE_DIR}/*)
list(SORT files)
set(arrays "")
set(rows "")
set(i 0)
foreach(name ${files})
  if(IS_DIRECTORY ${PAGE_DIR}/${name})
    continue()
  endif()
  get_filename_component(ext ${name} LAST_EXT)
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  else()
    message(FATAL_ERROR "embed.cmake: no content type for ${name}")
  endif()
  file(READ ${PAGE_DIR}/${name} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  # Twenty bytes to a line, each as a \xNN escape of a string literal.
  string(REPEAT "[0-9a-f]" 40 line)
  string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" bytes "${hex}")
  string(REPLACE "\n" "\"\n\"" bytes "${bytes}")
  string(APPEND arrays "constexpr char kFile${i}[] =\n\"${bytes}\";\n")
  string(APPEND rows "    {\"/${name}\", \"${type}\", {kFile${i}, ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(text "// Made by daemon/cli/web/embed.cmake from daemon/cli/web/page; do not edit.
#include \"cli/web/assets.h\"

namespace tq::web {
namespace {
${arrays}
constexpr Asset kAssets[] = {
${rows}};
}  // namespace

std::span<const Asset> assets() { return kAssets; }

const Asset* findAsset(std::string_view path) {
  if (path == \"/\") path = \"/index.html\";
  for (const Asset& a : kAssets) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

}  // namespace tq::web
")
# Rewritten only when it changes, so an unchanged page compiles nothing.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUT} "${text}")
