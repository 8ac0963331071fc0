// MIME types: the MimetypesConfig loader and its read-only hash table, the built-in extension table,
// and the choice of a file's Content-Type.

#include "ovmime.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "ovconfig.h"
#include "ovhttp_map.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovmsg.h"
#include "ovstr.h"

// Picks a file's Content-Type from its path. init_mimetypes_config reads the configured file at
// start-up, and load_line turns each usable line into one stored type text plus a lower-cased key
// per extension in a chained hash table. find_content_type then tries a directory's forced type,
// the configured extension's own type, that hash table, the built-in table and last a default, and
// may append a charset. The hash table and its multiplier are globals used without a lock, so
// loading has to finish before threads start looking types up.
ro_hash_t *mime_type_extensions = nullptr;
// Multiplier of ro_hash_func. Entries keep the hash computed when they were inserted, so changing
// this while a filled table is in use would make lookups miss; init_mimetypes_config sets it just
// before it builds a new table.
uint32_t ro_hash_func_magic = 17;
// Compared with 0 in init_mimetypes_config to decide whether this process logs problems in the
// file; the starting value -1 keeps it silent.
int mimetypes_config_kivi = -1;

// Header of a single allocation that also holds the text. The blocks are chained from table->texts
// because several entries can point to the same text, so no single entry could be the one to free
// it.
struct ro_hash_text_t {
  ro_hash_text_t *next;
  // the NUL-terminated text follows
};

// ---------------------------------------------------------------------------------------------------
// Built-in table

const char *const mimetop[MIMETOP_ROWS] = {
    "application/", "audio/", "chemical/", "image/", "model/", "text/", "video/", "x-conference/",
};

namespace {

// These values index mimetop, so the order here must match the strings there: APP is 0 for
// "application/" and XCONF is 7 for "x-conference/".
enum { APP, AUDIO, CHEM, IMAGE, MODEL, TEXT, VIDEO, XCONF };

}  // namespace

// Grouped by the first letter of the extension; alpha_tab is computed from this order.
constexpr ext_mimetype_s ext_mimetype[EXT_MIMETYPE_ROWS] = {
    {"ai",      APP,   "postscript",                1},
    {"aif",     AUDIO, "x-aiff",                    1},
    {"aiff",    AUDIO, "x-aiff",                    1},
    {"af",      AUDIO, "x-aiff",                    1},
    {"aifc",    AUDIO, "x-aiff",                    1},
    {"au",      AUDIO, "basic",                     1},
    {"asc",     TEXT,  "plain",                     1},
    {"avi",     VIDEO, "video-x-msvideo",           1},
    {"asf",     VIDEO, "x-ms-asf",                  1},
    {"bin",     APP,   "octet-stream",              1},
    {"bcpio",   APP,   "x-bcpio",                   1},
    {"bmp",     IMAGE, "bmp",                       1},
    {"class",   APP,   "octet-stream",              1},
    {"cdf",     APP,   "x-netcdf",                  1},
    {"cpt",     APP,   "mac-compactpro",            1},
    {"cab",     APP,   "vnd.ms-cab-compressed",     1},
    {"cpio",    APP,   "x-cpio",                    1},
    {"csh",     APP,   "x-csh",                     1},
    {"css",     TEXT,  "css",                       1},
    {"dms",     APP,   "octet-stream",              1},
    {"dcr",     APP,   "x-director",                1},
    {"dir",     APP,   "x-director",                1},
    {"dxr",     APP,   "x-director",                1},
    {"doc",     APP,   "msword",                    1},
    {"dvi",     APP,   "x-dvi",                     1},
    {"dll",     APP,   "x-msdownload",              1},
    {"exe",     APP,   "octet-stream",              1},
    {"eps",     APP,   "postscript",                1},
    {"ez",      APP,   "andrew-inset",              1},
    {"etx",     TEXT,  "x-setext",                  1},
    {"gul",     APP,   "gul",                       1},
    {"gtar",    APP,   "x-gtar",                    1},
    {"gif",     IMAGE, "gif",                       1},
    {"hqx",     APP,   "mac-binhex40",              1},
    {"hdf",     APP,   "x-hdf",                     1},
    {"hif",     APP,   "x-hif",                     1},
    {"hpt",     APP,   "x-hpt",                     1},
    {"hst",     APP,   "x-hst",                     1},
    {"hwp",     APP,   "x-hwp",                     1},
    {"html",    TEXT,  "html",                      1},
    {"htm",     TEXT,  "html",                      1},
    {"ini",     APP,   "octet-stream",              1},
    {"ief",     IMAGE, "ief",                       1},
    {"ico",     IMAGE, "x-icon",                    1},
    {"igs",     MODEL, "iges",                      1},
    {"iges",    MODEL, "iges",                      1},
    {"ice",     XCONF, "x-cooltalk",                1},
    {"js",      APP,   "x-javascript",              1},
    {"jpg",     IMAGE, "jpeg",                      1},
    {"jpeg",    IMAGE, "jpeg",                      1},
    {"jpe",     IMAGE, "jpeg",                      1},
    {"kar",     AUDIO, "midi",                      1},
    {"lha",     APP,   "octet-stream",              1},
    {"lzh",     APP,   "octet-stream",              1},
    {"latex",   APP,   "x-latex",                   1},
    {"mif",     APP,   "vnd.mif",                   1},
    {"man",     APP,   "x-troff-man",               1},
    {"me",      APP,   "x-troff-me",                1},
    {"ms",      APP,   "x-troff-ms",                1},
    {"mid",     AUDIO, "midi",                      1},
    {"midi",    AUDIO, "midi",                      1},
    {"mpga",    AUDIO, "mpeg",                      1},
    {"mp2",     AUDIO, "mpeg",                      1},
    {"mp3",     AUDIO, "mpeg",                      1},
    {"msh",     MODEL, "mesh",                      1},
    {"mesh",    MODEL, "mesh",                      1},
    {"mpg",     VIDEO, "mpeg",                      1},
    {"mpeg",    VIDEO, "mpeg",                      1},
    {"mpe",     VIDEO, "mpeg",                      1},
    {"mov",     VIDEO, "quicktime",                 1},
    {"movie",   VIDEO, "video-x-sgi-movie",         1},
    {"nc",      APP,   "x-netcdf",                  1},
    {"oda",     APP,   "oda",                       1},
    {"ocx",     APP,   "x-pe-win32-x86",            1},
    {"ps",      APP,   "postscript",                1},
    {"pdf",     APP,   "pdf",                       1},
    {"ppt",     APP,   "vnd.ms-powerpoint",         1},
    {"pgn",     APP,   "x-chess-pgn",               1},
    {"pdb",     CHEM,  "x-pdb",                     1},
    {"png",     IMAGE, "png",                       1},
    {"pnm",     IMAGE, "x-portable-anymap",         1},
    {"pbm",     IMAGE, "x-portable-bitmap",         1},
    {"pgm",     IMAGE, "x-portable-graymap",        1},
    {"ppm",     IMAGE, "x-portable-pixmap",         1},
    {"qt",      VIDEO, "quicktime",                 1},
    {"roff",    APP,   "x-troff",                   1},
    {"rtf",     APP,   "rtf",                       1},
    {"rm",      APP,   "vnd.rn-realmedia",          1},
    {"rpm",     APP,   "x-rpm",                     1},
    {"rmm",     AUDIO, "x-pn-realaudio",            1},
    {"ram",     AUDIO, "x-pn-realaudio",            1},
    {"ra",      AUDIO, "x-realaudio",               1},
    {"rf",      IMAGE, "vnd.rn-realflash",          1},
    {"rp",      IMAGE, "vnd.rn-realpix",            1},
    {"ras",     IMAGE, "x-cmu-raster",              1},
    {"rgb",     IMAGE, "x-rgb",                     1},
    {"rtx",     TEXT,  "richtext",                  1},
    {"rt",      TEXT,  "vnd.rn-realtext",           1},
    {"rv",      VIDEO, "vnd.rn-realvideo",          1},
    {"skp",     APP,   "x-koan",                    1},
    {"skd",     APP,   "x-koan",                    1},
    {"skt",     APP,   "x-koan",                    1},
    {"skm",     APP,   "x-koan",                    1},
    {"smi",     APP,   "smil",                      1},
    {"smil",    APP,   "smil",                      1},
    {"sdp",     APP,   "sdp",                       1},
    {"spl",     APP,   "x-futuresplash",            1},
    {"sh",      APP,   "x-sh",                      1},
    {"shar",    APP,   "x-shar",                    1},
    {"swf",     APP,   "x-shockwave-flash",         1},
    {"sit",     APP,   "x-stuffit",                 1},
    {"sv4cpio", APP,   "x-sv4cpio",                 1},
    {"sv4crc",  APP,   "x-sv4crc",                  1},
    {"src",     APP,   "x-wais-source",             1},
    {"snd",     AUDIO, "basic",                     1},
    {"silo",    MODEL, "mesh",                      1},
    {"sgm",     TEXT,  "sgml",                      1},
    {"sgml",    TEXT,  "sgml",                      1},
    {"texinfo", APP,   "x-texinfo",                 1},
    {"texi",    APP,   "x-texinfo",                 1},
    {"t",       APP,   "x-troff",                   1},
    {"tr",      APP,   "x-troff",                   1},
    {"tar",     APP,   "x-tar",                     1},
    {"tcl",     APP,   "x-tcl",                     1},
    {"tex",     APP,   "x-tex",                     1},
    {"tiff",    IMAGE, "tiff",                      1},
    {"tif",     IMAGE, "tiff",                      1},
    {"txt",     TEXT,  "plain",                     1},
    {"tsv",     TEXT,  "tab-separated-values",      1},
    {"ustar",   APP,   "x-ustar",                   1},
    {"vcd",     APP,   "x-cdlink",                  1},
    {"vrml",    MODEL, "vrml",                      1},
    {"wma",     AUDIO, "x-ms-wma",                  1},
    {"wav",     AUDIO, "x-wav",                     1},
    {"wrl",     MODEL, "vrml",                      1},
    {"xls",     APP,   "vnd.ms-excel",              1},
    {"xyz",     CHEM,  "x-pdb",                     1},
    {"xpm",     IMAGE, "x-pixmap",                  1},
    {"xwd",     IMAGE, "x-windowdump",              1},
    {"xbm",     IMAGE, "x-xbitmap",                 1},
    {"xml",     TEXT,  "xml",                       1},
    {"zip",     APP,   "zip",                       1},
};

namespace {

// Wraps the array in a struct because a function cannot return a plain array, and make_alpha_tab
// has to return the whole table as one constant.
struct AlphaTab {
  alpha_tab_s rows[26];
};

// Each letter's first row and row count; -1 in starti when the rows are not grouped by letter.
constexpr AlphaTab make_alpha_tab() {
  AlphaTab t{};
  // A letter without rows keeps a count of 0, which makes the scan in builtin_row end at once for
  // it.
  for (int l = 0; l < 26; ++l) t.rows[l] = {0, 0};
  char prev = 0;
  for (int i = 0; i < EXT_MIMETYPE_ROWS; ++i) {
    char c = ext_mimetype[i].ext[0];
    // Letters may repeat or rise but not fall, which forces the rows of one letter to be adjacent.
    // A "b" row placed after a "c" row, for example, ends up here.
    if (c < 'a' || c > 'z' || c < prev) {
      // The error is signalled through row 0 so that the static_assert on it stops the build
      // instead of leaving a table with wrong ranges.
      t.rows[0].starti = -1;
      return t;
    }
    alpha_tab_s &row = t.rows[c - 'a'];
    // A count still at 0 means this is the letter's first row. The nine "a" rows give {0, 9}, so
    // "bin" at index 9 opens the "b" group, which becomes {9, 3}.
    if (row.count == 0) row.starti = i;
    ++row.count;
    prev = c;
  }
  return t;
}
constexpr AlphaTab builtin_alpha = make_alpha_tab();
static_assert(builtin_alpha.rows[0].starti == 0, "built-in rows must be grouped by first letter, a to z");
// Records that no built-in extension starts with f or y; adding one means changing this check as
// well.
static_assert(builtin_alpha.rows['f' - 'a'].count == 0 && builtin_alpha.rows['y' - 'a'].count == 0);
// Pins the size of the largest group, so adding or removing an "s" row needs this number updated
// too.
static_assert(builtin_alpha.rows['s' - 'a'].count == 19, "the s group is the longest scan");

}  // namespace

#define OV_ALPHA_(l) builtin_alpha.rows[l]
// The table that builtin_row reads at run time, indexed by letter minus 'a'. It is copied from the
// computed constant, so it follows ext_mimetype without editing by hand.
const alpha_tab_s alpha_tab[26] = {
    OV_ALPHA_(0),  OV_ALPHA_(1),  OV_ALPHA_(2),  OV_ALPHA_(3),  OV_ALPHA_(4),  OV_ALPHA_(5),  OV_ALPHA_(6),
    OV_ALPHA_(7),  OV_ALPHA_(8),  OV_ALPHA_(9),  OV_ALPHA_(10), OV_ALPHA_(11), OV_ALPHA_(12), OV_ALPHA_(13),
    OV_ALPHA_(14), OV_ALPHA_(15), OV_ALPHA_(16), OV_ALPHA_(17), OV_ALPHA_(18), OV_ALPHA_(19), OV_ALPHA_(20),
    OV_ALPHA_(21), OV_ALPHA_(22), OV_ALPHA_(23), OV_ALPHA_(24), OV_ALPHA_(25),
};
#undef OV_ALPHA_

// ---------------------------------------------------------------------------------------------------
// Read-only hash

uint32_t ro_hash_func(const char *key, int klen) {
  // Unsigned arithmetic wraps modulo 2^32, which is well defined, and the cast makes bytes above
  // 127 hash alike whether char is signed or not. With multiplier 17, "js" gives 106 * 17 + 115 =
  // 1917, which is bucket 125 under mask 255.
  uint32_t h = 0;
  for (int i = 0; i < klen; ++i) h = h * ro_hash_func_magic + static_cast<unsigned char>(key[i]);
  return h;
}

// The mask is the bucket count minus one and must have the form 2^n - 1, because buckets are
// chosen with a bitwise AND. A mask of 255 gives 256 bucket pointers.
ro_hash_entry_t **ro_hash_alloc_array(ro_hash_t *, int mask) {
  if (mask < 0) return nullptr;
  // Widening before adding 1 keeps the sum from overflowing int at the largest mask.
  size_t size = (static_cast<size_t>(mask) + 1) * sizeof(ro_hash_entry_t *);
  auto array = static_cast<ro_hash_entry_t **>(OVMEM_ALLOC(size, "rohash", OVMEM_INIT));
  if (array != nullptr) memset(array, 0, size);
  return array;
}

// Builds an empty table with mask + 1 buckets. The struct stays with its owner object until
// release, so a failed bucket allocation returns null without leaking it.
ro_hash_t *ro_hash_create(int mask) {
  ov_owned<ro_hash_t> table(static_cast<ro_hash_t *>(OVMEM_ALLOC(sizeof(ro_hash_t), "rohash", OVMEM_INIT)));
  if (table == nullptr) return nullptr;
  table->count = 0;
  table->max = mask;
  table->texts = nullptr;
  table->array = ro_hash_alloc_array(table.get(), mask);
  if (table->array == nullptr) return nullptr;
  return table.release();
}

// The match is exact and case-sensitive, and the loader stores lower-case keys, so callers must
// pass a lower-case extension. A null table simply finds nothing. The returned text belongs to the
// table and lasts until ro_hash_free.
const char *ro_hash_get(const ro_hash_t *table, const char *key) {
  if (table == nullptr || key == nullptr) return nullptr;
  int klen = static_cast<int>(strlen(key));
  uint32_t h = ro_hash_func(key, klen);
  for (const ro_hash_entry_t *e = table->array[h & static_cast<uint32_t>(table->max)]; e != nullptr; e = e->next)
    if (e->hash == h && e->klen == klen && memcmp(e->key, key, static_cast<size_t>(klen)) == 0) return e->val;
  return nullptr;
}

namespace {

// Doubles the bucket array and moves every entry to its new bucket.
int ro_hash_grow(ro_hash_t *table) {
  // Doubling plus one keeps the mask all ones: 255 becomes 511.
  int mask = table->max * 2 + 1;
  // The new array is obtained before anything is moved, so on failure the old table is still
  // complete and usable.
  ro_hash_entry_t **array = ro_hash_alloc_array(table, mask);
  if (array == nullptr) return -1;
  for (int b = 0; b <= table->max; ++b) {
    ro_hash_entry_t *e = table->array[b];
    while (e != nullptr) {
      // The next pointer must be read first, since linking the entry into its new chain overwrites
      // it.
      ro_hash_entry_t *next = e->next;
      // The stored hash saves hashing the key again. Hash 1917 sat in bucket 125 under mask 255
      // and goes to 381 under mask 511, which is 125 + 256.
      ro_hash_entry_t **head = &array[e->hash & static_cast<uint32_t>(mask)];
      e->next = *head;
      *head = e;
      e = next;
    }
  }
  // Frees just the old array of heads; the entries themselves live on in the new chains.
  OVMEM_FREE(table->array);
  table->array = array;
  table->max = mask;
  return 0;
}

}  // namespace

// Returns 0 for a new key, 1 for a replaced value and -1 on failure. The table takes over the key
// only on 0; after 1 or -1 the caller still owns it. Values are stored as plain pointers and must
// outlive the table's use of them.
int ro_hash_set(ro_hash_t *table, char *key, char *val, const char **old_val) {
  if (old_val != nullptr) *old_val = nullptr;
  if (table == nullptr || key == nullptr) return -1;
  int klen = static_cast<int>(strlen(key));
  uint32_t h = ro_hash_func(key, klen);
  for (ro_hash_entry_t *e = table->array[h & static_cast<uint32_t>(table->max)]; e != nullptr; e = e->next) {
    if (e->hash == h && e->klen == klen && memcmp(e->key, key, static_cast<size_t>(klen)) == 0) {
      if (old_val != nullptr) *old_val = e->val;
      // The replaced text is not freed here. Other entries may share it, and the caller may still
      // want to read it through old_val.
      e->val = val;
      return 1;
    }
  }
  // Growth comes after the search, so replacing a value never triggers it. With 256 buckets, the
  // 257th distinct key finds count 256 above max 255 and doubles the array first.
  if (table->count > table->max && ro_hash_grow(table) < 0) return -1;
  auto e = static_cast<ro_hash_entry_t *>(OVMEM_ALLOC(sizeof(ro_hash_entry_t), "rohash", OVMEM_INIT));
  if (e == nullptr) return -1;
  e->hash = h;
  e->key = key;
  e->klen = klen;
  e->val = val;
  // The bucket is worked out only now because ro_hash_grow may have changed both the array and the
  // mask.
  ro_hash_entry_t **head = &table->array[h & static_cast<uint32_t>(table->max)];
  e->next = *head;
  *head = e;
  ++table->count;
  return 0;
}

// Each entry's key is freed with the entry, but its value is not: values are released once each
// through the texts list, as freeing e->val would free a shared text several times.
void ro_hash_free(ro_hash_t *table) {
  if (table == nullptr) return;
  for (int b = 0; b <= table->max; ++b) {
    ro_hash_entry_t *e = table->array[b];
    while (e != nullptr) {
      ro_hash_entry_t *next = e->next;
      OVMEM_FREE(e->key);
      OVMEM_FREE(e);
      e = next;
    }
  }
  OVMEM_FREE(table->array);
  for (ro_hash_text_t *t = table->texts; t != nullptr;) {
    ro_hash_text_t *next = t->next;
    OVMEM_FREE(t);
    t = next;
  }
  OVMEM_FREE(table);
}

// Logs one line per bucket and then a summary of how evenly the entries spread. It returns early
// unless trace logging is on, so a normal start does not pay for the walk.
void ro_hash_dump(const ro_hash_t *table) {
  if (table == nullptr || !ovlog_level_enabled(OVLOG_TRACE)) return;
  int longest = 0;
  int empty = 0;
  for (int b = 0; b <= table->max; ++b) {
    char line[1024];
    int used = snprintf(line, sizeof line, "[%d]", b);
    int chain = 0;
    for (const ro_hash_entry_t *e = table->array[b]; e != nullptr; e = e->next) {
      ++chain;
      // snprintf returns the length it wanted, so used can pass the buffer size once an entry is
      // cut off. The check then stops further writes and keeps the size subtraction from wrapping,
      // while the chain is still counted in full.
      if (used < static_cast<int>(sizeof line))
        used += snprintf(line + used, sizeof line - static_cast<size_t>(used), " %s=%s", e->key, e->val);
    }
    if (chain == 0) ++empty;
    if (chain > longest) longest = chain;
    ovlog_trace("%s", line);
  }
  ovlog_trace("ro_hash: buckets=%d, entries=%d, longest chain=%d, empty buckets=%d", table->max + 1, table->count,
              longest, empty);
}

// ---------------------------------------------------------------------------------------------------
// Loading MimetypesConfig

namespace {

// Longest accepted line without its terminator; the line buffer has one byte more for the NUL.
enum { MIMETYPES_LINE_MAX = 8191 };

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A type text owned by the table, so that a replaced type never leaks and never dangles.
char *store_type(ro_hash_t *table, const char *text, size_t len) {
  // One block holds the header, the text and its NUL, so a single free releases them together.
  size_t size = sizeof(ro_hash_text_t) + len + 1;
  auto block = static_cast<ro_hash_text_t *>(OVMEM_ALLOC(size, "mimetype", OVMEM_INIT));
  if (block == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[COM-00213] MimetypesConfig: malloc(%d) failed for mimetype while processing configuration. The "
          "remaining settings were ignored. %s",
          static_cast<int>(len + 1), OVLOG_POS);
    return nullptr;
  }
  // Linked into the table at once, so the text is released with the table even if the rest of the
  // line fails to load.
  block->next = table->texts;
  table->texts = block;
  char *copy = reinterpret_cast<char *>(block + 1);
  memcpy(copy, text, len);
  copy[len] = '\0';
  return copy;
}

// One line: the type, then its extensions. false when loading must stop (a logged failure).
bool load_line(ro_hash_t *table, char *line, bool report) {
  // The '#' counts as a comment mark only in the first column, since this test runs before leading
  // blanks are skipped.
  if (line[0] == '\0' || line[0] == '#') return true;
  char *p = line;
  while (is_blank(*p)) ++p;
  const char *type = p;
  while (*p != '\0' && !is_blank(*p)) ++p;
  size_t type_len = static_cast<size_t>(p - type);
  while (is_blank(*p)) ++p;
  // A type without extensions maps nothing, so the line is passed over before any memory is spent
  // on its text.
  if (type_len == 0 || *p == '\0') return true;

  // Stored once per line and shared: "text/x-foo Foo BAR" makes one text and two keys, "foo" and
  // "bar", that both point to it.
  char *val = store_type(table, type, type_len);
  if (val == nullptr) return false;

  while (*p != '\0') {
    const char *word = p;
    while (*p != '\0' && !is_blank(*p)) ++p;
    size_t len = static_cast<size_t>(p - word);
    while (is_blank(*p)) ++p;

    // The holder owns the key until the table accepts it, so the failure returns and the duplicate
    // case below need no free of their own.
    ov_owned<char> key(static_cast<char *>(OVMEM_ALLOC(len + 1, "mimetype extension", OVMEM_INIT)));
    if (key == nullptr) {
      ovlog(_orvane_my_logger, OVLOG_WARN,
            "[COM-00214] MimetypesConfig: malloc(%d) failed for extension while processing configuration. The "
            "remaining settings were ignored. %s",
            static_cast<int>(len + 1), OVLOG_POS);
      return false;
    }
    // Lower-casing makes "HTM" and "htm" the same key. The cast is needed because tolower is
    // undefined for negative values other than EOF, which a signed char above 127 would produce.
    for (size_t i = 0; i < len; ++i) key.get()[i] = static_cast<char>(tolower(static_cast<unsigned char>(word[i])));
    key.get()[len] = '\0';

    const char *old = nullptr;
    const int rc = ro_hash_set(table, key.get(), val, &old);
    if (rc < 0) {
      ovlog(_orvane_my_logger, OVLOG_WARN,
            "[COM-00215] MimetypesConfig: ro_hash_set failed while processing configuration. The remaining "
            "settings were ignored. %s",
            OVLOG_POS);
      return false;
    }
    // A new extension's key goes into the table; a known one keeps the key it has.
    if (rc == 0) {
      (void)key.release();
      continue;
    }
    // Repeating an extension with the same type is harmless and stays quiet; the texts are
    // compared because equal types from two lines are separate copies.
    if (report && old != nullptr && strcmp(old, val) != 0)
      ovlog(_orvane_my_logger, OVLOG_WARN,
            "[COM-00216] MimetypesConfig: There exists a duplicated extension (%s). Old MIME-Type=\"%s\" was "
            "replaced by new one=\"%s\".",
            key.get(), old, val);
  }
  return true;
}

}  // namespace

int init_mimetypes_config() {
  // Without a node or a configured path there is nothing to load, which counts as success: lookups
  // then go on to the built-in table.
  if (_shmc.node == nullptr) return 0;
  const node_info_t &node = *_shmc.node;
  // The configured field may be filled to its last byte without a NUL, so the copy has one extra
  // byte and strnlen bounds the length.
  char path[sizeof node.mimetypes_conf + 1];
  size_t plen = strnlen(node.mimetypes_conf, sizeof node.mimetypes_conf);
  memcpy(path, node.mimetypes_conf, plen);
  path[plen] = '\0';
  if (path[0] == '\0') return 0;

  // One handler speaks for the node; the script servers load the same file silently.
  bool report = _orvane_my_tproc == TPROC_KIV && mimetypes_config_kivi == 0;

  // Opened before the current table is touched, so a missing file leaves an earlier load in force.
  FILE *fp = fopen(path, "r");
  if (fp == nullptr) {
    if (report)
      ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00210] Failed to open MimetypesConfig file. path=\"%s\" %s", path,
            OVLOG_POS);
    return -1;
  }

  int magic = node.mimetypes_conf_magic;
  // Has to be set before the first key is inserted. Values outside 1 to 511, such as 0 or 600,
  // fall back to 17.
  ro_hash_func_magic = magic >= 1 && magic <= 511 ? static_cast<uint32_t>(magic) : 17u;
  ro_hash_free(mime_type_extensions);  // a second load (tests, re-attachment) replaces the first
  mime_type_extensions = ro_hash_create(255);
  if (mime_type_extensions == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[COM-00211] Failed to make a hash table, mime_type_extensions, used for MimetypesConfig.");
    fclose(fp);
    return -1;
  }

  static char line[MIMETYPES_LINE_MAX + 1];  // start-up only, before any worker thread exists
  int lineno = 0;
  for (;;) {
    int len = 0;
    // Kept as int, since a char could not tell EOF from a data byte of 255.
    int c;
    bool too_long = false;
    while ((c = getc(fp)) != EOF && c != '\n' && c != '\r') {
      // Tested after a further ordinary character has been read, so a line of exactly 8191
      // characters is accepted and the 8192nd marks it too long.
      if (len == MIMETYPES_LINE_MAX) {
        too_long = true;
        break;
      }
      line[len++] = static_cast<char>(c);
    }
    // EOF with nothing collected is the real end. A last line without a newline has len above 0,
    // is loaded below, and the loop then stops at the EOF test at its foot.
    if (c == EOF && len == 0) break;
    ++lineno;
    if (too_long) {
      while (c != EOF && c != '\n' && c != '\r' && c != '\0') c = getc(fp);
      if (report)
        ovlog(_orvane_my_logger, OVLOG_WARN,
              "[COM-00212] Skipping a line (lineno=%d) of MimetypesConfig file (%s). Line length exceed the limit "
              "length %d.",
              lineno, path, static_cast<int>(MIMETYPES_LINE_MAX));
    }
    if (c == '\r') {  // a CR LF pair ends one line
      int d = getc(fp);
      // After a lone CR the character read belongs to the next line and is put back.
      if (d != '\n' && d != EOF) ungetc(d, fp);
    }
    if (!too_long) {
      line[len] = '\0';
      // Stopping early is not treated as an error: the entries loaded so far stay in use and the
      // function still returns 0.
      if (!load_line(mime_type_extensions, line, report)) break;
    }
    if (c == EOF) break;
  }
  fclose(fp);
  ro_hash_dump(mime_type_extensions);
  return 0;
}

// ---------------------------------------------------------------------------------------------------
// Choosing the type

namespace {

// Returns null for an empty field and for one with no NUL within its N bytes, so whatever comes
// back can be used as an ordinary C string.
template <size_t N>
const char *nonempty(const char (&field)[N]) {
  return field[0] != '\0' && strnlen(field, N) < N ? field : nullptr;
}

// Expects a lower-case extension; an empty one fails the first test. For "gif" the g group starts
// at row 30 with 3 rows, and the third comparison matches row 32.
const ext_mimetype_s *builtin_row(const char *ext) {
  if (ext[0] < 'a' || ext[0] > 'z') return nullptr;
  const alpha_tab_s &group = alpha_tab[ext[0] - 'a'];
  for (int i = group.starti; i < group.starti + group.count; ++i)
    if (strcmp(ext_mimetype[i].ext, ext) == 0) return &ext_mimetype[i];
  return nullptr;
}

}  // namespace

char *find_content_type(const char *path, char *dst, int vhosti, int svgi, int diri, int size) {
  // Used when the caller passes no buffer. The next such call overwrites it, so that form does not
  // suit concurrent threads or results kept for later.
  static char shared_buf[256];
  if (dst == nullptr) {
    dst = shared_buf;
    size = static_cast<int>(sizeof shared_buf);
  }
  if (size < 1) return dst;
  dst[0] = '\0';

  const dir_info_t *dir = nullptr;
  // Each index is checked against its count before use; a negative or too large one just means
  // that level has no say. The same pattern follows for svgi and vhosti.
  if (diri >= 0 && _shmc.dir != nullptr && _shmc.sysinfo != nullptr && diri < _shmc.sysinfo->dir_count)
    dir = &_shmc.dir[diri];
  const svg_info_t *svg = nullptr;
  if (svgi >= 0 && _shmc.svg != nullptr && _shmc.node != nullptr && svgi < _shmc.node->svg_count)
    svg = &_shmc.svg[svgi];
  const vhost_info_t *vhost = nullptr;
  if (vhosti >= 0 && _shmc.vhost != nullptr && _shmc.node != nullptr && vhosti < _shmc.node->vhost_count)
    vhost = &_shmc.vhost[vhosti];

  // A forced type ends the search before the extension is even looked at, so no charset is
  // appended to it.
  if (dir != nullptr && nonempty(dir->force_mimetype) != nullptr) {
    _cpystrn(dst, dir->force_mimetype, static_cast<size_t>(size));
    return dst;
  }

  // The most specific default wins: directory, then svg, then vhost, then node. If none is set the
  // fallback is an empty string, which leaves dst empty when nothing else matches.
  const char *fallback = nullptr;
  if (dir != nullptr) fallback = nonempty(dir->default_mimetype);
  if (fallback == nullptr && svg != nullptr) fallback = nonempty(svg->default_mimetype);
  if (fallback == nullptr && vhost != nullptr) fallback = nonempty(vhost->default_mimetype);
  if (fallback == nullptr && _shmc.node != nullptr) fallback = nonempty(_shmc.node->default_mimetype);
  if (fallback == nullptr) fallback = "";

  char ext[32];
  get_ext_from_uri_path(path, ext, sizeof ext);
  // With no extension there is nothing to look up, so the default is returned as it stands,
  // without a charset.
  if (ext[0] == '\0') {
    _cpystrn(dst, fallback, static_cast<size_t>(size));
    return dst;
  }

  int exti = find_matching_ext(vhosti, ext);
  const ext_info_t *e = exti >= 0 ? &_shmc.ext[exti] : nullptr;
  // sizeof does not evaluate its operand, so this is fine even when e is null. The extra byte
  // leaves room for a NUL when the field is full.
  char charset[sizeof e->charset + 1] = "";
  // A first byte of 0 or 1 means no charset text is taken. The cast keeps bytes above 127 from
  // comparing as negative.
  if (e != nullptr && static_cast<unsigned char>(e->charset[0]) >= 2) {
    size_t clen = strnlen(e->charset, sizeof e->charset);
    memcpy(charset, e->charset, clen);
    charset[clen] = '\0';
  }

  // An extension entry without a type of its own falls through to the later tables, yet its
  // charset still applies to whatever type they yield.
  const char *type = e != nullptr ? nonempty(e->mimetype) : nullptr;
  if (type == nullptr) type = ro_hash_get(mime_type_extensions, ext);
  if (type != nullptr) {
    _cpystrn(dst, type, static_cast<size_t>(size));
  } else if (const ext_mimetype_s *row = builtin_row(ext)) {
    // The built-in type is stored in two parts and joined here: "ps" gives "application/" followed
    // by "postscript".
    _cpystrn(dst, mimetop[row->mimetop], static_cast<size_t>(size));
    _catstrn(dst, row->mimetype, static_cast<size_t>(size));
  } else {
    _cpystrn(dst, fallback, static_cast<size_t>(size));
  }

  // Added after the choice, whichever source supplied the type: "text/html" with charset "utf-8"
  // becomes "text/html; charset=utf-8".
  if (charset[0] != '\0') {
    _catstrn(dst, "; charset=", static_cast<size_t>(size));
    _catstrn(dst, charset, static_cast<size_t>(size));
  }
  return dst;
}
