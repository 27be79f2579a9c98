// Loading libcurl on first use: dlopen and one dlsym per function.
#include "platform/http_client/curl_api.hpp"

#include <dlfcn.h>

#include <mutex>

namespace platform::http_client::curl {
namespace {

// Fills a table of libcurl function pointers at run time. Load runs LoadOnce a single time, and
// LoadOnce passes each table member to Find. The table is published through loaded only when every
// lookup succeeded; otherwise loaded stays null and failure holds the reason.
Api api;
const Api* loaded = nullptr;
std::string failure;
std::once_flag load_once;

// The type F comes from the table member, so nothing checks that name and member belong together;
// each pair must be matched by hand.
template <class F>
bool Find(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(library, name));
  if (out == nullptr) failure = std::string("libcurl.so.4 has no ") + name;
  return out != nullptr;
}

void LoadOnce() {
  // Never closed: handles and connections live as long as the process.
  void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror clears its message when read, so it is called once and the result kept.
    const char* why = dlerror();
    failure = why != nullptr ? why : "libcurl.so.4 cannot be loaded";
    return;
  }
  // The && chain stops at the first missing function, so failure names that one and the members
  // after it stay null.
  const bool all = Find(library, "curl_global_init", api.global_init) &&
                   Find(library, "curl_easy_init", api.easy_init) &&
                   Find(library, "curl_easy_cleanup", api.easy_cleanup) &&
                   Find(library, "curl_easy_reset", api.easy_reset) &&
                   Find(library, "curl_easy_setopt", api.easy_setopt) &&
                   Find(library, "curl_easy_perform", api.easy_perform) &&
                   Find(library, "curl_easy_strerror", api.easy_strerror) &&
                   Find(library, "curl_slist_append", api.slist_append) &&
                   Find(library, "curl_slist_free_all", api.slist_free_all) &&
                   Find(library, "curl_share_init", api.share_init) &&
                   Find(library, "curl_share_setopt", api.share_setopt) &&
                   Find(library, "curl_multi_init", api.multi_init) &&
                   Find(library, "curl_multi_setopt", api.multi_setopt) &&
                   Find(library, "curl_multi_add_handle", api.multi_add_handle) &&
                   Find(library, "curl_multi_remove_handle", api.multi_remove_handle) &&
                   Find(library, "curl_multi_socket_action", api.multi_socket_action) &&
                   Find(library, "curl_multi_info_read", api.multi_info_read) &&
                   Find(library, "curl_multi_cleanup", api.multi_cleanup);
  if (all) loaded = &api;
}

}  // namespace

const Api* Load(std::string* reason) {
  // Concurrent callers wait here until the load ends, so loaded and failure are read without a
  // lock. A failed load also counts as done and is not retried.
  std::call_once(load_once, LoadOnce);
  if (loaded == nullptr && reason != nullptr) *reason = failure;
  return loaded;
}

const Api& Curl() { return api; }

}  // namespace platform::http_client::curl
