// Directory listings built from a small real directory: the page byte for byte (names that need
// HTML escaping, size forms, sort by size largest first and by name, links with and without
// EncodeURL), ignore patterns and descriptions, and the HTTP header with its exact length.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "htmls/kiv_htmls_index.h"
#include "http_hdr.h"
#include "kiv.h"
#include "ovconfig.h"
#include "ovmem.h"
#include "ovreply.h"
#include "ovreply_head.h"
#include "ovversion.h"

namespace {

constexpr time_t MTIME = 1700000000;  // 14-Nov-2023 22:13 UTC

// SetUp makes a document root with four files in d and points _shmc at zeroed records owned by the
// fixture. list() runs dirindex_build and returns the bytes it built, which the tests compare with
// a page put together from TOP, heading(), PARENT, row() and bottom(). Changes to options, icons
// or the protocol are made directly in the records and last until the end of the test.
class HtmlsIndex : public ::testing::Test {
 protected:
  std::unique_ptr<system_info_t> sys = std::make_unique<system_info_t>();
  std::unique_ptr<node_info_t> node = std::make_unique<node_info_t>();
  std::unique_ptr<dirind_info_t> dirind = std::make_unique<dirind_info_t>();
  std::unique_ptr<http_hdr> rq = std::make_unique<http_hdr>();
  std::string root;  // the document root; the listed directory is root + "/d/"

  void SetUp() override {
    // The page prints modification times as local time, so without UTC the fixed "14-Nov-2023
    // 22:13" would depend on the machine's zone.
    setenv("TZ", "UTC", 1);
    tzset();
    std::memset(sys.get(), 0, sizeof(system_info_t));
    std::memset(node.get(), 0, sizeof(node_info_t));
    std::memset(dirind.get(), 0, sizeof(dirind_info_t));
    std::memset(static_cast<void *>(rq.get()), 0, sizeof(http_hdr));
    char tmpl[] = "/tmp/htmls_indexXXXXXX";
    root = mkdtemp(tmpl);
    std::snprintf(node->docroot, sizeof node->docroot, "%s", root.c_str());
    std::snprintf(node->hostname, sizeof node->hostname, "h.example");
    // The index left by the zeroing would name the first DIRINDEX section, so "no section" has to
    // be set as -1.
    node->dirind_ind = -1;
    _shmc = shm_config_t{};
    _shmc.sysinfo = sys.get();
    _shmc.node = node.get();
    rq->vhosti = -1;
    rq->urii = -1;
    rq->protono = 9;  // HTTP/0.9: the page alone
    std::filesystem::create_directory(root + "/d");
    // The names cover HTML escaping and bytes above ASCII, the sizes each printed form: 0 gives
    // 0k, 100 gives 1k, 1536 gives 2k, and 2000000 / 1048576 = 1.907 gives 1.9M. All four sizes
    // differ, so a sort by size has only one right order.
    file("a<b&c.txt", 0);
    file("big.bin", 2000000);
    file("mid.txt", 1536);
    file("\xc3\xa9.txt", 100);
  }

  void TearDown() override {
    // The image points at records that are destroyed with the fixture, so it is emptied here.
    _shmc = shm_config_t{};
    std::filesystem::remove_all(root);
  }

  // The stream is closed at the end of its statement, before stamp(); a later write would move the
  // modification time again.
  void file(const std::string &name, size_t size, const std::string &dir = "/d/") {
    const std::string p = root + dir + name;
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    stamp(p);
  }
  static void stamp(const std::string &path) {
    const timespec t[2] = {{MTIME, 0}, {MTIME, 0}};
    utimensat(AT_FDCWD, path.c_str(), t, 0);
  }

  // The DIRINDEX section the node names.
  void use_dirind(int options) {
    dirind->options = options;
    _shmc.dirind = dirind.get();
    sys->dirind_count = 1;
    node->dirind_ind = 0;
  }

  // Success is reported as 200 by this helper, while on failure the status is the one the builder
  // set and the text is empty. With protono 9 the text is the page alone, otherwise the HTTP
  // header and then the page.
  std::string list(const char *query, int *status = nullptr, int conn = 0) {
    const std::string dir = root + "/d/";
    const dirindex_request_t in{dir.c_str(), "/d/", query, rq.get(), conn};
    header_t *hp = nullptr;
    int st = 0;
    const int r = dirindex_build(in, &hp, &st);
    if (status != nullptr) *status = r == 0 ? 200 : st;
    if (r != 0) return "";
    // The reply starts directly behind the header_t and is svci.len bytes long. It is copied
    // before the buffer, which the caller has to release, is freed.
    std::string out(reinterpret_cast<const char *>(hp + 1), static_cast<size_t>(hp->svci.len));
    OVMEM_FREE(hp);
    return out;
  }
};

// The text ends inside an open table row, which heading() fills and closes.
const char *const TOP =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2 Final//EN\">\n<HTML>\n<HEAD><TITLE>Index of /d/</TITLE></HEAD>\n"
    "<BODY>\n<H1>Index of /d/</H1>\n<TABLE>\n<TR>\n";
// x is the order that the column links offer next: "A" on a page sorted descending, "D" on one
// sorted ascending. All four links carry the same letter.
std::string heading(const char *x) {
  const std::string X = x;
  return "  <TH>&nbsp;</TH>\n  <TH><A href=\"?N=" + X + "\">Name</A></TH>\n  <TH><A href=\"?M=" + X +
         "\">Last modified</A></TH>\n  <TH><A href=\"?S=" + X + "\">Size</A></TH>\n  <TH><A href=\"?D=" + X +
         "\">Description</A></TH>\n</TR>\n<TR><TH colspan=\"5\"><HR></TH></TR>\n";
}
const char *const PARENT =
    "<TR>\n  <TD>[ .. ]</TD>\n  <TD><A href=\"/\">Parent Directory</A></TD>\n  <TD align=\"right\">&nbsp;</TD>\n"
    "  <TD align=\"right\">-</TD>\n  <TD align=\"right\">&nbsp;</TD>\n</TR>\n";
// Without a description the last cell is left out altogether, not written empty.
std::string row(const std::string &kind, const std::string &link, const std::string &shown, const std::string &size,
                const std::string &desc = "") {
  return "<TR>\n  <TD>" + kind + "</TD>\n  <TD><A href=\"" + link + "\">" + shown +
         "</A></TD>\n  <TD align=\"right\">14-Nov-2023 22:13</TD>\n  <TD align=\"right\">" + size + "</TD>\n" +
         (desc.empty() ? "" : "  <TD>" + desc + "</TD>\n") + "</TR>\n";
}
// Product and release are asked from the version functions, so a new release does not break the
// comparison.
std::string bottom() {
  return std::string("<TR><TH colspan=\"5\"><HR></TH></TR>\n</TABLE>\n<ADDRESS>") + ov_version_product() + "/" +
         ov_version_release() + " Server h.example</ADDRESS>\n</BODY>\n</HTML>\n";
}

TEST_F(HtmlsIndex, PageIsExactForSizeSortAndBothLinkForms) {
  struct Case {
    int options;  // -1: no DIRINDEX section (FANCY and EncodeURL)
    const char *query;
    const char *x;
    std::string e_link;
  };
  // The first two rows expect the same page, so a missing section acts like one with both option
  // bits set, and "S==D" sorts like "S=D". In the third row only the high bytes change: the "<" in
  // a link is written as %3c with or without EncodeURL.
  const Case cases[] = {
      {-1, "S=D", "A", "/d/%c3%a9.txt"},
      {0x1 | 0x2, "S==D", "A", "/d/%c3%a9.txt"},
      {0x1, "S=D", "A", "/d/\xc3\xa9.txt"},  // without EncodeURL high bytes stay raw
  };
  for (const Case &c : cases) {
    // The section stays in place once set, so the row with -1 has to come first.
    if (c.options >= 0) use_dirind(c.options);
    const std::string expect = TOP + heading(c.x) + PARENT + row("[FILE]", "/d/big.bin", "big.bin", "1.9M") +
                               row("[FILE]", "/d/mid.txt", "mid.txt", "2k") +
                               row("[FILE]", c.e_link, "\xc3\xa9.txt", "1k") +
                               row("[FILE]", "/d/a%3cb&c.txt", "a&lt;b&amp;c.txt", "0k") + bottom();
    EXPECT_EQ(list(c.query), expect) << "listing sorted by " << c.query << " with options " << c.options;
  }
}

TEST_F(HtmlsIndex, NameOrderListsDirectoriesWithSlashAndAscendingOffersDescending) {
  std::filesystem::create_directory(root + "/d/sub");
  // A new directory carries the current time, and row() expects the fixed one.
  stamp(root + "/d/sub");
  // Names are ordered by their bytes, so the name starting with 0xc3 follows all the ASCII ones,
  // and the directory stands among the files instead of ahead of them.
  const std::string expect = TOP + heading("D") + PARENT + row("[FILE]", "/d/a%3cb&c.txt", "a&lt;b&amp;c.txt", "0k") +
                             row("[FILE]", "/d/big.bin", "big.bin", "1.9M") +
                             row("[FILE]", "/d/mid.txt", "mid.txt", "2k") + row("[DIR]", "/d/sub/", "sub/", "-") +
                             row("[FILE]", "/d/%c3%a9.txt", "\xc3\xa9.txt", "1k") + bottom();
  EXPECT_EQ(list("N"), expect) << "a query without '=' sorts by name, ascending";
}

TEST_F(HtmlsIndex, IgnoreListAndDescriptions) {
  use_dirind(0x1 | 0x2);
  // Ignore "mid.txt" by name and "*.bin" as a pattern: NUL-separated, an empty item ends the list.
  std::memcpy(dirind->ignore, "mid.txt\0*.bin\0", 15);
  std::snprintf(dirind->description, sizeof dirind->description, ".desc");
  {
    // The block closes the stream, so the text is on disk before the time is stamped.
    std::ofstream d(root + "/d/.desc");
    // The lines cover a comment, a blank line, a quoted name with space around its text, an
    // ignored file, a name without text and a repeated name, for which the first line counts.
    d << "# comment\n\n  \"a<b&c.txt\"   first one \t \nbig.bin ignored anyway\nnodesc\n"
         "\xc3\xa9.txt accent\n\xc3\xa9.txt second line for the same name\n";
  }
  stamp(root + "/d/.desc");
  // The description file is listed too. Its 121 bytes put it ahead of the file with 100; a text
  // shorter than that would change the order of the rows.
  const std::string expect = TOP + heading("A") + PARENT + row("[FILE]", "/d/.desc", ".desc", "1k") +
                             row("[FILE]", "/d/%c3%a9.txt", "\xc3\xa9.txt", "1k", "accent") +
                             row("[FILE]", "/d/a%3cb&c.txt", "a&lt;b&amp;c.txt", "0k", "first one") + bottom();
  EXPECT_EQ(list("S=D"), expect) << "ignored names gone, descriptions taken once, quoted names";
}

TEST_F(HtmlsIndex, IconsComeFromIconDirThroughAliasOrDocumentRoot) {
  use_dirind(0x1 | 0x2);
  std::snprintf(dirind->icon_ext, sizeof dirind->icon_ext, "gif");
  std::snprintf(node->icondir, sizeof node->icondir, "/icons");
  // The per-extension icon exists for .txt only, first under the document root.
  std::filesystem::create_directory(root + "/icons");
  std::ofstream(root + "/icons/txt.gif") << "g";
  auto img = [](const std::string &src, const std::string &alt) {
    return "<IMG src=\"" + src + "\" ALT=\"" + alt + "\">";
  };
  // Only the icon of big.bin differs between the three stages. The icon takes the place of the
  // "[FILE]" text, which moves into ALT. No parent.gif is ever created, so the page names that
  // icon whether or not the file exists.
  auto expect = [&](const std::string &bin_icon) {
    return TOP + heading("A") +
           "<TR>\n  <TD>" + img("/icons/parent.gif", "[ .. ]") +
           "</TD>\n  <TD><A href=\"/\">Parent Directory</A></TD>\n  <TD align=\"right\">&nbsp;</TD>\n"
           "  <TD align=\"right\">-</TD>\n  <TD align=\"right\">&nbsp;</TD>\n</TR>\n" +
           row(img(bin_icon, "[FILE]"), "/d/big.bin", "big.bin", "1.9M") +
           row(img("/icons/txt.gif", "[FILE]"), "/d/mid.txt", "mid.txt", "2k") +
           row(img("/icons/txt.gif", "[FILE]"), "/d/%c3%a9.txt", "\xc3\xa9.txt", "1k") +
           row(img("/icons/txt.gif", "[FILE]"), "/d/a%3cb&c.txt", "a&lt;b&amp;c.txt", "0k") + bottom();
  };
  EXPECT_EQ(list("S=D"), expect("/icons/unknown.gif")) << "icons found under the document root";

  // An Alias for the icon directory wins over the document root; DefaultIcon names the file icon.
  std::filesystem::create_directory(root + "/aliased");
  // The document root's icon directory has no bin.gif, so seeing that name on the page proves the
  // lookup went through the Alias. The links still begin with /icons, not with the real path.
  std::ofstream(root + "/aliased/bin.gif") << "g";
  std::ofstream(root + "/aliased/txt.gif") << "g";
  std::snprintf(dirind->default_icon, sizeof dirind->default_icon, "blank.gif");
  alias_info_t alias{};
  std::snprintf(alias.uri, sizeof alias.uri, "/icons");
  // This must be the length of the uri above: "/icons" has 6 characters.
  alias.urilen = 6;
  std::snprintf(alias.realpath, sizeof alias.realpath, "%s/aliased", root.c_str());
  _shmc.alias = &alias;
  sys->alias_count = 1;
  EXPECT_EQ(list("S=D"), expect("/icons/bin.gif")) << "icons found through the Alias";
  std::filesystem::remove(root + "/aliased/bin.gif");
  EXPECT_EQ(list("S=D"), expect("/icons/blank.gif")) << "DefaultIcon for a file without its own icon";
  // alias is a local variable, so the global image has to let go of it before the test returns.
  _shmc.alias = nullptr;
}

TEST_F(HtmlsIndex, HttpHeaderCarriesTheExactPageLength) {
  // Taken while protono is still 9, so it holds the page without a header and serves as the
  // reference below.
  const std::string page = list("S=D");
  rq->protono = OVPROTO_HTTP11;
  const std::string reply = list("S=D", nullptr, OVCONN_KEEPALIVE);
  const size_t end = reply.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  // The two extra characters keep the CRLF of the last header line, so a search for a whole line
  // between two CRLFs also finds the last one.
  const std::string head = reply.substr(0, end + 2);
  EXPECT_EQ(reply.substr(end + 4), page) << "the page follows the header without a gap";
  EXPECT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nContent-Type: text/html\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(page.size()) + "\r\n"), std::string::npos) << head;
}

TEST_F(HtmlsIndex, HeadIsARecordWhoseTextLeadsThePage) {
  const std::string page = list("S=D");
  rq->protono = OVPROTO_HTTP11;
  node->server_tokens = 1;  // "Server: Orvane"
  const std::string dir = root + "/d/";
  for (const int conn : {OVCONN_KEEPALIVE, OVCONN_CLOSE}) {
    // The builder is called directly because list() does not pass the optional head record.
    const dirindex_request_t in{dir.c_str(), "/d/", "S=D", rq.get(), conn};
    ov_reply_head head;
    header_t *hp = nullptr;
    int status = 0;
    ASSERT_EQ(dirindex_build(in, &hp, &status, &head), 0);
    const std::string reply(reinterpret_cast<const char *>(hp + 1), static_cast<size_t>(hp->svci.len));
    // clen counts the page alone, while svci.len above covers header and page together.
    EXPECT_EQ(hp->clen, static_cast<int>(page.size()));
    OVMEM_FREE(hp);
    // The record the HTTP/2 stream encodes is exactly the head HTTP/1 gets, and the page follows it.
    ASSERT_TRUE(head.is_http1_text(reply.data(), head.http1_size())) << reply.substr(0, 400);
    EXPECT_EQ(reply.substr(head.http1_size()), page);
    EXPECT_EQ(head.status_line(), "HTTP/1.1 200 OK");
    std::string names;
    for (int i = 0; i < head.count(); ++i) names += std::string(head.name(i)) + ",";
    EXPECT_EQ(names, "Date,Server,Connection,Content-Type,Content-Length,");
    EXPECT_EQ(head.value(head.find("Server")), "Orvane");
    EXPECT_EQ(head.value(head.find("Connection")), conn == OVCONN_CLOSE ? "close" : "Keep-Alive");
    EXPECT_EQ(head.value(head.find("Content-Type")), "text/html");
    EXPECT_EQ(head.value(head.find("Content-Length")), std::to_string(page.size()));
    EXPECT_EQ(head.body, ov_reply_head::body_kind::length);
    EXPECT_EQ(head.length, static_cast<int64_t>(page.size()));
  }
}

TEST_F(HtmlsIndex, FailuresSetTheStatusAndBuildNothing) {
  int status = 0;
  std::filesystem::remove_all(root + "/d");
  EXPECT_EQ(list("S=D", &status), "");
  EXPECT_EQ(status, 500) << "a directory that cannot be opened";

  std::filesystem::create_directory(root + "/d");
  // Nine components of 201 bytes plus the 25 of root and "/d/" make 1,834, which is still below
  // the limit, so the directory itself can be opened. The 250-character file name brings the path
  // to 2,084. Every single name stays below the usual 255-byte limit of file systems.
  std::string deep = root + "/d/";
  for (int i = 0; i < 9; ++i) deep += std::string(200, 'p') + "/";
  std::filesystem::create_directories(deep);
  std::ofstream(deep + std::string(250, 'q')) << "x";
  const dirindex_request_t in{deep.c_str(), "/d/", nullptr, rq.get(), 0};
  header_t *hp = nullptr;
  // status still holds 500 from the first failure, so the 400 expected below must have been set by
  // this call.
  EXPECT_EQ(dirindex_build(in, &hp, &status), -1);
  EXPECT_EQ(hp, nullptr);
  EXPECT_EQ(status, 400) << "an entry whose path would reach 2,048 bytes";
}

}  // namespace
