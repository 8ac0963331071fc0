// MIME types: the built-in table, the MimetypesConfig loader and its hash table, and the choice of
// a Content-Type over a synthetic image.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ovhttp_map.h"
#include "ovlog.h"
#include "ovmime.h"
#include "ovmsg.h"
#include "test_ovhttp_map_image.h"
#include "test_ovlog_util.h"

using ovtest::TestImage;

namespace {

// The loader leaves its results in process-wide variables: the table mime_type_extensions and the
// multiplier ro_hash_func_magic. Whether it reports anything depends on two more, the process kind
// and mimetypes_config_kivi. The fixture sets those two so that reports appear, and resets all
// four after each test, so no test depends on which ran before. A test calls load() and then reads
// the table with ro_hash_get, or indirectly through type_of.
class MimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ovlog_set_profile(OVLOG_PROFILE_TOOL, OVLOGGER_NONE);
    saved_tproc_ = _orvane_my_tproc;
    _orvane_my_tproc = TPROC_KIV;
    mimetypes_config_kivi = 0;
  }
  void TearDown() override {
    ro_hash_free(mime_type_extensions);
    // The pointer is global and outlives the fixture. Left in place, it would have later tests of
    // the built-in table consult freed entries.
    mime_type_extensions = nullptr;
    // Same value as the default of load(); a test that loaded with 31 would otherwise pass its
    // multiplier on.
    ro_hash_func_magic = 17;
    _orvane_my_tproc = saved_tproc_;
    mimetypes_config_kivi = -1;
  }

  // Writes the file, points the node at it and loads it.
  int load(TestImage &img, const std::string &content, int magic = 17) {
    path_ = dir_.path() + "/mime.types";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the loader opens it. Binary mode keeps the "\r\n" of the syntax test as written.
    std::ofstream(path_, std::ios::binary) << content;
    ovtest::set_text(img.node().mimetypes_conf, path_);
    img.node().mimetypes_conf_magic = magic;
    // The loader takes no arguments and finds path and multiplier through the installed image, so
    // install() has to come before it.
    img.install();
    return init_mimetypes_config();
  }

  ovtest::TempDir dir_;
  // Kept after load() because the overlong-line test expects the path inside the logged message.
  std::string path_;
  int saved_tproc_ = TPROC_UNKNOWN;
};

// An index of -1 stands for no virtual host, service group or directory. The result is returned as
// a std::string, so it is copied before dst goes out of scope.
std::string type_of(const char *path, int vhosti = -1, int svgi = -1, int diri = -1) {
  char dst[256];
  return find_content_type(path, dst, vhosti, svgi, diri, sizeof dst);
}

// ---------------------------------------------------------------------------------------------------
// Built-in table

TEST(BuiltinMimeTable, GroupedByLetterAndComplete) {
  int total = 0;
  // One set serves all 26 groups, so a repeat is caught within a group and across groups.
  std::set<std::string> seen;
  for (int l = 0; l < 26; ++l) {
    const alpha_tab_s &g = alpha_tab[l];
    total += g.count;
    for (int i = g.starti; i < g.starti + g.count; ++i) {
      // These two checks are fatal on purpose: a bad starti or count must stop the test before it
      // is used to index ext_mimetype.
      ASSERT_GE(i, 0);
      ASSERT_LT(i, EXT_MIMETYPE_ROWS);
      EXPECT_EQ(ext_mimetype[i].ext[0], 'a' + l) << "row " << ext_mimetype[i].ext << " in the group of its letter";
      EXPECT_EQ(ext_mimetype[i].svrtype, 1);
      EXPECT_TRUE(seen.insert(ext_mimetype[i].ext).second) << "extension listed twice: " << ext_mimetype[i].ext;
    }
  }
  EXPECT_EQ(total, 142);
  // A group with count 0 never enters the inner loop above, so its starti goes unchecked; only the
  // count matters here.
  EXPECT_EQ(alpha_tab['f' - 'a'].count, 0);
  EXPECT_EQ(alpha_tab['y' - 'a'].count, 0);
  EXPECT_EQ(alpha_tab['s' - 'a'].count, 19);
}

TEST(BuiltinMimeTable, EveryRowIsFoundWithoutConfiguration) {
  TestImage img;
  img.install();
  for (const ext_mimetype_s &row : ext_mimetype) {
    std::string path = std::string("/f.") + row.ext;
    // A row stores its type in two parts, joined here with nothing between them, so the slash has
    // to belong to one of the parts.
    EXPECT_EQ(type_of(path.c_str()), std::string(mimetop[row.mimetop]) + row.mimetype) << path;
  }
}

TEST(BuiltinMimeTable, SpotChecks) {
  TestImage img;
  ovtest::set_text(img.node().default_mimetype, "application/x-fallback");
  img.install();
  struct Row {
    const char *path;
    const char *type;
  };
  // The upper-case PDF shows that case is ignored. The last four rows reach the node default in
  // different ways: an unlisted extension, no extension, one starting with a digit and so outside
  // the 26 letter groups, and a null path.
  for (Row r : std::vector<Row>{{"a.PDF", "application/pdf"},
                                {"/m/clip.avi", "video/video-x-msvideo"},
                                {"/m/clip.movie", "video/video-x-sgi-movie"},
                                {"/talk.ice", "x-conference/x-cooltalk"},
                                {"/x.texinfo", "application/x-texinfo"},
                                {"/x.t", "application/x-troff"},
                                {"/x.af", "audio/x-aiff"},
                                {"/x.xyz", "chemical/x-pdb"},
                                {"/x.html", "text/html"},
                                {"/x.unknownext", "application/x-fallback"},
                                {"/README", "application/x-fallback"},
                                {"/x.9zip", "application/x-fallback"},
                                {nullptr, "application/x-fallback"}})
    EXPECT_EQ(type_of(r.path), r.type) << (r.path ? r.path : "(null)");
}

// ---------------------------------------------------------------------------------------------------
// Choosing the type

TEST(FindContentType, PrecedenceChain) {
  TestImage img;
  ovtest::set_text(img.node().default_mimetype, "node/default");
  int forced = img.add_dir("/forced");
  ovtest::set_text(img.dir[forced].force_mimetype, "dir/forced");
  int dflt = img.add_dir("/dflt");
  ovtest::set_text(img.dir[dflt].default_mimetype, "dir/default");
  // Takes index 2, after /forced (0) and /dflt (1), and has no types of its own. Passing the
  // literal 2 below makes the choice fall through to the next level.
  img.add_dir("/plain");
  int svg = img.add_svg("g");
  ovtest::set_text(img.svg[svg].default_mimetype, "svg/default");
  // Index 1, again without a default type, so that a call with svgi 1 gets past this level.
  img.add_svg("g2");
  int vh = img.add_vhost("/vh");
  ovtest::set_text(img.vhost[vh].default_mimetype, "vhost/default");
  int e = img.add_ext("pdf", OV_MATCH_EXACT, -1);
  ovtest::set_text(img.ext[e].mimetype, "ext/pdf");
  img.install();

  EXPECT_EQ(type_of("/x.pdf", -1, -1, forced), "dir/forced") << "ForceMimetype wins over the EXT MimeType";
  EXPECT_EQ(type_of("/x.pdf", -1, -1, -1), "ext/pdf") << "EXT MimeType wins over the built-in table";
  // No table lists zzz, so only the defaults can answer. Each of the next lines replaces one more
  // level with an entry that has none, which gives the order directory, group, virtual host, node.
  EXPECT_EQ(type_of("/x.zzz", vh, svg, dflt), "dir/default");
  EXPECT_EQ(type_of("/x.zzz", vh, svg, 2), "svg/default");
  EXPECT_EQ(type_of("/x.zzz", vh, 1, 2), "vhost/default");
  EXPECT_EQ(type_of("/x.zzz", -1, 1, 2), "node/default");
  EXPECT_EQ(type_of("/x.zzz", 7, 9, 99), "node/default") << "indexes beyond their counts are ignored";
}

TEST(FindContentType, CharsetAndCutting) {
  TestImage img;
  int html = img.add_ext("html", OV_MATCH_EXACT, -1);
  // This entry sets a charset but no type: text/html still comes from the built-in table and the
  // charset is appended to it.
  ovtest::set_text(img.ext[html].charset, "euc-kr");
  int off = img.add_ext("txt", OV_MATCH_EXACT, -1);
  img.ext[off].charset[0] = 1;  // "Off"
  img.install();
  EXPECT_EQ(type_of("/a/b.html"), "text/html; charset=euc-kr");
  EXPECT_EQ(type_of("/a/b.txt"), "text/plain");

  // Ten bytes hold nine characters and the NUL, hence "applicati". With 16 bytes the cut falls
  // inside the charset suffix, after 15 characters.
  char small[10];
  EXPECT_STREQ(find_content_type("/x.pdf", small, -1, -1, -1, sizeof small), "applicati") << "cut to the size";
  char tiny[16];
  EXPECT_STREQ(find_content_type("/b.html", tiny, -1, -1, -1, sizeof tiny), "text/html; char");

  // The returned text lies in a buffer shared between such calls, so it has to be used before the
  // next one.
  const char *shared = find_content_type("/x.gif", nullptr, -1, -1, -1, 0);
  EXPECT_STREQ(shared, "image/gif") << "a null destination uses the static buffer";
}

// ---------------------------------------------------------------------------------------------------
// Loading MimetypesConfig

TEST_F(MimeTest, LineSyntax) {
  TestImage img;
  std::string file =
      "# comment line\n"
      "\n"
      "text/x-foo  foo  FOO\r\n"
      "   \t application/x-indented   ind\n"
      "  #x/hash zzz\n"  // '#' after blanks is not a comment
      "lonely/type\n"
      "text/x-last last";  // last line without a newline
  ASSERT_EQ(load(img, file), 0);
  ASSERT_NE(mime_type_extensions, nullptr);
  EXPECT_STREQ(ro_hash_get(mime_type_extensions, "foo"), "text/x-foo");
  EXPECT_STREQ(ro_hash_get(mime_type_extensions, "ind"), "application/x-indented");
  EXPECT_STREQ(ro_hash_get(mime_type_extensions, "zzz"), "#x/hash");
  EXPECT_STREQ(ro_hash_get(mime_type_extensions, "last"), "text/x-last");
  EXPECT_EQ(ro_hash_get(mime_type_extensions, "lonely/type"), nullptr);
  // The four keys are foo, ind, zzz and last. A carriage return left on FOO would make a fifth
  // key, while a type with no extension after it adds none.
  EXPECT_EQ(mime_type_extensions->count, 4) << "foo and FOO are one key";
  EXPECT_EQ(type_of("/a/b.FOO"), "text/x-foo") << "the file is consulted by find_content_type";
}

TEST_F(MimeTest, FileSitsBetweenExtSectionAndBuiltinTable) {
  TestImage img;
  int e = img.add_ext("css", OV_MATCH_EXACT, -1);
  ovtest::set_text(img.ext[e].mimetype, "ext/css");
  ASSERT_EQ(load(img, "file/pdf pdf\nfile/css css\n"), 0);
  EXPECT_EQ(type_of("/x.pdf"), "file/pdf") << "the file wins over the built-in table";
  EXPECT_EQ(type_of("/x.css"), "ext/css") << "an EXT MimeType wins over the file";
  // With a file loaded, an extension it does not list still falls through to the built-in table.
  EXPECT_EQ(type_of("/x.gif"), "image/gif");
}

TEST_F(MimeTest, DuplicateExtensionTakesTheLaterTypeAndIsReportedOnce) {
  TestImage img;
  // The report is written while the file loads, so the capture has to start before load().
  ovtest::StdoutCapture cap;
  ASSERT_EQ(load(img, "a/one dup same\nb/two dup\na/one same\n"), 0);
  std::string out = cap.take();
  EXPECT_STREQ(ro_hash_get(mime_type_extensions, "dup"), "b/two");
  const std::string msg =
      "[COM-00216] MimetypesConfig: There exists a duplicated extension (dup). Old MIME-Type=\"a/one\" was replaced "
      "by new one=\"b/two\".";
  size_t at = out.find(msg);
  EXPECT_NE(at, std::string::npos) << out;
  // The search resumes behind the first message. A second hit could come from "same", which is
  // listed twice with an unchanged type.
  EXPECT_EQ(out.find("COM-00216", at + msg.size()), std::string::npos)
      << "a repeat with the same type is silent: " << out;
}

TEST_F(MimeTest, OnlyHandlerZeroReports) {
  struct Row {
    int tproc;
    int kivi;
    bool reported;
  };
  // The first row meets both conditions for a report; each of the others breaks exactly one of
  // them.
  for (Row r : std::vector<Row>{{TPROC_KIV, 0, true}, {TPROC_KIV, 1, false}, {TPROC_SVR, 0, false}}) {
    _orvane_my_tproc = r.tproc;
    mimetypes_config_kivi = r.kivi;
    TestImage img;
    ovtest::StdoutCapture cap;
    ASSERT_EQ(load(img, "a/one dup\nb/two dup\n"), 0);
    std::string out = cap.take();
    EXPECT_EQ(out.find("COM-00216") != std::string::npos, r.reported) << "tproc " << r.tproc << " kivi " << r.kivi;
    // Holds for all three rows: staying silent affects the message only, and the later type still
    // replaces the earlier one.
    EXPECT_STREQ(ro_hash_get(mime_type_extensions, "dup"), "b/two");
  }
}

TEST_F(MimeTest, TableDoublesWhenThe257thKeyIsAdded) {
  // For n = 2 this gives "type/t0 e0" and "type/t1 e1", one new key per line, so the number of
  // lines equals the number of keys.
  auto file_with = [](int n) {
    std::string f;
    for (int i = 0; i < n; ++i) f += "type/t" + std::to_string(i) + " e" + std::to_string(i) + "\n";
    return f;
  };
  {
    TestImage img;
    ASSERT_EQ(load(img, file_with(256)), 0);
    // max is the highest bucket index, not the number of buckets: 255 means 256 buckets, and it
    // also serves as the mask for the hash.
    EXPECT_EQ(mime_type_extensions->max, 255) << "256 keys fit 256 buckets";
  }
  {
    TestImage img;
    ASSERT_EQ(load(img, file_with(257)), 0);
    EXPECT_EQ(mime_type_extensions->max, 511);
  }
  TestImage img;
  // The multiplier 31 differs from the default, so the 300 lookups below also prove that storing
  // and searching use the same configured hash.
  ASSERT_EQ(load(img, file_with(300), 31), 0);
  EXPECT_EQ(mime_type_extensions->max, 511) << "300 extensions need 512 buckets";
  EXPECT_EQ(mime_type_extensions->count, 300);
  EXPECT_EQ(ro_hash_func_magic, 31u) << "the node's MimetypesConfigMagic";
  for (int i = 0; i < 300; ++i) {
    std::string key = "e" + std::to_string(i);
    EXPECT_EQ(ro_hash_get(mime_type_extensions, key.c_str()), "type/t" + std::to_string(i)) << key;
  }
  int entries = 0;
  for (int b = 0; b <= mime_type_extensions->max; ++b)
    for (const ro_hash_entry_t *e = mime_type_extensions->array[b]; e != nullptr; e = e->next) {
      // Each entry keeps its full hash, and doubling brings one more bit into play. A hash of 300
      // belongs in bucket 44 of 256 (300 & 255) but in bucket 300 of 512.
      EXPECT_EQ(static_cast<int>(e->hash & 511u), b) << "entry " << e->key << " moved to its new bucket";
      ++entries;
    }
  // Walking the chains finds as many entries as count claims, so the move to the larger array
  // neither lost nor doubled one.
  EXPECT_EQ(entries, 300);
}

TEST_F(MimeTest, HashFunction) {
  ro_hash_func_magic = 31;
  // Worked out: 97 * 31 + 98 = 3105. Each step multiplies the sum so far by the multiplier and
  // adds the next byte.
  EXPECT_EQ(ro_hash_func("ab", 2), static_cast<uint32_t>('a') * 31 + 'b');
  ro_hash_func_magic = 17;
  EXPECT_EQ(ro_hash_func("", 0), 0u);
  uint32_t h = 0;
  for (char c : std::string("texinfo")) h = h * 17 + static_cast<unsigned char>(c);
  EXPECT_EQ(ro_hash_func("texinfo", 7), h);
}

TEST_F(MimeTest, OverlongLineIsSkipped) {
  TestImage img;
  ovtest::StdoutCapture cap;
  // The first line has 10 + 9000 + 5 = 9015 characters, over the limit of 8191. The edge line has
  // 10 + 8176 + 5 = 8191 and must still load.
  std::string file = "text/long " + std::string(9000, 'x') + " tail\n" + "text/ok ok\n" + "text/edge " +
                     std::string(8191 - 10 - 5, 'e') + " edge";  // exactly 8191 characters, last line
  ASSERT_EQ(load(img, file), 0);
  std::string out = cap.take();
  EXPECT_NE(out.find("[COM-00212] Skipping a line (lineno=1) of MimetypesConfig file (" + path_ +
                     "). Line length exceed the limit length 8191."),
            std::string::npos)
      << out;
  // The rest of an overlong line has to be thrown away too. Read as a line of its own, it would be
  // a run of x followed by "tail" and would create this key.
  EXPECT_EQ(ro_hash_get(mime_type_extensions, "tail"), nullptr);
  EXPECT_STREQ(ro_hash_get(mime_type_extensions, "ok"), "text/ok");
  EXPECT_STREQ(ro_hash_get(mime_type_extensions, "edge"), "text/edge") << "a line of exactly 8191 characters";
}

TEST_F(MimeTest, MissingOrUnconfiguredFile) {
  TestImage none;
  none.install();
  EXPECT_EQ(init_mimetypes_config(), 0);
  EXPECT_EQ(mime_type_extensions, nullptr) << "no MimetypesConfig, no table";

  TestImage img;
  std::string missing = dir_.path() + "/absent.types";
  ovtest::set_text(img.node().mimetypes_conf, missing);
  img.install();
  ovtest::StdoutCapture cap;
  // A configured file that cannot be opened is an error, unlike having no file configured, which
  // returned 0 above.
  EXPECT_EQ(init_mimetypes_config(), -1);
  std::string out = cap.take();
  EXPECT_NE(out.find("[COM-00210] Failed to open MimetypesConfig file. path=\"" + missing + "\""), std::string::npos)
      << out;

  _orvane_my_tproc = TPROC_SVR;
  ovtest::StdoutCapture quiet;
  // The process kind silences only the message; the failure is still returned.
  EXPECT_EQ(init_mimetypes_config(), -1);
  EXPECT_EQ(quiet.take().find("COM-00210"), std::string::npos) << "script servers never report it";
}

TEST_F(MimeTest, DumpAtTraceLevel) {
  TestImage img;
  ASSERT_EQ(load(img, "a/b x y\n"), 0);
  // The fixture does not reset the log level, so the test has to put it back itself once the dump
  // is captured.
  ovlog_set_boot_loglevel(OVLOG_TRACE);
  ovtest::StdoutCapture cap;
  ro_hash_dump(mime_type_extensions);
  std::string out = cap.take();
  ovlog_set_boot_loglevel(OVLOG_INFO);
  EXPECT_NE(out.find("x=a/b"), std::string::npos) << out;
  // The hash of a one-letter key is its character code, so x and y go to buckets 120 and 121. Two
  // of 256 buckets are used, which leaves 254 empty and no chain longer than 1.
  EXPECT_NE(out.find("longest chain=1, empty buckets=254"), std::string::npos) << out;
}

}  // namespace
