// Tcx: drop programs held on an interface's tcx hooks for as long as their link descriptors live.
//
// A tcx link ties a BPF program to the ingress or egress hook of one interface. The kernel
// removes it when the last descriptor of the link closes, including when the process holding it
// dies (kill -9 too): a bridge that crashes gives the host its interface back at once. Kernels
// before tcx (6.6) refuse the link; the caller then falls back to a clsact filter.
//
// Thread safety: the functions keep no state; any thread may call them. Descriptors are made in
// the calling thread's network namespace, which must be the interface's.
#pragma once

#include <cstdint>

namespace host::driver {

// Loads a GPL-licensed BPF program of `type` (enum bpf_prog_type) from `count` instructions
// (struct bpf_insn) under `name`. A descriptor, or -1 with errno set.
int LoadBpfProgram(uint32_t type, const void* instructions, uint32_t count, const char* name);

// Loads the two-instruction SCHED_CLS program "return TC_ACT_SHOT". A descriptor, or -1 with
// errno set.
int LoadDropProgram();

// Attaches the program to the interface's tcx ingress or egress hook. The link's descriptor, or
// -1 with errno set (EINVAL or EOPNOTSUPP on a kernel without tcx).
int AttachTcx(int programFd, int ifindex, bool ingress);

// The number of programs on the interface's tcx ingress or egress hook; -1 with errno set when the
// kernel cannot tell (no tcx).
int CountTcxPrograms(int ifindex, bool ingress);

}  // namespace host::driver
