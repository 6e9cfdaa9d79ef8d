// One server per bridged interface. A server claims an interface before it takes its frames and
// keeps the claim while it bridges it: the claim is an abstract unix socket named after the
// interface's index ("pellix-bridge-if<index>"), bound and listening, so that it belongs to the
// network namespace the interface lives in, needs no file anywhere, and the kernel drops it when
// the process ends, kill -9 included. A second server asking for the same interface finds the name
// taken and learns the holder's process id from the socket's peer credentials.
//
// Thread safety: the functions may be called from any thread; the process's own claims are kept
// in a set under a lock of their own.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace host {

class InterfaceClaim {
  public:
    ~InterfaceClaim();
    InterfaceClaim(const InterfaceClaim&) = delete;
    InterfaceClaim& operator=(const InterfaceClaim&) = delete;

    // Claims interface `ifindex` for this process. Null when another process holds it (*holder,
    // when given, receives its process id, or 0 when it cannot be learned) or the socket cannot be
    // made (*holder -1). A second claim of the same interface by this process is refused too.
    static std::unique_ptr<InterfaceClaim> Take(unsigned ifindex, pid_t* holder = nullptr);

  private:
    InterfaceClaim(unsigned ifindex, int fd) : ifindex_(ifindex), fd_(fd) {}
    unsigned ifindex_;
    int fd_;
};

// The process id of another process that holds the claim on the interface named `ifname` (in the
// calling thread's network namespace), 0 when one holds it and its id cannot be learned, -1 when
// no other process holds it (this process's own claims and unknown names included).
pid_t InterfaceClaimHolder(const std::string& ifname);

}  // namespace host
