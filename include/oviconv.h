#pragma once
// Character-set converters: our own small layer over the C library's iconv(3), with the calling
// convention the request-line conversion was written against (0 = success, an errno value on
// failure). A handle is not thread-safe; each thread that converts needs its own.

#include <cstddef>

struct apr_iconv_s;
typedef struct apr_iconv_s *apr_iconv_t;

// Opens a converter from the charset named from into the charset named to. 0 and *handle set;
// otherwise the errno value (EINVAL for an unknown pair) and *handle null.
int apr_iconv_open(const char *to, const char *from, apr_iconv_t *handle);
// Converts *inleft bytes at *inbuf into at most *outleft bytes at *outbuf, advancing the pointers
// and lowering the counts by what was consumed and produced; *translated (when not null) gets the
// number of input bytes consumed. With a null inbuf (or *inbuf null) the conversion state is reset
// (a shift sequence, if any, goes to *outbuf when outbuf is given). 0 when all input was converted,
// else the errno value: EILSEQ invalid input, EINVAL incomplete input at the end, E2BIG no room.
int apr_iconv(apr_iconv_t handle, const char **inbuf, size_t *inleft, char **outbuf, size_t *outleft,
              size_t *translated);
// Closes the converter. 0, or the errno value.
int apr_iconv_close(apr_iconv_t handle);
