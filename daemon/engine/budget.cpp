#include "engine/budget.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "engine/observe.h"

namespace tq {

void refuseOverBudget(Observer& observer, std::string_view source, std::string_view id,
                      std::string_view what, uint64_t size, uint64_t limit, bool isTrigger) {
  const std::string text = fmt::format("{} '{}': {} of {} bytes is over the limit of {} bytes",
                                       source, cutText(id), what, size, limit);
  logf("refuseOverBudget - {}", text);
  // Recorded before it is counted: whoever sees the count sees the record.
  if (isTrigger) observer.reportError(std::string(id), text);
  observer.counters().inputsOverBudget.fetch_add(1);
}

}  // namespace tq
