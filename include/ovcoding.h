#pragma once
// The content codings a client accepts (Accept-Encoding), shared by the handler's compression and
// the script servers' own.

// 1 when the Accept-Encoding value accepts gzip: "gzip" (or "x-gzip") listed with a quality above
// 0, or, when gzip is not named, "*" with a quality above 0; 0 otherwise, also for a null value.
// Names are compared whole and without regard to case, so "nogzip" or "gzipped" accept nothing;
// a malformed quality counts as 0.
int ov_accept_encoding_gzip(const char *value);
