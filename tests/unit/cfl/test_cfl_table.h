#pragma once
// A small section table for the compiler's reader tests: it stands in for the 33 real keyword
// tables so that the reader is tested against keywords of every value kind, with records whose
// contents the tests can read back. Include it in exactly one source of a test program: it
// defines `section`, which keeps the real table out of the link.

#include <cstring>

#include "cfl.h"

namespace cfltest {

// One record of every kind of the test table.
struct rec_s {
  char name[32];
  int line;
  int count;       // Number
  int flag;        // Y or N, default -1
  char path[64];   // Literal, Path rule
  char word[16];   // String
  char list[64];   // Literal, Append list (repeatable)
  int high, low;   // Number stored as 64 bits
  char text[256];  // Literal, Text rule
};

enum { K_Name, K_Count, K_Flag, K_Path, K_Word, K_List, K_Big, K_Text, K_Required, K_EOF };

inline const param_info_s kw_table[] = {
    {K_Name, "Name", VT_STRING, 1, 32},   {K_Count, "Count", VT_NUMBER, 0, -1},
    {K_Flag, "Flag", VT_YESNO, 0, -1},    {K_Path, "Path", VT_LITERAL, 0, 64},
    {K_Word, "Word", VT_STRING, 0, 16},   {K_List, "List", VT_LITERAL, 0, 64},
    {K_Big, "Big", VT_NUMBER, 0, -1, KS_CODE64}, {K_Text, "Text", VT_LITERAL, 0, 256},
    {K_Required, "Required", VT_NUMBER, 0, -1},
    {K_EOF, "", VT_SPECIAL, 0, -1},
};

// A kind whose Required keyword must be given (for the required check).
inline const param_info_s req_table[] = {
    {K_Name, "Name", VT_STRING, 1, 32},   {K_Count, "Count", VT_NUMBER, 0, -1},
    {K_Flag, "Flag", VT_YESNO, 0, -1},    {K_Path, "Path", VT_LITERAL, 0, 64},
    {K_Word, "Word", VT_STRING, 0, 16},   {K_List, "List", VT_LITERAL, 0, 64},
    {K_Big, "Big", VT_NUMBER, 0, -1, KS_CODE64}, {K_Text, "Text", VT_LITERAL, 0, 256},
    {K_Required, "Required", VT_NUMBER, 1, -1},
    {K_EOF, "", VT_SPECIAL, 0, -1},
};

inline int init_rec(void *p) {
  auto *r = static_cast<rec_s *>(p);
  r->flag = -1;
  r->line = -1;
  return 1;
}

inline int update_rec(void *p, token_t *tok) {
  auto *r = static_cast<rec_s *>(p);
  switch (tok->kind) {
    case K_Name: return cfl_store_name(r->name, sizeof r->name, &r->line, tok);
    case K_Count: return cfl_store_number(&r->count, tok);
    case K_Flag: return cfl_store_flag(&r->flag, tok);
    case K_Path: return cfl_store_path(r->path, sizeof r->path, tok, "Path");
    case K_Word: return cfl_store_text(r->word, sizeof r->word, tok);
    case K_List: {
      int n = cfl_store_append_list(r->list, sizeof r->list, tok);
      if (n == -2) CFL_F("[CFL-99998] List is full. line=%d", linenum);
      if (n == -1) CFL_F("[CFL-99999] Invalid List (%s). line=%d", tok->str, linenum);
      return n < 0 ? -1 : 1;
    }
    case K_Big: return cfl_store_number64(&r->high, &r->low, tok);
    case K_Text: return cfl_store_text(r->text, sizeof r->text, tok);
    case K_Required: return cfl_store_number(&r->count, tok);
    default: return cfl_unknown_param(tok);
  }
}

}  // namespace cfltest

// Every kind reads the test keywords; DOMAIN, NODE and KIV_THREAD are required as in the real
// table, and NODE also requires its Required keyword.
#define CFLTEST_ROW(num, prefix, header, plain, must, size, kw, code)                                    \
  {num,     header,  must,    0, 0, (int)sizeof(cfltest::rec_s),                                         \
   num == SEC_NODE ? cfltest::req_table : cfltest::kw_table,                                              \
   cfltest::K_EOF, nullptr, nullptr, cfltest::init_rec, cfltest::update_rec},
section_s section[SEC_EOF + 1] = {
    OV_SECTION_KINDS(CFLTEST_ROW){SEC_EOF, "", 0, 0, 0, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr},
};
#undef CFLTEST_ROW
