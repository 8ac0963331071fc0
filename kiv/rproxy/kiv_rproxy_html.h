#pragma once
// URL prefixes of a back end inside the HTML it returns: a small SGML scanner finds the quoted
// values of the attributes a route lists (HtmlUrl) and the URL of a meta refresh, and replaces
// the first listed prefix (RewriteHtmlUrl) that starts each of them.

#include <cstddef>
#include <string>

#include "ovconfig_tls.h"

// Scanner states.
enum _sgml_state {
  S_text = 0, S_tag = 1, S_tag_gap = 2, S_attr = 3, S_attr_gap = 4, S_equals = 5, S_value = 6,
  S_after_open = 7, S_squoted = 8, S_dquoted = 9, S_end = 10, S_junk_tag = 11, S_md = 12,
  S_md_sqs = 13, S_md_dqs = 14, S_com_1 = 15, S_com = 16, S_com_2 = 17, S_com_2a = 18,
};

// The route's lists as the configuration stores them: RewriteHtmlUrl entries "from\0to",
// HtmlUrl entries "tag\0attr\0...\0\0".
struct rproxy_html_lists {
  const char (*rewrite_html_url)[256];
  int rewrite_html_url_entries;
  const char (*html_url)[256];
  int html_url_entries;
};
rproxy_html_lists rproxy_html_lists_of(const reverse_proxy_info_t &rp);

// The body with its listed URL prefixes replaced; out is replaced.
void rproxy_rewrite_html(const rproxy_html_lists &lists, const char *body, size_t len, std::string *out);
