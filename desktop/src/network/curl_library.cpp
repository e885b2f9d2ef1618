// libcurl, loaded when the first transfer is made rather than when the program starts.
//
// The program is not linked with libcurl: these are the libcurl functions it calls, each passing
// the call on to the library, which is opened on the first call. Linked, libcurl and the libraries
// it brings (LDAP, SASL, RTMP with GnuTLS, SSH, HTTP/2) are loaded, relocated and initialised
// before `main`: ten milliseconds or so on the way to the first paint of the launcher, which makes
// no transfer; a second start, which only hands over, needs none of it either.
//
// Only the functions the program uses are here; a new one needs its line in `Library` and its
// function below. The library is never closed.

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include "os/diagnostics.hpp"

#include <dlfcn.h>

#include <cstdarg>
#include <string>

namespace {

// The library the program is built against: libcurl 4's OpenSSL flavour (the probe sets up its
// TLS context through OpenSSL).
constexpr const char* LIBRARY_NAME = "libcurl.so.4";

using SetOption = CURLcode (*)(CURL*, CURLoption, ...);
using GetInfo = CURLcode (*)(CURL*, CURLINFO, ...);

struct Library {
    bool loaded = false;
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    SetOption easy_setopt = nullptr;
    GetInfo easy_getinfo = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
    decltype(&curl_multi_init) multi_init = nullptr;
    decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&curl_multi_perform) multi_perform = nullptr;
    decltype(&curl_multi_poll) multi_poll = nullptr;
    decltype(&curl_multi_wakeup) multi_wakeup = nullptr;
    decltype(&curl_multi_info_read) multi_info_read = nullptr;
};

template <typename Function> bool find(void* handle, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(handle, name));
    return function != nullptr;
}

Library open_library() {
    Library library;
    void* handle = ::dlopen(LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        kivo::os::diagnostic(std::string("libcurl cannot be loaded: ") + (reason != nullptr ? reason : LIBRARY_NAME));
        return library;
    }
    library.loaded = find(handle, "curl_global_init", library.global_init) &&
                     find(handle, "curl_easy_init", library.easy_init) &&
                     find(handle, "curl_easy_setopt", library.easy_setopt) &&
                     find(handle, "curl_easy_getinfo", library.easy_getinfo) &&
                     find(handle, "curl_easy_cleanup", library.easy_cleanup) &&
                     find(handle, "curl_easy_strerror", library.easy_strerror) &&
                     find(handle, "curl_slist_append", library.slist_append) &&
                     find(handle, "curl_slist_free_all", library.slist_free_all) &&
                     find(handle, "curl_multi_init", library.multi_init) &&
                     find(handle, "curl_multi_add_handle", library.multi_add_handle) &&
                     find(handle, "curl_multi_remove_handle", library.multi_remove_handle) &&
                     find(handle, "curl_multi_perform", library.multi_perform) &&
                     find(handle, "curl_multi_poll", library.multi_poll) &&
                     find(handle, "curl_multi_wakeup", library.multi_wakeup) &&
                     find(handle, "curl_multi_info_read", library.multi_info_read);
    if (!library.loaded) {
        kivo::os::diagnostic(std::string("libcurl lacks a function the program uses: ") + LIBRARY_NAME);
    }
    return library;
}

// Opened once, by whichever thread calls first; the others wait for it.
const Library& library() {
    static const Library opened = open_library();
    return opened;
}

} // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    return library().loaded ? library().global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
    return library().loaded ? library().easy_init() : nullptr;
}

// The value's type follows from the option's number, as libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    if (!library().loaded) {
        return CURLE_FAILED_INIT;
    }
    va_list arguments;
    va_start(arguments, option);
    CURLcode result = CURLE_BAD_FUNCTION_ARGUMENT;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        result = library().easy_setopt(handle, option, va_arg(arguments, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        result = library().easy_setopt(handle, option, va_arg(arguments, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        using AnyFunction = void (*)();
        result = library().easy_setopt(handle, option, va_arg(arguments, AnyFunction));
    } else if (option < CURLOPTTYPE_BLOB) {
        result = library().easy_setopt(handle, option, va_arg(arguments, curl_off_t));
    } else {
        result = library().easy_setopt(handle, option, va_arg(arguments, void*));
    }
    va_end(arguments);
    return result;
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    if (!library().loaded) {
        return CURLE_FAILED_INIT;
    }
    va_list arguments;
    va_start(arguments, info);
    const CURLcode result = library().easy_getinfo(handle, info, va_arg(arguments, void*));
    va_end(arguments);
    return result;
}

void curl_easy_cleanup(CURL* handle) {
    if (library().loaded) {
        library().easy_cleanup(handle);
    }
}

// Shown to the user inside a sentence of the program's own.
const char* curl_easy_strerror(CURLcode code) {
    return library().loaded ? library().easy_strerror(code) : "la bibliothèque libcurl ne peut pas être chargée";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    return library().loaded ? library().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (library().loaded) {
        library().slist_free_all(list);
    }
}

CURLM* curl_multi_init() {
    return library().loaded ? library().multi_init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
    return library().loaded ? library().multi_add_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
    return library().loaded ? library().multi_remove_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    return library().loaded ? library().multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int count, int timeout_ms, int* ready) {
    return library().loaded ? library().multi_poll(multi, extra, count, timeout_ms, ready) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
    return library().loaded ? library().multi_wakeup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
    return library().loaded ? library().multi_info_read(multi, left) : nullptr;
}

} // extern "C"
