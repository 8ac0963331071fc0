// The HTML scanner of proxied bodies: which quoted values lose the back end's prefix and which
// bytes stay exactly as the back end sent them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rproxy/kiv_rproxy_html.h"

namespace {

// Route lists in their stored form.
struct Lists {
  // Each entry is two terminated strings back to back, the prefix to look for and then its
  // replacement, within 256 bytes.
  char rewrite[32][256] = {};
  // Each entry is a tag name followed by its attribute names, all terminated. The zero fill leaves
  // an empty string behind the last attribute.
  char html[64][256] = {};
  int nrewrite = 0, nhtml = 0;

  // Appends an entry and returns the object so that calls can be chained. The order of the calls
  // is the order of the entries, which decides between two prefixes that both fit.
  Lists &from_to(const std::string &from, const std::string &to) {
    std::memcpy(rewrite[nrewrite], from.c_str(), from.size() + 1);
    std::memcpy(rewrite[nrewrite] + from.size() + 1, to.c_str(), to.size() + 1);
    nrewrite++;
    return *this;
  }
  Lists &tag(const std::string &name, const std::vector<std::string> &attrs) {
    // Offset of the next string in the entry. For "img" with "src" and "lowsrc" the names start at
    // 0, 4 and 8, each step being the length plus its terminator.
    size_t at = 0;
    std::memcpy(html[nhtml], name.c_str(), name.size() + 1);
    at += name.size() + 1;
    for (const std::string &a : attrs) {
      std::memcpy(html[nhtml] + at, a.c_str(), a.size() + 1);
      at += a.size() + 1;
    }
    nhtml++;
    return *this;
  }
  // Leaves the lists unchanged, so one Lists can serve all rows of a table, and gives each body a
  // fresh output string.
  std::string run(const std::string &body) const {
    std::string out;
    rproxy_rewrite_html({rewrite, nrewrite, html, nhtml}, body.data(), body.size(), &out);
    return out;
  }
};

const char *const B = "http://back:8080/";

// A value changes only if it is quoted, belongs to a listed attribute of a listed tag and starts
// with the prefix, compared without regard to case. Several rows fail just one of these conditions
// and must come back byte for byte.
TEST(KivRproxyHtml, ListedValuesLoseThePrefix) {
  Lists l;
  l.from_to(B, "/").tag("a", {"href"}).tag("img", {"src", "lowsrc"});
  const struct {
    const char *what;
    std::string in, out;
  } rows[] = {
      {"listed href", "<a href=\"http://back:8080/x\">", "<a href=\"/x\">"},
      {"any case of the prefix and tag", "<A HREF=\"HTTP://BACK:8080/x\">", "<A HREF=\"/x\">"},
      {"single quotes", "<a href='http://back:8080/y'>", "<a href='/y'>"},
      {"second attribute of an entry", "<img alt=\"http://back:8080/a\" lowsrc=\"http://back:8080/b\">",
       "<img alt=\"http://back:8080/a\" lowsrc=\"/b\">"},
      {"unlisted attribute", "<a title=\"http://back:8080/x\">", "<a title=\"http://back:8080/x\">"},
      {"unlisted tag", "<link href=\"http://back:8080/x\">", "<link href=\"http://back:8080/x\">"},
      {"unquoted value", "<a href=http://back:8080/x>", "<a href=http://back:8080/x>"},
      {"plain text", "see http://back:8080/x now", "see http://back:8080/x now"},
      {"comment", "<!-- <a href=\"http://back:8080/x\"> -->", "<!-- <a href=\"http://back:8080/x\"> -->"},
      {"empty value", "<a href=\"\">", "<a href=\"\">"},
      {"shorter than the prefix", "<a href=\"http://b\">", "<a href=\"http://b\">"},
      {"other prefix", "<a href=\"http://else/x\">", "<a href=\"http://else/x\">"},
      {"spaces around =", "<a href = \"http://back:8080/z\" >t</a>", "<a href = \"/z\" >t</a>"},
      {"two tags", "<a href=\"http://back:8080/1\"><a href=\"http://back:8080/2\">", "<a href=\"/1\"><a href=\"/2\">"},
  };
  for (const auto &row : rows) EXPECT_EQ(l.run(row.in), row.out) << row.what;
}

TEST(KivRproxyHtml, MetaRefresh) {
  Lists l;
  // No tag entry is added, so the rewriting of a refresh does not depend on the HtmlUrl list. Only
  // the part after "URL=" loses the prefix; the delay before it stays. The rows also pin down that
  // http-equiv has to come before content and stand in double quotes.
  l.from_to(B, "/");
  const struct {
    const char *what;
    std::string in, out;
  } rows[] = {
      {"http-equiv before content", "<meta http-equiv=\"refresh\" content=\"5; URL=http://back:8080/n\">",
       "<meta http-equiv=\"refresh\" content=\"5; URL=/n\">"},
      {"url= in any case", "<META HTTP-EQUIV=\"Refresh\" CONTENT=\"0;url=http://back:8080/n\">",
       "<META HTTP-EQUIV=\"Refresh\" CONTENT=\"0;url=/n\">"},
      {"content first", "<meta content=\"5; URL=http://back:8080/n\" http-equiv=\"refresh\">",
       "<meta content=\"5; URL=http://back:8080/n\" http-equiv=\"refresh\">"},
      {"refresh in single quotes", "<meta http-equiv='refresh' content=\"5; URL=http://back:8080/n\">",
       "<meta http-equiv='refresh' content=\"5; URL=http://back:8080/n\">"},
      {"no URL=", "<meta http-equiv=\"refresh\" content=\"5\">", "<meta http-equiv=\"refresh\" content=\"5\">"},
  };
  for (const auto &row : rows) EXPECT_EQ(l.run(row.in), row.out) << row.what;
}

TEST(KivRproxyHtml, EntriesAndTags) {
  // The first RewriteHtmlUrl entry that fits wins.
  Lists first;
  first.from_to("http://back:8080/a/", "/A/").from_to(B, "/").tag("a", {"href"});
  EXPECT_EQ(first.run("<a href=\"http://back:8080/a/x\"><a href=\"http://back:8080/b\">"), "<a href=\"/A/x\"><a href=\"/b\">");
  // Of two HtmlUrl entries for one tag, the last one's attributes apply.
  Lists last;
  // The second entry replaces the first instead of adding to it: href is no longer listed for the
  // tag and keeps its prefix, while ping loses it.
  last.from_to(B, "/").tag("a", {"href"}).tag("a", {"ping"});
  EXPECT_EQ(last.run("<a href=\"http://back:8080/h\" ping=\"http://back:8080/p\">"),
            "<a href=\"http://back:8080/h\" ping=\"/p\">");
  // An empty body gives empty output even with entries present.
  EXPECT_EQ(last.run(""), "");
}

}  // namespace
