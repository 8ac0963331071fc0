#pragma once
// MIME types: the Content-Type of a served file from its extension and the configuration. A DIRECTORY
// may force a type; otherwise an EXT section's MimeType, the operator's MimetypesConfig file (loaded at
// start-up into a read-only hash table), the built-in table and the default types of DIRECTORY, server
// group, virtual host and node decide, in that order. An EXT section may add a charset.

#include <cstdint>

// One key of the read-only hash. Several entries share the val text of one file line.
struct ro_hash_entry_t {
  ro_hash_entry_t *next;
  uint32_t hash;
  char *key;  // lower-case extension
  int klen;
  char *val;  // MIME type text
};

// A block of type texts owned by the table: a replaced type stays allocated until the table goes.
struct ro_hash_text_t;

struct ro_hash_t {
  ro_hash_entry_t **array;  // bucket heads
  int count;                // entries
  int max;                  // bucket mask = buckets - 1
  ro_hash_text_t *texts;    // every type text the loader stored
};

// The loaded MimetypesConfig table, null when none is configured or loading failed before it existed.
extern ro_hash_t *mime_type_extensions;
// Hash multiplier: h = h * magic + c over the key's bytes (unsigned 32-bit); the node's
// MimetypesConfigMagic once the file is loaded.
extern uint32_t ro_hash_func_magic;

// The process that reports the loader's warnings (COM-00210, COM-00212, COM-00216): only the handler
// whose index is 0, so that a node's handlers do not repeat one problem. The handler sets this to its own
// index before init_mimetypes_config; it stays -1 elsewhere (the script servers never report them).
extern int mimetypes_config_kivi;

// The built-in table: 142 rows grouped by the first letter of the extension; alpha_tab gives each
// letter's first row and number of rows.
struct ext_mimetype_s {
  const char *ext;
  int mimetop;           // index into mimetop[]
  const char *mimetype;  // subtype
  int svrtype;           // 1 (HTML) in every row
};
struct alpha_tab_s {
  int starti;
  int count;
};
enum { EXT_MIMETYPE_ROWS = 142, MIMETOP_ROWS = 8 };
extern const char *const mimetop[MIMETOP_ROWS];
extern const ext_mimetype_s ext_mimetype[EXT_MIMETYPE_ROWS];
extern const alpha_tab_s alpha_tab[26];

// 0, also without a configured file or after a logged partial load; -1 when the file cannot be opened
// or the table cannot be made.
int init_mimetypes_config();
// The type of path (may be null) into dst (cut to size), with "; charset=" and the EXT entry's charset
// when it names one. With dst null a static 256-byte buffer (event-loop thread only) is used.
// Indexes below 0 or beyond their counts are ignored.
char *find_content_type(const char *path, char *dst, int vhosti, int svgi, int diri, int size);

// Table primitives.
ro_hash_t *ro_hash_create(int mask);  // empty table with mask + 1 buckets, or null
ro_hash_entry_t **ro_hash_alloc_array(ro_hash_t *table, int mask);  // zeroed bucket array, or null
uint32_t ro_hash_func(const char *key, int klen);
// The value stored for key, or null.
const char *ro_hash_get(const ro_hash_t *table, const char *key);
// Adds key (taken over by the table) with val, or gives an existing key the new val (then the new key
// block is released). *old_val receives the replaced value (null for a new key). 0, or -1 when the
// table cannot grow (nothing changed, key still the caller's).
int ro_hash_set(ro_hash_t *table, char *key, char *val, const char **old_val);
void ro_hash_free(ro_hash_t *table);
// At trace level: one line per bucket with its entries, then the longest chain and the empty buckets.
void ro_hash_dump(const ro_hash_t *table);
