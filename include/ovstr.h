#pragma once
// String utilities shared by every program: bounded copies and appends, length-limited and
// case-blind searches, character-class tests, slash handling of directory names and a hex dump.
// Text is a C string of bytes; character classes and case are those of the C locale.

#include <cstddef>

// Copies at most dst_size - 1 characters and a NUL; returns the address of the NUL written.
// dst_size 0 writes nothing and returns dst.
char *_cpystrn(char *dst, const char *src, size_t dst_size);
// Appends src so that the whole text, NUL included, stays within dst_size bytes; returns the
// address of the final NUL. dst_size 0 returns dst.
char *_catstrn(char *dst, const char *src, size_t dst_size);
// Appends a non-empty src when at least 2 of dst_len bytes are free behind the text in dst,
// cutting it so that the text fills at most dst_len - 1 characters and a NUL.
void ov_strcat_safe(char *dst, const char *src, int dst_len);
// Copies src, cut to dst_len - 1 characters, and a NUL; an empty src or a dst_len below 1 leaves
// dst untouched.
void ov_strcopy_safe(char *dst, const char *src, int dst_len);

// First occurrence of s2 in s1 ignoring case, or null; an empty s2 yields s1.
char *_strcasestr(const char *s1, const char *s2);
// First occurrence of needle lying entirely within the first haylen bytes of haystack (a NUL in
// haystack ends it earlier), or null; an empty needle yields haystack.
char *_strnstr(const char *haystack, const char *needle, size_t haylen);
// The same ignoring case.
char *_strncasestr(const char *haystack, const char *needle, size_t haylen);

// Lower-case copy of src into dest, NUL included; dest, or null when either is null.
char *_str_tolower(const char *src, char *dest);

int _is_all_digit(const char *data);   // 1 when every character is a decimal digit (also "")
int _is_all_xdigit(const char *data);  // 1 when every character is a hex digit (also "")
int _is_null_data(const char *str);    // 1 when the text is empty or all white space
// 1 when item equals one of the strings of set: NUL-ended strings ended by an empty string.
int _is_in_set(const char *item, const char *set);

int ovWithoutSlashCheck(const char *str);  // -1 for null, 0 when the text holds a "/", else 1
// -1 for null; 1 when the text ends in "/"; otherwise appends "/" in place (the caller leaves
// room for it) and returns 0.
int _ovslash_check(char *str);

// Hex dump on standard output: all of buf up to 1,024 bytes, else the first 512 bytes, an empty
// line and the last lines from (len rounded down to 16) - 496 onwards.
void dump_data(const char *buf, int len);
// Dump of len bytes from buf + start; the offsets printed count from buf.
void dump_data2(const char *buf, int start, int len);

// The smallest power of two not below no (no >= 1); 0 for 0 or less; -1 when no is above 2^30.
int get_power2(int no);
