#pragma once
// A handler that announces HTTP/3 on every final response of the handler it wraps, with the
// port the HTTP/3 listener serves on, unless the response names an alternative itself.

#include <memory>
#include <string>

#include "internal/platform/http/handler.hpp"
#include "internal/platform/http/listener.hpp"

namespace quorvane::http {

// Adds `Alt-Svc: h3=":PORT"; ma=86400` while `h3` has a port (it is serving).
std::shared_ptr<Handler> WithAltSvc(std::shared_ptr<Handler> inner,
                                    std::shared_ptr<const Listener> h3);

}  // namespace quorvane::http
