// The transformation pipeline: turns the raw result of a fetch, or the
// variables of a trigger event, into a new flat map of named outputs.
//
// Transformations run in list order; each reads one input (`In`) and writes
// one output (`Out`, a plain key of the output map, never a path; a later
// write replaces an earlier one). Unless a type says otherwise, `In` is a
// value path looked up in the output map first and then in the input map, so
// an earlier output hides an input of the same name.
//
//   copy           the value as it is, read from the input map only
//   math           `In` expanded as a template (outputs before inputs), then
//                  evaluated; it must hold a placeholder. Stores a float.
//   template       `In` expanded as a template; stores the text
//   round          toFloat64 of the value rounded to `DecimalPlaces` (taken as
//                  0 when negative), halves away from zero; stores a float
//   value_map      the entry of the value map `Map` whose key is the value's
//                  default text
//   format_date    a non-empty text read by `InFormat` and written by
//                  `OutFormat` (shaping/date_layout.h); stores a text
//   find_in_array  in the list at `In` (input map only), the first element
//                  whose `MatchPath` has the default text `MatchValue`;
//                  stores that element's `ExtractPath`
//   trim, lowercase, uppercase, replace, regex_replace
//                  shaping/string_transform.h
// Any other type does nothing.
//
// A mandatory transformation (`Optional` false) that cannot do its work ends
// the pipeline; an optional one is skipped. What `Optional` covers differs by
// type: an empty `Out` for math and template, a missing or unknown value map
// and a key missing from it always end the pipeline.
//
// Every outcome is logged with the pipeline's fixed texts.
//
// Thread-safety: works only on its arguments; any number of calls may run at
// once provided nobody changes the list, value maps or input meanwhile.
#pragma once

#include <string>
#include <vector>

#include "config/records.h"
#include "core/value.h"

namespace tq {

// Which transformation ended a pipeline, and the line it logged (empty for
// the string transformations, which log their own).
struct TransformFailure {
  size_t index = 0;  // position in the list, from 0
  std::string type;
  std::string message;
};

// Runs `list` over `input` and writes into `output`. True when the list ran to
// its end; false when a mandatory transformation failed, in which case the
// outputs written before the failure stay in `output` and `failure`, when
// given, says which one failed.
bool applyTransformations(const std::vector<Transformation>& list, const ValueMaps& valueMaps,
                          const VarMap& input, VarMap& output, TransformFailure* failure = nullptr);

}  // namespace tq
