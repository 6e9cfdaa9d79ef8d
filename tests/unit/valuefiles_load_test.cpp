// Law value files: the format rules, the limits, the messages, the upload-directory rule, the
// copies into tables and the reload of the file a law names.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/LawValueFiles.h"
#include "host/Mutex.h"
#include "platform/Trace.h"
#include "schema/Records.h"

namespace {

enum class Kind { Delay, Loss, LossPairs };

std::vector<int32_t> Values(LAWFILEVALUES& buffer) {
    host::MutexLock lock(buffer.cs);
    if (buffer.pnValues == nullptr) return {};
    return std::vector<int32_t>(buffer.pnValues.get(), buffer.pnValues.get() + buffer.nCount);
}

class ValueFiles : public testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/pellix-valuefiles-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        char outside[] = "/tmp/pellix-outside-XXXXXX";
        ASSERT_NE(mkdtemp(outside), nullptr);
        outside_ = outside;
        ASSERT_TRUE(SetLawFileDirectory(dir_.c_str()));
        tracePath_ = outside_ + "/trace.log";
        nTraceLevel.store(TRACE_GENERAL | TRACE_TO_FILE);
        ASSERT_TRUE(OpenTraceFile(tracePath_.c_str()));
        for (int i = 0; i < NB_FLOW * kSideCount; ++i) {
            FreeDelayLawFile(i / 2, i % 2);
            FreeLostLawFile(i / 2, i % 2);
        }
    }
    void TearDown() override {
        CloseTraceFile();
        SetLawFileDirectory("");
        std::string command = "rm -rf '" + dir_ + "' '" + outside_ + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }

    std::string Write(const std::string& name, const std::string& content) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::string Log() {
        std::ifstream in(tracePath_, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    bool Load(Kind kind, int flow, int side, const std::string& path) {
        if (kind == Kind::Delay) return LoadDelayLawFile(flow, side, path.c_str(), 0);
        return LoadLostLawFile(flow, side, path.c_str(), 3.0, kind == Kind::LossPairs);
    }
    LAWFILEVALUES& Buffer(Kind kind, int flow, int side) {
        return kind == Kind::Delay ? asDelayFileValues[flow * kSideCount + side]
                                   : asLostFileValues[flow * kSideCount + side];
    }

    std::string dir_, outside_, tracePath_;
};

struct FormatCase {
    const char* what;
    Kind kind;
    const char* content;
    bool ok;
    std::vector<int32_t> values;  // in force after the load (the previous {7, 8} when it failed)
    const char* message;          // a log line the load must write, or null
};

const FormatCase kFormatCases[] = {
    {"separators, comment and leading blanks",
     Kind::Delay,
     "10, 20;30\n# 99 comment\n  40\n",
     true,
     {10, 20, 30, 40},
     nullptr},
    {"tabs, CR LF and blank lines", Kind::Delay, "1\t2\r\n\r\n3 \r\n", true, {1, 2, 3}, nullptr},
    {"comment after spaces, text in comment", Kind::Delay, "   # 5, x\n6", true, {6}, nullptr},
    {"a tab before # is no comment",
     Kind::Delay,
     "1\n\t# 5\n",
     false,
     {7, 8},
     "# is not a valid number. Reading of values from file has been stopped."},
    {"decimal point",
     Kind::Delay,
     "1 2\n12.5 4",
     false,
     {7, 8},
     "12.5 is not a valid number. Reading of values from file has been stopped."},
    {"sign",
     Kind::Delay,
     "-5",
     false,
     {7, 8},
     "-5 is not a valid number. Reading of values from file has been stopped."},
    {"plus sign, loss message",
     Kind::Loss,
     "+5",
     false,
     {7, 8},
     "+5 is not a valid number. Reading of loss values from file has been stopped."},
    {"largest 32-bit signed value", Kind::Delay, "2147483647", true, {2147483647}, nullptr},
    {"one above 32-bit signed",
     Kind::Delay,
     "2147483648",
     false,
     {7, 8},
     "2147483648 is not a valid number. Reading of values from file has been stopped."},
    {"overflow of 32 bits",
     Kind::Loss,
     "4294967296",
     false,
     {7, 8},
     "4294967296 is not a valid number. Reading of loss values from file has been stopped."},
    {"leading zeros", Kind::Delay, "007", true, {7}, nullptr},
    {"empty file", Kind::Delay, "", true, {}, nullptr},
    {"only comments", Kind::Loss, "# a\n#b\n", true, {}, nullptr},
    {"pairs with non-null durations",
     Kind::LossPairs,
     "5 1000\n2, 500",
     true,
     {5, 1000, 2, 500},
     nullptr},
    {"pairs: null duration",
     Kind::LossPairs,
     "5 0",
     false,
     {7, 8},
     "Loss Percentage & Duration from File (Flow #1, A Interface): the file has an invalid null "
     "duration"},
    {"pairs: zero percentage is fine", Kind::LossPairs, "0 10", true, {0, 10}, nullptr},
    {"without pairs, 0 is a value", Kind::Loss, "5 0", true, {5, 0}, nullptr},
};

TEST_F(ValueFiles, FormatRules) {
    for (const FormatCase& c : kFormatCases) {
        SCOPED_TRACE(c.what);
        std::string before = Write("before.txt", "7 8");
        ASSERT_TRUE(Load(c.kind, 0, 0, before));
        std::string path = Write("case.txt", c.content);
        EXPECT_EQ(Load(c.kind, 0, 0, path), c.ok);
        EXPECT_EQ(Values(Buffer(c.kind, 0, 0)), c.values);
        if (c.message != nullptr) {
            EXPECT_NE(Log().find(c.message), std::string::npos) << Log();
        }
    }
}

TEST_F(ValueFiles, LongLinesAreNeverCutInsideAToken) {
    // One line of 3000 values, far beyond 1039 characters.
    std::string line;
    std::vector<int32_t> expected;
    for (int i = 0; i < 3000; ++i) {
        line += std::to_string(100000 + i) + (i % 7 == 0 ? ";" : ",");
        expected.push_back(100000 + i);
    }
    ASSERT_TRUE(Load(Kind::Delay, 4, 1, Write("long.txt", line)));
    EXPECT_EQ(Values(asDelayFileValues[9]), expected);
}

TEST_F(ValueFiles, AtMostOneHundredThousandValues) {
    std::string content;
    for (int i = 0; i < kMaxFileValues + 1; ++i) content += std::to_string(i % 1000) + "\n";
    ASSERT_TRUE(Load(Kind::Delay, 2, 1, Write("big.txt", content)));
    std::vector<int32_t> values = Values(asDelayFileValues[5]);
    ASSERT_EQ(values.size(), static_cast<size_t>(kMaxFileValues));
    EXPECT_EQ(values.back(), (kMaxFileValues - 1) % 1000);
    EXPECT_NE(Log().find("The maximum number of delay values (100000) has been reached. Remaining "
                         "values from the file will be ignored (Flow 3, B Interface)."),
              std::string::npos);

    ASSERT_TRUE(Load(Kind::Loss, 16, 0, Write("big.txt", content)));
    EXPECT_EQ(Values(asLostFileValues[32]).size(), static_cast<size_t>(kMaxFileValues));
    EXPECT_NE(Log().find("The maximum number of loss values (100000) has been reached. Remaining "
                         "values from the file will be ignored (Flow 17, A Interface)."),
              std::string::npos);

    // Exactly the maximum: no message.
    content.clear();
    for (int i = 0; i < kMaxFileValues; ++i) content += "1 ";
    CloseTraceFile();
    ASSERT_TRUE(OpenTraceFile((outside_ + "/trace2.log").c_str()));
    tracePath_ = outside_ + "/trace2.log";
    ASSERT_TRUE(Load(Kind::Delay, 2, 1, Write("exact.txt", content)));
    EXPECT_EQ(Values(asDelayFileValues[5]).size(), static_cast<size_t>(kMaxFileValues));
    EXPECT_EQ(Log().find("maximum number"), std::string::npos);
}

TEST_F(ValueFiles, OnlyRegularFilesBeneathTheUploadDirectory) {
    std::string good = Write("good.txt", "1 2 3");
    ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);
    std::string nested = Write("sub/nested.txt", "4");
    std::string outsideFile = outside_ + "/secret.txt";
    std::ofstream(outsideFile) << "5";
    ASSERT_EQ(symlink(outsideFile.c_str(), (dir_ + "/link.txt").c_str()), 0);
    ASSERT_EQ(symlink(outside_.c_str(), (dir_ + "/linkdir").c_str()), 0);
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);

    struct Case {
        std::string path;
        bool ok;
    } cases[] = {
        {good, true},
        {nested, true},
        {dir_ + "/sub/../good.txt", false},
        {dir_ + "/./good.txt", true},
        {outsideFile, false},
        {dir_ + "/link.txt", false},
        {dir_ + "/linkdir/secret.txt", false},
        {dir_ + "/sub", false},
        {dir_ + "/fifo", false},
        {dir_ + "/missing.txt", false},
        {"", false},
        {dir_ + "/../" + outside_.substr(5) + "/secret.txt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(Load(Kind::Delay, 1, 0, good));
        EXPECT_EQ(Load(Kind::Delay, 1, 0, c.path), c.ok);
        if (!c.ok) {
            EXPECT_EQ(Values(asDelayFileValues[2]), (std::vector<int32_t>{1, 2, 3}));
            EXPECT_NE(Log().find("Failed to access file '" + c.path + "'"), std::string::npos);
        }
    }

    // A relative path is taken from the working directory, and must still lead inside.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    EXPECT_TRUE(Load(Kind::Delay, 1, 0, "sub/nested.txt"));
    EXPECT_EQ(Values(asDelayFileValues[2]), (std::vector<int32_t>{4}));
    ASSERT_EQ(chdir(outside_.c_str()), 0);
    EXPECT_FALSE(Load(Kind::Delay, 1, 0, "secret.txt"));
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(ValueFiles, CopiesRunOnThroughTheFileAcrossTables) {
    ASSERT_TRUE(Load(Kind::Delay, 3, 0, Write("three.txt", "1\n2\n3\n")));
    std::vector<int32_t> table(kLawTableValues, -1);
    ASSERT_TRUE(CopyDelayLawFile(table.data(), 3, 0, 0));
    for (int i = 0; i < kLawTableValues; ++i) ASSERT_EQ(table[i], i % 3 + 1) << i;
    // 20480 = 3 x 6826 + 2: the next table starts with the third value.
    ASSERT_TRUE(CopyDelayLawFile(table.data(), 3, 0, 100));
    EXPECT_EQ(table[0], 103);
    EXPECT_EQ(table[1], 101);
    EXPECT_EQ(table[2], 102);

    // A new load starts again from the first value.
    ASSERT_TRUE(Load(Kind::Delay, 3, 0, Write("three.txt", "1\n2\n3\n")));
    ASSERT_TRUE(CopyDelayLawFile(table.data(), 3, 0, 0));
    EXPECT_EQ(table[0], 1);

    // A random start is asked only while the read index is 0.
    ASSERT_TRUE(Load(Kind::Delay, 3, 0, Write("three.txt", "1\n2\n3\n")));
    static std::atomic<int> asked{0};
    auto pick = [](int32_t count) -> int32_t {
        ++asked;
        return count - 1;
    };
    ASSERT_TRUE(CopyDelayLawFile(table.data(), 3, 0, 0, pick));
    EXPECT_EQ(table[0], 3);
    EXPECT_EQ(table[1], 1);
    ASSERT_TRUE(CopyDelayLawFile(table.data(), 3, 0, 0, pick));
    EXPECT_EQ(asked.load(), 1);

    // Saturation instead of a wrapped sum.
    ASSERT_TRUE(Load(Kind::Delay, 3, 0, Write("big.txt", "2147483647")));
    ASSERT_TRUE(CopyDelayLawFile(table.data(), 3, 0, 10));
    EXPECT_EQ(table[0], INT32_MAX);

    // Loss copies; an empty buffer leaves the table alone and answers false.
    ASSERT_TRUE(Load(Kind::Loss, 3, 1, Write("loss.txt", "10 0 0")));
    ASSERT_TRUE(CopyLostLawFile(table.data(), 3, 1));
    EXPECT_EQ(table[0], 10);
    EXPECT_EQ(table[3], 10);
    EXPECT_EQ(table[4], 0);
    std::fill(table.begin(), table.end(), 42);
    EXPECT_FALSE(CopyLostLawFile(table.data(), 5, 1));
    EXPECT_EQ(table[0], 42);
    std::vector<int32_t> delayTable(kLawTableValues, 42);
    EXPECT_TRUE(CopyDelayLawFile(delayTable.data(), 5, 1, 0));
    EXPECT_EQ(delayTable[0], 42);
    EXPECT_NE(Log().find("CopyLostLawFile WITHOUT value"), std::string::npos);

    // Pairs are read in place by loss law 10.
    ASSERT_TRUE(Load(Kind::LossPairs, 3, 1, Write("pairs.txt", "5 1000 2 500")));
    std::vector<int32_t> seen;
    EXPECT_TRUE(WithLostFileValues(
        3, 1, [&](const int32_t* values, int32_t count) { seen.assign(values, values + count); }));
    EXPECT_EQ(seen, (std::vector<int32_t>{5, 1000, 2, 500}));
    FreeLostLawFile(3, 1);
    EXPECT_FALSE(WithLostFileValues(3, 1, [&](const int32_t*, int32_t) { FAIL(); }));
    EXPECT_FALSE(WithLostFileValues(NB_FLOW, 0, [&](const int32_t*, int32_t) { FAIL(); }));
}

// Law 20 reads (throughput, jitter, duration) triples: 20480 is no multiple of 3, yet no triple
// may straddle two tables, nor may the next table start inside one.
TEST_F(ValueFiles, GroupsNeverStraddleTwoTables) {
    // Ten values: three whole triples and one value that makes no triple.
    ASSERT_TRUE(Load(Kind::Delay, 8, 0, Write("triples.txt", "1 2 3\n4 5 6\n7 8 9\n10")));
    std::vector<int32_t> table(kLawTableValues, -1);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(CopyDelayLawFile(table.data(), 8, 0, 0, nullptr, 3));
        // 6826 whole triples (6826 = 3 x 2275 + 1: each table starts one triple further), then
        // two values too few for a triple.
        int first = 3 * (round % 3);
        for (int i = 0; i < 20478; ++i) ASSERT_EQ(table[i], (first + i) % 9 + 1) << i;
        EXPECT_EQ(table[20478], 0);
        EXPECT_EQ(table[20479], 0);
    }
    // Pairs fit the table exactly.
    ASSERT_TRUE(Load(Kind::Delay, 8, 0, Write("pairs.txt", "100 10 200 20 300")));
    ASSERT_TRUE(CopyDelayLawFile(table.data(), 8, 0, 0, nullptr, 2));
    EXPECT_EQ(table[0], 100);
    EXPECT_EQ(table[3], 20);
    EXPECT_EQ(table[4], 100);
    EXPECT_EQ(table[kLawTableValues - 1], 20);
    // A file without one whole group leaves the table alone.
    ASSERT_TRUE(Load(Kind::Delay, 8, 0, Write("short.txt", "100 10")));
    std::fill(table.begin(), table.end(), 42);
    ASSERT_TRUE(CopyDelayLawFile(table.data(), 8, 0, 0, nullptr, 3));
    EXPECT_EQ(table[0], 42);
}

TEST_F(ValueFiles, OutOfRangeFlowOrSideIsRefused) {
    std::string path = Write("one.txt", "1");
    EXPECT_FALSE(LoadDelayLawFile(NB_FLOW, 0, path.c_str(), 0));
    EXPECT_FALSE(LoadLostLawFile(0, kSideCount, path.c_str(), 0, false));
    EXPECT_FALSE(LoadDelayLawFile(-1, 0, path.c_str(), 0));
    std::vector<int32_t> table(kLawTableValues, 5);
    EXPECT_FALSE(CopyLostLawFile(table.data(), NB_FLOW, 0));
    EXPECT_TRUE(CopyDelayLawFile(table.data(), 0, -1, 0));
    EXPECT_EQ(table[0], 5);
    FreeDelayLawFile(99, 0);
    FreeLostLawFile(0, 99);
}

// The reload of a law's file: which laws read one, from which field, and when the values in
// force are replaced. Each case starts from {7, 8} in force for flow 0, side A of its kind; the
// law names "case.txt" in its own field and a decoy file in every other file field.
struct ReloadCase {
    const char* what;
    eLawKind kind;
    int law;
    const char* content;  // of case.txt; null: the law's own field names no file
    LawFileReloadRules rules;
    LawFileReload result;
    std::vector<int32_t> values;  // in force afterwards
    const char* message;          // a log line the reload must write, or null
};

const char* RefuseAboveFifty(const LawFileValues& values) {
    return values.count > 0 && values.values[0] > 50 ? "above fifty" : nullptr;
}

const ReloadCase kReloadCases[] = {
    {"delay law 4", LAW_KIND_DELAY, LAW_FILE, "1 2", {}, LawFileReload::kLoaded, {1, 2}, nullptr},
    {"delay law 6",
     LAW_KIND_DELAY,
     LAW_CONSTANT_FILE,
     "3",
     {},
     LawFileReload::kLoaded,
     {3},
     nullptr},
    {"delay law 7 names its file in its throughput",
     LAW_KIND_DELAY,
     LAW_ROUTER_FILE,
     "4",
     {},
     LawFileReload::kLoaded,
     {4},
     nullptr},
    {"delay law 16",
     LAW_KIND_DELAY,
     LAW_CONSTANT_FILE_THROUGHPUT_DURATION,
     "5 6",
     {},
     LawFileReload::kLoaded,
     {5, 6},
     nullptr},
    {"delay law 20",
     LAW_KIND_DELAY,
     LAW_FILE_THROUGHPUT_DELAY_DURATION,
     "7 8 9",
     {},
     LawFileReload::kLoaded,
     {7, 8, 9},
     nullptr},
    {"delay law 1 reads no file",
     LAW_KIND_DELAY,
     LAW_UNIFORM,
     "1",
     {},
     LawFileReload::kNoFile,
     {7, 8},
     nullptr},
    {"delay law 10 reads no file",
     LAW_KIND_DELAY,
     LAW_FILE_PERCENTAGE_DURATION,
     "1 2",
     {},
     LawFileReload::kNoFile,
     {7, 8},
     nullptr},
    {"loss law 4", LAW_KIND_LOSS, LAW_FILE, "5 0", {}, LawFileReload::kLoaded, {5, 0}, nullptr},
    {"loss law 10 reads pairs",
     LAW_KIND_LOSS,
     LAW_FILE_PERCENTAGE_DURATION,
     "60 10",
     {},
     LawFileReload::kLoaded,
     {60, 10},
     nullptr},
    {"loss law 10: a null duration fails",
     LAW_KIND_LOSS,
     LAW_FILE_PERCENTAGE_DURATION,
     "5 0",
     {},
     LawFileReload::kFailed,
     {7, 8},
     "the file has an invalid null duration"},
    {"loss law 10: the caller's pair check refuses",
     LAW_KIND_LOSS,
     LAW_FILE_PERCENTAGE_DURATION,
     "60 10",
     {.checkPairs = RefuseAboveFifty},
     LawFileReload::kFailed,
     {7, 8},
     "Loss Percentage & Duration from File (Flow #1): above fifty"},
    {"loss law 10: the pair check passes",
     LAW_KIND_LOSS,
     LAW_FILE_PERCENTAGE_DURATION,
     "40 10",
     {.checkPairs = RefuseAboveFifty},
     LawFileReload::kLoaded,
     {40, 10},
     nullptr},
    {"loss law 4 takes no pair check",
     LAW_KIND_LOSS,
     LAW_FILE,
     "60 10",
     {.checkPairs = RefuseAboveFifty},
     LawFileReload::kLoaded,
     {60, 10},
     nullptr},
    {"loss law 6 reads no file",
     LAW_KIND_LOSS,
     LAW_CONSTANT_FILE,
     "1",
     {},
     LawFileReload::kNoFile,
     {7, 8},
     nullptr},
    {"content laws read no file",
     LAW_KIND_PACKET,
     LAW_FILE,
     "1",
     {},
     LawFileReload::kNoFile,
     {7, 8},
     nullptr},
    {"an unreadable file fails",
     LAW_KIND_DELAY,
     LAW_FILE,
     "1 x",
     {},
     LawFileReload::kFailed,
     {7, 8},
     "x is not a valid number"},
    {"no name fails",
     LAW_KIND_DELAY,
     LAW_ROUTER_FILE,
     nullptr,
     {},
     LawFileReload::kFailed,
     {7, 8},
     "Failed to access file ''"},
    {"no name, read as no file",
     LAW_KIND_LOSS,
     LAW_FILE,
     nullptr,
     {.emptyNameReadsNothing = true},
     LawFileReload::kNoFile,
     {7, 8},
     nullptr},
};

TEST_F(ValueFiles, ReloadReadsTheFileItsLawNamesInItsOwnField) {
    const std::string decoy = Write("decoy.txt", "99");
    for (const ReloadCase& c : kReloadCases) {
        SCOPED_TRACE(c.what);
        const Kind kind = c.kind == LAW_KIND_DELAY ? Kind::Delay : Kind::Loss;
        ASSERT_TRUE(Load(kind, 0, 0, Write("before.txt", "7 8")));
        sLawParameters law{};
        law.nLaw = c.law;
        SetFieldText(law.u.tFile.acFileName, decoy);
        SetFieldText(law.u.tThroughput.acFileName, decoy);
        SetFieldText(law.u.tPercentDurationFile.acFileName, decoy);
        SetFieldText(law.u.tGeneric.acFileName, decoy);
        const std::string path = c.content != nullptr ? Write("case.txt", c.content) : "";
        if (c.law == LAW_ROUTER_FILE) {
            SetFieldText(law.u.tThroughput.acFileName, path);
        } else if (c.law == LAW_FILE_PERCENTAGE_DURATION) {
            SetFieldText(law.u.tPercentDurationFile.acFileName, path);
        } else {
            SetFieldText(law.u.tFile.acFileName, path);
        }

        EXPECT_EQ(ReloadLawValueFile(c.kind, 0, 0, law, c.rules), c.result);
        EXPECT_EQ(Values(Buffer(kind, 0, 0)), c.values);
        if (c.message != nullptr) {
            EXPECT_NE(Log().find(c.message), std::string::npos) << Log();
        }
    }
}

// A table copied while the file is reloaded comes wholly from one file or the other.
TEST_F(ValueFiles, ReloadWhileCopyingNeverMixesFiles) {
    std::string ones, twos;
    for (int i = 0; i < 5000; ++i) {
        ones += "1 ";
        twos += "2 ";
    }
    std::string a = Write("a.txt", ones), b = Write("b.txt", twos);
    ASSERT_TRUE(LoadDelayLawFile(6, 1, a.c_str(), 0));
    std::atomic<bool> done{false};
    std::atomic<int> mixed{0}, tables{0};
    std::thread copier([&] {
        std::vector<int32_t> table(kLawTableValues);
        while (!done.load()) {
            CopyDelayLawFile(table.data(), 6, 1, 0);
            for (int32_t v : table) {
                if (v != table[0]) {
                    ++mixed;
                    break;
                }
            }
            ++tables;
        }
    });
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(LoadDelayLawFile(6, 1, (i % 2 ? a : b).c_str(), 0));
    }
    while (tables.load() < 10) std::this_thread::yield();
    done = true;
    copier.join();
    EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
