#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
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

// What answers at once (help, version) and which argument is an unknown option, for the options
// the server knows (-L, -S, in any case), the paths that may follow them ("/Run" and "/S" too:
// a path is no option) and arguments that only look like options.
TEST(CommandLine, HelpVersionAndUnknownOptionsWhereverTheyStand) {
    constexpr const char* kUsage =
        "Usage: PellixServer [-L [CLIENT]] [-S] [-h|--help] [--version]\n";
    struct Case {
        std::vector<const char*> args;
        const char* starts;   // null: no answer
        const char* unknown;  // the unknown option named, or null
    } cases[] = {
        {{"--help"}, kUsage, nullptr},
        {{"-h"}, kUsage, nullptr},
        {{"-L", "/opt/client", "--help"}, kUsage, nullptr},
        {{"--version"}, "PellixServer 7.0.0\n", nullptr},
        {{"-S", "--version", "--help"}, "PellixServer 7.0.0\n", nullptr},
        {{"-x", "-h"}, kUsage, "-x"},  // the help answers first
        {{}, nullptr, nullptr},
        {{"-L", "-S"}, nullptr, nullptr},
        {{"-l", "../c/PellixClient", "-s"}, nullptr, nullptr},
        {{"L", "/Run", "/S"}, nullptr, nullptr},
        {{"/--help"}, nullptr, nullptr},
        {{"-help"}, nullptr, "-help"},
        {{"-H"}, nullptr, "-H"},
        {{"--HELP"}, nullptr, "--HELP"},
        {{"--helpx"}, nullptr, "--helpx"},
        {{"-X", "-L"}, nullptr, "-X"},
        {{"-L", "client", "-LS", "-Y"}, nullptr, "-LS"},
        {{"--side-a", "eth1"}, nullptr, "--side-a"},
        {{"-"}, nullptr, "-"},
        {{"--"}, nullptr, "--"},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"PellixServer"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        char* text = nullptr;
        size_t size = 0;
        FILE* out = open_memstream(&text, &size);
        ASSERT_NE(out, nullptr);
        const bool answered =
            InformationRequest(static_cast<int>(argv.size()), argv.data(), "7.0.0", out);
        std::fclose(out);
        const std::string printed(text, size);
        std::free(text);
        std::string shown;
        for (const char* a : c.args) shown += std::string(a) + " ";
        SCOPED_TRACE(shown);
        EXPECT_EQ(answered, c.starts != nullptr);
        if (c.starts != nullptr) {
            EXPECT_EQ(printed.rfind(c.starts, 0), 0u) << printed;
        } else {
            EXPECT_EQ(printed, "");
        }
        const char* unknown = FirstUnknownOption(static_cast<int>(argv.size()), argv.data());
        EXPECT_STREQ(unknown, c.unknown);
    }
}

}  // namespace
