#include <curl/curl.h>
#include <gtest/gtest.h>

// The program initialises libcurl once at start-up; the tests do the same before any test runs.
int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    curl_global_cleanup();
    return rc;
}
