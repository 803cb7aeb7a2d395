#pragma once
// What an instance's Start ends with, as a future: ready at once for a bind error, or once
// the instance has stopped serving.

#include <future>
#include <memory>

#include "internal/engine/instance.hpp"

namespace quorvane::testing {

inline std::future<Status> StartResult(engine::LoadBalancerInstance& instance) {
    auto promise = std::make_shared<std::promise<Status>>();
    std::future<Status> result = promise->get_future();
    instance.Start([promise](Status ended) { promise->set_value(std::move(ended)); });
    return result;
}

}  // namespace quorvane::testing
