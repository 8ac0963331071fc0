// Directory listings. The page's look comes from the DIRINDEX section the virtual host (or the
// node) names: a heading with sort links (FANCY), %-escaping of bytes above 0x7F in links
// (EncodeURL), names to leave out, a description file, header and tail files and icons.
#include "htmls/kiv_htmls_index.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "kiv.h"
#include "ovconfig.h"
#include "ovescape.h"
#include "ovhttp_map.h"
#include "ovhttp_packet.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovreply.h"
#include "ovreply_head.h"
#include "ovversion.h"
#include "thread/kiv_thread.h"

namespace {

// Builds an HTML listing of a directory as one reply packet. make_directory_index takes path,
// query and connection bits from a worker's task and calls dirindex_build, which runs build and
// turns its exceptions into a status. build picks the settings, reads descriptions before entries
// because entries point into the description vector, sorts, and appends the page through put. The
// head goes in front last, when the page's length is known. An append may move the packet, so it
// is passed around as the address of its pointer.
enum : int { DIRIND_FANCY = 0x1, DIRIND_ENCODE_URL = 0x2 };

constexpr int DIRIND_PATH_MAX = 2048;        // a listed path and a header, tail or description path
constexpr int DIRIND_DESC_LINE = 8192;       // a longer description line ends the reading
constexpr size_t DIRIND_URI_MAX = 6143;      // links are formed from at most this much URI path
constexpr size_t DIRIND_NAME_MAX = 255;
constexpr int64_t DIRIND_PER_ENTRY = 12800;  // first-guess room per row; the reply grows when needed
constexpr int64_t DIRIND_FIXED = 15456;
constexpr int64_t DIRIND_FIRST_BLOCK_MAX = 4 << 20;  // a huge directory grows its reply instead
constexpr int FILE_PIECE = 256;

// One listed name.
struct ent_s {
  std::string name;
  int64_t size = -1;
  time_t mtime = -1;
  mode_t mode = 0;
  // False when stat failed; such a name keeps size and time at -1 and is listed as a file.
  bool mode_known = false;
  // Points into the vector read_descriptions returned, which must outlive the entries and not be
  // resized while they are in use.
  const std::string *desc = nullptr;
  bool is_dir() const { return mode_known && S_ISDIR(mode); }
};

// One line of the description file.
struct desc_s {
  std::string name;
  std::string desc;
  // Set once an entry has taken this line, so of two lines with the same name the second is left
  // for another entry.
  bool used = false;
};

// Signals a failed step with the status the client gets.
struct listing_error {
  int status;
};

// Copies up to the first NUL or the end of the array, so a configuration value that fills its
// whole field needs no terminator.
std::string field(const char *text, size_t size) { return std::string(text, strnlen(text, size)); }

// The virtual host's settings, or the node's when the request has none.
struct host_settings {
  int vhosti = -1;
  std::string icondir;
  std::string hostname;
  const dirind_info_t *dirind = nullptr;
};

// A host index outside the node's count falls back to the node's own settings, and vhosti then
// stays -1. The DIRINDEX index is checked the same way; dirind stays null when it is out of range,
// and build then uses its default options with no header, tail or description file.
host_settings settings_of(const http_hdr *rq) {
  host_settings h;
  int ind = -1;
  const int vhosti = rq != nullptr ? rq->vhosti : -1;
  if (_shmc.vhost != nullptr && _shmc.node != nullptr && vhosti >= 0 && vhosti < _shmc.node->vhost_count) {
    const vhost_info_t &v = _shmc.vhost[vhosti];
    h.vhosti = vhosti;
    h.icondir = field(v.icondir, sizeof v.icondir);
    h.hostname = field(v.hostname, sizeof v.hostname);
    ind = v.dirind_ind;
  } else if (_shmc.node != nullptr) {
    const node_info_t &n = *_shmc.node;
    h.icondir = field(n.icondir, sizeof n.icondir);
    h.hostname = field(n.hostname, sizeof n.hostname);
    ind = n.dirind_ind;
  }
  if (_shmc.dirind != nullptr && _shmc.sysinfo != nullptr && ind >= 0 && ind < _shmc.sysinfo->dirind_count)
    h.dirind = &_shmc.dirind[ind];
  return h;
}

// A DIRINDEX file value as a path: under the document root for a value starting with '/', else
// inside the listed directory; empty when unset or too long.
std::string dirind_file_path(const std::string &value, const dirindex_request_t &in) {
  if (value.empty()) return {};
  if (value[0] == '/') {
    char path[DIRIND_PATH_MAX];
    if (in.rq == nullptr || _ov_docroot_translate(in.rq, path, sizeof path, value.c_str()) < 0) return {};
    return path;
  }
  // No separator is added here or in read_entries, so realpath has to end with '/'.
  std::string path = std::string(in.realpath) + value;
  return path.size() < DIRIND_PATH_MAX ? path : std::string{};
}

// Size of a regular, non-empty file, else 0.
int64_t file_size(const std::string &path) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_size;
}

bool is_blank(char ch) { return ch == ' ' || ch == '\t'; }

// Reads lines made of a name, blanks and a description; the name may be quoted to hold blanks, as
// in "my file.txt" Notes. When rooted, names are full URI paths: for the listing of /docs/, a line
// for /docs/a.txt gives a.txt, while /docs/sub/b.txt lies deeper and is skipped. A file that does
// not open gives an empty list, and the listing goes on without descriptions.
std::vector<desc_s> read_descriptions(const std::string &path, bool rooted, std::string_view uripath) {
  std::vector<desc_s> out;
  if (path.empty() || uripath.empty()) return out;
  FILE *fp = std::fopen(path.c_str(), "re");
  if (fp == nullptr) return out;
  std::vector<char> line(DIRIND_DESC_LINE);
  while (std::fgets(line.data(), DIRIND_DESC_LINE, fp) != nullptr) {
    const size_t n = std::strlen(line.data());
    // The rest of a cut line would otherwise be read as a line of its own. Lines collected so far
    // are kept.
    if (n == DIRIND_DESC_LINE - 1 && line[n - 1] != '\n' && !std::feof(fp)) break;  // too long: stop here
    const char *p = line.data();
    while (is_blank(*p)) ++p;
    if (*p == '\0' || *p == '\n' || *p == '\r' || *p == '#') continue;
    std::string name;
    if (*p == '"') {
      const char *close = std::strchr(p + 1, '"');
      // Without a closing quote the name takes the rest of the line, which leaves no description,
      // so the line is skipped below.
      const char *end = close != nullptr ? close : p + std::strlen(p);
      name.assign(p + 1, end);
      p = close != nullptr ? close + 1 : end;
    } else {
      const char *start = p;
      while (*p != '\0' && !is_blank(*p) && *p != '\n' && *p != '\r') ++p;
      name.assign(start, p);
    }
    while (is_blank(*p)) ++p;
    std::string desc(p);
    while (!desc.empty() && (is_blank(desc.back()) || desc.back() == '\n' || desc.back() == '\r')) desc.pop_back();
    if (desc.empty()) continue;
    if (rooted) {
      if (name.compare(0, uripath.size(), uripath) != 0) continue;
      name.erase(0, uripath.size());
      if (name.find('/') != std::string::npos) continue;
    }
    out.push_back(desc_s{std::move(name), std::move(desc), false});
  }
  std::fclose(fp);
  return out;
}

// The Ignore list: NUL-separated names or patterns, ended by an empty one.
std::vector<std::string> ignore_items(const dirind_info_t *di) {
  std::vector<std::string> items;
  if (di == nullptr) return items;
  size_t at = 0;
  while (at < sizeof di->ignore && di->ignore[at] != '\0') {
    // The length is bounded by what is left of the array, so a last item without a NUL ends with
    // the array and the loop stops.
    std::string item = field(di->ignore + at, sizeof di->ignore - at);
    at += item.size() + 1;
    items.push_back(std::move(item));
  }
  return items;
}

// Plain equality is tried over the whole list before patterns, so a name that itself contains
// pattern characters still matches its own item.
bool ignored(const std::string &name, const std::vector<std::string> &items) {
  for (const std::string &i : items)
    if (name == i) return true;
  for (const std::string &i : items)
    if (strcmp_match(name.c_str(), i.c_str()) == 0) return true;
  return false;
}

// Lists the directory in the order readdir gives, leaving out ignored names and attaching
// descriptions. A directory that does not open fails the listing with 500.
std::vector<ent_s> read_entries(const dirindex_request_t &in, const std::vector<std::string> &ignore,
                                std::vector<desc_s> &descs) {
  DIR *dir = opendir(in.realpath);
  if (dir == nullptr) throw listing_error{500};
  std::vector<ent_s> entries;
  const size_t dirlen = std::strlen(in.realpath);
  try {
    while (const dirent *d = readdir(dir)) {
      if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
      ent_s e;
      e.name.assign(d->d_name, strnlen(d->d_name, DIRIND_NAME_MAX));
      if (ignored(e.name, ignore)) continue;
      const desc_s *desc = nullptr;
      for (desc_s &ds : descs) {
        if (ds.used || ds.name != e.name) continue;
        ds.used = true;
        desc = &ds;
        break;
      }
      // One path that is too long refuses the whole listing: with a directory path of 2000 bytes a
      // name of 47 passes and one of 48 gives 400.
      if (dirlen + e.name.size() >= DIRIND_PATH_MAX) throw listing_error{400};
      const std::string path = std::string(in.realpath) + e.name;
      struct stat st;
      // stat follows symbolic links, so a link to a directory is listed as a directory. When it
      // fails, as for a dangling link, the row stays but its description is dropped.
      if (stat(path.c_str(), &st) == 0) {
        e.size = st.st_size;
        e.mtime = st.st_mtime;
        e.mode = st.st_mode;
        e.mode_known = true;
        e.desc = desc != nullptr ? &desc->desc : nullptr;
      }
      entries.push_back(std::move(e));
    }
  } catch (...) {
    // No object owns the DIR handle, so it is closed by hand before the error goes on to
    // dirindex_build.
    closedir(dir);
    throw;
  }
  closedir(dir);
  return entries;
}

// The query's sort: key 'N', 'M' or 'S' and whether it is ascending. Without a query the
// directory order stays and the heading offers ascending order.
struct sort_spec {
  bool sorted = false;
  char key = 'N';
  bool ascending = false;
};

// Reads the key from the first character and the direction from the one after '='. "M=D" sorts by
// time descending, "S=A" by size ascending, and "N" without '=' by name ascending. Anything but A
// after '=' means descending.
sort_spec sort_of(const char *query) {
  sort_spec s;
  if (query == nullptr || *query == '\0') return s;
  s.sorted = true;
  // The Description heading links to ?D=, which has no key of its own and so sorts by name.
  s.key = *query == 'M' || *query == 'S' ? *query : 'N';
  const char *eq = std::strchr(query, '=');
  if (eq == nullptr) {
    s.ascending = true;
  } else {
    while (*eq == '=') ++eq;
    s.ascending = *eq == 'A';
  }
  return s;
}

void sort_entries(std::vector<ent_s> &entries, const sort_spec &s) {
  if (!s.sorted) return;
  std::sort(entries.begin(), entries.end(), [&](const ent_s &a, const ent_s &b) {
    int c = 0;
    if (s.key == 'M') c = a.mtime < b.mtime ? -1 : a.mtime > b.mtime ? 1 : 0;
    if (s.key == 'S') c = a.size < b.size ? -1 : a.size > b.size ? 1 : 0;
    // Equal times or sizes are settled by the name's bytes, which keeps the order the same from
    // one request to the next. Descending order reverses this step as well.
    if (c == 0) c = std::strcmp(a.name.c_str(), b.name.c_str());
    return s.ascending ? c < 0 : c > 0;
  });
}

// A URI path as it goes into a link: %-escaped, bytes above 0x7F too unless keep_8bit.
std::string escape_link(const std::string &path, bool keep_8bit) {
  // Leaves room for each byte to become a three-character %XX, plus three more: a path of 10 bytes
  // gets 33.
  std::vector<char> out(3 * path.size() + 3);
  os_escape_path(path.c_str(), out.data(), OS_ESCAPE_PREFIX_DOT | (keep_8bit ? OS_ESCAPE_KEEP_8BIT : 0));
  return out.data();
}

std::string escape_text(const std::string &text) {
  std::vector<char> out(5 * text.size() + 1);
  escape_html(text.c_str(), out.data());
  return out.data();
}

// dir and name joined with one '/', "." and ".." resolved.
std::string join_normalised(const std::string &dir, const std::string &name) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  // "/icons" with "/a.gif" and "/icons/" with "a.gif" both give "/icons/a.gif".
  path += name[0] == '/' ? name.substr(1) : name;
  // _uripath_check rewrites the path in place, so it gets a writable copy ending in NUL.
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  _uripath_check(buf.data());
  return buf.data();
}

// The icons of a listing: URLs, and where the icon directory lies for per-extension icons.
struct icon_set {
  bool on = false;
  // fsdir is the icon directory on disk, ending in '/'; while it is empty, file_icon gives the
  // default icon for all files.
  std::string dir, parent, folder, file, ext, fsdir;
};

// Without an icon directory the set stays off and rows carry text marks such as [DIR] instead of
// images. An alias is tried before the document root when locating the directory on disk.
icon_set icons_of(const host_settings &h, const dirindex_request_t &in) {
  icon_set ic;
  if (h.icondir.empty()) return ic;
  ic.on = true;
  ic.dir = h.icondir;
  ic.parent = escape_link(join_normalised(h.icondir, "parent.gif"), false);
  ic.folder = escape_link(join_normalised(h.icondir, "folder.gif"), false);
  std::string deflt = h.dirind != nullptr ? field(h.dirind->default_icon, sizeof h.dirind->default_icon) : "";
  ic.file = escape_link(join_normalised(h.icondir, deflt.empty() ? "unknown.gif" : deflt), false);
  if (h.dirind != nullptr) ic.ext = field(h.dirind->icon_ext, sizeof h.dirind->icon_ext);
  if (ic.ext.empty() || in.rq == nullptr) return ic;
  char path[DIRIND_PATH_MAX];
  const int used = get_realpath_from_alias(in.rq, h.icondir.c_str(), path, sizeof path);
  if (used >= 0) {
    // used is how much of the URL the alias covered: with 6 for /icons/small, "/small" is appended
    // to the aliased path. The min keeps substr from throwing when used exceeds the length.
    ic.fsdir = std::string(path) + h.icondir.substr(std::min(static_cast<size_t>(used), h.icondir.size()));
  } else if (_ov_docroot_translate(in.rq, path, sizeof path, h.icondir.c_str()) >= 0) {
    ic.fsdir = path;
  }
  if (!ic.fsdir.empty() && ic.fsdir.back() != '/') ic.fsdir += '/';
  return ic;
}

std::string file_icon(const icon_set &ic, const std::string &name) {
  const size_t dot = name.rfind('.');
  if (ic.ext.empty() || ic.fsdir.empty() || dot == std::string::npos || dot + 1 == name.size()) return ic.file;
  const std::string icon = name.substr(dot + 1) + "." + ic.ext;
  struct stat st;
  if (stat((ic.fsdir + icon).c_str(), &st) != 0) return ic.file;
  return escape_link(join_normalised(ic.dir, icon), false);
}

// Appends text; a failed growth ends the listing with 500.
void put(header_t **hp, std::string_view text) {
  if (write_to_obuf(text.data(), static_cast<int>(text.size()), hp) < 0) throw listing_error{500};
}

// Appends a whole file in pieces; false when it cannot be opened (the caller writes the default).
bool put_file(header_t **hp, const std::string &path) {
  // An empty file is treated like an absent one, so the built-in text is written in its place.
  if (file_size(path) <= 0) return false;
  FILE *fp = std::fopen(path.c_str(), "re");
  if (fp == nullptr) return false;
  char piece[FILE_PIECE];
  size_t n;
  try {
    while ((n = std::fread(piece, 1, sizeof piece, fp)) > 0) put(hp, std::string_view(piece, n));
  } catch (...) {
    std::fclose(fp);
    throw;
  }
  std::fclose(fp);
  return true;
}

std::string local_time_text(time_t t) {
  struct tm tm;
  char text[64];
  // -1 is the mark of an entry whose stat failed; it shows as a blank cell rather than a date.
  if (t == -1 || localtime_r(&t, &tm) == nullptr || std::strftime(text, sizeof text, "%d-%b-%Y %H:%M", &tm) == 0)
    return "&nbsp;";
  return text;
}

std::string size_text(int64_t size) {
  header_t *hp = nullptr;
  if (write_size_to_obuf(size, &hp) < 0 || hp == nullptr) throw listing_error{500};
  const ov_owned<header_t> own = ov_own(hp);  // also when the copy throws
  return std::string(reinterpret_cast<const char *>(hp + 1), static_cast<size_t>(hp->svci.len));
}

void put_heading(header_t **hp, int options, const sort_spec &s) {
  put(hp, "<TABLE>\n<TR>\n");
  if (options & DIRIND_FANCY) {
    // All columns offer the same direction: D when the page is sorted ascending, otherwise A.
    // Selecting the same heading again therefore reverses the order.
    const std::string x = s.sorted && s.ascending ? "D" : "A";
    put(hp, "  <TH>&nbsp;</TH>\n");
    put(hp, "  <TH><A href=\"?N=" + x + "\">Name</A></TH>\n");
    put(hp, "  <TH><A href=\"?M=" + x + "\">Last modified</A></TH>\n");
    put(hp, "  <TH><A href=\"?S=" + x + "\">Size</A></TH>\n");
    put(hp, "  <TH><A href=\"?D=" + x + "\">Description</A></TH>\n");
  }
  put(hp, "</TR>\n");
  if (options & DIRIND_FANCY) put(hp, "<TR><TH colspan=\"5\"><HR></TH></TR>\n");
}

void put_parent_row(header_t **hp, const std::string &uripath, const icon_set &ic, bool keep_8bit) {
  std::string up = uripath;
  if (up.empty() || up.back() != '/') up += '/';
  // For /docs/sub/ the path becomes /docs/sub/../ and is resolved to /docs/. When the check
  // refuses the path, the link goes to "/".
  up += "../";
  std::vector<char> buf(up.begin(), up.end());
  buf.push_back('\0');
  const std::string parent = _uripath_check(buf.data()) < 0 ? std::string("/") : std::string(buf.data());
  put(hp, "<TR>\n  <TD>");
  put(hp, ic.on ? "<IMG src=\"" + ic.parent + "\" ALT=\"[ .. ]\">" : std::string("[ .. ]"));
  put(hp, "</TD>\n  <TD><A href=\"" + escape_link(parent, keep_8bit) + "\">Parent Directory</A></TD>\n");
  put(hp, "  <TD align=\"right\">&nbsp;</TD>\n  <TD align=\"right\">-</TD>\n  <TD align=\"right\">&nbsp;</TD>\n</TR>\n");
}

void put_entry_row(header_t **hp, const ent_s &e, const std::string &uripath, const icon_set &ic, bool keep_8bit) {
  const bool dir = e.is_dir();
  const std::string kind = dir ? "[DIR]" : "[FILE]";
  put(hp, "<TR>\n  <TD>");
  if (ic.on)
    put(hp, "<IMG src=\"" + (dir ? ic.folder : file_icon(ic, e.name)) + "\" ALT=\"" + kind + "\">");
  else
    put(hp, kind);
  // Links carry the full URI path, so they do not depend on whether the browser's address ended in
  // '/'. A directory's link gets a final '/'.
  std::string link = uripath;
  if (link.empty() || link.back() != '/') link += '/';
  link += e.name;
  if (dir) link += '/';
  put(hp, "</TD>\n  <TD><A href=\"" + escape_link(link, keep_8bit) + "\">" + escape_text(e.name) + (dir ? "/" : "") +
              "</A></TD>\n");
  put(hp, "  <TD align=\"right\">" + local_time_text(e.mtime) + "</TD>\n");
  put(hp, "  <TD align=\"right\">" + (dir ? std::string("-") : size_text(e.size)) + "</TD>\n");
  if (e.desc != nullptr) put(hp, "  <TD>" + *e.desc + "</TD>\n");
  put(hp, "</TR>\n");
}

// Builds the reply into *hp; throws listing_error on failure.
void build(const dirindex_request_t &in, header_t **hp, ov_reply_head *head) {
  const std::string uripath = in.uripath != nullptr ? in.uripath : "";
  // Links are never formed from a cut path: a URI path beyond the limit is not listed.
  if (uripath.size() > DIRIND_URI_MAX || std::strlen(in.realpath) >= DIRIND_PATH_MAX) throw listing_error{400};
  const host_settings h = settings_of(in.rq);
  const dirind_info_t *di = h.dirind;
  const int options = di != nullptr ? di->options : DIRIND_FANCY | DIRIND_ENCODE_URL;
  const bool keep_8bit = (options & DIRIND_ENCODE_URL) == 0;

  const std::string header_path = di != nullptr ? dirind_file_path(field(di->header_file, sizeof di->header_file), in) : "";
  const std::string tail_path = di != nullptr ? dirind_file_path(field(di->tail_file, sizeof di->tail_file), in) : "";
  const std::string desc_value = di != nullptr ? field(di->description, sizeof di->description) : "";
  // A description value starting with '/' names one file shared by several directories, so its
  // names are matched as full URI paths. Otherwise the file lies in the listed directory and holds
  // bare names.
  std::vector<desc_s> descs =
      read_descriptions(dirind_file_path(desc_value, in), !desc_value.empty() && desc_value[0] == '/', uripath);

  std::vector<ent_s> entries = read_entries(in, ignore_items(di), descs);
  const sort_spec s = sort_of(in.query);
  sort_entries(entries, s);

  // Ten entries give 15456 + 128000 = 143456 bytes before the texts are added. From 327 entries
  // on, this sum alone passes the 4 MiB cap.
  int64_t room = DIRIND_FIXED + DIRIND_PER_ENTRY * static_cast<int64_t>(entries.size());
  const int64_t head_size = file_size(header_path), tail_size = file_size(tail_path);
  // The built-in heading shows the URI path twice, in the title and in the H1, hence the factor of
  // two.
  room += head_size > 0 ? head_size : 2 * static_cast<int64_t>(uripath.size()) + 256;
  room += tail_size > 0 ? tail_size : 256;
  for (const desc_s &d : descs) room += static_cast<int64_t>(d.desc.size());
  // The cap also keeps the sum within int for the casts below.
  room = std::min(room, DIRIND_FIRST_BLOCK_MAX);
  *hp = create_new_saved_ohp(static_cast<int>(room) + OVMSG_HDR_SIZE, "dirindex", OVMEM_HEADER);
  if (*hp == nullptr) throw listing_error{500};
  set_http_hp(*hp, static_cast<int>(room) + OVMSG_HDR_SIZE);

  // The page is written first and the head, whose length line needs the page's size, is put in
  // front of it once the size is known.
  if (!put_file(hp, header_path)) {
    const std::string shown = escape_text(uripath);
    put(hp, "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2 Final//EN\">\n<HTML>\n<HEAD><TITLE>Index of " + shown +
                "</TITLE></HEAD>\n<BODY>\n<H1>Index of " + shown + "</H1>\n");
  }
  const icon_set ic = icons_of(h, in);
  put_heading(hp, options, s);
  put_parent_row(hp, uripath, ic, keep_8bit);
  for (const ent_s &e : entries) put_entry_row(hp, e, uripath, ic, keep_8bit);
  if (options & DIRIND_FANCY) put(hp, "<TR><TH colspan=\"5\"><HR></TH></TR>\n");
  put(hp, "</TABLE>\n");
  // The same holds at the end: a tail file must close BODY and HTML, since nothing is written
  // after it.
  if (!put_file(hp, tail_path))
    put(hp, std::string("<ADDRESS>") + ov_version_product() + "/" + ov_version_release() + " Server " + h.hostname +
                "</ADDRESS>\n</BODY>\n</HTML>\n");

  // Taken before the head is added, because svci.len then counts both.
  const int page_len = (*hp)->svci.len;
  (*hp)->clen = page_len;
  const http_hdr *rq = in.rq;
  const int protono = rq != nullptr ? rq->protono : OVPROTO_HTTP10;
  // A protocol below HTTP/1.0 gets the bare page with no head.
  if (protono >= OVPROTO_HTTP10) {
    thread_local ov_reply_head own;
    // A caller that passes head finds it filled in afterwards. Otherwise the thread's own object
    // is reused, and clearing it keeps lines of an earlier reply out.
    ov_reply_head &r = head != nullptr ? *head : own;
    r.clear();
    if (!ov_reply_head_basic(&r, h.vhosti, 200, nullptr, protono, in.conn_flags) ||
        !r.add("Content-Type", _ov_make_content_type(nullptr, "text/html", h.vhosti, -1, -1)) ||
        !r.add("Content-Length", std::to_string(page_len)))
      throw listing_error{500};
    r.body = ov_reply_head::body_kind::length;
    r.source = ov_reply_head::body_source::packet;
    r.length = page_len;
    const auto head_len = static_cast<int>(r.http1_size());
    if (ovmsg_grow(hp, static_cast<int64_t>(page_len) + head_len, "dirindex", OVMEM_HEADER) != 1) throw listing_error{500};
    // Taken after the growth, which may have moved the packet.
    char *text = reinterpret_cast<char *>(*hp + 1);
    // The ranges may overlap, so memcpy would not do. With a page of 5000 bytes and a head of 200,
    // bytes 0 to 4999 move to 200 to 5199 and the head fills 0 to 199.
    std::memmove(text + head_len, text, static_cast<size_t>(page_len));
    r.write_http1(text, static_cast<size_t>(head_len));
    (*hp)->svci.len = head_len + page_len;
  }
  header_t *out = *hp;
  out->msgtype = (in.conn_flags & OVCONN_CLOSE) != 0 ? OVREPLY_CLOSE : OVREPLY_KEEP;
}

}  // namespace

// Returns 0 with the packet in *out, which the caller then owns, or -1 with *out null and the
// client's status in *status. *status is left alone on success.
int dirindex_build(const dirindex_request_t &in, header_t **out, int *status, ov_reply_head *head) {
  *out = nullptr;
  // The page grows in place (each growth may move it), so it is owned once it is whole or the
  // listing has failed: what a failure left of it goes with the owner.
  header_t *hp = nullptr;
  int refused = 0;
  try {
    // Checked before build, which measures realpath with strlen.
    if (in.realpath == nullptr) throw listing_error{500};
    build(in, &hp, head);
  } catch (const listing_error &e) {
    refused = e.status;
  } catch (const std::bad_alloc &) {
    refused = 500;
  }
  ov_owned<header_t> page = ov_own(hp);
  if (refused != 0) {
    *status = refused;
    return -1;
  }
  *out = page.release();
  return 0;
}

// The request held by the task is preferred to the connection's current one. On failure the status
// is left in http_status; when the task has no connection, -1 is all the caller gets.
int make_directory_index(wtask_s *task) {
  cli_t *c = static_cast<cli_t *>(wtask_cli(task));
  if (c == nullptr) return -1;
  header_t *rhp = task->whtml.request != nullptr ? task->whtml.request : c->rhp;
  http_hdr *rq = rhp != nullptr ? reinterpret_cast<http_hdr *>(rhp + 1) : nullptr;
  const char *uripath = kivc_paths(c)->virtualpath;
  // The request's own URI path stands in when no virtual path was set.
  if (*uripath == '\0' && rhp != nullptr) uripath = kivp_str_at(rhp, rq->uri[KIVP_URI_PATH]);
  const dirindex_request_t in{kivc_paths(c)->realpath, uripath, rhp != nullptr ? kivp_str_at(rhp, rq->uri[KIVP_URI_QUERY]) : nullptr,
                              rq, c->connection & OVCONN_MASK};
  header_t *hp = nullptr;
  int status = 500;
  // ctx may be null; build then writes the head through its thread's own object.
  if (dirindex_build(in, &hp, &status, static_cast<ov_reply_head *>(task->whtml.ctx)) < 0) {
    c->http_status = status;
    return -1;
  }
  // The task takes over the packet that dirindex_build released, with roffset set to the length of
  // head and page together.
  task->whp = hp;
  task->roffset = hp->svci.len;
  return 0;
}
