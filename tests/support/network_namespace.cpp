/*
 * Creates and deletes named network namespaces through the `ip` command and enters them with
 * setns. An object owns its namespace from constructor to destructor, and Run does its work on a
 * short-lived thread so that the caller stays in its own namespace.
 */
#include "tests/support/network_namespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>

namespace quorvane::testing {
namespace {

int Shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

}  // namespace

std::string NetworkNamespace::Unavailable() {
    if (geteuid() != 0) return "network namespaces need root; run the test as root";
    const std::string probe = "qv-probe-" + std::to_string(getpid());
    if (Shell("ip netns add " + probe) != 0) {
        return "`ip netns add` fails here (iproute2 missing or no CAP_SYS_ADMIN)";
    }
    Shell("ip netns del " + probe);
    return "";
}

NetworkNamespace::NetworkNamespace(const std::string& label)
    : name_("qv-" + std::to_string(getpid()) + "-" + label) {
    if (Shell("ip netns add " + name_) != 0) throw std::runtime_error("ip netns add failed");
    if (Shell("ip -n " + name_ + " link set lo up") != 0) {
        // The destructor does not run when the constructor throws, so the namespace is deleted
        // here.
        Shell("ip netns del " + name_);
        throw std::runtime_error("cannot bring up the loopback of " + name_);
    }
}

NetworkNamespace::~NetworkNamespace() {
    Shell("ip netns del " + name_);
}

bool NetworkNamespace::Enter(const std::string& name) {
    const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return entered;
}

void NetworkNamespace::Run(const std::function<void()>& work) const {
    std::exception_ptr failure;
    // setns moves only the calling thread, and the move ends with that thread. An exception
    // leaving a thread would terminate the process, so it is carried out and rethrown after the
    // join.
    std::thread([&] {
        try {
            if (!Enter(name_)) throw std::runtime_error("cannot enter " + name_);
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace quorvane::testing
