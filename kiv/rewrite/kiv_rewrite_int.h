#pragma once
// The evaluation's state, shared by the rule walk and the expansion of its texts.

#include <sys/stat.h>

#include <ctime>
#include <string>

#include "rewrite/kiv_rewrite.h"

// Back-references of one match: the text matched on and its offset pairs (pair 0 the whole match).
struct backrefinfo {
  bool has_source = false;
  std::string source;
  int nsub = 0;
  int regmatch[64] = {};
};

// One evaluation's state; reset at the start of each url_rewrite.
struct rewrite_ctx {
  header_t *req = nullptr;
  cli_t *clip = nullptr;
  backrefinfo briRR;  // of the current rule's pattern
  backrefinfo briRC;  // of the last matching regular-expression condition
  std::string uri;
  int status_code = -1;
  bool has_query = false;
  std::string query;
  bool request_filename_needs_translation = true;
  bool need_stat = true;
  int stat_result = -1;
  struct stat stat_buf {};
  bool time_read = false;
  struct tm tm {};
};
extern rewrite_ctx rwctx;

// Expands text (variables, back-references, escapes) for the current request; rule is the rule
// whose substitution it is (its B flag applies), null for a condition's input.
std::string do_expand(const char *text, const rewriterule_entry *rule);
// The local time, taken once per evaluation.
const struct tm &read_timestamp();
