// The page language without a handler: documents expanded into a reply buffer, as tables of
// page text and expected output, and includes against files in a temp tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "ovmem.h"
#include "ovreply.h"
#include "vold.h"

namespace {

const std::string E = "[Error while processing SSI directive]";

int ssi_by_name(int, const char *path) {
  const size_t n = std::strlen(path);
  return n > 6 && std::strcmp(path + n - 6, ".shtml") == 0 ? 1 : 0;
}

class VoldParse : public ::testing::Test {
 protected:
  std::string tree;
  srv_kivc_t c{};
  vold_slot_t s;

  void SetUp() override {
    char tmpl[] = "/tmp/vold_parse.XXXXXX";
    tree = std::string(mkdtemp(tmpl)) + "/";
    mkdir((tree + "sub").c_str(), 0755);
    init_kivc_elem(&c);
    ssi_file_check = ssi_by_name;
  }
  void TearDown() override {
    vold_slot_reset(&s);
    if (c.errmsg != nullptr) OVMEM_FREE(c.errmsg);
    ssi_file_check = is_ssi_file;
    std::string cmd = "rm -rf " + tree;
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup";
  }
  void file(const std::string &rel, const std::string &text) { std::ofstream(tree + rel) << text; }

  // Expands text as the document at path (relative to the tree); the output, or "<result N>" when
  // the scan did not end with 1.
  std::string expand(const std::string &text, const std::string &path = "sub/page.shtml", int moption = 0) {
    vold_slot_reset(&s);
    s.c = &c;
    s.max_depth = 4;
    s.moption = moption;
    s.tree = tree;
    s.ssi_file.resize(4);
    s.ssi_file[0] = init_shp(tree + path, text);
    s.ohp = static_cast<header_t *>(OVMEM_ALLOC(16384, "test reply", OVMEM_SERVER));
    set_http_hp(s.ohp, 16384);
    const int r = parse_ssi(&s);
    if (r != 1) return "<result " + std::to_string(r) + ">";
    return std::string(reinterpret_cast<const char *>(s.ohp + 1), (size_t)s.ohp->svci.len);
  }
};

struct page_case {
  std::string page;
  std::string want;
  int moption = 0;
};

TEST_F(VoldParse, DirectivesTable) {
  const page_case cases[] = {
      {"plain text", "plain text"},
      {"<!--#set var=\"v\" value=\"1\" -->[<!--#echo var=\"v\"-->]", "[1]"},
      {"<!--#echo-->", "<!--#echo-->"},  // no blank after the keyword: not a directive
      {"<!--#echo -->.", "."},
      {"a<!--#nosuch thing -->b", "a<!--#nosuch thing -->b"},
      {"<!--#set var=\"v\" value=\"1\" --><!--#echo var=v -->", E},
      {"<!--#set var=\"v\" value=\"1\" --><!--#echo var=v -->", "1", SSI_MSSI_BITS},
      {"<!--#set var=\"v\" value=\"1\" --><!--#echo var=v -->", E, 0x4},  // both bits make MSSI
      {"<!--#echo vr=\"v\" -->", E},
      {"<!--#echo var \"v\" -->", E},
      {"<!--#echo var= -->", E},
      {"<!--#echo var=\"v -->", E},
      {"<!--#echo var=\"" + std::string(1024, 'n') + "\" -->", E},
      {"<!--#echo var=\"QUERY_STRING\" var=\"nope\" -->ok", "ok"},
      // echo writes text, not markup.
      {"<!--#set var=\"v\" value=\"<script>a&b</script>\" -->[<!--#echo var=\"v\" -->]",
       "[&lt;script&gt;a&amp;b&lt;/script&gt;]"},
      {"<!--#set var=\"v\" value=\"x' onload='y\" --><!--#echo var=\"v\" -->", "x&#39; onload=&#39;y"},
      {"<!--#set var=\"v\" value=\"&amp;\" --><!--#echo var=\"v\" -->", "&amp;amp;"},
      // Conditionals: one per document, never nested.
      {"<!--#if expr=\"a\" -->T<!--#else -->F<!--#endif -->", "T"},
      {"<!--#if expr=\"\" -->T<!--#else -->F<!--#endif -->", "F"},
      {"<!--#if expr=\"$nope\" -->T<!--#elif expr=\"b\" -->B<!--#else -->F<!--#endif -->", "B"},
      {"<!--#if expr=\"a\" -->T<!--#elif expr=\"b\" -->B<!--#else -->F<!--#endif -->", "T"},
      {"<!--#if expr=\"\" -->T<!--#elif expr=\"\" -->B<!--#else -->F<!--#endif -->", "F"},
      {"<!--#if expr=\"\" -->x<!--#set var=\"v\" value=\"1\" --><!--#nosuch y -->y<!--#endif -->[<!--#echo var=\"v\" -->]",
       "[]"},
      {"<!--#if expr=\"a\" --><!--#if expr=\"b\" -->in<!--#endif -->after", E + "inafter"},
      {"<!--#else -->x", E + "x"},
      {"<!--#elif expr=\"a\" -->x", E + "x"},
      {"<!--#endif -->x", E + "x"},
      // Invalid: the state stays outside if, so the endif fails too.
      {"<!--#if expr=\"! a = b\" -->T<!--#endif -->", E + "T" + E},
      {"<!--#if expr=\"a\" -->yes<!--#echo var=\"nope\" --> tail", "yes" + E},
      {"a<!--#echo var=\"x\"", "a" + E},
      // config holds for the rest of the document.
      {"<!--#config errmsg=\"oops\" --><!--#else -->", "oops"},
      {"<!--#config timefmt=\"[%%]\" --><!--#echo var=\"DATE_LOCAL\" -->", "[%]"},
      {"<!--#config timefmt=\"[%%]\" --><!--#set var=\"DATE_LOCAL\" value=\"mine\" --><!--#echo var=\"DATE_LOCAL\" -->",
       "[%]"},
      // set: values stored as written, other variables kept, a waiting var blocks the next one.
      // The backslash before the quote stays; the quote is echoed as text, like every character
      // that could end an attribute.
      {"<!--#set var=\"q\" value=\"a\\\"b\" --><!--#echo var=\"q\" -->", "a\\&quot;b"},
      {"<!--#set var=\"r\" value=\"$q\" --><!--#echo var=\"r\" -->", "$q"},
      {"<!--#set var=\"a\" value=\"1\" --><!--#set var=\"b\" value=\"2\" --><!--#set var=\"a\" value=\"longer\" -->"
       "<!--#echo var=\"a\" -->,<!--#echo var=\"b\" -->",
       "longer,2"},
      {"<!--#set var=\"a\" --><!--#set var=\"b\" value=\"x\" -->[<!--#echo var=\"a\" -->]", E + "[]"},
      {"<!--#set value=\"x\" -->", E},
      {"<!--#printenv -->", ""},
      {"<!--#set var=\"k\" value=\"v\" --><!--#printenv -->", "k=v\n"},
  };
  for (const auto &c0 : cases) EXPECT_EQ(expand(c0.page, "sub/page.shtml", c0.moption), c0.want) << "page: " << c0.page;
}

TEST_F(VoldParse, IncludeFileStaysInsideTheTree) {
  file("top.txt", "TOP");
  file("sub/inc.txt", "INC");
  EXPECT_EQ(expand("<<!--#include file=\"inc.txt\" -->>"), "<INC>");
  EXPECT_EQ(expand("<<!--#include file=\"../top.txt\" -->>"), "<TOP>");
  EXPECT_EQ(expand("<<!--#include file=\"/etc/hostname\" -->>"), "<" + E + ">");
  EXPECT_EQ(expand("<<!--#include file=\"../../etc/passwd\" -->>"), "<" + E + ">");
  EXPECT_EQ(expand("<<!--#include file=\"../sub/../../x\" -->>"), "<" + E + ">");
  EXPECT_EQ(expand("<<!--#include file=\"missing.txt\" -->>"), "<" + E + ">");
  EXPECT_EQ(expand("<<!--#include file=\"../sub\" -->>"), "<" + E + ">");  // not a regular file
}

TEST_F(VoldParse, IncludedDocumentKeepsItsVariablesToItself) {
  file("sub/inc.shtml", "<!--#set var=\"v\" value=\"inner\" -->(<!--#echo var=\"v\" -->)");
  EXPECT_EQ(expand("<!--#set var=\"w\" value=\"outer\" --><!--#include file=\"inc.shtml\" -->[<!--#echo var=\"v\" -->]"
                   "<!--#echo var=\"w\" -->"),
            "(inner)[]outer");
  // The included document does not see the includer's variables either, and its if is its own.
  file("sub/cond.shtml", "<!--#if expr=\"$w\" -->seen<!--#else -->unseen<!--#endif -->");
  EXPECT_EQ(expand("<!--#set var=\"w\" value=\"x\" --><!--#if expr=\"a\" --><!--#include file=\"cond.shtml\" -->"
                   "<!--#endif -->"),
            "unseen");
}

TEST_F(VoldParse, SelfIncludeStopsAtTheMaximumDepth) {
  file("sub/self.shtml", "(<!--#include file=\"self.shtml\" -->)");
  // Depth 0 is the page; documents 1 to 3 fit a stack of 4, the fourth include fails.
  EXPECT_EQ(expand("<!--#include file=\"self.shtml\" -->"), "(((" + E + ")))");
  EXPECT_EQ(s.ssi_depth, 0);
}

TEST_F(VoldParse, SizesAndDates) {
  const std::string big = tree + "sub/big.bin";
  { std::ofstream(big) << ""; }
  ASSERT_EQ(truncate(big.c_str(), 1234567), 0);
  EXPECT_EQ(expand("<!--#config sizefmt=\"bytes\" --><!--#fsize file=\"big.bin\" -->"), "1,234,567");
  EXPECT_EQ(expand("<!--#config sizefmt=\"Bytes\" --><!--#fsize file=\"big.bin\" -->"), "1.2M");
  EXPECT_EQ(expand("<!--#fsize file=\"nothere\" -->"), E);
  timeval tv[2] = {{1000000000, 0}, {1000000000, 0}};  // 2001-09-09
  ASSERT_EQ(utimes(big.c_str(), tv), 0);
  EXPECT_EQ(expand("<!--#config timefmt=\"%Y\" --><!--#flastmod file=\"big.bin\" -->"), "2001");
  EXPECT_EQ(expand("<!--#flastmod file=\"nothere\" -->"), E);
}

TEST(VoldSizes, CommaGroups) {
  const std::pair<int64_t, const char *> rows[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {123456, "123,456"}, {1234567, "1,234,567"}, {1000000000000, "1,000,000,000,000"},
  };
  for (const auto &[n, want] : rows) EXPECT_EQ(ssi_size_with_commas(n), want) << n;
}

TEST(VoldExecSplit, ProgramAndArguments) {
  std::string p, a;
  EXPECT_EQ(split_tagval_into_path_arg("  /bin/echo  one two ", &p, &a), 1);
  EXPECT_EQ(p, "/bin/echo");
  EXPECT_EQ(a, "one two ");
  EXPECT_EQ(split_tagval_into_path_arg("   ", &p, &a), -1);
}

TEST(VoldExecSplit, PathSearchTakesTheLastEntryToo) {
  EXPECT_EQ(ssi_search_path("sh", "/nonexistent/bin:/bin"), "/bin/sh");
  EXPECT_EQ(ssi_search_path("sh", "/nonexistent/bin::/bin"), "");  // the search ends at an empty entry
  EXPECT_EQ(ssi_search_path("no-such-program-here", "/bin:/usr/bin"), "");
}

}  // namespace
