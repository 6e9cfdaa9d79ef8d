// File descriptors: an owner that closes one, and writes that do not stop halfway.
//
// Thread safety: a FileDescriptor is owned by one object or thread like any value; WriteAll and
// WriteVectorAll may be called from any thread on any descriptor (concurrent writers to one
// descriptor interleave whole write(2) calls, as the kernel does).
#pragma once

#include <sys/uio.h>

#include <cstddef>

namespace host {

// Owns one descriptor (-1: none) and closes it when it goes or is replaced.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    // Closes the descriptor held, then holds fd.
    void reset(int fd = -1);
    // Gives the descriptor up without closing it.
    int release();

  private:
    int fd_;
};

// Writes all of [data, data + size) to fd, again after an interruption or a short write. False,
// with errno set (EIO for a write that wrote nothing), when it could not.
bool WriteAll(int fd, const void* data, size_t size);

// Writes the buffers iov[0..count) to fd one after the other, in as few writev(2) calls as it can
// (IOV_MAX buffers at most each); a buffer cut by a short write has its rest written before the
// next ones. Returns the number of buffers written whole: count, or fewer when a write failed,
// with errno set (EIO for a write that wrote nothing) and *failedBytes (when not null) set to the
// bytes of the failed buffer that were written (0 otherwise).
size_t WriteVectorAll(int fd, const iovec* iov, size_t count, size_t* failedBytes = nullptr);

}  // namespace host
