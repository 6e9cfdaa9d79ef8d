// WriteVectorAll: buffers written whole and in order, and what a failing write reports (how many
// buffers went whole, how much of the one it failed in). A file size limit makes the kernel cut a
// writev short and then refuse the rest (EFBIG).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "host/FileDescriptor.h"

namespace {

class WriteVector : public testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/pellix-writev-XXXXXX";
        host::FileDescriptor fd(mkstemp(pattern));
        ASSERT_GE(fd.get(), 0);
        path_ = pattern;
        fd_.reset(fd.release());
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_), 0);
        oldHandler_ = signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG
        for (int i = 0; i < 3; ++i) {
            data_[i] = std::string(40, static_cast<char>('a' + i));
            iov_[i].iov_base = data_[i].data();
            iov_[i].iov_len = data_[i].size();
        }
    }
    void TearDown() override {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, oldHandler_);
        unlink(path_.c_str());
    }
    void LimitFileTo(rlim_t bytes) {
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }

    std::string path_;
    host::FileDescriptor fd_;
    rlimit saved_{};
    sighandler_t oldHandler_ = SIG_DFL;
    std::string data_[3];
    iovec iov_[3];
};

TEST_F(WriteVector, WritesEveryBufferInOrder) {
    size_t failed = 99;
    EXPECT_EQ(host::WriteVectorAll(fd_.get(), iov_, 3, &failed), 3u);
    EXPECT_EQ(failed, 0u);
    char back[121] = {};
    ASSERT_EQ(pread(fd_.get(), back, 120, 0), 120);
    EXPECT_EQ(std::string(back), data_[0] + data_[1] + data_[2]);
}

TEST_F(WriteVector, AFailureSaysWhereItStopped) {
    struct Case {
        rlim_t limit;
        size_t whole;   // buffers written whole
        size_t failed;  // bytes written of the buffer it failed in
    };
    const Case cases[] = {
        {100, 2, 20},  // cut in the third buffer: its rest cannot follow
        {80, 2, 0},    // cut on a boundary: the next writev writes nothing
        {10, 0, 10},   // cut in the first buffer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        ASSERT_EQ(ftruncate(fd_.get(), 0), 0);
        ASSERT_EQ(lseek(fd_.get(), 0, SEEK_SET), 0);
        LimitFileTo(c.limit);
        size_t failed = 99;
        errno = 0;
        EXPECT_EQ(host::WriteVectorAll(fd_.get(), iov_, 3, &failed), c.whole);
        EXPECT_EQ(errno, EFBIG);
        EXPECT_EQ(failed, c.failed);
        setrlimit(RLIMIT_FSIZE, &saved_);
    }
}

}  // namespace
