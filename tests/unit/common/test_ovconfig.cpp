// The configuration image: block order, block sizes and the process view laid over an image.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ovconfig.h"

namespace {

// The node block as the image format lists it: record, size of one record, and where the count comes from
// ("sys:" a header count, "node:" a node-record count, or a fixed number of rows).
struct BlockRow {
  const char *record;
  int32_t size;
  const char *count;
};
// The sizes are plain numbers and not sizeof, so a field added to a record fails the test instead
// of moving the expectation with it. The order matters as much as the sizes, because row i is
// compared with entry i of ov_config_kinds.
const BlockRow kBlockFormat[] = {
    {"domain_info_t", 624, "1"},
    {"node_info_t", 52540, "1"},
    {"vhost_info_t", 19424, "node:vhost_count"},
    {"svg_info_t", 4156, "node:svg_count"},
    {"svr_info_t", 14728, "node:svr_count"},
    {"svc_info_t", 40, "sys:svc_alloc_count"},
    {"dir_info_t", 1104, "sys:dir_count"},
    {"uri_info_t", 1140, "sys:uri_count"},
    {"alias_info_t", 816, "sys:alias_count"},
    {"dirind_info_t", 900, "sys:dirind_count"},
    {"user_logformat_info_t", 288, "sys:userlogformat_count"},
    {"log_info_t", 2112, "sys:log_count"},
    {"access_info_t", 77872, "sys:access_count"},
    {"authent_info_t", 552, "sys:authent_count"},
    {"ext_info_t", 1680, "sys:ext_count"},
    {"ssl_info_t", 6476, "sys:ssl_count"},
    {"proxy_ssl_info_t", 3904, "sys:proxy_ssl_count"},
    {"errdoc_info_t", 544, "sys:errdoc_count"},
    {"filter_info_t", 292, "sys:filter_count"},
    {"expires_info_t", 936, "sys:expires_count"},
    {"tcpgw_info_t", 26484, "sys:tcpgw_count"},
    {"redirect_info_t", 260, "sys:redirect_count"},
    {"reverse_proxy_group_info_t", 32696, "sys:reverse_proxy_group_count"},
    {"reverse_proxy_info_t", 37008, "sys:reverse_proxy_count"},
    {"loglevel_info", 116, "11"},
    {"headers_info", 5120, "sys:headers_count"},
    {"preceding_command_info_t", 25612, "4"},
    {"kiv_thread_info_t", 4308, "sys:kiv_thread_count"},
    {"disk_cache_info_t", 316, "sys:disk_cache_count"},
    {"plugin_info_t", 1488, "sys:plugin_count"},
    {"apigw_info_t", 132, "sys:apigw_count"},
    {"loghandler_info_t", 252, "sys:loghandler_count"},
    {"ipgroup_info_t", 9000, "sys:ipgroup_count"},
    {"admin_info_t", 45396, "sys:admin_count"},
};

// Which header or node count a table entry reads: probe by writing a marker into one count at a time.
std::string count_source(const ov_config_kind_t &kind) {
  // A kind with a fixed number of rows reads no count at all, so its source is the number itself,
  // for example "11" for loglevel_info.
  if (kind.fixed_count > 0 && kind.sys_count == nullptr && kind.node_count == nullptr)
    return std::to_string(kind.fixed_count);
  // Offsets let one loop write into any count field by position. The header's loglevel_count and
  // preceding_command_count are not probed, because the format gives those kinds fixed rows, 11
  // and 4.
  static const struct {
    const char *name;
    size_t offset;
  } sys_counts[] = {
      {"svc_alloc_count", offsetof(system_info_t, svc_alloc_count)},
      {"dir_count", offsetof(system_info_t, dir_count)},
      {"uri_count", offsetof(system_info_t, uri_count)},
      {"alias_count", offsetof(system_info_t, alias_count)},
      {"dirind_count", offsetof(system_info_t, dirind_count)},
      {"userlogformat_count", offsetof(system_info_t, userlogformat_count)},
      {"log_count", offsetof(system_info_t, log_count)},
      {"access_count", offsetof(system_info_t, access_count)},
      {"authent_count", offsetof(system_info_t, authent_count)},
      {"ext_count", offsetof(system_info_t, ext_count)},
      {"ssl_count", offsetof(system_info_t, ssl_count)},
      {"proxy_ssl_count", offsetof(system_info_t, proxy_ssl_count)},
      {"errdoc_count", offsetof(system_info_t, errdoc_count)},
      {"filter_count", offsetof(system_info_t, filter_count)},
      {"expires_count", offsetof(system_info_t, expires_count)},
      {"tcpgw_count", offsetof(system_info_t, tcpgw_count)},
      {"redirect_count", offsetof(system_info_t, redirect_count)},
      {"reverse_proxy_group_count", offsetof(system_info_t, reverse_proxy_group_count)},
      {"reverse_proxy_count", offsetof(system_info_t, reverse_proxy_count)},
      {"headers_count", offsetof(system_info_t, headers_count)},
      {"kiv_thread_count", offsetof(system_info_t, kiv_thread_count)},
      {"disk_cache_count", offsetof(system_info_t, disk_cache_count)},
      {"plugin_count", offsetof(system_info_t, plugin_count)},
      {"apigw_count", offsetof(system_info_t, apigw_count)},
      {"loghandler_count", offsetof(system_info_t, loghandler_count)},
      {"ipgroup_count", offsetof(system_info_t, ipgroup_count)},
      {"admin_count", offsetof(system_info_t, admin_count)},
  };
  static const struct {
    const char *name;
    size_t offset;
  } node_counts[] = {
      {"vhost_count", offsetof(node_info_t, vhost_count)},
      {"svg_count", offsetof(node_info_t, svg_count)},
      {"svr_count", offsetof(node_info_t, svr_count)},
  };
  auto sys = std::make_unique<system_info_t>();
  auto node = std::make_unique<node_info_t>();
  std::string found;
  // Both records are cleared before each probe, so the marker is the only count that is not zero.
  // An entry that reads dir_count answers 7 in that round and 0 in the others. If several rounds
  // answered 7 the names would be joined with "+", and if none did the result would be empty, so
  // both mistakes fail the comparison.
  for (const auto &c : sys_counts) {
    std::memset(sys.get(), 0, sizeof *sys);
    std::memset(node.get(), 0, sizeof *node);
    // 7 differs from the fixed row counts 1, 4 and 11, so a fixed kind can never look as if it had
    // read the marker.
    int32_t marker = 7;
    std::memcpy(reinterpret_cast<char *>(sys.get()) + c.offset, &marker, sizeof marker);
    if (ov_config_kind_count(kind, *sys, *node) == 7) found += std::string(found.empty() ? "" : "+") + "sys:" + c.name;
  }
  for (const auto &c : node_counts) {
    std::memset(sys.get(), 0, sizeof *sys);
    std::memset(node.get(), 0, sizeof *node);
    int32_t marker = 7;
    std::memcpy(reinterpret_cast<char *>(node.get()) + c.offset, &marker, sizeof marker);
    if (ov_config_kind_count(kind, *sys, *node) == 7) found += std::string(found.empty() ? "" : "+") + "node:" + c.name;
  }
  return found;
}

TEST(OvConfigBlock, KindsFollowTheBlockOrderWithTheirSizesAndCounts) {
  // This must stop the test on a mismatch, because the loop indexes both tables with the same i.
  ASSERT_EQ(std::size(kBlockFormat), std::size(ov_config_kinds));
  for (size_t i = 0; i < std::size(kBlockFormat); ++i) {
    const BlockRow &want = kBlockFormat[i];
    const ov_config_kind_t &got = ov_config_kinds[i];
    EXPECT_STREQ(want.record, got.record) << "block position " << i << " holds the wrong record kind";
    EXPECT_EQ(want.size, got.size) << want.record << ": wrong record size in the block table";
    // The right-hand side is a std::string, so this compares the text and not two pointers.
    EXPECT_EQ(want.count, count_source(got)) << want.record << ": record count read from the wrong place";
  }
}

// A header and node record with a distinct count for every kind, so that a swapped count shows.
struct Counts {
  // Both records live on the heap because they are large: the header takes 65,728 bytes and the
  // node record 52,540.
  std::unique_ptr<system_info_t> sys = std::make_unique<system_info_t>();
  std::unique_ptr<node_info_t> node = std::make_unique<node_info_t>();
  Counts() {
    std::memset(sys.get(), 0, sizeof *sys);
    std::memset(node.get(), 0, sizeof *node);
    sys->node_count = 1;
    // The block reserves service slots by this allocation count, so 64 slots of 40 bytes take
    // 2,560 bytes.
    sys->svc_alloc_count = 64;
    sys->dir_count = 2;
    sys->uri_count = 3;
    sys->alias_count = 4;
    sys->dirind_count = 5;
    sys->userlogformat_count = 6;
    sys->log_count = 7;
    sys->access_count = 8;
    sys->authent_count = 9;
    sys->ext_count = 10;
    sys->ssl_count = 11;
    sys->proxy_ssl_count = 12;
    sys->errdoc_count = 13;
    sys->filter_count = 14;
    sys->expires_count = 15;
    sys->tcpgw_count = 16;
    sys->redirect_count = 17;
    sys->reverse_proxy_group_count = 18;
    sys->reverse_proxy_count = 19;
    // Logger rows are fixed at 11 in the block, and preceding commands at 4, so the header counts
    // given here and below agree with what the block holds.
    sys->loglevel_count = 11;
    sys->headers_count = 20;
    sys->preceding_command_count = 4;
    sys->kiv_thread_count = 21;
    sys->disk_cache_count = 22;
    sys->plugin_count = 23;
    sys->apigw_count = 24;
    sys->loghandler_count = 25;
    sys->ipgroup_count = 26;
    sys->admin_count = 27;
    node->vhost_count = 28;
    node->svg_count = 29;
    node->svr_count = 30;
  }
};

TEST(OvConfigBlock, SegmentSizeMatchesTheCompilersFormula) {
  Counts c;
  const system_info_t &s = *c.sys;
  // Widened to 64 bits so that 200 * n is computed in 64 bits, as the LL suffixes do for the other
  // products.
  const int64_t n = s.node_count;
  // Common part of every node's segment 1, then the per-node kinds, as the compiler sizes them.
  const int64_t common = 65728 + 200 * n + 260LL * s.redirect_count + 1104LL * s.dir_count + 1140LL * s.uri_count +
                         816LL * s.alias_count + 900LL * s.dirind_count + 288LL * s.userlogformat_count +
                         2112LL * s.log_count + 77872LL * s.access_count + 552LL * s.authent_count +
                         1680LL * s.ext_count + 6476LL * s.ssl_count + 3904LL * s.proxy_ssl_count +
                         544LL * s.errdoc_count + 292LL * s.filter_count + 936LL * s.expires_count +
                         26484LL * s.tcpgw_count + 32696LL * s.reverse_proxy_group_count +
                         37008LL * s.reverse_proxy_count + 5120LL * s.headers_count + 4308LL * s.kiv_thread_count +
                         316LL * s.disk_cache_count + 1488LL * s.plugin_count + 132LL * s.apigw_count +
                         252LL * s.loghandler_count + 9000LL * s.ipgroup_count + 45396LL * s.admin_count + 624 +
                         52540 + 11 * 116 + 4 * 25612;
  // These four kinds are sized by the node's own counts or by the service slots. The rest of the
  // sum is the common part above.
  const int64_t shmsize = common + 19424LL * c.node->vhost_count + 40LL * s.svc_alloc_count +
                          4156LL * c.node->svg_count + 14728LL * c.node->svr_count;
  // ov_config_block_size covers one node's block only. The header of 65,728 bytes and the 200-byte
  // table entry per node lie in front of it and are added here.
  EXPECT_EQ(shmsize, 65728 + 200 * n + ov_config_block_size(s, *c.node)) << "segment-1 size of a node";
}

TEST(OvConfigBlock, EmptyDomainStillCarriesDomainNodeLoggerAndCommandRows) {
  Counts c;
  std::memset(c.sys.get(), 0, sizeof(system_info_t));
  std::memset(c.node.get(), 0, sizeof(node_info_t));
  // With every count at zero, the fixed rows remain: 53,164 bytes for the domain and node records,
  // 1,276 for the loggers and 102,448 for the commands, 156,888 in all.
  EXPECT_EQ(624 + 52540 + 11 * 116 + 4 * 25612, ov_config_block_size(*c.sys, *c.node));
  c.sys->dir_count = -1;  // a count below 1 takes no room
  // If negative counts were multiplied as they are, these two would take 1,104 and 73,640 bytes
  // off the size, and later records would overlap earlier ones.
  c.node->svr_count = -5;
  EXPECT_EQ(624 + 52540 + 11 * 116 + 4 * 25612, ov_config_block_size(*c.sys, *c.node));
}

// An image in memory: header, node table of n entries, then the blocks of every node.
struct Image {
  // Owns the memory that sys(), table() and a view laid over the image point into, so the image
  // must outlive them and must not be resized while they are in use.
  std::vector<char> bytes;
  system_info_t *sys() { return reinterpret_cast<system_info_t *>(bytes.data()); }
  node_sysinfo_t *table() { return reinterpret_cast<node_sysinfo_t *>(bytes.data() + sizeof(system_info_t)); }
};

// Builds an image whose blocks hold the given counts; node i's record gets no = i.
Image make_image(const system_info_t &counts, const std::vector<node_info_t *> &nodes) {
  Image img;
  const int n = static_cast<int>(nodes.size());
  int64_t total = sizeof(system_info_t) + n * sizeof(node_sysinfo_t);
  std::vector<int64_t> offsets;
  int64_t running = 0;
  // Offsets are measured from the end of the node table, so node 0 gets 0 and each later node gets
  // the sum of the block sizes before it. The sizes are needed first because the buffer is
  // allocated once, at its final length.
  for (node_info_t *node : nodes) {
    offsets.push_back(running);
    running += ov_config_block_size(counts, *node);
  }
  img.bytes.assign(total + running, 0);
  std::memcpy(img.sys(), &counts, sizeof counts);
  // Comes after the header copy, which would otherwise put back the caller's node_count. The test
  // with two nodes passes a header that says 1.
  img.sys()->node_count = n;
  for (int i = 0; i < n; ++i) {
    // The table stores 32-bit offsets, so the blocks built here must stay below 2 GiB in total.
    img.table()[i].offset = static_cast<int32_t>(offsets[i]);
    char *block = img.bytes.data() + sizeof(system_info_t) + n * sizeof(node_sysinfo_t) + offsets[i];
    // This also changes the caller's record, because the number has to be set before the record is
    // copied. The domain record in front of it is left all zero.
    nodes[i]->no = i;
    std::memcpy(block + sizeof(domain_info_t), nodes[i], sizeof(node_info_t));
  }
  return img;
}

// Turns a pointer into its byte position in the image. Null becomes -1, which no real position can
// be, so a missing kind shows up plainly in a failure message.
int64_t at(const Image &img, const void *p) {
  return p == nullptr ? -1 : static_cast<const char *>(p) - img.bytes.data();
}

TEST(OvConfigView, PointsEveryKindAtItsPlaceInSegmentOne) {
  Counts c;
  Image img = make_image(*c.sys, {c.node.get()});
  shm_config_t view{};
  // The block position is written out as header plus one table entry, so this test does not depend
  // on ov_config_file_block.
  char *block = img.bytes.data() + 65728 + 200;
  ov_config_set_view(view, img.sys(), block);

  EXPECT_EQ(0, at(img, view.sysinfo));
  EXPECT_EQ(65728, at(img, view.node_sysinfo)) << "node table follows the header";
  EXPECT_EQ(65928, at(img, view.domain)) << "block opens with the domain record";
  EXPECT_EQ(65928 + 624, at(img, view.node)) << "node record follows the domain record";
  EXPECT_EQ(0, view.node->no);

  // Walk the block as the format lists it, with the counts of Counts.
  const system_info_t &s = *c.sys;
  const node_info_t &nd = *c.node;
  struct {
    const void *ptr;
    int64_t size;
    int64_t count;
    const char *name;
  } walk[] = {
      {view.vhost, 19424, nd.vhost_count, "vhost"},
      {view.svg, 4156, nd.svg_count, "svg"},
      {view.svr, 14728, nd.svr_count, "svr"},
      {view.svc, 40, s.svc_alloc_count, "svc"},
      {view.dir, 1104, s.dir_count, "dir"},
      {view.uri, 1140, s.uri_count, "uri"},
      {view.alias, 816, s.alias_count, "alias"},
      {view.dirind, 900, s.dirind_count, "dirind"},
      {view.userlogformat, 288, s.userlogformat_count, "userlogformat"},
      {view.log, 2112, s.log_count, "log"},
      {view.access, 77872, s.access_count, "access"},
      {view.authent, 552, s.authent_count, "authent"},
      {view.ext, 1680, s.ext_count, "ext"},
      {view.ssl, 6476, s.ssl_count, "ssl"},
      {view.proxy_ssl, 3904, s.proxy_ssl_count, "proxy_ssl"},
      {view.errdoc, 544, s.errdoc_count, "errdoc"},
      {view.filter, 292, s.filter_count, "filter"},
      {view.expires, 936, s.expires_count, "expires"},
      {view.tcpgw, 26484, s.tcpgw_count, "tcpgw"},
      {view.redirect, 260, s.redirect_count, "redirect"},
      {view.reverse_proxy_group, 32696, s.reverse_proxy_group_count, "reverse_proxy_group"},
      {view.reverse_proxy, 37008, s.reverse_proxy_count, "reverse_proxy"},
      {view.loglevel, 116, 11, "loglevel"},
      {view.headers, 5120, s.headers_count, "headers"},
      {view.preceding_command, 25612, 4, "preceding_command"},
      {view.kiv_thread, 4308, s.kiv_thread_count, "kiv_thread"},
      {view.disk_cache, 316, s.disk_cache_count, "disk_cache"},
      {view.plugin, 1488, s.plugin_count, "plugin"},
      {view.apigw, 132, s.apigw_count, "apigw"},
      {view.loghandler, 252, s.loghandler_count, "loghandler"},
      {view.ipgroup, 9000, s.ipgroup_count, "ipgroup"},
      {view.admin, 45396, s.admin_count, "admin"},
  };
  // The walk starts behind the domain and node records, at 119,092. The 28 virtual hosts take
  // 543,872 bytes, so the server groups are expected at 662,964, and so on down the list.
  int64_t pos = 65928 + 624 + 52540;
  for (const auto &w : walk) {
    EXPECT_EQ(pos, at(img, w.ptr)) << w.name << " records start at the wrong place in the block";
    // The position advances by the format's own size and count and never by the pointer found, so
    // one misplaced kind gives one failure and does not upset the checks after it.
    pos += w.size * w.count;
  }
  // The buffer length came from ov_config_block_size, so this also proves that the size
  // calculation and the placement of the pointers agree.
  EXPECT_EQ(static_cast<int64_t>(img.bytes.size()), pos) << "block ends with the last ADMIN record";
}

TEST(OvConfigView, ReverseProxyRecordIsUsableAtAnyFourBytePosition) {
  // The reverse-proxy record carries a pointer-sized field but, like every record, may start at an address
  // that is 4 modulo 8; reading and writing it there must be well-defined (the sanitizer checks alignment).
  Counts c;
  c.node->svg_count = 30;  // one more 4,156-byte record moves everything after it off 8
  Image img = make_image(*c.sys, {c.node.get()});
  shm_config_t view{};
  ov_config_set_view(view, img.sys(), img.bytes.data() + 65728 + 200);
  ASSERT_NE(nullptr, view.reverse_proxy);
  // Counted from a buffer that starts on a multiple of 8, only an odd number of records whose size
  // is 4 modulo 8 moves the position. Before this point those are the node record, 3 URI, 5
  // directory-index, 11 SSL and 17 redirect records: five shifts of 4, which leave 4. The usual 29
  // server groups would add a sixth and bring it back to 0.
  ASSERT_EQ(4u, reinterpret_cast<uintptr_t>(view.reverse_proxy) % 8) << "fixture must place the record off 8";
  reverse_proxy_info_t &rp = view.reverse_proxy[0];
  rp.dyrp = nullptr;
  rp.compression_minsize = 1024;
  EXPECT_EQ(nullptr, rp.dyrp);
  // Read again through the view and not through rp, to show that the write reached the record in
  // the image.
  EXPECT_EQ(1024, view.reverse_proxy[0].compression_minsize);
}

TEST(OvConfigView, KindWithoutRecordsIsNullAndDoesNotShiftTheNext) {
  Counts c;
  // Covers zero and negative header counts and a zero node count. The first two kinds are
  // neighbours in the block, so the kind after them has to close up over both.
  c.sys->tcpgw_count = 0;
  c.sys->redirect_count = -1;
  c.node->svg_count = 0;
  Image img = make_image(*c.sys, {c.node.get()});
  shm_config_t view{};
  ov_config_set_view(view, img.sys(), img.bytes.data() + 65728 + 200);
  EXPECT_EQ(nullptr, view.tcpgw) << "kind with count 0 gets a null pointer";
  EXPECT_EQ(nullptr, view.redirect) << "kind with a negative count gets a null pointer";
  EXPECT_EQ(nullptr, view.svg);
  // The casts to char * make the sum count bytes. 28 virtual hosts of 19,424 bytes are followed at
  // once by the first server.
  EXPECT_EQ(reinterpret_cast<char *>(view.vhost) + 19424 * 28, reinterpret_cast<char *>(view.svr))
      << "servers follow the virtual hosts directly when there are no server groups";
  // The redirect count of -1 must add nothing: used as it is, it would pull the groups back 260
  // bytes into the last Expires rule.
  EXPECT_EQ(reinterpret_cast<char *>(view.expires) + 936 * 15, reinterpret_cast<char *>(view.reverse_proxy_group))
      << "reverse-proxy groups follow the Expires rules when there are no gateways and no redirects";
}

TEST(OvConfigView, ReadsTheBlockOfTheAskedNodeFromAFileImage) {
  Counts c;
  // A full copy, so the two nodes differ only in the virtual-host count set next and in the number
  // that make_image gives each of them.
  auto second = std::make_unique<node_info_t>(*c.node);
  second->vhost_count = 3;  // blocks of different sizes
  Image img = make_image(*c.sys, {c.node.get(), second.get()});
  const int64_t first_block = ov_config_block_size(*c.sys, *c.node);
  // Node 1's offset equals the size of node 0's block. Its own block is 25 virtual hosts, or
  // 485,600 bytes, shorter, so an offset taken from the wrong node's size would not match.
  ASSERT_EQ(first_block, img.table()[1].offset);

  char *block1 = ov_config_file_block(img.sys(), 1);
  EXPECT_EQ(65728 + 2 * 200 + first_block, block1 - img.bytes.data()) << "node 1's block lies after node 0's";
  shm_config_t view{};
  ov_config_set_view(view, img.sys(), block1);
  // make_image numbered the records 0 and 1, so this value tells which node's block the view
  // really covers.
  EXPECT_EQ(1, view.node->no) << "view reads node 1's own node record";
  EXPECT_EQ(img.bytes.data() + 65728 + 400, ov_config_file_block(img.sys(), 0)) << "node 0's block follows the table";
}

}  // namespace
