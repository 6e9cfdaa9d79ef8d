#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/CommandLine.h"

namespace {

TEST(CommandLine, OptionsLAndS) {
    struct Case {
        std::vector<const char*> args;
        bool option, l, s;
        std::string clientPath;
    } cases[] = {
        {{}, false, false, false, ""},
        {{"-L"}, true, true, false, "../client/PellixClient"},
        {{"-l"}, true, true, false, "../client/PellixClient"},
        {{"-L", "/opt/pellix/PellixClient"}, true, true, false, "/opt/pellix/PellixClient"},
        {{"-S"}, true, false, true, ""},
        {{"-s", "-L"}, true, true, true, "../client/PellixClient"},
        {{"L"}, true, true, false, "../client/PellixClient"},
        {{"L", "S"}, true, true, false, "S"},  // after an option, a parameter is a path
        {{"S", "client"}, true, false, true, "client"},
        {{"/L"}, false, false, false, ""},  // a path, not an option
        {{"-X"}, false, false, false, ""},
        {{"-X", "L"}, true, true, false, "../client/PellixClient"},
        {{"--side-a", "eth1"}, false, false, false, ""},
        {{"-LS"}, false, false, false, ""},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"PellixServer"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        CommandLineOptions options;
        testing::internal::CaptureStderr();
        CLocalCmdLine(&options).ParseCommandLine(static_cast<int>(argv.size()), argv.data());
        std::string traced = testing::internal::GetCapturedStderr();
        std::string shown;
        for (const char* a : c.args) shown += std::string(a) + " ";
        SCOPED_TRACE(shown);
        EXPECT_EQ(options.m_bCmdOption, c.option);
        EXPECT_EQ(options.m_bOptionL, c.l);
        EXPECT_EQ(options.m_bOptionS, c.s);
        EXPECT_EQ(options.m_strClientPath, c.clientPath);
        if (!c.args.empty()) {
            bool flag = c.args.back()[0] == '-';
            std::string last = std::string("Parsing '") + (c.args.back() + (flag ? 1 : 0)) +
                               "' Flag " + (flag ? "1" : "0") + " Last 1";
            EXPECT_NE(traced.find(last), std::string::npos) << traced;
        }
    }
}

}  // namespace
