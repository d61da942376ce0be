// The page's files, compiled into the binary from daemon/cli/web/page at
// build time (page.cmake writes the table).
#pragma once

#include <span>
#include <string_view>

namespace tq::web {

struct Asset {
  std::string_view path;  // "/app.js"
  std::string_view contentType;
  std::string_view body;
};

std::span<const Asset> assets();

// The asset served at `path` ("/" is "/index.html"); nullptr when none.
const Asset* findAsset(std::string_view path);

}  // namespace tq::web
