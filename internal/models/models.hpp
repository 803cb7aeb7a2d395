#pragma once
// The five stored records, in the order their tables are created.

#include "internal/models/backend_group.hpp"
#include "internal/models/backend_server.hpp"
#include "internal/models/load_balancer.hpp"
#include "internal/models/settings.hpp"
#include "internal/models/user.hpp"
