#pragma once
// A test suite that talks to the HTTPS test service through the program's
// own HTTP client: the service for the suite's length, and request options
// that trust its certificate (kept for the program, like the run's options).
#include "cli/http/HttpRequestOptions.h"
#include "common/HttpsService.h"
#include "common/TestCertificates.h"

#include <gtest/gtest.h>

namespace CliTest {

class ServiceFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_service = new TestSupport::HttpsService();
        ASSERT_NE(s_service->port(), 0) << "the HTTPS test service did not start";
        if (!s_options)
            s_options = new Avemo::Http::HttpRequestOptions();
        s_options->caBundlePath = TestSupport::testCertificates().caCert;
    }
    static void TearDownTestSuite()
    {
        delete s_service;
        s_service = nullptr;
    }

    static inline TestSupport::HttpsService* s_service = nullptr;
    static inline Avemo::Http::HttpRequestOptions* s_options = nullptr;
};

} // namespace CliTest
