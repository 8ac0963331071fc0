#pragma once
// Status codes a configuration may name: the codes of an error-document entry and the status of a
// redirect. The compiler checks them while reading, the tools that edit a configuration the same
// way, so that both accept exactly the codes the status table can answer with.

// A list of at most 64 codes, ended by the first value that is not positive: every code must be
// 100 to 599 and have a row of its own in the status table. The number of codes, or -1.
int _errdoc_status_check(const int *codes);

// Redirect status of a text: empty or null 302; "permanent"/"301" 301, "found"/"302" 302,
// "seeother"/"303" 303, "useproxy"/"305" 305, "temp"/"307" 307, "gone"/"410" 410 (words ignoring
// case); any other text must be digits only and a code with a row of its own. The status, or -1.
int _redirect_status_check(const char *text);
