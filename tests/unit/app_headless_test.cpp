// ctest-labels: tsan
// The modal run without a window: it ends on SIGTERM or SIGINT and on the client's request to end
// the server ("ns-DisconnectFromServer" with bStartBoth), whenever that request comes.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "app/DialogServiceEvents.h"
#include "app/HeadlessDialog.h"
#include "app/PellixServer.h"
#include "service/Operations.h"
#include "service/Registration.h"

namespace {

class HeadlessRunTest : public ::testing::Test {
  protected:
    // The run receives the close signals only while every thread blocks them.
    static void SetUpTestSuite() {
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    }
    void SetUp() override {
        RegisterDialogServiceEvents();
        TheDialogServiceEvents().SetDialogRunning(true);
        theApp.m_bClosing = false;
    }
    void TearDown() override {
        pModalDialog = nullptr;
        TheDialogServiceEvents().SetDialogRunning(false);
        UnregisterClient();
    }
};

TEST_F(HeadlessRunTest, CloseSignalsEndTheRun) {
    for (int signal : {SIGTERM, SIGINT}) {
        CHeadlessDialog dialog;
        kill(getpid(), signal);  // pending until the run takes it
        EXPECT_EQ(dialog.DoModal(), signal);
    }
}

TEST_F(HeadlessRunTest, ClientEndRequestEndsTheRunBeforeOrDuringIt) {
    for (bool duringRun : {false, true}) {
        theApp.m_bClosing = false;
        CHeadlessDialog dialog;
        pModalDialog = &dialog;
        unsigned char transaction[16];
        ASSERT_TRUE(RegisterClient(nullptr, transaction));
        auto disconnect = [] {
            bool disconnected = false;
            EXPECT_EQ(ns_DisconnectFromServer(nullptr, true, &disconnected), 0);
            EXPECT_TRUE(disconnected);
        };
        std::thread client;
        if (duringRun) {
            client = std::thread([&] {
                usleep(50 * 1000);
                disconnect();
            });
        } else {
            disconnect();
        }
        EXPECT_EQ(dialog.DoModal(), 0) << duringRun;
        if (client.joinable()) client.join();
        EXPECT_TRUE(theApp.m_bClosing.load());
        pModalDialog = nullptr;
    }
    // A disconnection without bStartBoth ends nothing.
    unsigned char transaction[16];
    ASSERT_TRUE(RegisterClient(nullptr, transaction));
    theApp.m_bClosing = false;
    bool disconnected = false;
    EXPECT_EQ(ns_DisconnectFromServer(nullptr, false, &disconnected), 0);
    EXPECT_FALSE(theApp.m_bClosing.load());
}

}  // namespace
