#include "host/FileDescriptor.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace host {

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
}

void FileDescriptor::reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

int FileDescriptor::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

bool WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

size_t WriteVectorAll(int fd, const iovec* iov, size_t count, size_t* failedBytes) {
    if (failedBytes != nullptr) *failedBytes = 0;
    size_t written = 0;
    while (written < count) {
        const int batch = static_cast<int>(std::min<size_t>(count - written, IOV_MAX));
        const ssize_t n = writev(fd, iov + written, batch);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return written;
        }
        size_t left = static_cast<size_t>(n);
        while (written < count && left >= iov[written].iov_len) {
            left -= iov[written].iov_len;
            ++written;
        }
        if (left == 0) continue;
        // A buffer cut in the middle: its rest, before the next ones.
        const char* base = static_cast<const char*>(iov[written].iov_base);
        while (left < iov[written].iov_len) {
            const ssize_t m = write(fd, base + left, iov[written].iov_len - left);
            if (m < 0 && errno == EINTR) continue;
            if (m <= 0) {
                if (m == 0) errno = EIO;
                if (failedBytes != nullptr) *failedBytes = left;
                return written;
            }
            left += static_cast<size_t>(m);
        }
        ++written;
    }
    return written;
}

}  // namespace host
