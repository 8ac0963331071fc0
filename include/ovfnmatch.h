#pragma once
// Shell-style wildcard matching of configuration values and administration name patterns.
// The rules are the system's own (see ov_fnmatch), not those of the C library's fnmatch.

// Matcher flags.
enum {
  OV_FNM_NOESCAPE = 1,    // a backslash is an ordinary character
  OV_FNM_PATHNAME = 2,    // wildcards and bracket expressions never match "/"
  OV_FNM_PERIOD = 4,      // a leading period is matched only by a period in the pattern
  OV_FNM_CASE_BLIND = 8,  // characters are compared after conversion to lower case
};
// Results of ov_fnmatch.
enum { OV_FNM_MATCH = 0, OV_FNM_NOMATCH = 1 };

// 0 when text matches pattern under flags, 1 otherwise.
int ov_fnmatch(const char *pattern, const char *text, int flags);
// 1 when text holds wildcards ("*", "?" or a closed bracket), else 0.
int ov_is_fnmatch(const char *text);
// 1 when text matches pattern as a path name (flag OV_FNM_PATHNAME), else 0.
int _match_wc(const char *text, const char *pattern);
int _match_pattern(const char *text, const char *pattern);
