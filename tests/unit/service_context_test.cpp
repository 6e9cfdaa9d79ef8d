// Replacing the running configuration with an uploaded one: uploads stored under their server
// names, file laws pointed at them and loaded, and every refusal leaving the configuration, the
// loaded values and the upload directory as they were.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/EngineControl.h"
#include "engine/GlobalContext.h"
#include "engine/LawValueFiles.h"
#include "engine/Random.h"
#include "host/Mutex.h"
#include "service/ContextChange.h"

namespace {

std::vector<int32_t> Values(LAWFILEVALUES& buffer) {
    host::MutexLock lock(buffer.cs);
    if (buffer.pnValues == nullptr) return {};
    return std::vector<int32_t>(buffer.pnValues.get(), buffer.pnValues.get() + buffer.nCount);
}

class ContextChangeTest : public testing::Test {
  protected:
    void SetUp() override {
        char upload[] = "/tmp/pellix-upload-XXXXXX";
        ASSERT_NE(mkdtemp(upload), nullptr);
        uploadDir_ = upload;
        char received[] = "/tmp/pellix-received-XXXXXX";
        ASSERT_NE(mkdtemp(received), nullptr);
        receivedDir_ = received;
        ASSERT_TRUE(SetLawFileDirectory(uploadDir_.c_str()));
        sGlobalContext.Reset();
        for (int i = 0; i < NB_FLOW * kSideCount; ++i) {
            FreeDelayLawFile(i / kSideCount, i % kSideCount);
            FreeLostLawFile(i / kSideCount, i % kSideCount);
        }
        context_ = std::make_unique<sContext>();
        lossFiles_.assign(100, sFiles{});
        delayFiles_.assign(100, sFiles{});
    }
    void TearDown() override {
        SetLawFileDirectory("");
        sGlobalContext.Reset();
        std::string command = "rm -rf '" + uploadDir_ + "' '" + receivedDir_ + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }

    // A received attachment: a temporary file outside the upload directory.
    ContextUpload Attachment(const std::string& content) {
        std::string path = receivedDir_ + "/data" + std::to_string(received_++);
        std::ofstream(path, std::ios::binary) << content;
        return ContextUpload{path, nullptr, 0};
    }
    ContextUpload Inline(const std::string& content) {
        inline_.push_back(content);
        const std::string& kept = inline_.back();
        return ContextUpload{"", reinterpret_cast<const unsigned char*>(kept.data()),
                             static_cast<int>(kept.size())};
    }
    static void Claim(sFiles& entry, const char* name, int item) {
        SetFieldText(entry.ServerFilename, name);
        entry.bShouldBeCopied = true;
        entry.nPos = item;
    }
    std::set<std::string> Listing(const std::string& dir) {
        std::set<std::string> names;
        DIR* d = opendir(dir.c_str());
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                names.insert(e->d_name);
            }
        }
        closedir(d);
        return names;
    }
    std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    // Flow 2 side B: delay law 3 (constant + file jitter), loss law 5 (file), both uploaded.
    void FileLaws() {
        context_->anLawRetard[2][1] = 3;
        context_->sLawListRetard[3].sParam.nLaw = LAW_CONSTANT_FILE;
        context_->sLawListRetard[3].sParam.u.tFile.dPartieFixe = 10;
        SetFieldText(context_->sLawListRetard[3].sParam.u.tFile.acFileName, "C:\\client\\j.txt");
        context_->anLawPerte[2][1] = 5;
        context_->sLawListPerte[5].sParam.nLaw = LAW_FILE;
        Claim(delayFiles_[3], "jitter.txt", 0);
        Claim(lossFiles_[5], "loss.txt", 1);
    }
    bool Run(const std::vector<ContextUpload>* uploads) {
        ContextChange change(*context_, lossFiles_.data(), delayFiles_.data(), uploads);
        return change.Check() && change.StageUploads() && change.ReadValueFiles() &&
               change.Commit(engine_);
    }
    // The running configuration is still the start-up one.
    void ExpectUnchanged(const char* what) {
        auto startup = std::make_unique<sContext>();
        SetStartupContext(startup.get());
        EXPECT_EQ(std::memcmp(sGlobalContext.Load().get(), startup.get(), sizeof(sContext)), 0)
            << what;
    }

    EngineControl engine_;
    std::string uploadDir_;
    std::string receivedDir_;
    int received_ = 0;
    std::vector<std::string> inline_;
    std::unique_ptr<sContext> context_;
    std::vector<sFiles> lossFiles_;
    std::vector<sFiles> delayFiles_;
};

TEST_F(ContextChangeTest, UploadsAreStoredAndFileLawsUseThem) {
    FileLaws();
    inline_.reserve(4);
    std::vector<ContextUpload> uploads = {Attachment("5, 6 ,7\n"), Inline("# c\n0 0 12 0\n"),
                                          Attachment("not claimed")};
    ASSERT_TRUE(Run(&uploads));

    auto running = sGlobalContext.Load();
    EXPECT_EQ(std::string(running->sLawListRetard[3].sParam.u.tFile.acFileName),
              uploadDir_ + "/jitter.txt");
    EXPECT_EQ(std::string(running->sLawListPerte[5].sParam.u.tFile.acFileName),
              uploadDir_ + "/loss.txt");
    EXPECT_EQ(running->anLawRetard[2][1], 3);
    EXPECT_EQ(Read(uploadDir_ + "/jitter.txt"), "5, 6 ,7\n");
    EXPECT_EQ(Listing(uploadDir_), (std::set<std::string>{"jitter.txt", "loss.txt"}));
    // The taken attachment is gone from where it arrived; the unclaimed one is the request's.
    EXPECT_EQ(Listing(receivedDir_), (std::set<std::string>{"data1"}));
    EXPECT_EQ(Values(asDelayFileValues[2 * kSideCount + 1]), (std::vector<int32_t>{5, 6, 7}));
    EXPECT_EQ(Values(asLostFileValues[2 * kSideCount + 1]), (std::vector<int32_t>{0, 0, 12, 0}));
}

TEST_F(ContextChangeTest, WithoutUploadsTheNamedFilesAreReloaded) {
    std::ofstream(uploadDir_ + "/kept.txt") << "40 41";
    context_->anLawRetard[0][0] = 1;
    context_->sLawListRetard[1].sParam.nLaw = LAW_ROUTER_FILE;
    SetFieldText(context_->sLawListRetard[1].sParam.u.tThroughput.acFileName,
                 uploadDir_ + "/kept.txt");
    SetFieldText(delayFiles_[1].ServerFilename, "ignored.txt");
    ASSERT_TRUE(Run(nullptr));
    EXPECT_EQ(std::string(sGlobalContext.Load()->sLawListRetard[1].sParam.u.tThroughput.acFileName),
              uploadDir_ + "/kept.txt");
    EXPECT_EQ(Values(asDelayFileValues[0]), (std::vector<int32_t>{40, 41}));
}

// Every refusal: the running configuration, the loaded values and the upload directory stay.
TEST_F(ContextChangeTest, RefusalsChangeNothing) {
    std::ofstream(uploadDir_ + "/jitter.txt") << "1 2";
    ASSERT_TRUE(LoadDelayLawFile(2, 1, (uploadDir_ + "/jitter.txt").c_str(), 0));
    const std::set<std::string> before = Listing(uploadDir_);

    struct Case {
        const char* what;
        void (*spoil)(sContext& context, std::vector<sFiles>& loss, std::vector<sFiles>& delay);
        std::vector<std::string> contents;  // the two attachments
        bool thirdMissing = false;          // a third item: an attachment that never arrived
    };
    const Case cases[] = {
        {"second file not numbers",
         [](sContext&, std::vector<sFiles>&, std::vector<sFiles>&) {},
         {"9 9 9", "1 x 2"}},
        {"law 10 file of half a pair",
         [](sContext& c, std::vector<sFiles>&, std::vector<sFiles>&) {
             c.sLawListPerte[5].sParam.nLaw = LAW_FILE_PERCENTAGE_DURATION;
         },
         {"9", "10 500 20"}},
        {"unsafe server name",
         [](sContext&, std::vector<sFiles>& loss, std::vector<sFiles>&) {
             SetFieldText(loss[5].ServerFilename, "../loss.txt");
         },
         {"9", "1"}},
        {"law number out of range",
         [](sContext& c, std::vector<sFiles>&, std::vector<sFiles>&) {
             c.anLawPacket[16][0] = 100;
         },
         {"9", "1"}},
        {"NaN percentage in use",
         [](sContext& c, std::vector<sFiles>&, std::vector<sFiles>&) {
             c.anLawPerte[0][0] = 8;
             c.sLawListPerte[8].sParam.nLaw = LAW_PERCENTAGE;
             c.sLawListPerte[8].sParam.u.tPercent.d = std::nan("");
         },
         {"9", "1"}},
        // Claimed by an entry whose law no flow uses: the name is the upload's own check's alone.
        {"unsafe server name of an upload no law reads",
         [](sContext&, std::vector<sFiles>& loss, std::vector<sFiles>&) {
             Claim(loss[7], "x y", 0);
         },
         {"9", "1"}},
        {"claimed attachment never received",
         [](sContext&, std::vector<sFiles>& loss, std::vector<sFiles>&) {
             Claim(loss[7], "extra.txt", 2);
         },
         {"9", "1"},
         true},
        {"file law in use without a usable name",
         [](sContext&, std::vector<sFiles>&, std::vector<sFiles>& delay) {
             SetFieldText(delay[3].ServerFilename, "");
             delay[3].bShouldBeCopied = false;
         },
         {"9", "1"}},
    };
    for (const Case& c : cases) {
        context_ = std::make_unique<sContext>();
        lossFiles_.assign(100, sFiles{});
        delayFiles_.assign(100, sFiles{});
        FileLaws();
        c.spoil(*context_, lossFiles_, delayFiles_);
        std::vector<ContextUpload> uploads = {Attachment(c.contents[0]), Attachment(c.contents[1])};
        if (c.thirdMissing) uploads.push_back(ContextUpload{"", nullptr, 0, true});
        EXPECT_FALSE(Run(&uploads)) << c.what;
        ExpectUnchanged(c.what);
        EXPECT_EQ(Listing(uploadDir_), before) << c.what;
        EXPECT_EQ(Read(uploadDir_ + "/jitter.txt"), "1 2") << c.what;
        EXPECT_EQ(Values(asDelayFileValues[2 * kSideCount + 1]), (std::vector<int32_t>{1, 2}))
            << c.what;
        EXPECT_TRUE(Values(asLostFileValues[2 * kSideCount + 1]).empty()) << c.what;
    }

    // A file law whose own path leaves the upload directory, with no upload to rewrite it.
    context_ = std::make_unique<sContext>();
    context_->anLawRetard[1][0] = 2;
    context_->sLawListRetard[2].sParam.nLaw = LAW_FILE;
    std::ofstream(receivedDir_ + "/outside.txt") << "3";
    SetFieldText(context_->sLawListRetard[2].sParam.u.tFile.acFileName,
                 receivedDir_ + "/outside.txt");
    EXPECT_FALSE(Run(nullptr));
    ExpectUnchanged("path outside the upload directory");
}

// The second upload's name is taken by something that is not a regular file: the first one,
// which could take its name, must not have replaced its file either.
TEST_F(ContextChangeTest, ANameThatCannotBeTakenLeavesEveryFileAsItWas) {
    std::ofstream(uploadDir_ + "/jitter.txt") << "1 2";
    struct Case {
        const char* what;
        int (*occupy)(const std::string& path);
    };
    const Case cases[] = {
        {"directory", [](const std::string& path) { return mkdir(path.c_str(), 0700); }},
        {"link", [](const std::string& path) { return symlink("jitter.txt", path.c_str()); }},
    };
    for (const Case& c : cases) {
        context_ = std::make_unique<sContext>();
        lossFiles_.assign(100, sFiles{});
        delayFiles_.assign(100, sFiles{});
        FileLaws();
        ASSERT_EQ(c.occupy(uploadDir_ + "/loss.txt"), 0) << c.what;
        const std::set<std::string> before = Listing(uploadDir_);
        std::vector<ContextUpload> uploads = {Attachment("9 9 9"), Attachment("1")};
        EXPECT_FALSE(Run(&uploads)) << c.what;
        ExpectUnchanged(c.what);
        EXPECT_EQ(Listing(uploadDir_), before) << c.what;
        EXPECT_EQ(Read(uploadDir_ + "/jitter.txt"), "1 2") << c.what;
        ASSERT_EQ(system(("rm -rf '" + uploadDir_ + "/loss.txt'").c_str()), 0);
    }
}

// Sets or clears a file's immutable flag (root, on a file system that keeps it); false when it
// cannot.
bool SetImmutable(const std::string& path, bool on) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return ok;
}

// A name that passes the checks but cannot be taken at the commit (an immutable regular file: it
// can be neither linked nor replaced), after two names were taken, one that replaced a file and
// one that was free: both are given back, the replaced one its earlier file, the free one nothing.
TEST_F(ContextChangeTest, ANameThatFailsAfterOthersWereTakenGivesThemBack) {
    FileLaws();
    context_->anLawRetard[3][0] = 4;
    context_->sLawListRetard[4].sParam.nLaw = LAW_CONSTANT_FILE;
    SetFieldText(context_->sLawListRetard[4].sParam.u.tFile.acFileName, "C:\\client\\f.txt");
    Claim(delayFiles_[3], "jitter.txt", 0);  // replaces a file
    Claim(delayFiles_[4], "fresh.txt", 1);   // takes a free name
    Claim(lossFiles_[5], "loss.txt", 2);     // cannot be taken
    std::ofstream(uploadDir_ + "/jitter.txt") << "1 2";
    std::ofstream(uploadDir_ + "/loss.txt") << "50";
    const std::string locked = uploadDir_ + "/loss.txt";
    if (!SetImmutable(locked, true)) GTEST_SKIP() << "no immutable files here (needs root)";
    const std::set<std::string> before = Listing(uploadDir_);
    std::vector<ContextUpload> uploads = {Attachment("7 8 9"), Attachment("3"), Attachment("1")};
    const bool committed = Run(&uploads);
    ASSERT_TRUE(SetImmutable(locked, false));
    EXPECT_FALSE(committed);
    ExpectUnchanged("failed commit");
    EXPECT_EQ(Listing(uploadDir_), before);
    EXPECT_EQ(Read(uploadDir_ + "/jitter.txt"), "1 2");
    EXPECT_EQ(Read(uploadDir_ + "/loss.txt"), "50");
}

}  // namespace
