#include "host/InterfaceClaim.h"

#include <net/if.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "host/Mutex.h"

namespace host {

namespace {

host::Mutex claimsLock;
std::set<unsigned> ownClaims GUARDED_BY(claimsLock);

// The abstract address of an interface's claim; *length receives the address's length.
sockaddr_un ClaimAddress(unsigned ifindex, socklen_t* length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path[0] stays 0: the name is abstract.
    const int written = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1,
                                      "pellix-bridge-if%u", ifindex);
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + written);
    return address;
}

// The process id behind a claim another process holds: 0 when it cannot be learned.
pid_t HolderOf(unsigned ifindex) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    socklen_t length = 0;
    const sockaddr_un address = ClaimAddress(ifindex, &length);
    pid_t pid = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0)
            pid = credentials.pid;
    }
    close(fd);
    return pid;
}

}  // namespace

InterfaceClaim::~InterfaceClaim() {
    {
        host::MutexLock lock(claimsLock);
        ownClaims.erase(ifindex_);
    }
    close(fd_);
}

std::unique_ptr<InterfaceClaim> InterfaceClaim::Take(unsigned ifindex, pid_t* holder) {
    if (holder != nullptr) *holder = -1;
    host::MutexLock lock(claimsLock);
    if (ownClaims.count(ifindex) != 0) {
        if (holder != nullptr) *holder = getpid();
        return nullptr;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    socklen_t length = 0;
    const sockaddr_un address = ClaimAddress(ifindex, &length);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || listen(fd, 4) != 0) {
        const int error = errno;
        close(fd);
        if (error == EADDRINUSE && holder != nullptr) *holder = HolderOf(ifindex);
        return nullptr;
    }
    ownClaims.insert(ifindex);
    return std::unique_ptr<InterfaceClaim>(new InterfaceClaim(ifindex, fd));
}

pid_t InterfaceClaimHolder(const std::string& ifname) {
    const unsigned ifindex = if_nametoindex(ifname.c_str());
    if (ifindex == 0) return -1;
    {
        host::MutexLock lock(claimsLock);
        if (ownClaims.count(ifindex) != 0) return -1;
    }
    // Bound for a moment: a name that binds is held by nobody.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    socklen_t length = 0;
    const sockaddr_un address = ClaimAddress(ifindex, &length);
    const bool taken =
        bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 && errno == EADDRINUSE;
    close(fd);
    return taken ? HolderOf(ifindex) : -1;
}

}  // namespace host
