#include "host/driver/Tcx.h"

#include <linux/bpf.h>
#include <linux/pkt_cls.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace host::driver {

namespace {

// Attach types of the tcx hooks (kernel 6.6); the installed kernel headers may predate them.
constexpr uint32_t kTcxIngress = 46;
constexpr uint32_t kTcxEgress = 47;

long Bpf(int command, bpf_attr* attr) {
    return syscall(__NR_bpf, command, attr, sizeof *attr);
}

}  // namespace

int LoadBpfProgram(uint32_t type, const void* instructions, uint32_t count, const char* name) {
    static const char kLicense[] = "GPL";
    bpf_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.prog_type = type;
    attr.insn_cnt = count;
    attr.insns = reinterpret_cast<uintptr_t>(instructions);
    attr.license = reinterpret_cast<uintptr_t>(kLicense);
    strncpy(attr.prog_name, name, sizeof attr.prog_name - 1);
    // The kernel makes BPF descriptors close-on-exec.
    return static_cast<int>(Bpf(BPF_PROG_LOAD, &attr));
}

int LoadDropProgram() {
    // r0 = TC_ACT_SHOT; exit.
    bpf_insn program[2] = {};
    program[0].code = BPF_ALU64 | BPF_MOV | BPF_K;
    program[0].dst_reg = BPF_REG_0;
    program[0].imm = TC_ACT_SHOT;
    program[1].code = BPF_JMP | BPF_EXIT;
    return LoadBpfProgram(BPF_PROG_TYPE_SCHED_CLS, program, 2, "pellix_drop");
}

int AttachTcx(int programFd, int ifindex, bool ingress) {
    bpf_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.link_create.prog_fd = static_cast<uint32_t>(programFd);
    attr.link_create.target_ifindex = static_cast<uint32_t>(ifindex);
    attr.link_create.attach_type = ingress ? kTcxIngress : kTcxEgress;
    return static_cast<int>(Bpf(BPF_LINK_CREATE, &attr));
}

int CountTcxPrograms(int ifindex, bool ingress) {
    bpf_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.query.target_fd = static_cast<uint32_t>(ifindex);  // the ifindex, for tcx hooks
    attr.query.attach_type = ingress ? kTcxIngress : kTcxEgress;
    if (Bpf(BPF_PROG_QUERY, &attr) != 0) return -1;
    return static_cast<int>(attr.query.prog_cnt);
}

}  // namespace host::driver
