// libcurl's functions, loaded from libcurl.so.4 by the first request rather
// than linked: libcurl brings in a long list of libraries of its own (GnuTLS
// and p11-kit, Kerberos, LDAP, SSH, RTMP, ...) whose loading and start-up
// code alone made up a third of the idle process's memory. A process that
// has sent no request has loaded none of them.
#pragma once

#include <curl/curl.h>

#include <string>

namespace platform::http_client::curl {

struct Api {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_socket_action) multi_socket_action;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_cleanup) multi_cleanup;
};

// Loads libcurl once (later calls return the same outcome): the functions,
// or nullptr with the reason in *reason.
const Api* Load(std::string* reason = nullptr);

// The loaded functions; only once Load has succeeded.
const Api& Curl();

}  // namespace platform::http_client::curl
