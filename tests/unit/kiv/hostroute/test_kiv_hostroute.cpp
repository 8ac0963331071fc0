// The host-routing table: buckets of the shared hash, rules and their rotation, the host list and
// its counts, the routing document (order, partial application), the file path, the read at
// start, and the worker's replacement of the file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "dav/kiv_dav.h"
#include "hostroute/kiv_hostroute.h"
#include "ovmem.h"
#include "thread/kiv_thread.h"

namespace {

// Copies each name into the vector before the list goes to rest_free_destinations, so the result
// stays valid after the list is gone. A null list skips the loop and gives an empty vector.
std::vector<std::string> destinations(const char *host) {
  std::vector<std::string> out;
  destination_t *list = host_routing_get(host);
  for (destination_t *d = list; d != nullptr; d = d->e_next) out.emplace_back(d->destination);
  rest_free_destinations(list);
  return out;
}

// Walks the list in place and, unlike destinations(), releases nothing: host_list_get hands out
// the table's own entries. The order returned is the list's order, which the tests compare
// directly.
std::vector<std::string> hosts() {
  std::vector<std::string> out;
  for (host_list_t *h = host_list_get(); h != nullptr; h = h->e_next) out.emplace_back(h->hostvalue);
  return out;
}

std::string table_json() {
  char *text = get_json_routing_config();
  std::string out = text != nullptr ? text : "<none>";
  cJSON_free(text);
  return out;
}

class HostRouting : public testing::Test {
 protected:
  void SetUp() override { kiv_cjson_hooks(); }
  // Rules and hosts are deleted while the map still exists, and only then is the map freed.
  // Clearing the pointer matters as much as the free: the next test must start without a map,
  // which the -2 case in APairIsAddedOnceAndNeedsTheMap depends on.
  void TearDown() override {
    rest_delete_all_routing_configs();
    if (host_routing != nullptr) OVMEM_FREE(host_routing);
    host_routing = nullptr;
    EXPECT_EQ(_dynamic_host_count, 0) << "the host count follows the host list";
    // The reset comes after the check, so a test that fails it does not pass a wrong count on to
    // the next one.
    _dynamic_host_count = 0;
  }
};

TEST(AddrHash, BucketIsTheCacheHashMaskedWith511) {
  struct Row {
    const char *key;
    int len;
    unsigned int bucket;
  };
  // An empty key, a negative length and a null key all land in bucket 0. The key with bytes 0xff
  // and 0xfe covers values above 127, where reading char as signed or unsigned can change a hash.
  const Row rows[] = {
      {"a", 1, 386},  {"abcd", 4, 219}, {"/index.html", 11, 33}, {"x\xff\xfe", 3, 120},
      {"", 0, 0},     {"abc", -1, 0},   {nullptr, 5, 0},
  };
  // This test has no fixture and adds no host, so it puts the global mask in place itself before
  // hashing.
  addr_hash_mask = HOST_ROUTING_MASK;
  for (const Row &r : rows) EXPECT_EQ(addr_hash(r.key, r.len), r.bucket) << (r.key != nullptr ? r.key : "null");
}

TEST_F(HostRouting, APairIsAddedOnceAndNeedsTheMap) {
  EXPECT_EQ(host_routing_add("h.example", "10.0.0.1:9000"), -2) << "no map before the first host";
  ASSERT_EQ(host_list_add("h.example"), 0);
  EXPECT_EQ(host_routing_add("h.example", "10.0.0.1:9000"), 1);
  EXPECT_EQ(host_routing_add("h.example", "10.0.0.1:9000"), -1);
  // Passing 0 leaves the count as it is and returns it. It is still 1 here, so the refused
  // duplicate was not counted.
  EXPECT_EQ(host_list_manage_destination_count("h.example", 0), 1);
  EXPECT_EQ(host_routing_add("", "10.0.0.1:9000"), -1);
  EXPECT_EQ(host_routing_add("h.example", ""), -1);
  EXPECT_EQ(host_list_manage_destination_count("other", 0), -1);
  // An empty host name returns 0, the same as a successful add, yet nothing is listed: the count
  // below stays at 1 for h.example.
  EXPECT_EQ(host_list_add(""), 0);
  EXPECT_EQ(is_exist_in_host_list(""), 0);
  EXPECT_EQ(_dynamic_host_count, 1);
}

TEST_F(HostRouting, NewRulesGoToTheBucketHeadAndLookupsRotate) {
  ASSERT_EQ(host_list_add("h"), 0);
  for (const char *d : {"d1", "d2", "d3"}) ASSERT_EQ(host_routing_add("h", d), 1);
  const unsigned int b = addr_hash("h", 1);
  ASSERT_NE(host_routing[b].e_head, nullptr);
  EXPECT_STREQ(host_routing[b].e_head->destination, "d3") << "the newest rule heads the bucket";
  EXPECT_EQ(host_routing[b].count, 3);
  // Checked before any host_routing_get_rule call, because lookups change the bucket order that
  // this listing reverses.
  EXPECT_EQ(destinations("h"), (std::vector<std::string>{"d1", "d2", "d3"})) << "listing reverses the bucket";

  std::vector<std::string> seen;
  // Four lookups over three rules show the wrap-around. The bucket starts as d3, d2, d1, and each
  // rule served goes behind the others, so the fourth call returns d3 again.
  for (int k = 0; k < 4; k++) seen.emplace_back(host_routing_get_rule("h"));
  EXPECT_EQ(seen, (std::vector<std::string>{"d3", "d2", "d1", "d3"}));
  EXPECT_EQ(host_routing[b].count, 3) << "rotation keeps the bucket count";
  EXPECT_EQ(host_routing_get_rule("absent"), nullptr);
}

TEST_F(HostRouting, RotationSkipsOtherHostsOfTheSameBucket) {
  // Two hosts that share a bucket: each host's lookups still take turns over its own rules.
  std::string other;
  // Tries x0, x1 and so on until one hashes to the bucket of "h". With 512 buckets a match
  // normally comes early; the limit only keeps a broken hash from looping forever, and the
  // assertion after the loop then stops the test.
  for (int k = 0; other.empty() && k < 100000; k++) {
    const std::string cand = "x" + std::to_string(k);
    if (addr_hash(cand.c_str(), static_cast<int>(cand.size())) == addr_hash("h", 1)) other = cand;
  }
  ASSERT_FALSE(other.empty());
  host_list_add("h");
  // The order of adds puts the other host's rule between the two of "h": from the head the bucket
  // reads b, o, a. Two lookups must therefore step over "o" to return both "a" and "b".
  host_routing_add("h", "a");
  host_routing_add(other.c_str(), "o");
  host_routing_add("h", "b");
  std::set<std::string> got;
  for (int k = 0; k < 2; k++) got.insert(host_routing_get_rule("h"));
  EXPECT_EQ(got, (std::set<std::string>{"a", "b"}));
  EXPECT_STREQ(host_routing_get_rule(other.c_str()), "o");
}

TEST_F(HostRouting, RemovingRulesAndHosts) {
  host_list_add("h1");
  host_routing_add("h1", "a");
  host_routing_add("h1", "b");
  // h2 was never passed to host_list_add: once the map exists, adding a rule lists its host as
  // well.
  host_routing_add("h2", "a");
  host_routing_del("h1", "a");
  EXPECT_EQ(host_list_manage_destination_count("h1", 0), 1);
  host_routing_del("h1", "b");
  EXPECT_EQ(is_exist_in_host_list("h1"), 0) << "the last rule takes its host along";

  host_routing_add("h3", "x");
  host_routing_add("h3", "y");
  host_routing_del_hostvalue("h3");
  EXPECT_EQ(is_exist_in_host_list("h3"), 1) << "removing a host's rules keeps it listed";
  // The result is 0 and not -1, because h3 is still listed; -1 is the answer for a host that is
  // not in the list.
  EXPECT_EQ(host_list_manage_destination_count("h3", 0), 0);
  EXPECT_TRUE(destinations("h3").empty());

  host_routing_add("h4", "a");
  host_routing_add("h4", "z");
  // Removes the destination from every host at once. h2 had only "a" and disappears with it, while
  // h4 keeps "z".
  host_routing_del_destination("a");
  EXPECT_EQ(is_exist_in_host_list("h2"), 0);
  EXPECT_EQ(destinations("h4"), (std::vector<std::string>{"z"}));
  host_routing_del("h4", "never");
  EXPECT_EQ(host_list_manage_destination_count("h4", 0), 1);
}

TEST_F(HostRouting, DocumentListsHostsNewestFirst) {
  host_list_add("old");
  host_routing_add("old", "d1");
  host_routing_add("old", "d2");
  host_routing_add("new", "d3");
  EXPECT_EQ(hosts(), (std::vector<std::string>{"new", "old"}));
  // Hosts come newest first but the destinations of each host oldest first, so d1 precedes d2
  // although d2 is nearer the bucket head.
  EXPECT_EQ(table_json(),
            "{\n\t\"routing-configs\":\t[{\n\t\t\t\"host\":\t\"new\",\n\t\t\t\"destinations\":\t[\"d3\"]\n\t\t}, {\n"
            "\t\t\t\"host\":\t\"old\",\n\t\t\t\"destinations\":\t[\"d1\", \"d2\"]\n\t\t}]\n}");
  rest_delete_all_routing_configs();
  EXPECT_TRUE(hosts().empty());
  EXPECT_EQ(table_json(), "{\n\t\"routing-configs\":\t[]\n}");
}

TEST_F(HostRouting, ADocumentIsAppliedUpToItsFirstFault) {
  struct Row {
    const char *doc;
    int rc;
    std::vector<std::string> hosts;
    std::string fault;
  };
  // A syntax error applies nothing, even after a complete element: the truncated text is 56 bytes
  // long and fails at byte 55, counted from 0, with no host listed. A wrong type inside an element
  // keeps what came before it, so "b" is listed when its second destination is a number, but not
  // when its host is one. The top-level key is matched with its case.
  const Row rows[] = {
      {R"({"routing-configs":[{"host":"a","destinations":["h1","h2"]},{"host":"b","destinations":["h3"]}]})", 0,
       {"b", "a"}, ""},
      {R"({"Routing-configs":[{"host":"a","destinations":["h1"]}]})", -1, {}, "the top level"},
      {R"({"routing-configs":{"host":"a"}})", -1, {}, "the top level"},
      {R"({"routing-configs":[{"host":"a","destinations":["h1"]},{"host":"b","destinations":["h2",3,"h4"]}]})", -1,
       {"b", "a"}, "routing-configs element 1"},
      {R"({"routing-configs":[{"host":"a","destinations":["h1"]},{"host":7,"destinations":[]}]})", -1, {"a"},
       "routing-configs element 1"},
      {R"({"routing-configs":[{"host":"a","destinations":["h1"]}, )", -1, {}, "byte 55"},
      {"", -1, {}, ""},
  };
  for (const Row &r : rows) {
    // The starting text makes a fault that was never written show up in the comparison. Rows with
    // an empty expected fault skip that comparison.
    char fault[64] = "unset";
    EXPECT_EQ(apply_to_host_routing_len(r.doc, std::strlen(r.doc), fault, sizeof fault), r.rc) << r.doc;
    EXPECT_EQ(hosts(), r.hosts) << r.doc;
    if (!r.fault.empty()) {
      EXPECT_EQ(std::string(fault), r.fault) << r.doc;
    }
    // Cleared after each row, so the hosts compared belong to that row's document alone.
    rest_delete_all_routing_configs();
  }
  apply_to_host_routing(R"({"routing-configs":[{"host":"b","destinations":["h2",3,"h4"]}]})");
  EXPECT_EQ(destinations("b"), (std::vector<std::string>{"h2"})) << "rules before the fault stay";
}

// ---- The file ----

struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/ov-hostroute-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path).c_str()); }
};

// Sets or clears an environment variable for one test and puts it back.
class EnvGuard {
 public:
  explicit EnvGuard(const char *name) : name_(name) {
    const char *v = std::getenv(name);
    // Copied at once, since a later setenv or unsetenv may invalidate the pointer getenv returned.
    if (v != nullptr) old_ = v;
  }
  ~EnvGuard() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  void set(const char *v) {
    if (v != nullptr) setenv(name_, v, 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the tests pass string literals.
  const char *name_;
  // Empty means the variable was not set at all, which the destructor restores differently from a
  // variable set to an empty string.
  std::optional<std::string> old_;
};

TEST(HostRoutingFile, PathComesFromTheRoutingDirThenTheProductDirThenTheCurrentDir) {
  EnvGuard dir("OV_ROUTING_CONFIG_DIR"), prod("ORVANEDIR"), pwd("PWD");
  struct Row {
    const char *dir, *prod, *pwd;
    int rc;
    const char *path;
  };
  // An empty routing directory counts as unset, and a trailing slash is not doubled. Only the
  // product directory gets "/config" added. With all three variables unset there is no path and
  // the call returns -1.
  const Row rows[] = {
      {"/r", "/p", "/w", 0, "/r/ov_routing_config.json"},
      {"/r/", "/p", "/w", 0, "/r/ov_routing_config.json"},
      {nullptr, "/p", "/w", 0, "/p/config/ov_routing_config.json"},
      {"", "/p/", "/w", 0, "/p/config/ov_routing_config.json"},
      {nullptr, nullptr, "/w", 0, "/w/ov_routing_config.json"},
      {nullptr, nullptr, nullptr, -1, ""},
  };
  for (const Row &r : rows) {
    dir.set(r.dir);
    prod.set(r.prod);
    pwd.set(r.pwd);
    char out[256] = "";
    EXPECT_EQ(host_routing_config_path(out, sizeof out), r.rc) << r.path;
    if (r.rc == 0) {
      EXPECT_STREQ(out, r.path);
    }
  }
}

TEST_F(HostRouting, StartReadsTheFileAndKeepsWhatPrecedesAFault) {
  TempDir tmp;
  // Declared after the directory, so it is destroyed first and the variable no longer names the
  // directory when that is removed.
  EnvGuard dir("OV_ROUTING_CONFIG_DIR");
  dir.set(tmp.path.c_str());
  EXPECT_EQ(host_routing_config_init(), -1) << "no file, no table";
  EXPECT_EQ(std::string(host_routing_file_path()), tmp.path + "/ov_routing_config.json")
      << "the path is kept for the writes even without a file";

  host_list_add("a");
  host_routing_add("a", "h1");
  host_routing_add("b", "h2");
  host_routing_add("b", "h3");
  const std::string saved = table_json();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before host_routing_config_init reads it.
  std::ofstream(host_routing_file_path()) << saved;
  rest_delete_all_routing_configs();
  EXPECT_EQ(host_routing_config_init(), 0);
  // The file lists hosts newest first and each host read is listed in front: they come back in
  // the other order, with their destinations as they were.
  EXPECT_EQ(hosts(), (std::vector<std::string>{"a", "b"})) << saved;
  EXPECT_EQ(destinations("a"), (std::vector<std::string>{"h1"}));
  EXPECT_EQ(destinations("b"), (std::vector<std::string>{"h2", "h3"}));

  rest_delete_all_routing_configs();
  std::ofstream(host_routing_file_path()) << R"({"routing-configs":[{"host":"a","destinations":["h1"]},)"
                                          << R"({"host":"b","destinations":[2]}]})";
  EXPECT_EQ(host_routing_config_init(), -1);
  EXPECT_EQ(hosts(), (std::vector<std::string>{"b", "a"})) << "a partial table stays";
  EXPECT_TRUE(destinations("b").empty());
}

// The worker's write step, run here without the pool.
int write_file(const std::string &path, const std::string &bytes, std::string *err) {
  wtask_s task;
  // Zeroing leaves the error string null, which is how the code below recognises that no message
  // was set.
  std::memset(&task, 0, sizeof task);
  // The task borrows both buffers without copying them here. That holds because process_filecreate
  // is called directly, while path and bytes are still alive.
  task.object = const_cast<char *>(path.c_str());
  task.whtml.ctx = const_cast<char *>(bytes.data());
  task.woffset = static_cast<int>(bytes.size());
  const int rc = process_filecreate(&task);
  if (err != nullptr) *err = task.wtask_result_errstr != nullptr ? task.wtask_result_errstr : "";
  return rc;
}

std::string read_all(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(HostRoutingFile, TheWorkerReplacesTheFileWithMode0640AndNeverWritesThroughALink) {
  TempDir tmp;
  const std::string path = tmp.path + "/config/ov_routing_config.json";
  ASSERT_EQ(write_file(path, "first", nullptr), 0) << "missing directories are made";
  ASSERT_EQ(write_file(path, "second", nullptr), 0);
  EXPECT_EQ(read_all(path), "second");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // ls -A also lists dot files, so a hidden leftover would be counted. The check has to run before
  // the link is created in the same directory, which would make two entries.
  EXPECT_EQ(std::system(("test $(ls -A " + tmp.path + "/config | wc -l) -eq 1").c_str()), 0)
      << "no temporary file is left behind";

  const std::string target = tmp.path + "/target";
  std::ofstream(target) << "untouched";
  const std::string link = tmp.path + "/config/link.json";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  std::string err;
  EXPECT_EQ(write_file(link, "evil", &err), -1);
  EXPECT_EQ(err, "[ERR-05033] File mode error.");
  EXPECT_EQ(read_all(target), "untouched");
  struct stat lst;
  // lstat describes the link itself; stat would follow it and report the regular file behind it.
  ASSERT_EQ(lstat(link.c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode)) << "the link itself stays";
}

}  // namespace
