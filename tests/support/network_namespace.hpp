#pragma once
// Network namespaces for tests that run several nodes side by side, each with a loopback of
// its own (so every node can use the same ports). Needs root; Available() says whether they
// can be made here.

#include <functional>
#include <string>

namespace quorvane::testing {

class NetworkNamespace {
  public:
    // Why namespaces cannot be made here ("" when they can): not root, or no `ip netns`.
    static std::string Unavailable();

    // `ip netns add` under a name unique to this process, with only its loopback up; throws
    // std::runtime_error when that fails.
    explicit NetworkNamespace(const std::string& label);
    ~NetworkNamespace();  // ip netns del
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    const std::string& name() const { return name_; }

    // Runs `work` on a thread of its own inside the namespace and waits for it: sockets it
    // makes belong to the namespace, also after it returns.
    void Run(const std::function<void()>& work) const;

    // Moves the calling process (a child before exec) into the namespace; false on failure.
    static bool Enter(const std::string& name);

  private:
    std::string name_;
};

}  // namespace quorvane::testing
