// The compiled-file reader every tool links: part 1 read back with its counts and records, the
// image header checked, broken files refused before anything is allocated, and the file-name rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ovcfg_file.h"
#include "ovlog.h"
#include "test_ovlog_util.h"

namespace {

// Appends the four bytes of v in the machine's own byte order, the same order in which the tests
// copy them back out.
void put32(std::string &out, int32_t v) { out.append(reinterpret_cast<const char *>(&v), 4); }

// A compiled file built by hand: the given records per kind, a source text and an image header.
struct file_spec {
  std::vector<std::pair<int, int>> counts;  // (kind, records)
  std::string source = "*DOMAIN\n# comment\n\ndom1\n";
  int32_t magic = OV_CONFIG_MAGIC;
  int32_t shmversion = OV_SHM_VERSION;
};

// Writes L, A, the count table, the records, the marker, the scrambled source and the image
// header, in that order. Kinds missing from spec.counts get a count of 0. a_out, when given,
// receives A so that a test can find the marker and the source.
std::string build_file(const file_spec &spec, int32_t *a_out = nullptr) {
  int32_t counts[OV_CFG_KINDS] = {};
  for (auto [kind, n] : spec.counts) counts[kind] = n;
  std::string records;
  for (int k = 0; k < OV_CFG_KINDS; k++) {
    for (int r = 0; r < counts[k]; r++) {
      std::string rec((size_t)ov_cfg_record_size[k], '\0');
      // Each record carries its kind and position in its first bytes so the test sees where it landed.
      int32_t tag = k * 1000 + r;
      // Record 2 of kind 5 gets 5002, for example; the rest of the record stays zero.
      std::memcpy(rec.data(), &tag, 4);
      records += rec;
    }
  }
  // A counts the bytes between the second word and the marker, so the marker is at file offset A +
  // 8 and the source at A + 12. With the default source of 24 bytes L is A + 32, and the image
  // header starts at L + 4, which is A + 36.
  const int32_t A = 4 * OV_CFG_KINDS + (int32_t)records.size();
  const int32_t L = A + (int32_t)spec.source.size() + 8;
  std::string out;
  put32(out, L);
  put32(out, A);
  for (int32_t c : counts) put32(out, c);
  out += records;
  put32(out, OV_CFG_FILE_MARKER);
  for (unsigned char c : spec.source) out.push_back((char)(c ^ OV_CFG_SCRAMBLE));
  std::string sys(sizeof(system_info_t), '\0');
  auto *s = reinterpret_cast<system_info_t *>(sys.data());
  s->magic = spec.magic;
  s->shmversion = spec.shmversion;
  s->kernel_version = OV_SHM_KERNEL_VERSION;
  out += sys;
  if (a_out != nullptr) *a_out = A;
  return out;
}

class OvcfgFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ovlog_set_profile(OVLOG_PROFILE_TOOL, -1);
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ovcfgfileXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/ovconfig";
  }
  // The file goes first because rmdir removes only an empty directory. If a test has already
  // deleted it, unlink merely fails.
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  // Mode "wb" truncates, so a test can write several files in turn to the same path. A failed
  // ASSERT leaves only this helper, not the calling test.
  void write(const std::string &bytes) {
    FILE *fp = std::fopen(path_.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), fp), bytes.size());
    std::fclose(fp);
  }
  // config_read with its printed lines.
  int read(std::string &out) {
    int rc{};
    // capture_stdout returns the printed text, so the result code comes out through the captured
    // rc. Each call replaces what out held before.
    out = ovtest::capture_stdout([&] { rc = config_read(path_.c_str()); });
    return rc;
  }
  std::string dir_;
  std::string path_;
};

TEST_F(OvcfgFile, ReadsCountsRecordsAndViews) {
  file_spec spec;
  // Kinds 0, 1, 5 and 31 leave gaps between them, so a reader that ignored empty kinds when
  // placing records would fail the checks below.
  spec.counts = {{0, 1}, {1, 2}, {5, 3}, {31, 1}};
  write(build_file(spec));
  std::string out;
  ASSERT_EQ(read(out), 1) << "a well-formed compiled file must be read: " << out;
  EXPECT_EQ(section_count[0], 1);
  EXPECT_EQ(section_count[1], 2);
  EXPECT_EQ(section_count[5], 3);
  EXPECT_EQ(section_count[31], 1);
  EXPECT_EQ(section_count[2], 0);
  EXPECT_EQ(conf[2], nullptr) << "a kind without records has no array";
  ASSERT_NE(node, nullptr);
  // The tag is 1 * 1000 + 1. Finding it here shows that the reader stepped over the kind 0 record
  // and one whole record of kind 1.
  EXPECT_EQ(node[1].no, 1001) << "the second NODE record is read from its place in the file";
  EXPECT_EQ(svc[2].no, 5002) << "the SERVICE view points at the SERVICE records";
  EXPECT_EQ(*static_cast<int32_t *>(conf[31]), 31000) << "IPGROUP records are reached through conf";
  EXPECT_EQ(ovsysinfo.magic, OV_CONFIG_MAGIC) << "the image header is copied into ovsysinfo";
  // The counts and arrays are globals that outlast the test, so they are released here and the
  // pointers checked for null afterwards.
  config_free();
  EXPECT_EQ(node, nullptr);
  EXPECT_EQ(conf[1], nullptr);
}

// Works on the bytes from build_file alone, without config_read, and so pins down the offsets that
// the other tests build on.
TEST_F(OvcfgFile, SourceRecoveredByteForByteFromOffsetAPlus12) {
  file_spec spec;
  spec.counts = {{0, 1}, {26, 1}};
  // Carriage returns, bytes above 0x7f, a blank line and a tab are included because a text-mode or
  // signed-char conversion could change them.
  static const char kText[] = "*DOMAIN\r\n# a comment \xe4\xff\n\n\tdom1\n";
  spec.source = std::string(kText, sizeof kText - 1);
  int32_t A = 0;
  const std::string file = build_file(spec, &A);
  int32_t L;
  std::memcpy(&L, file.data(), 4);
  ASSERT_EQ(L - A - 8, (int32_t)spec.source.size());
  std::string text = file.substr((size_t)A + 12, (size_t)(L - A - 8));
  // XOR with the same value undoes itself, so the step that scrambled the source also restores it.
  for (char &c : text) c = (char)((unsigned char)c ^ OV_CFG_SCRAMBLE);
  EXPECT_EQ(text, spec.source);
  int32_t marker;
  std::memcpy(&marker, file.data() + A + 8, 4);
  EXPECT_EQ(marker, OV_CFG_FILE_MARKER);
}

// One way to damage a good file: mutate edits the bytes in place, and code is the message code the
// reader must then print.
struct broken_case {
  const char *what;
  int (*mutate)(std::string &file);  // returns 0
  const char *code;
};

// The edits rely on the fixed start of the file: L at offset 0, A at offset 4 and the count of
// kind k at 8 + 4 * k.
const broken_case broken_cases[] = {
    {"first word points past the end",
     [](std::string &f) {
       // The image header is expected at L + 4, so an L equal to the file size puts it beyond the
       // last byte.
       int32_t L = (int32_t)f.size();
       std::memcpy(f.data(), &L, 4);
       return 0;
     },
     "[COM-00003]"},
    {"negative first word",
     [](std::string &f) {
       int32_t L = -8;
       std::memcpy(f.data(), &L, 4);
       return 0;
     },
     "[COM-00003]"},
    {"truncated image header",
     [](std::string &f) {
       // L still gives the right start, but fewer than sizeof(system_info_t) bytes follow it.
       f.resize(f.size() - 100);
       return 0;
     },
     "[COM-00003]"},
    {"count larger than the records in the file",
     [](std::string &f) {
       // The largest 32-bit count, multiplied by the record size, no longer fits in 32 bits, so a
       // product that wrapped round could pass for a small one.
       int32_t huge = 0x7fffffff;
       std::memcpy(f.data() + 8 + 4 * 1, &huge, 4);
       return 0;
     },
     "[COM-00003]"},
    {"negative count",
     [](std::string &f) {
       int32_t neg = -1;
       std::memcpy(f.data() + 8 + 4 * 5, &neg, 4);
       return 0;
     },
     "[COM-00003]"},
    {"counts that disagree with A",
     [](std::string &f) {
       // Kind 2 now claims one record although A leaves no room for it; L and the image header
       // remain correct.
       int32_t one = 1;
       std::memcpy(f.data() + 8 + 4 * 2, &one, 4);
       return 0;
     },
     "[COM-00003]"},
};

TEST_F(OvcfgFile, BrokenFilesAreRefused) {
  for (const broken_case &c : broken_cases) {
    file_spec spec;
    // Built afresh for each case so that damage does not add up. Kinds 2 and 5 are empty here,
    // which makes the edits to their counts real changes.
    spec.counts = {{0, 1}, {1, 1}};
    std::string file = build_file(spec);
    c.mutate(file);
    write(file);
    std::string out;
    EXPECT_EQ(read(out), -1) << c.what;
    EXPECT_NE(out.find(c.code), std::string::npos) << c.what << " should print " << c.code << ", got: " << out;
  }
}

TEST_F(OvcfgFile, OtherLayoutVersionNamesBothVersions) {
  file_spec spec;
  spec.counts = {{0, 1}};
  // The magic keeps its good default, so the version is the only thing left to refuse.
  spec.shmversion = 0x50aa0000;
  write(build_file(spec));
  std::string out;
  EXPECT_EQ(read(out), -1);
  char found[64];
  char expected[64];
  // Both texts come from the library's own formatter, so the test checks which versions are named
  // without fixing how they are written.
  ov_shm_version_to_string(0x50aa0000, found);
  ov_shm_version_to_string((uint32_t)OV_SHM_VERSION, expected);
  EXPECT_NE(out.find("[COM-00005]"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string("configuration version=") + found), std::string::npos) << out;
  EXPECT_NE(out.find(std::string("expected version=") + expected), std::string::npos) << out;
}

TEST_F(OvcfgFile, WrongMagicAndMissingFile) {
  file_spec spec;
  spec.counts = {{0, 1}};
  // 1234 is 0x4d2, the form in which the message must show it.
  spec.magic = 1234;
  write(build_file(spec));
  std::string out;
  EXPECT_EQ(read(out), -1);
  EXPECT_NE(out.find("[COM-00004]"), std::string::npos) << out;
  EXPECT_NE(out.find("magic=0x4d2"), std::string::npos) << out;
  unlink(path_.c_str());
  EXPECT_EQ(read(out), -1);
  EXPECT_NE(out.find("[COM-00002] Failed to open file. file name=" + path_), std::string::npos) << out;
}

struct name_case {
  const char *orvanedir;  // null: unset
  const char *name;
  int rc;
  const char *path;
};

// The rows cover a trailing slash that must not be doubled, an absolute name that is used as it
// stands with or without ORVANEDIR, and a relative name that fails when the variable is unset.
const name_case name_cases[] = {
    {"/opt/ov", "ovconfig", 1, "/opt/ov/config/ovconfig"},
    {"/opt/ov/", "ovconfig", 1, "/opt/ov/config/ovconfig"},
    {"/opt/ov", "/etc/other", 1, "/etc/other"},
    {nullptr, "/etc/other", 1, "/etc/other"},
    {nullptr, "ovconfig", -1, nullptr},
};

TEST(OvcfgFileName, Rules) {
  ovlog_set_profile(OVLOG_PROFILE_TOOL, -1);
  for (const name_case &c : name_cases) {
    if (c.orvanedir != nullptr)
      setenv("ORVANEDIR", c.orvanedir, 1);
    else
      unsetenv("ORVANEDIR");
    char out[256] = "";
    char in[256] = "";
    int rc{};
    int rc_in{};
    std::string printed = ovtest::capture_stdout([&] {
      rc = get_config_filename(out, c.name);
      rc_in = get_config_infilename(in, c.name);
    });
    EXPECT_EQ(rc, c.rc) << c.name;
    EXPECT_EQ(rc_in, c.rc) << "the source file follows the same rules: " << c.name;
    if (c.path != nullptr) {
      EXPECT_STREQ(out, c.path);
      EXPECT_STREQ(in, c.path);
    } else {
      EXPECT_NE(printed.find("[COM-00001] Environment variable ORVANEDIR is not set."), std::string::npos) << printed;
    }
  }
  // A path that does not fit is refused rather than cut.
  setenv("ORVANEDIR", "/opt/ov", 1);
  // The name has 18 characters and would fit by itself, but the full path
  // /opt/ov/config/ovconfig-long-name needs 33 and a terminator.
  char small[24];
  ovtest::capture_stdout([&] { EXPECT_EQ(get_config_filename(small, "ovconfig-long-name", sizeof small), -1); });
  unsetenv("ORVANEDIR");
}

TEST(OvcfgFileName, SetOrvanedirFallsBackToZoltWsdir) {
  // Both variables are cleared first, since the environment belongs to the whole process and an
  // inherited value would hide the null result.
  unsetenv("ORVANEDIR");
  unsetenv("ZOLT_WSDIR");
  EXPECT_EQ(_set_orvanedir(), nullptr);
  setenv("ZOLT_WSDIR", "/srv/ws", 1);
  const char *d = _set_orvanedir();
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d, "/srv/ws");
  EXPECT_STREQ(std::getenv("ORVANEDIR"), "/srv/ws") << "ZOLT_WSDIR is exported as ORVANEDIR";
  // ZOLT_WSDIR is still set at this point, so the next call has to choose between two different
  // directories.
  setenv("ORVANEDIR", "/opt/ov", 1);
  EXPECT_STREQ(_set_orvanedir(), "/opt/ov") << "ORVANEDIR wins when set";
  unsetenv("ORVANEDIR");
  unsetenv("ZOLT_WSDIR");
}

}  // namespace
