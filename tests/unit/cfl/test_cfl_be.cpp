// The compiler's back end over sources read by the real reader: the compiled file read back by
// config_read, the image layout (sizes, offsets, block order), the service table, the server-process
// slots, the local node's user limit, the printers, the output replacement and the remote compile
// against a small remote-administration double on 127.0.0.1.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cfl_backend.h"
#include "ovmsg.h"
#include "test_ovlog_util.h"

namespace {

// Reads in binary mode so that byte offsets and sizes hold. A file that can't be opened gives an
// empty string, not an error, so a missing output shows up as a failed comparison in the caller.
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fixture that owns a scratch directory and the compiler's global state: section lists, errsw and
// cfl_run. A test calls parse to fill the records and then either write_file, for the whole image,
// or a single make_shm function. Because the state is global, SetUp must clear it and TearDown
// must release it, or one test's records would reach the next.
class CflBe : public ::testing::Test {
 protected:
  void SetUp() override {
    ovlog_set_profile(OVLOG_PROFILE_COMPILER, -1);
    // errsw is a global flag that earlier tests may have left set, and parse demands that it be 0
    // after reading.
    errsw = 0;
    ASSERT_EQ(init_section(), 1);
    // mkdtemp writes the chosen name over the six X characters, so the template has to be a
    // writable array and not a pointer to a literal.
    char tmpl[] = "/tmp/cflbeXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cfl_run = cfl_run_info_s{};
  }
  void TearDown() override {
    // The stream must be closed before cfl_run is reset on the next line, because cfl_run holds
    // the pointer to it by then. A test that never parsed has a null source here.
    if (cfl_run.source != nullptr) std::fclose(cfl_run.source);
    cfl_run = cfl_run_info_s{};
    cfl_free_sections();
    std::string cmd = "rm -rf " + dir_;
    (void)std::system(cmd.c_str());
  }

  // Reads src from a real file (part 1 embeds it again) and keeps it open as the run's source.
  void parse(const std::string &src) {
    // A failed ASSERT in this helper returns from the helper only; the calling test goes on. The
    // source stream is handed to cfl_run last, after a successful parse.
    src_path_ = dir_ + "/src.m";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before fopen reads it.
    std::ofstream(src_path_, std::ios::binary) << src;
    FILE *fp = std::fopen(src_path_.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    int rc{};
    std::string out = ovtest::capture_stdout([&] { rc = cfl_parse(fp); });
    ASSERT_EQ(rc, 1) << out;
    ASSERT_EQ(errsw, 0) << "the test source must parse cleanly: " << out;
    // From here cfl_run owns the stream: TearDown closes it, and a test that parses several
    // sources must close it itself before the next parse.
    cfl_run.source = fp;
    cfl_run.source_path = src_path_;
    cfl_run.source_name = src_path_;
    cfl_run.output_path = dir_ + "/ovconfig";
    cfl_run.output_name = cfl_run.output_path;
    // Naming node1 as the own node makes any other NODE record, such as node2 in the remote tests,
    // a foreign one.
    cfl_run.own_node = "node1";
    cfl_run.own_nodeno = 0;
    cfl_run.hostname = "web1.example";
    // Numbering has to come after parsing, when the lists are complete, and before the image is
    // written from the records.
    number_records();
  }

  // Stands in for the binding pass: every record gets its position as its number.
  static void number_records() {
    // The number goes into the first int of every record, whatever its section, so each record
    // type must begin with that field. Positions start at 0 in every section.
    for (int s = 0; s < SEC_EOF; s++) {
      int i = 0;
      // The index advances together with the list pointer, so the third record of a section gets
      // number 2.
      for (list_s *l = section[s].head; l != nullptr; l = l->next, i++) *static_cast<int *>(l->secp) = i;
    }
  }

  template <class T>
  static T *rec(int sec, int index = 0) {
    // T must be the record type of the given section, since the pointer is cast unchecked. An
    // index past the end of the list gives nullptr.
    list_s *l = section[sec].head;
    for (int i = 0; i < index && l != nullptr; i++) l = l->next;
    return l != nullptr ? static_cast<T *>(l->secp) : nullptr;
  }

  // shm_write into the output path; the printed text is returned.
  std::string write_file(int expect = 1) {
    // The checks here are EXPECT and not ASSERT because googletest's fatal assertions only compile
    // in functions returning void.
    FILE *out = std::fopen(cfl_run.output_path.c_str(), "wb");
    EXPECT_NE(out, nullptr);
    int rc{};
    std::string text = ovtest::capture_stdout([&] { rc = shm_write(out); });
    // Closing flushes the stream, so a following load or config_read sees the complete file.
    std::fclose(out);
    EXPECT_EQ(rc, expect) << text;
    return text;
  }

  std::string dir_;
  std::string src_path_;
};

const char kBase[] =
    "*DOMAIN\n"
    "dom1  MaxSvc = 31\n"
    "*NODE\n"
    "node1  Kiv = 1, ShmKey = 40960, OrvaneDir = \"/srv/ov\"\n"
    "*KIV_THREAD\n"
    "kt  WorkerThreads = 2\n";

// The image of the compiled file: header, node table and block of node i.
struct image {
  // The whole file as read. It opens with a 4-byte length L; part 1 ends at offset L + 4, and part
  // 2, the shared-memory image, starts there.
  std::string bytes;
  int32_t L = 0;
  std::vector<uint64_t> part2;  // part 2 copied to an 8-aligned place, as it is in segment 1
  // The pointer is computed on each call from the vector's storage. It and everything derived from
  // it are valid only as long as this image object lives.
  system_info_t *sys() { return reinterpret_cast<system_info_t *>(part2.data()); }
  // The node table lies directly behind the header, so stepping one header forward reaches entry
  // 0.
  node_sysinfo_t *table() { return reinterpret_cast<node_sysinfo_t *>(sys() + 1); }
  // Builds the set of table pointers for node i's block. The pointers lead into part2, so the
  // image must outlive the returned view.
  shm_config_t view(int i) {
    shm_config_t v{};
    ov_config_set_view(v, sys(), ov_config_file_block(sys(), i));
    return v;
  }
};

image load(const std::string &path) {
  image im;
  im.bytes = slurp(path);
  // memcpy reads the length without assuming that the string's buffer is aligned for an int.
  std::memcpy(&im.L, im.bytes.data(), 4);
  // What remains after the length word and L bytes of part 1. A file of 1000 bytes with L = 600
  // leaves 396 bytes for part 2.
  const size_t size = im.bytes.size() - (size_t)im.L - 4;
  // Rounds up to whole 8-byte words, with a spare word when the size already divides: 396 / 8 + 1
  // = 50 words, or 400 bytes.
  im.part2.resize(size / 8 + 1);
  std::memcpy(im.part2.data(), im.bytes.data() + im.L + 4, size);
  return im;
}

// Writes a source with a repeated section, a comment and an empty line, then checks part 1 in two
// ways: through config_read, which fills the global arrays and counts, and by unpacking the
// embedded source from the raw bytes.
TEST_F(CflBe, PartOneReadBackWithCountsAndSource) {
  const std::string src = std::string(kBase) +
                          "# a comment line\n\n"
                          "*NODE\nnode2  Kiv = 3, ShmKey = 50000, OrvaneDir = \"/srv/ov\"\n"
                          "*SVRGROUP\ng1  SvrType = CGI\n"
                          "*SERVER\ns1  SvgName = g1\ns2  SvgName = g1\n"
                          "*SERVICE\nsvc1  SvrName = s1\n";
  parse(src);
  write_file();
  int rc{};
  std::string out = ovtest::capture_stdout([&] { rc = config_read(cfl_run.output_path.c_str()); });
  ASSERT_EQ(rc, 1) << out;
  EXPECT_EQ(section_count[SEC_DOMAIN], 1);
  EXPECT_EQ(section_count[SEC_NODE], 2);
  EXPECT_EQ(section_count[SEC_SERVER], 2);
  EXPECT_EQ(section_count[SEC_SERVICE], 1);
  EXPECT_EQ(section_count[SEC_VHOST], 0);
  // A section without records has a null array as well as a zero count, so readers must go by the
  // count before indexing.
  EXPECT_EQ(conf[SEC_VHOST], nullptr);
  EXPECT_STREQ(node[1].name, "node2");
  EXPECT_EQ(node[1].kiv, 3);
  EXPECT_STREQ(svr[1].name, "s2");
  EXPECT_STREQ(svc[0].svrname, "s1");

  image im = load(cfl_run.output_path);
  // A is the second 4-byte word of the file and locates the embedded source.
  int32_t A;
  std::memcpy(&A, im.bytes.data() + 4, 4);
  // The text starts at A + 12 and has L - A - 8 bytes, so it ends at (A + 12) + (L - A - 8) = L +
  // 4, exactly where part 2 begins.
  std::string text = im.bytes.substr((size_t)A + 12, (size_t)(im.L - A - 8));
  // XOR with the same byte undoes itself, so applying the mask once more yields the plain text.
  for (char &c : text) c = (char)((unsigned char)c ^ OV_CFG_SCRAMBLE);
  EXPECT_EQ(text, src) << "the source is recovered byte for byte from offset A + 12";
  EXPECT_EQ(ovsysinfo.node_count, 2) << "the image header follows part 1";
  config_free();
}

// Pins the layout with literal sizes: 65728 bytes of header and 200 bytes per node table entry. A
// changed structure size therefore fails here even if writer and reader still agree with each
// other.
TEST_F(CflBe, OneNodeSegmentSizeAndOffset) {
  parse(std::string(kBase) + "*VHOST\nv1  HostName = \"a\"\nv2  HostName = \"b\"\n");
  write_file();
  image im = load(cfl_run.output_path);
  system_info_t &sys = *im.sys();
  ASSERT_EQ(sys.node_count, 1);
  node_sysinfo_t &t = im.table()[0];
  shm_config_t v = im.view(0);
  // The expected block size is computed from the counts stored in the image itself, so it follows
  // the two VHOST records of this source.
  const int64_t block = ov_config_block_size(sys, *v.node);
  EXPECT_EQ(t.offset, 0) << "the only node's block starts right after the node table";
  EXPECT_EQ(t.shmsize, 65728 + 200 + block) << "segment-1 size = header + node table + block";
  EXPECT_EQ(v.node->shmsize, t.shmsize) << "the node record carries the same size";
  EXPECT_EQ((int64_t)im.bytes.size(), (int64_t)im.L + 4 + 65728 + 200 + block) << "nothing follows the block";
  EXPECT_EQ(v.node->vhost_count, 2);
  // For node 0 the upper half is 0, so the second VHOST gets (0 << 16) + 1 = 1.
  EXPECT_EQ(v.vhost[1].no, 1) << "VHOST number is (node << 16) + position";
  // The source has no records of these two kinds, yet the image holds 11 and 4 entries: the writer
  // supplies them itself. The last entry of each is checked further down through the view.
  EXPECT_EQ(sys.loglevel_count, 11);
  EXPECT_EQ(sys.preceding_command_count, 4);
  EXPECT_EQ(v.dir, nullptr) << "a kind without records has no room and no pointer";
  EXPECT_EQ(v.preceding_command[3].process, 3);
  EXPECT_EQ(v.loglevel[10].logger, 10);
}

// With two nodes the table takes 2 x 200 = 400 bytes. Offsets count from the end of that table,
// and each node's shmsize covers the header, the full table and its own block only.
TEST_F(CflBe, TwoNodesConsecutiveBlocks) {
  parse(std::string(kBase) + "*NODE\nnode2  Kiv = 2, ShmKey = 50000, OrvaneDir = \"/srv/ov\"\n*VHOST\nv1  HostName = \"a\"\n");
  write_file();
  image im = load(cfl_run.output_path);
  node_sysinfo_t *t = im.table();
  EXPECT_EQ(t[0].offset, 0);
  // Subtracting header and table from node 0's shmsize leaves the size of its block, which is also
  // the distance to node 1's block.
  EXPECT_EQ(t[1].offset, t[0].shmsize - 65728 - 400) << "node 1's block follows node 0's";
  shm_config_t v1 = im.view(1);
  EXPECT_STREQ(v1.node->name, "node2");
  EXPECT_EQ(v1.node->no, 1);
  // The VHOST is the first of node 1, giving 65536 + 0.
  EXPECT_EQ(v1.vhost[0].no, (1 << 16) + 0) << "VHOST numbers carry the node position";
  EXPECT_EQ(t[1].shmkey, 50000);
  // Both shmsize values include the header and the table, so these are taken off each and added
  // once for the file.
  EXPECT_EQ((int64_t)im.bytes.size(), (int64_t)im.L + 4 + 65728 + 400 + (t[0].shmsize - 65728 - 400) +
                                          (t[1].shmsize - 65728 - 400));
}

// Follows the link from URI and EXT records to the service table. In the source they have no slot
// number; the writer places each SERVICE by hash and then stores the slot it got in the records
// that point at it.
TEST_F(CflBe, UriAndExtTakeTheSlotOfTheirService) {
  parse(std::string(kBase) + "*SVRGROUP\ng1  SvrType = CGI\n*SERVER\ns1  SvgName = g1\n" +
        "*SERVICE\nalpha  SvrName = s1\nbeta  SvrName = workerthread\n" +
        "*URI\nu1  URI = \"/cgi/\", SvrType = CGI\n*EXT\ne1  Extension = \"txt\"\n");
  // What the binding pass does: each URI and EXT points at its SERVICE record.
  rec<svr_config_s>(SEC_SERVER)->svgno = 0;
  rec<svc_config_s>(SEC_SERVICE, 0)->svgno = 0;
  // number_records sets positions only, so links between records have to be set by hand before the
  // file is written.
  rec<uri_config_s>(SEC_URI)->svc = rec<svc_config_s>(SEC_SERVICE, 0);
  rec<ext_config_s>(SEC_EXT)->svc = rec<svc_config_s>(SEC_SERVICE, 1);
  write_file();
  image im = load(cfl_run.output_path);
  shm_config_t v = im.view(0);
  // The second argument is the highest slot index, 63 for a table of 64. The test needs the two
  // names to hash to different slots, since a collision would move beta to another slot than the
  // one computed here.
  const int slot_a = svc_hash("alpha", im.sys()->svc_alloc_count - 1);
  const int slot_b = svc_hash("beta", im.sys()->svc_alloc_count - 1);
  EXPECT_EQ(v.uri[0].svci, slot_a);
  EXPECT_EQ(v.uri[0].lb_svgno, 0);
  EXPECT_STREQ(v.svc[slot_a].name, "alpha") << "the service table in the file holds the slot the URI names";
  EXPECT_EQ(v.svc[slot_a].svri, 0);
  EXPECT_EQ(v.ext[0].svci, slot_b);
  EXPECT_EQ(v.ext[0].match, 2) << "an unset EXT Match is stored as 2";
  // -2 marks workerthread, which is served by the handler itself and has no entry in the server
  // table.
  EXPECT_EQ(v.svc[slot_b].svri, -2);
  EXPECT_EQ(v.node->svr_count, 1);
  // The one server sets no MaxProc and still takes one process slot.
  EXPECT_EQ(v.node->maxsprs, 1);
}

// Part 1 of the file written for the records as they stand.
std::string part_one(const std::string &path) {
  // Returns L + 4 bytes, the length word included, so two files can be compared without their
  // images.
  const std::string bytes = slurp(path);
  int32_t L = 0;
  std::memcpy(&L, bytes.data(), 4);
  return bytes.substr(0, (size_t)L + 4);
}

// Moves SERVICE record i to a new block, as another run's heap would place it, and links u to it.
template <class T>
void move_service(int i, T *u) {
  // The list must have a record at position i. Only u is linked to the new block; any other record
  // that pointed at the old one would be left dangling.
  list_s *l = section[SEC_SERVICE].head;
  for (int k = 0; k < i; k++) l = l->next;
  // The new block is allocated while the old one is still held, which guarantees a different
  // address.
  void *moved = CFL_ALLOC((size_t)section_size[SEC_SERVICE], "section record");
  std::memcpy(moved, l->secp, (size_t)section_size[SEC_SERVICE]);
  cfl_free(l->secp);
  l->secp = moved;
  u->svc = static_cast<svc_config_s *>(moved);
}

// Part 1 must depend on the records' contents alone. The test writes the file, moves the linked
// SERVICE records to other addresses, writes again and compares the two part 1 byte for byte.
TEST_F(CflBe, PartOneCarriesNoAddressOfTheCompiler) {
  parse(std::string(kBase) + "*SVRGROUP\ng1  SvrType = CGI\n*SERVER\ns1  SvgName = g1\n" +
        "*SERVICE\nalpha  SvrName = s1\nbeta  SvrName = workerthread\n" +
        "*URI\nu1  URI = \"/cgi/\", SvrType = CGI\n*EXT\ne1  Extension = \"txt\"\n");
  uri_config_s *u = rec<uri_config_s>(SEC_URI);
  ext_config_s *e = rec<ext_config_s>(SEC_EXT);
  u->svc = rec<svc_config_s>(SEC_SERVICE, 0);
  e->svc = rec<svc_config_s>(SEC_SERVICE, 1);
  write_file();
  const std::string first = part_one(cfl_run.output_path);
  // The pointers must be blanked in the written copy and not in the records, because the image's
  // slot numbers are resolved through the same links.
  EXPECT_EQ(u->svc, rec<svc_config_s>(SEC_SERVICE, 0)) << "writing the file keeps the compiler's own links";
  EXPECT_EQ(e->svc, rec<svc_config_s>(SEC_SERVICE, 1)) << "writing the file keeps the compiler's own links";

  int rc{};
  std::string out = ovtest::capture_stdout([&] { rc = config_read(cfl_run.output_path.c_str()); });
  ASSERT_EQ(rc, 1) << out;
  EXPECT_EQ(uri[0].svc, nullptr) << "a URI record in the file carries no address of the compiler";
  EXPECT_EQ(ext[0].svc, nullptr) << "an EXT record in the file carries no address of the compiler";
  config_free();

  // The same records with their services at other addresses, as in another run of the compiler.
  move_service(0, u);
  move_service(1, e);
  write_file();
  // A plain truth check keeps a failure from printing two long binary strings.
  EXPECT_TRUE(part_one(cfl_run.output_path) == first) << "the same records give the same part 1 wherever they lie";
}

struct maxsvc_case {
  int maxsvc;
  int slots;
};
// In each row the table has the smallest power of two above twice MaxSvc: 62 gives 64, 64 gives
// 128, 126 gives 128 and 128 gives 256. The rows sit on both sides of each step.
const maxsvc_case maxsvc_cases[] = {{31, 64}, {32, 128}, {63, 128}, {64, 256}};

TEST_F(CflBe, MaxSvcGivesServiceTableSlots) {
  for (const maxsvc_case &c : maxsvc_cases) {
    // Each round needs empty sections, as the reader adds to the lists that exist and a second
    // DOMAIN and NODE would join the first.
    cfl_free_sections();
    ASSERT_EQ(init_section(), 1);
    if (cfl_run.source != nullptr) std::fclose(cfl_run.source);
    // Cleared at once so that TearDown doesn't close the same stream again if the next parse stops
    // before setting a new one.
    cfl_run.source = nullptr;
    parse("*DOMAIN\ndom1  MaxSvc = " + std::to_string(c.maxsvc) + "\n*NODE\nnode1  Kiv = 1, ShmKey = 40960, OrvaneDir = \"/srv/ov\"\n*KIV_THREAD\nkt  WorkerThreads = 2\n");
    write_file();
    image im = load(cfl_run.output_path);
    EXPECT_EQ(im.sys()->svc_alloc_count, c.slots) << "MaxSvc " << c.maxsvc;
    // The service table is part of the node's block, so the segment size has to grow with the slot
    // count.
    EXPECT_EQ(im.table()[0].shmsize, 65728 + 200 + ov_config_block_size(*im.sys(), *im.view(0).node));
  }
}

// Names whose byte sums fall on the given slot of a 64-slot table.
std::string name_on_slot(int slot, char first) {
  // Tries the 676 three-letter names with the given first letter and returns the first that hashes
  // to the slot. Callers pass different first letters to get distinct names for the same slot, and
  // an empty string means none was found.
  for (char a = 'a'; a <= 'z'; a++)
    for (char b = 'a'; b <= 'z'; b++) {
      std::string n = std::string(1, first) + a + b;
      if (svc_hash(n.c_str(), 63) == slot) return n;
    }
  return "";
}

// Drives make_shm_svc directly with two pairs of names that collide on purpose, on slot 10 and on
// slot 63. Services are placed in source order, so the first of each pair keeps the hash slot and
// the second moves on.
TEST_F(CflBe, ServicePlacementCollisionsWrapAndWorkerthread) {
  const std::string a = name_on_slot(10, 'a');
  const std::string b = name_on_slot(10, 'b');
  const std::string last1 = name_on_slot(63, 'c');
  const std::string last2 = name_on_slot(63, 'd');
  ASSERT_FALSE(a.empty() || b.empty() || last1.empty() || last2.empty());
  parse(std::string(kBase) + "*SVRGROUP\ng0  SvrType = CGI\ng1  SvrType = CGI\n*SERVER\ns1  SvgName = g1\n" +
        "*SERVICE\n" + a + "  SvrName = s1\n" + b + "  SvrName = workerthread\n" + last1 +
        "  SvrName = nosuch\n" + last2 + "  SvrName = s1\n");
  // The server's group is 1 and the workerthread service's is 0, so the checks below can tell
  // whether a slot took its group from the server or from the SERVICE record.
  rec<svr_config_s>(SEC_SERVER)->svgno = 1;
  rec<svc_config_s>(SEC_SERVICE, 1)->svgno = 0;
  node_info_t nr{};
  // The server table must be built first: make_shm_svc looks up each SvrName in it and stores the
  // position found. The call also puts the server count into nr.
  svr_info_t *svrs = make_shm_svr(&nr);
  svc_info_t *t = make_shm_svc(64, svrs, nr.svr_count);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t[10].name, a.c_str()) << "the first name takes its hash slot";
  EXPECT_STREQ(t[11].name, b.c_str()) << "a colliding name takes the next slot";
  EXPECT_STREQ(t[63].name, last1.c_str());
  // The step after slot 63 is slot 0, which is free here because no other name was placed there.
  EXPECT_STREQ(t[0].name, last2.c_str()) << "a collision in the last slot wraps to slot 0";
  EXPECT_EQ(t[10].svri, 0) << "position of the named server";
  EXPECT_EQ(t[10].svgno, 1) << "the server's group";
  EXPECT_EQ(t[11].svri, -2) << "workerthread is the handler's own pseudo server";
  EXPECT_EQ(t[11].svgno, 0) << "workerthread keeps the SERVICE's group";
  EXPECT_EQ(t[63].svri, -1) << "an unknown server";
  EXPECT_EQ(t[5].name[0], '\0');
  EXPECT_EQ(t[5].priority, 50) << "empty slots carry the default priority";
  EXPECT_EQ(t[5].svri, -1);
  EXPECT_EQ(rec<svc_config_s>(SEC_SERVICE, 3)->svci, 0) << "the slot is stored back into the SERVICE record";
  // Tables returned by the make_shm functions belong to the caller.
  cfl_free(t);
  cfl_free(svrs);
}

// The 64 names would occupy all 64 slots. Since lookups stop at an empty slot, the builder has to
// keep at least one free and returns null otherwise.
TEST_F(CflBe, FullServiceTableIsRefused) {
  std::string src = std::string(kBase) + "*SERVICE\n";
  for (int i = 0; i < 64; i++) src += "sv" + std::to_string(i) + "  SvrName = workerthread\n";
  parse(src);
  svc_info_t *t{};
  // No server table is needed, as every service here names workerthread.
  std::string out = ovtest::capture_stdout([&] { t = make_shm_svc(64, nullptr, 0); });
  EXPECT_EQ(t, nullptr) << "a table without a free slot would make lookups of unknown names endless";
  EXPECT_NE(out.find("[CFL-00019]"), std::string::npos) << out;
  errsw = 0;
}

// One row of input and expected ranges. Both index pairs are inclusive, and -1, -1 means that a
// server has no extra slots.
struct slot_case {
  const char *what;
  std::vector<std::vector<int>> servers;  // maxproc, wsproc, svrcpc, svrcpc_type
  std::vector<std::vector<int>> expect;   // starti, endi, cpc_starti, cpc_endi
  int maxsprs;
  int totalcpc;
};

// A server owns p = MaxProc + WS processes, at least 1. SvrCPC above 1 adds SvrCPC x p extra
// slots, doubled when the type is 1, numbered after the ordinary slots of all servers. In the
// third row A has p = 3 and B has 1, so ordinary slots are 0 to 3 and A's 3 x 3 = 9 extra ones are
// 4 to 12. maxsprs counts the ordinary slots, totalcpc the extra ones.
const slot_case slot_cases[] = {
    {"MaxProc 0 still owns one slot", {{0, 0, 0, 0}}, {{0, 0, -1, -1}}, 1, 0},
    {"A (2 + 1 WS) then B (0)", {{2, 1, 0, 0}, {0, 0, 0, 0}}, {{0, 2, -1, -1}, {3, 3, -1, -1}}, 4, 0},
    {"A with SvrCPC 3 takes 9 extra slots after all ordinary ones",
     {{2, 1, 3, 0}, {0, 0, 0, 0}},
     {{0, 2, 4, 12}, {3, 3, -1, -1}},
     4,
     9},
    {"doubled form takes 2 x SvrCPC x p", {{1, 0, 0, 0}, {2, 0, 2, 1}}, {{0, 0, -1, -1}, {1, 2, 3, 10}}, 3, 8},
    {"SvrCPC 1 takes none", {{3, 0, 1, 0}}, {{0, 2, -1, -1}}, 3, 0},
};

TEST_F(CflBe, ServerProcessSlots) {
  for (const slot_case &c : slot_cases) {
    // Resets the lists and the stream for each row, as parse expects to start from empty sections.
    cfl_free_sections();
    ASSERT_EQ(init_section(), 1);
    if (cfl_run.source != nullptr) std::fclose(cfl_run.source);
    cfl_run.source = nullptr;
    std::string src = std::string(kBase) + "*SVRGROUP\ng1  SvrType = CGI\n*SERVER\n";
    for (size_t i = 0; i < c.servers.size(); i++) src += "s" + std::to_string(i) + "  SvgName = g1\n";
    parse(src);
    for (size_t i = 0; i < c.servers.size(); i++) {
      // The four numbers are written straight into the parsed records, so make_shm_svr is tested
      // apart from the keywords that normally set them.
      auto *s = rec<svr_config_s>(SEC_SERVER, (int)i);
      s->maxproc = c.servers[i][0];
      s->wsproc = c.servers[i][1];
      s->svrcpc = c.servers[i][2];
      s->svrcpc_type = c.servers[i][3];
    }
    // Zeroed for each row, so the totals checked below come from this one call.
    node_info_t nr{};
    svr_info_t *svrs = make_shm_svr(&nr);
    for (size_t i = 0; i < c.expect.size(); i++) {
      EXPECT_EQ(svrs[i].starti, c.expect[i][0]) << c.what << " server " << i;
      EXPECT_EQ(svrs[i].endi, c.expect[i][1]) << c.what << " server " << i;
      EXPECT_EQ(svrs[i].cpc_starti, c.expect[i][2]) << c.what << " server " << i;
      EXPECT_EQ(svrs[i].cpc_endi, c.expect[i][3]) << c.what << " server " << i;
    }
    EXPECT_EQ(nr.maxsprs, c.maxsprs) << c.what;
    EXPECT_EQ(nr.totalcpc, c.totalcpc) << c.what;
    EXPECT_EQ(nr.svr_count, (int)c.servers.size()) << c.what;
    cfl_free(svrs);
  }
}

// Runs the limit calculation four times on one node record: MaxUser unset, above, below, and with
// too few descriptors. The calculation writes its result back into nr.maxuser, so every run that
// depends on that value sets it first.
TEST_F(CflBe, UserLimitOfTheLocalNode) {
  parse(std::string(kBase) + "*SVRGROUP\ng1  SvrType = CGI\n*SERVER\ns1  SvgName = g1, MaxProc = 1\n" +
        "s2  SvgName = g1, MaxProc = 1\n");
  node_info_t nr{};
  // The handler count is a factor in the limit and is set by hand, because nr was not built from
  // the NODE record.
  nr.kiv = 1;
  svr_info_t *svrs = make_shm_svr(&nr);
  // Only the counts that make_shm_svr left in nr matter here; the table itself is not used.
  cfl_free(svrs);
  sec_ptr_s row{};
  // -1 stands for a MaxUser that was not configured, in which case the computed limit is stored
  // without a warning.
  nr.maxuser = -1;
  std::string out = ovtest::capture_stdout([&] { EXPECT_EQ(compute_node_maxuser(&nr, row, 0, 1024), 1); });
  EXPECT_EQ(nr.maxuser, 1001) << "1 x (1024 - (1 + 2 + 2 + 0 + 6 + 12))";
  EXPECT_EQ(out.find("CFL-00369"), std::string::npos) << out;
  EXPECT_NE(out.find("\tSupported maximum user per node = 1001\n"), std::string::npos) << out;

  // The overhead is 23 descriptors, so 1024 - 23 = 1001 is the most one handler can serve. A
  // configured 2000 is lowered to that, with a message.
  nr.maxuser = 2000;
  out = ovtest::capture_stdout([&] { compute_node_maxuser(&nr, row, 0, 1024); });
  EXPECT_EQ(nr.maxuser, 1001);
  EXPECT_NE(out.find("[CFL-00264] Computed MaxUser (1001) is smaller than the node's MaxUser (2000)."),
            std::string::npos)
      << out;

  nr.maxuser = 300;
  out = ovtest::capture_stdout([&] { compute_node_maxuser(&nr, row, 0, 1024); });
  EXPECT_EQ(nr.maxuser, 300) << "a smaller configured MaxUser is kept";
  EXPECT_NE(out.find("[CFL-00369] The node can support only 300 users"), std::string::npos) << out;

  // With 20 descriptors against a need of 23 nothing is left for users, and the function reports
  // failure by -1 instead of storing a limit.
  out = ovtest::capture_stdout([&] {
    EXPECT_EQ(compute_node_maxuser(&nr, row, 0, 20), -1) << "23 descriptors are needed";
  });
  EXPECT_NE(out.find("[CFL-00263] Configuration contains more nodes or servers than the machine can support. "
                     "Required number of file descriptors=23, maximum number of allowed descriptors=20"),
            std::string::npos)
      << out;
  errsw = 0;
}

// shm_write ends the whole process on this error, so it runs in a forked child. The parent checks
// the exit status and the text that the child printed.
TEST_F(CflBe, DescriptorShortageEndsTheCompile) {
  parse(std::string(kBase) + "*SVRGROUP\ng1  SvrType = CGI\n*SERVER\ns1  SvgName = g1, MaxProc = 100\n");
  // Buffered output would otherwise be copied into the child and printed twice.
  fflush(stdout);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string log = dir_ + "/child.out";
    // The child's output goes to a file, since text captured in its memory would be lost when it
    // exits.
    freopen(log.c_str(), "w", stdout);
    // 64 descriptors are too few for a server with MaxProc = 100. The limit is lowered in the
    // child only, so the test runner keeps its own.
    struct rlimit rl = {64, 64};
    setrlimit(RLIMIT_NOFILE, &rl);
    FILE *out = std::fopen(cfl_run.output_path.c_str(), "wb");
    shm_write(out);
    // Reached only if shm_write returns. Status 0 then fails the check for 1, and _exit keeps the
    // child from running the remaining tests as a second runner.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "a descriptor shortage ends the compiler with status 1";
  std::string out = slurp(dir_ + "/child.out");
  EXPECT_NE(out.find("[CFL-00263]"), std::string::npos) << out;
}

// Redirects are collected in order of first appearance, and each URI gets the index of its pair.
// The statuses 302, 302, 0, 301, 302 with one URL give entry 0 for the 302s and entry 1 for the
// 301; the URI with status 0 adds no entry.
TEST_F(CflBe, RedirectPairsAndStatusTables) {
  parse(std::string(kBase) + "*URI\nu1  URI = \"/a\", SvrType = HTML\nu2  URI = \"/b\", SvrType = HTML\n" +
        "u3  URI = \"/c\", SvrType = HTML\nu4  URI = \"/d\", SvrType = HTML\nu5  URI = \"/e\", SvrType = HTML\n");
  const int status[] = {302, 302, 0, 301, 302};
  for (int i = 0; i < 5; i++) {
    auto *u = rec<uri_config_s>(SEC_URI, i);
    u->redirect_status = status[i];
    // All five share one URL, so only the status makes a pair distinct.
    std::snprintf(u->redirect, sizeof u->redirect, "http://x/");
  }
  int count = 0;
  redirect_info_t *r = get_redirect_from_uri(&count);
  ASSERT_EQ(count, 2) << "(302, url) and (301, url) are the distinct pairs";
  EXPECT_EQ(r[0].status, 302);
  EXPECT_EQ(r[1].status, 301);
  EXPECT_EQ(rec<uri_config_s>(SEC_URI, 4)->redirect_ind, 0) << "a repeated pair shares the first entry";
  EXPECT_EQ(rec<uri_config_s>(SEC_URI, 3)->redirect_ind, 1);
  cfl_free(r);
  uri_info_t *u = make_shm_uri();
  EXPECT_EQ(u[0].match, 1) << "an unset Match is stored as 1";
  EXPECT_EQ(u[0].urilen, 2);
  // parse binds no services, so the URI's link is null and the slot is stored as -1.
  EXPECT_EQ(u[0].svci, -1) << "no SERVICE bound";
  cfl_free(u);
}

// The text list of codes becomes one flag per HTTP status, indexed by status - 100.
TEST_F(CflBe, HeaderRuleStatusTable) {
  parse(std::string(kBase) + "*HEADERS\nh1  Action = \"AddResponse\", FieldName = \"X-A\", FieldValue = \"1\"\n" +
        "h2  Action = \"AddResponse\", FieldName = \"X-B\"\n");
  // Sets the list in the record itself, with a space after the comma that the conversion has to
  // skip.
  std::snprintf(rec<headers_config_s>(SEC_HEADERS, 0)->status_code, 256, "200, 304");
  headers_info *h = make_shm_headers();
  int set = 0;
  // The flags are 0 or 1, so their sum is the number of statuses selected.
  for (char c : h[0].status_code) set += c;
  EXPECT_EQ(set, 2);
  // 200 - 100 = 100 and 304 - 100 = 204.
  EXPECT_EQ(h[0].status_code[100], 1);
  EXPECT_EQ(h[0].status_code[204], 1);
  EXPECT_EQ(h[0].is_field_value_registerd, 1);
  int all = 0;
  for (char c : h[1].status_code) all += c;
  // 500 flags cover the statuses 100 to 599.
  EXPECT_EQ(all, 500) << "a rule without status codes applies to every status";
  EXPECT_EQ(h[1].is_field_value_registerd, 0);
  cfl_free(h);
}

// Feeds hand-built records to the print functions and checks single lines of the output. Records
// are zeroed first, so each test value stands out from unset fields.
TEST_F(CflBe, Printers) {
  svc_info_t t[64] = {};
  // Names are put in three of the 64 slots, the last one included; slots without a name must not
  // be printed.
  std::snprintf(t[3].name, 16, "one");
  std::snprintf(t[17].name, 16, "two");
  std::snprintf(t[63].name, 16, "three");
  std::string out = ovtest::capture_stdout([&] { print_shm_svc(t, 64); });
  int entries = 0;
  // Counts occurrences by searching again from one character past each hit.
  for (size_t p = out.find("SVC: ind = "); p != std::string::npos; p = out.find("SVC: ind = ", p + 1)) entries++;
  EXPECT_EQ(entries, 3) << out;
  EXPECT_NE(out.find("SVC: ind = 17, name = two, priority = 0, svctime = 0 \n"), std::string::npos) << out;

  auto *v = new vhost_info_t{};
  out = ovtest::capture_stdout([&] { print_shm_vhost(v, 1); });
  EXPECT_NE(out.find("\nvhost: listen =\n"), std::string::npos) << "no listen entries: label then line end";
  delete v;

  auto *l = new log_info_t{};
  // Setting every byte to 0xFF makes each int -1, the value that marks the end of an index list.
  // Zero would read as a valid index.
  std::memset(l->loghandler_ind, -1, sizeof l->loghandler_ind);
  out = ovtest::capture_stdout([&] { print_shm_log(l, 1); });
  EXPECT_NE(out.find("log: archive_filename = null\n"), std::string::npos) << out;
  EXPECT_NE(out.find("log: loghandler_ind = -1\n"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 2), "\n\n") << "every record ends with an empty line";
  delete l;

  auto *d = new dir_info_t[2]{};
  d[0].default_charset[0] = 1;
  // The count decides how many elements are printed: two of them give [0,3], and a count of 0
  // leaves the list out.
  d[0].vhost_count = 2;
  d[0].vhostno[1] = 3;
  std::snprintf(d[1].default_charset, 32, "utf-8");
  out = ovtest::capture_stdout([&] { print_shm_dir(d, 2); });
  EXPECT_NE(out.find("dir: vhost_count = 2, vhostno = [0,3]\n"), std::string::npos) << out;
  EXPECT_NE(out.find("dir: vhost_count = 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("dir: default_charset = \"Off\"\n"), std::string::npos) << "a first byte of 1 is Off";
  EXPECT_NE(out.find("dir: default_charset = \"utf-8\"\n"), std::string::npos) << out;
  delete[] d;

  auto *g = new svg_info_t{};
  std::memset(g->log_ind, -1, sizeof g->log_ind);
  std::memset(g->filter_ind, -1, sizeof g->filter_ind);
  std::memset(g->expires_ind, -1, sizeof g->expires_ind);
  // The list reads 1, 4, -1 and so on, and printing stops at the first -1.
  g->log_ind[0] = 1;
  g->log_ind[1] = 4;
  out = ovtest::capture_stdout([&] { print_shm_svg(g, 1); });
  EXPECT_NE(out.find("svg: log_ind = 1, 4\n"), std::string::npos) << "positions up to the first -1: " << out;
  EXPECT_NE(out.find("svg: default_charset = UNSET\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("php_fpm_address"), std::string::npos) << "no php-fpm address without a port";
  delete g;
}

// Makes the write fail halfway through a file size limit, then repeats it without the limit. The
// old file must survive the first attempt and be replaced by the second.
TEST_F(CflBe, FailedOutputWriteKeepsThePreviousFile) {
  const std::string path = dir_ + "/ovconfig";
  std::ofstream(path) << "previous compiled file";
  FILE *tmp = std::tmpfile();
  std::string big(200000, 'x');
  std::fwrite(big.data(), 1, big.size(), tmp);
  // The 200000 bytes must be on disk before the limit of 100000 applies, or writing the temporary
  // input would fail instead of the output.
  std::fflush(tmp);
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  // Only the soft limit is lowered; the hard limit stays, so the old value can be restored
  // afterwards.
  struct rlimit small = {100000, old.rlim_max};
  // By default SIGXFSZ kills the process. When it is ignored, the write returns an error that the
  // code under test can handle.
  signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  bool ok{};
  std::string out = ovtest::capture_stdout([&] { ok = cfl_write_output(tmp, path); });
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_FALSE(ok);
  EXPECT_NE(out.find("[CFL-00006] Error while writing to file. file name=" + path), std::string::npos) << out;
  EXPECT_EQ(slurp(path), "previous compiled file") << "a failed write must not lose the previous compiled file";
  int leftovers = 0;
  // A leftover would have a name starting with the output name and a dot. grep -c prints 0 when
  // nothing matches, so the conversion below still finds a number.
  std::string cmd = "ls " + dir_ + " | grep -c 'ovconfig\\.' > " + dir_ + "/count";
  (void)std::system(cmd.c_str());
  leftovers = std::stoi(slurp(dir_ + "/count"));
  EXPECT_EQ(leftovers, 0) << "the temporary file is removed";
  std::rewind(tmp);
  EXPECT_TRUE(cfl_write_output(tmp, path));
  EXPECT_EQ(slurp(path), big) << "a successful write replaces the file";
  std::fclose(tmp);
  errsw = 0;
}

// What the output path is before the write, and what must hold after it.
struct output_case {
  const char *what;
  void (*setup)(const std::string &dir);  // builds dir/ovconfig (and what it points at)
  mode_t umask_bits;
  bool written;             // the write succeeds
  const char *content_at;   // file under dir that then holds the new contents
  mode_t mode;              // its mode
  bool link_kept;           // dir/ovconfig is still a symbolic link
};

// The mode is set by chmod after creation, because the mode of a newly created file is cut by the
// umask.
void old_file(const std::string &dir, const char *name, mode_t mode) {
  std::ofstream(dir + "/" + name) << "old";
  chmod((dir + "/" + name).c_str(), mode);
}

TEST_F(CflBe, OutputReplacesRegularFilesAndLinkTargetsOnly) {
  // A new file gets mode 0640 less the umask bits, whatever the old file had: 022 leaves 0640, 077
  // leaves 0600, and an old 0666 under umask 0 still becomes 0640. Links are followed to their
  // target, and anything but a regular file at the end is refused.
  const output_case cases[] = {
      {"absent output is created", [](const std::string &) {}, 022, true, "ovconfig", 0640, false},
      {"absent output under a strict umask", [](const std::string &) {}, 077, true, "ovconfig", 0600, false},
      {"a world-writable old file does not pass its mode on",
       [](const std::string &d) { old_file(d, "ovconfig", 0666); }, 0, true, "ovconfig", 0640, false},
      {"a link to a regular file updates the target",
       [](const std::string &d) {
         old_file(d, "real", 0666);
         (void)symlink("real", (d + "/ovconfig").c_str());
       },
       022, true, "real", 0640, true},
      {"a chain of links with an absolute step",
       [](const std::string &d) {
         // The chain is ovconfig to the absolute path of sub/mid, then to the relative name real.
         // That name counts from sub, where the link lies, so the result must be sub/real and not
         // a new file beside ovconfig.
         mkdir((d + "/sub").c_str(), 0700);
         old_file(d, "sub/real", 0600);
         (void)symlink((d + "/sub/mid").c_str(), (d + "/ovconfig").c_str());
         (void)symlink("real", (d + "/sub/mid").c_str());
       },
       022, true, "sub/real", 0640, true},
      {"a dangling link creates its target",
       [](const std::string &d) { (void)symlink("made", (d + "/ovconfig").c_str()); }, 022, true, "made", 0640,
       true},
      {"a pipe is refused", [](const std::string &d) { (void)mkfifo((d + "/ovconfig").c_str(), 0600); }, 022, false,
       nullptr, 0, false},
      {"a link to a pipe is refused",
       [](const std::string &d) {
         (void)mkfifo((d + "/pipe").c_str(), 0600);
         (void)symlink("pipe", (d + "/ovconfig").c_str());
       },
       022, false, nullptr, 0, true},
      {"a directory is refused", [](const std::string &d) { mkdir((d + "/ovconfig").c_str(), 0700); }, 022, false,
       nullptr, 0, false},
  };
  for (const output_case &c : cases) {
    SCOPED_TRACE(c.what);
    // Every row starts with an empty directory, since setup creates names that other rows use as
    // well.
    std::string cmd = "rm -rf " + dir_ + "/*";
    (void)std::system(cmd.c_str());
    c.setup(dir_);
    const std::string path = dir_ + "/ovconfig";
    struct stat before{};
    // lstat looks at the link itself, so a dangling link counts as existing.
    const bool existed = lstat(path.c_str(), &before) == 0;
    FILE *tmp = std::tmpfile();
    std::fputs("new compiled file", tmp);
    std::fflush(tmp);
    // The umask belongs to the whole process, so it is changed just around the call and put back
    // after it.
    mode_t saved = umask(c.umask_bits);
    testing::internal::CaptureStdout();
    // tmp is handed over with its position at the end of the text, and the complete text is still
    // expected in the output.
    bool ok = cfl_write_output(tmp, path);
    std::string out = testing::internal::GetCapturedStdout();
    umask(saved);
    std::fclose(tmp);
    errsw = 0;
    EXPECT_EQ(ok, c.written) << out;
    // No setup uses a name with a dot, so a dot in any name below the directory reveals a
    // temporary file.
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir_))
      EXPECT_EQ(e.path().filename().string().find('.'), std::string::npos) << "temporary file left: " << e.path();
    struct stat after{};
    // The output exists afterwards if it existed before or was written; a refused write must
    // neither create nor remove it.
    ASSERT_EQ(lstat(path.c_str(), &after) == 0, existed || c.written);
    EXPECT_EQ(S_ISLNK(after.st_mode), c.link_kept) << "the output's own kind is kept";
    if (!c.written) {
      EXPECT_NE(out.find("[CFL-00006] Error while writing to file."), std::string::npos) << out;
      EXPECT_EQ(after.st_mode, before.st_mode) << "a refused output is left as it was";
      // An unchanged inode shows that the pipe, link or directory was not replaced by a new one of
      // the same kind.
      EXPECT_EQ(after.st_ino, before.st_ino);
      continue;
    }
    const std::string target = dir_ + "/" + c.content_at;
    EXPECT_EQ(slurp(target), "new compiled file");
    struct stat st{};
    // Unlike lstat above, stat follows links, and the mask 07777 below drops the file type bits
    // from the mode.
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
}

// A remote administration daemon double: reads one node message, answers with reply_type and a
// text body (empty text: header only).
struct rac_double {
  // start opens the socket and launches the thread, serve handles one connection, and stop joins
  // the thread. The reply fields must be set before start, got and body may be read only after
  // stop, and stop must run before the object goes away, as destroying a running std::thread ends
  // the program.
  int listen_fd = -1;
  int port = 0;
  int reply_type = 1210;
  std::string reply_text;
  header_t got{};
  std::string body;
  std::thread th;

  void start() {
    listen_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    // The port stays 0, so the system picks a free one, and getsockname reads it back for use in
    // the source text.
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    // Listening starts before the thread does, so a client can connect even if accept has not been
    // reached yet.
    listen(listen_fd, 1);
    socklen_t len = sizeof sa;
    getsockname(listen_fd, reinterpret_cast<sockaddr *>(&sa), &len);
    port = ntohs(sa.sin_port);
    th = std::thread([this] { serve(); });
  }
  // A socket read may return fewer bytes than asked for, so it repeats until n have arrived. End
  // of stream, an error or the receive timeout gives false.
  static bool read_all(int fd, void *buf, size_t n) {
    char *p = static_cast<char *>(buf);
    while (n > 0) {
      ssize_t r = read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= (size_t)r;
    }
    return true;
  }
  void serve() {
    int fd = accept(listen_fd, nullptr, nullptr);
    if (fd < 0) return;
    // Ten seconds without data end the read, so a client that sends too little can't block the
    // join in stop forever.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    header_t wire;
    if (read_all(fd, &wire, sizeof wire)) {
      _ovntoh_header(&wire, &got);
      // The length comes from the wire, so it is limited to below 16 MiB before the buffer is
      // sized by it.
      if (got.svci.len > 0 && got.svci.len < (1 << 24)) {
        body.resize((size_t)got.svci.len);
        read_all(fd, body.data(), body.size());
      }
      header_t h{};
      h.magic = OV_MAGIC;
      h.msgtype = reply_type;
      // The length counts the closing NUL that is appended below: a text of 26 characters is
      // announced as 27 bytes.
      if (!reply_text.empty()) h.svci.len = h.asize = (int)reply_text.size() + 1;
      // Converted in place to network order as the last step, after all fields are set in host
      // order.
      _ovhton_header(&h, &h);
      std::string reply(reinterpret_cast<const char *>(&h), sizeof h);
      if (!reply_text.empty()) {
        reply += reply_text;
        reply.push_back('\0');
      }
      (void)write(fd, reply.data(), reply.size());
    }
    close(fd);
  }
  void stop() {
    // The join comes before the close, so the descriptor isn't closed under a thread that still
    // waits in accept. It returns only once serve has ended.
    if (th.joinable()) th.join();
    if (listen_fd >= 0) close(listen_fd);
  }
};

class CflBeRemote : public CflBe {
 protected:
  // Puts node2 on the loopback address with the double's port, so the port must be known before
  // the source is built.
  std::string two_nodes(int port) {
    return std::string(kBase) + "*NODE\nnode2  NodeName = \"127.0.0.1\", RacPort = " + std::to_string(port) +
           ", Kiv = 1, ShmKey = 50000, OrvaneDir = \"/srv/ov\"\n";
  }
  // Runs the whole back end with a command line like the one main would receive, and returns its
  // status.
  int run_backend(std::string &out) {
    std::vector<std::string> words = {"gramc", "-i", src_path_, "-o", cfl_run.output_path};
    // Static storage keeps the pointers in cfl_run.argv valid after this function returns. The
    // strings are copied into keep first, as the pointers must lead into the copies.
    static std::vector<char *> argv;
    static std::vector<std::string> keep;
    keep = words;
    argv.clear();
    for (std::string &w : keep) argv.push_back(w.data());
    // argv ends with a null pointer, as C requires for main; argc does not count it.
    argv.push_back(nullptr);
    cfl_run.argc = (int)keep.size();
    cfl_run.argv = argv.data();
    int status{};
    out = ovtest::capture_stdout([&] { status = cfl_backend_run(); });
    return status;
  }
};

TEST_F(CflBeRemote, SendsSourceAndArgumentsAndPrintsTheReply) {
  rac_double rac;
  rac.reply_text = "remote compiler says hello";
  rac.start();
  const std::string src = two_nodes(rac.port);
  parse(src);
  std::string out;
  const int status = run_backend(out);
  // The join makes the thread's writes to got and body visible here.
  rac.stop();
  EXPECT_EQ(status, 16) << out;
  EXPECT_EQ(rac.got.msgtype, 210);
  EXPECT_EQ(rac.got.type, 0) << "type carries the sender's node number";
  // Each argument is followed by one space, and -n with the remote node's name is added, which
  // tells the remote compiler which node it works for.
  const std::string args = "gramc -i " + src_path_ + " -o " + cfl_run.output_path + " -n node2 ";
  // The body has no separator between arguments and source, so the receiver needs this length to
  // split them.
  EXPECT_EQ(rac.got.rcode, (int)args.size()) << "rcode is the length of the argument text";
  EXPECT_EQ(rac.body, args + src) << "body = argument text + the whole source";
  EXPECT_NE(out.find("\nRemote CFL starts for the remote node (node2)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("remote compiler says hello \n"), std::string::npos) << out;
  EXPECT_NE(out.find("Successfully created the configuration file (" + cfl_run.output_path + ") for node node1."),
            std::string::npos)
      << out;
}

TEST_F(CflBeRemote, RefusalOnTheRemoteNodeFailsTheRun) {
  rac_double rac;
  // A header without body and type 2210 in place of 1210 is the refusal.
  rac.reply_type = 2210;
  rac.start();
  parse(two_nodes(rac.port));
  std::string out;
  const int status = run_backend(out);
  rac.stop();
  EXPECT_EQ(status, 1) << "a 2210 answer must not pass for a successful compile: " << out;
  EXPECT_NE(out.find("No message from remote node (node2) \n"), std::string::npos) << out;
  // The remote failure changes the run's status but does not undo the local result.
  EXPECT_TRUE(std::ifstream(cfl_run.output_path).good()) << "the local compiled file stays written";
  errsw = 0;
}

TEST_F(CflBeRemote, UnreachableNodeFailsTheRun) {
  rac_double rac;
  rac.start();
  const int port = rac.port;
  rac.reply_type = 1210;
  // Take the port away again so that nothing listens on it.
  shutdown(rac.listen_fd, SHUT_RDWR);
  // Shutting down the listening socket makes the blocked accept fail, so serve returns and the
  // join in stop can finish. Without it the thread would wait for a client that never comes.
  rac.stop();
  parse(two_nodes(port));
  std::string out;
  EXPECT_EQ(run_backend(out), 1) << out;
  EXPECT_NE(out.find("[CFL-00266] Network error. Connect failed to remote node."), std::string::npos) << out;
  errsw = 0;
}

}  // namespace

// Every item of a NUL-separated list reaches the image, not only the first one.
TEST_F(CflBe, NameListsKeepEveryItemInTheImage) {
  // Gives two or more items to each list keyword, once by commas and for the URI's Ext also by
  // repeating the keyword. The image stores a list as strings laid end to end, each closed by a
  // NUL.
  parse(std::string(kBase) +
        "*VHOST\nv1  HostName = \"v1.example\", HostAlias = \"a.example,b.example\",\n"
        "    IndexName = \"index.html,default.htm\", DocRoot = \"/srv/ov/docs\"\n"
        "*LOGGING\nacc  Format = \"DEFAULT\", FileName = \"/srv/ov/log/access.log\", ExcludeByExt = \"gif,png\"\n"
        "*URI\nu1  URI = \"/cgi/\", SvrType = HTML, Ext = \"cgi,pl\", Ext = \"py\"\n"
        "*DIRINDEX\ndi1  Options = \"FANCY\", Ignore = \"*.bak,*.tmp\"\n");
  write_file();
  image im = load(cfl_run.output_path);
  shm_config_t v = im.view(0);
  ASSERT_NE(v.vhost, nullptr);
  const char *aliases = v.vhost[0].hostalias;
  EXPECT_STREQ(aliases, "a.example");
  // Stepping over the first string and its NUL reaches the second item. A copy that stopped at the
  // first NUL would leave an empty string here.
  EXPECT_STREQ(aliases + std::strlen(aliases) + 1, "b.example") << "the second HostAlias reaches the image";
  const char *index = v.vhost[0].indexname;
  EXPECT_STREQ(index + std::strlen(index) + 1, "default.htm") << "the second IndexName reaches the image";
  ASSERT_NE(v.log, nullptr);
  const char *exts = v.log[0].exclude_by_ext;
  EXPECT_STREQ(exts, "gif");
  EXPECT_STREQ(exts + std::strlen(exts) + 1, "png") << "the second ExcludeByExt reaches the image";
  ASSERT_NE(v.uri, nullptr);
  const char *uri_ext = v.uri[0].ext;
  EXPECT_STREQ(uri_ext, "cgi");
  // cgi and its NUL take 4 bytes, so pl starts at 4; pl takes 3 more, so py starts at 7.
  EXPECT_STREQ(uri_ext + 4, "pl") << "the second URI Ext of a list reaches the image";
  EXPECT_STREQ(uri_ext + 7, "py") << "a repeated URI Ext reaches the image";
  ASSERT_NE(v.dirind, nullptr);
  const char *ignore = v.dirind[0].ignore;
  EXPECT_STREQ(ignore, "*.bak");
  EXPECT_STREQ(ignore + std::strlen(ignore) + 1, "*.tmp") << "the second DIRINDEX Ignore reaches the image";
}

// A keyword NODE and VHOST both hold is copied into each image record by its own table's row:
// every such field set on the NODE and on the VHOST (numbers and texts to other values, flags to
// Y, which an uncopied field cannot hold) reaches the record of each.
TEST_F(CflBe, SiteKeywordsOfNodeAndVhostReachBothRecords) {
  parse("*DOMAIN\ndom1  MaxSvc = 31\n"
        "*NODE\nnode1  Kiv = 1, ShmKey = 40960, OrvaneDir = \"/srv/ov\", CheckURL = Y, CheckURLFrom = \"euc-kr\",\n"
        "    CheckURLTo = \"utf-8\", CheckURLZsvExcept = Y, ProxyProtocolRead = Y, AllowEncodedSlashes = Y,\n"
        "    KeepAlive = Y, KeepAliveTimeout = 61, KeepAliveMax = 7, TimeOut = 301, Admin = \"n@example\"\n"
        "*KIV_THREAD\nkt  WorkerThreads = 2\n"
        "*VHOST\nv1  HostName = \"v1.example\", CheckURL = Y, CheckURLFrom = \"latin1\", CheckURLTo = \"utf-16\",\n"
        "    CheckURLZsvExcept = Y, ProxyProtocolRead = Y, AllowEncodedSlashes = Y, KeepAlive = Y,\n"
        "    KeepAliveTimeout = 62, KeepAliveMax = 8, TimeOut = 302, Admin = \"v@example\", DocRoot = \"/srv/v1\"\n");
  write_file();
  image im = load(cfl_run.output_path);
  shm_config_t v = im.view(0);
  ASSERT_NE(v.node, nullptr);
  ASSERT_NE(v.vhost, nullptr);
  const node_info_t &nr = *v.node;
  const vhost_info_t &vr = v.vhost[0];
  EXPECT_EQ(nr.check_url, 1);
  EXPECT_STREQ(nr.check_url_from, "euc-kr");
  EXPECT_STREQ(nr.check_url_to, "utf-8");
  EXPECT_EQ(nr.check_url_zsv_except, 1);
  EXPECT_EQ(nr.proxy_protocol_read, 1);
  EXPECT_EQ(nr.allow_encoded_slashes, 1);
  EXPECT_EQ(nr.keep_alive, 1);
  // 61 here against 62 in the VHOST shows which of the two records a value was taken from.
  EXPECT_EQ(nr.keep_alive_timeout, 61);
  EXPECT_EQ(nr.keep_alive_max, 7);
  EXPECT_EQ(nr.timeout, 301);
  EXPECT_STREQ(nr.admin, "n@example");
  EXPECT_EQ(vr.check_url, 1);
  EXPECT_STREQ(vr.check_url_from, "latin1");
  EXPECT_STREQ(vr.check_url_to, "utf-16");
  EXPECT_EQ(vr.check_url_zsv_except, 1);
  EXPECT_EQ(vr.proxy_protocol_read, 1);
  EXPECT_EQ(vr.allow_encoded_slashes, 1);
  EXPECT_EQ(vr.keep_alive, 1);
  EXPECT_EQ(vr.keep_alive_timeout, 62);
  EXPECT_EQ(vr.keep_alive_max, 8);
  EXPECT_EQ(vr.timeout, 302);
  EXPECT_STREQ(vr.admin, "v@example");
}

// A relative LOGGING FileName or ArchiveFileName lies under the node's SvrRoot ("/srv/ov/", 8
// characters) in the image: up to 255 characters the joined path is the field's text, one more is
// refused rather than cut into a path that names another file.
TEST_F(CflBe, LogPathsUnderSvrRootFitTheFieldOrAreRefused) {
  // The prefix takes 8 characters, so a name of 247 makes 255 and fills a field of 256 bytes with
  // its closing NUL. A name of 248 makes 256 and must be refused.
  struct Row {
    const char *what;
    size_t file_len, archive_len;  // characters of the relative names
    bool fits;
  } rows[] = {
      {"FileName just under", 246, 0, true},
      {"FileName at the limit", 247, 0, true},
      {"FileName over the limit", 248, 0, false},
      {"ArchiveFileName at the limit", 20, 247, true},
      {"ArchiveFileName over the limit", 20, 248, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // googletest calls these once per test, so each row runs them itself to get a new directory,
    // empty sections and a cleared errsw. The last row is cleaned up by the regular TearDown.
    TearDown();
    SetUp();
    // The suffix takes 4 characters, so a length of 247 is 243 letters and .log.
    const std::string file = std::string(row.file_len - 4, 'f') + ".log";
    const std::string archive = row.archive_len == 0 ? "" : std::string(row.archive_len - 4, 'a') + ".old";
    std::string text(kBase);
    const std::string node_line = "node1  Kiv = 1,";
    // SvrRoot is inserted within the existing line, so the line numbers of the source stay the
    // same.
    text.replace(text.find(node_line), node_line.size(), "node1  SvrRoot = \"/srv/ov/\", Kiv = 1,");
    text += "*LOGGING\nacc  Format = \"DEFAULT\", FileName = \"" + file + "\"";
    if (!archive.empty()) text += ", ArchiveFileName = \"" + archive + "\"";
    parse(text + "\n");
    const std::string out = write_file(row.fits ? 1 : -1);
    if (!row.fits) {
      const bool archive_over = !archive.empty();
      const std::string want = std::string("[CFL-00620] ") + (archive_over ? "ArchiveFileName" : "FileName") +
                               " (/srv/ov/" + (archive_over ? archive : file) +
                               ") is too long. The maximum number of characters is 255. line=8";
      EXPECT_NE(out.find(want), std::string::npos) << out;
      EXPECT_EQ(errsw, 1) << "the run fails";
      continue;
    }
    image im = load(cfl_run.output_path);
    shm_config_t v = im.view(0);
    ASSERT_NE(v.log, nullptr);
    // The whole field: the joined path and zeros behind it, as the image has always held it.
    auto field = [](const std::string &path) {
      std::string f = path;
      // Padding to 256 makes the comparison cover the bytes behind the text too, so leftovers
      // after the closing NUL would be noticed.
      f.resize(256, '\0');
      return f;
    };
    EXPECT_EQ(std::string(v.log[0].filename, 256), field("/srv/ov/" + file));
    EXPECT_EQ(std::string(v.log[0].archive_filename, 256), field(archive.empty() ? "" : "/srv/ov/" + archive));
  }
}

// RPAFHeader is the forwarding header's name followed by the proxies trusted to send it: every
// item must reach the handler's image, or no proxy would ever be trusted.
TEST_F(CflBe, RpafHeaderKeepsEveryTrustedProxyInTheImage) {
  std::string text(kBase);
  const std::string node_line = "node1  Kiv = 1,";
  // The keyword goes into the node's own line, ahead of Kiv. The list has three items: a header
  // name, a single address and a network.
  text.replace(text.find(node_line), node_line.size(),
               "node1  RPAFHeader = \"X-Real-IP,10.1.2.3,192.168.0.0/16\", Kiv = 1,");
  parse(text);
  write_file();
  image im = load(cfl_run.output_path);
  shm_config_t v = im.view(0);
  ASSERT_NE(v.node, nullptr);
  const char *list = v.node->rpaf_header;
  EXPECT_STREQ(list, "X-Real-IP");
  // Each step skips one item and its NUL.
  list += std::strlen(list) + 1;
  EXPECT_STREQ(list, "10.1.2.3") << "the first trusted proxy reaches the image";
  list += std::strlen(list) + 1;
  EXPECT_STREQ(list, "192.168.0.0/16") << "the second trusted proxy reaches the image";

  // The printer must walk the same list. It puts a comma and a space after every item, the last
  // one included, which is why the expected line ends that way.
  std::string out = ovtest::capture_stdout([&] { print_shm_node(v.node); });
  EXPECT_NE(out.find("node: rpaf_header = X-Real-IP, 10.1.2.3, 192.168.0.0/16, \n"), std::string::npos)
      << "every RPAFHeader item is printed: " << out;
}
