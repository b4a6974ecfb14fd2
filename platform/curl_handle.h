#pragma once
// Owning handles for libcurl objects, so every path out of a transfer frees them.

#include <initializer_list>
#include <memory>
#include <new>

#include <curl/curl.h>

struct CurlEasyCleanup {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;

struct CurlUrlCleanup {
    void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlCleanup>;

// Text that libcurl allocated (escaped text, URL parts).
struct CurlFree {
    void operator()(char* text) const noexcept { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

struct CurlSlistFree {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using CurlHeaderList = std::unique_ptr<curl_slist, CurlSlistFree>;

// Builds a header list from the given lines, in order.
inline CurlHeaderList makeCurlHeaderList(std::initializer_list<const char*> lines) {
    CurlHeaderList list;
    for (const char* line : lines) {
        curl_slist* head = curl_slist_append(list.get(), line);
        if (head == nullptr) throw std::bad_alloc();  // the old list stays owned by `list`
        list.release();
        list.reset(head);
    }
    return list;
}
