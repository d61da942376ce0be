// Budgets for what comes from outside: every connector bounds what it reads
// from a peer (a message, a body, a reply, a literal) before it holds it, and
// refuses what is over its budget through refuseOverBudget, so that such a
// refusal reads and counts the same everywhere.
#pragma once

#include <cstdint>
#include <string_view>

namespace tq {

class Observer;

// Logs "refuseOverBudget - <source> '<id>': <what> of <size> bytes is over
// the limit of <limit> bytes", reports the text as the trigger's last error
// when `isTrigger` (else it is a fetch or an action), then counts it in the
// observer's `inputsOverBudget`: whoever sees the count sees the record.
// `size` is what the peer announced or what was read before the read
// stopped.
void refuseOverBudget(Observer& observer, std::string_view source, std::string_view id,
                      std::string_view what, uint64_t size, uint64_t limit, bool isTrigger = false);

}  // namespace tq
