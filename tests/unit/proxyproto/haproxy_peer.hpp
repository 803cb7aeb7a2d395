#pragma once
// HAProxy as a real PROXY protocol receiver: a frontend on 127.0.0.1 with accept-proxy that
// answers every HTTP request itself with the client and local addresses it took from the
// header: "src=<ip> sport=<port> dst=<ip> dport=<port>". Started by the test, stopped by pid.

#include <sys/types.h>

#include <string>

namespace quorvane::proxyproto::testing {

class HAProxyPeer {
  public:
    // Throws std::runtime_error with HAProxy's output when it does not start.
    HAProxyPeer();
    ~HAProxyPeer();
    HAProxyPeer(const HAProxyPeer&) = delete;
    HAProxyPeer& operator=(const HAProxyPeer&) = delete;

    uint16_t port() const { return port_; }

  private:
    std::string dir_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace quorvane::proxyproto::testing
