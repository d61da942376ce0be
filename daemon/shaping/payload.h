// Payload extraction: the raw bytes a connector received (a file, an HTTP
// body, an MQTT payload, a mail body, a command's output) turned into the
// variables the transformation pipeline starts from, by the data source's
// `format`:
//
//   "json" or ""  the top-level JSON object's keys, values as decoded
//                 (numbers are 64-bit floats); the literal null gives an
//                 empty map; any other top-level value is an error.
//   "conf"        key=value lines with optional [section] headers; values are
//                 texts, each section a map under its name (see below).
//   "regex"       the first match of `pattern` (RE2 syntax, default flags,
//                 compiled once into `cache` when given, see
//                 shaping/regex.h): one text per capture group, keyed
//                 by the group's name or "arg<number>"; a group that did not
//                 take part gives the empty text; no match gives an empty map.
//   "split"       the payload cut at every `delimiter` (exact text): "arg0",
//                 "arg1", ... each piece with white space trimmed.
//   "raw"         "body": the payload as it is; "arg0": the same trimmed.
//
// "conf" in detail: lines are split at line feeds and trimmed; empty lines
// and lines beginning with "#" or ";" are skipped. "[name]" starts a section
// (the name is not trimmed); "[]" returns to the top level. A key line is
// split at its first "="; the key and the value are trimmed and every leading
// and trailing '"' and '\'' is removed from the value; a line without "=" is
// a key with the value "true". A later key replaces an earlier one of the
// same name. A repeated section header adds to the section's map. A section
// whose name is already a top-level key holding a text replaces that text by
// a new map, just as a later key line replaces an earlier one; a top-level
// key line naming an earlier section likewise replaces the section's map.
//
// Errors:
//   "unsupported format: %s"                       any other format (case matters)
//   "regex format requires a pattern"
//   the compiler's error text                      a pattern that does not compile
//   "split format requires a delimiter parameter"
//   the decoder's error text, or "json: top-level value must be an object, not %s"
//   (%s: "an array", "a string", "a number" or "a boolean")
//
// No logging; safe on any thread (the cache fills once). Linear in the payload for
// every format (RE2 matching included).
#pragma once

#include <string_view>

#include "config/records.h"
#include "core/error.h"
#include "core/value.h"

namespace tq {

Result<VarMap> parsePayload(std::string_view format, std::string_view payload,
                            std::string_view pattern, std::string_view delimiter,
                            RegexSlot* cache = nullptr);

}  // namespace tq
