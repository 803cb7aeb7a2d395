#pragma once
// The answer to a body that passed the read cap: 413 in the error form, the handler not run.

#include "internal/api/handler.hpp"

namespace quorvane::api {

Handler limitBody(Handler next);

}  // namespace quorvane::api
