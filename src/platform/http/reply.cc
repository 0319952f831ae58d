/*
 * Turns a refusal for memory into a closing 503; a null budget skips the log line, not the answer.
 */
#include "platform/http/reply.h"

#include <string>

namespace http {

Reply OverBudget(const ConnectionContext& context) {
  if (context.budget != nullptr && context.budget->NewEpisode()) {
    context.log.BudgetReached(context.budget->bytes());
  }
  Reply reply = Refuse(503, true);
  reply.response.SetHeader("Retry-After", std::to_string(kRetryAfterSeconds));
  return reply;
}

}  // namespace http
