// The service against requests whose reading costs more than their size: multi-reference
// href/id pairs, attributes on one element, namespace declarations with as many prefixed
// elements, and items referring to attachments. Each shape is sent at two sizes, eight times
// apart; the process's CPU time for the larger may grow with the size, not with its square.
// (Timings are measured in bench/service_costly_bench.cpp; the bound here is generous.)
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "engine/EngineControl.h"
#include "service/HTTPServer.h"
#include "service/Registration.h"
#include "support/CostlyShapes.h"
#include "support/ServiceClient.h"

namespace {

using service_test::ElementText;
using service_test::HttpResponse;
using service_test::ServiceClient;

double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

class ServiceCostlyTest : public testing::Test {
  protected:
    void SetUp() override {
        UnregisterClient();
        theEngineControl.MarkDriverInitialized(true);
        ServiceSettings settings;
        settings.port = 0;
        settings.host = "127.0.0.1";
        ASSERT_TRUE(StartHTTPServer(settings));
        port_ = HTTPServerPort();
    }
    void TearDown() override {
        StopHTTPServer();
        UnregisterClient();
    }
    // Sends one request, returns its answer and the process CPU seconds its serving took.
    HttpResponse Send(const service_test::CostlyRequest& request, double* cpu) {
        ServiceClient client(port_, 60000);
        const double before = ProcessCpuSeconds();
        client.Post(request.body, request.contentType.c_str());
        HttpResponse response = client.Read();
        *cpu = ProcessCpuSeconds() - before;
        return response;
    }
    int port_ = 0;
};

TEST_F(ServiceCostlyTest, CpuGrowsNoFasterThanTheRequestSize) {
    for (const service_test::CostlyShape& shape : service_test::CostlyShapes()) {
        double cpu = 0;
        // Inside the bounds: served (the operation's own answer, no bound's fault).
        HttpResponse served = Send(shape.make(shape.servedCount), &cpu);
        EXPECT_NE(served.status, 0) << shape.name;
        EXPECT_EQ(ElementText(served.body, "faultstring").find("Too many"), std::string::npos)
            << shape.name << ": " << served.body.substr(0, 600);

        const service_test::CostlyRequest small = shape.make(shape.smallCount);
        const service_test::CostlyRequest large = shape.make(shape.smallCount * 8);
        double smallCpu = 0;
        double largeCpu = 0;
        HttpResponse smallAnswer = Send(small, &smallCpu);
        HttpResponse largeAnswer = Send(large, &largeCpu);
        const double sizeRatio =
            static_cast<double>(large.body.size()) / static_cast<double>(small.body.size());
        std::printf("%-32s %8zu bytes %.3f s CPU | %9zu bytes %.3f s CPU\n", shape.name,
                    small.body.size(), smallCpu, large.body.size(), largeCpu);
        // Beyond the bounds: refused with the fault that names the bound.
        EXPECT_NE(ElementText(largeAnswer.body, "faultstring").find("Too many"), std::string::npos)
            << shape.name << ": " << largeAnswer.status << " " << largeAnswer.body.substr(0, 600);
        EXPECT_NE(smallAnswer.status, 0) << shape.name;
        // Generous: three times the proportional cost, plus a floor for the noise of small ones.
        EXPECT_LT(largeCpu, 3 * sizeRatio * smallCpu + 0.3)
            << shape.name << ": " << smallCpu << " s for " << small.body.size() << " bytes, "
            << largeCpu << " s for " << large.body.size() << " bytes";
    }
}

}  // namespace
