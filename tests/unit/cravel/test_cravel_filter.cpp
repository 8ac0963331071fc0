// The script servers' ISAPI filters in the CGI server, against a fake handler and the scripted
// test filter: which filters a server process loads, the order of PREPROC_HEADERS,
// AUTHENTICATION and URL_MAP in the dispatch, the edits filters make, and the answers a filter
// gives instead of the program.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cravel.h"
#include "filter_test_hooks.h"
#include "http_hdr.h"
#include "ovconfig.h"
#include "ovhttp_hooks.h"
#include "ovisapi.h"
#include "srv/cravel_fixture.h"

namespace {

// What the filter saw, one entry per call: the event's name and what it found.
std::vector<std::string> seen;
// What the test's filter does at each event; null entries go on.
DWORD (*at_preproc)(HTTP_FILTER_CONTEXT *, HTTP_FILTER_PREPROC_HEADERS *) = nullptr;
DWORD (*at_authent)(HTTP_FILTER_CONTEXT *, HTTP_FILTER_AUTHENT *) = nullptr;
DWORD (*at_urlmap)(HTTP_FILTER_CONTEXT *, HTTP_FILTER_URL_MAP *) = nullptr;
std::string map_to;  // URL_MAP: the physical path to put in place, when not empty

// The event is recorded before its hook runs, so seen keeps the order even when a hook ends the
// request. An event outside the three cases is recorded as "other", which makes the exact
// comparisons of seen in the tests fail.
DWORD proc(HTTP_FILTER_CONTEXT *pfc, DWORD event, VOID *record) {
  switch (event) {
    case SF_NOTIFY_PREPROC_HEADERS:
      seen.push_back("preproc");
      return at_preproc != nullptr ? at_preproc(pfc, static_cast<HTTP_FILTER_PREPROC_HEADERS *>(record))
                                   : SF_STATUS_REQ_NEXT_NOTIFICATION;
    case SF_NOTIFY_AUTHENTICATION:
      seen.push_back("authent");
      return at_authent != nullptr ? at_authent(pfc, static_cast<HTTP_FILTER_AUTHENT *>(record))
                                   : SF_STATUS_REQ_NEXT_NOTIFICATION;
    case SF_NOTIFY_URL_MAP: {
      auto *m = static_cast<HTTP_FILTER_URL_MAP *>(record);
      seen.push_back(std::string("urlmap ") + m->pszURL);
      // The path is put in place before at_urlmap runs, so a hook set there finds the new path
      // already. cbPathBuff bounds the write: snprintf cuts a longer path to fit, NUL included.
      if (!map_to.empty()) std::snprintf(m->pszPhysicalPath, (size_t)m->cbPathBuff, "%s", map_to.c_str());
      return at_urlmap != nullptr ? at_urlmap(pfc, m) : SF_STATUS_REQ_NEXT_NOTIFICATION;
    }
    default:
      seen.push_back("other");
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
}

// Serves twice: as the flags the scripted filter asks for, and as the bits load_group_filter
// expects in filter_nevent after the load.
constexpr DWORD kAllThree = SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_AUTHENTICATION | SF_NOTIFY_URL_MAP;

// Plays the shared memory of a running server: _shmc points at vectors the fixture owns, with two
// server groups and one virtual host, and this process belongs to group 0. A test lists filters in
// the filter_ind arrays through add_filter and then calls srv_filt_init. To change the lists, the
// tests call isapi_filt_terminate first and load again.
class CravelFilterTest : public CravelTest {
 protected:
  system_info_t sys{};
  std::vector<svg_info_t> svgs;
  std::vector<vhost_info_t> vhosts;
  std::vector<filter_info_t> filters;
  void *handle = nullptr;
  ov_test_filter_hooks *hooks = nullptr;

  void SetUp() override {
    CravelTest::SetUp();
    // Opening the same path again in one process gives the object already loaded, so the hooks
    // written here are the ones the server's own load of that path meets.
    handle = dlopen(OV_FILTER_SCRIPTED_PATH, RTLD_NOW);
    ASSERT_NE(handle, nullptr) << dlerror();
    hooks = static_cast<ov_test_filter_hooks *>(dlsym(handle, "ov_test_hooks"));
    ASSERT_NE(hooks, nullptr);
    *hooks = ov_test_filter_hooks{};
    hooks->rows = 1;
    hooks->version_result[0] = TRUE;
    hooks->flags[0] = kAllThree;
    hooks->proc = proc;
    // These variables live at file scope and outlast a test, so what the test before left in them
    // is dropped here.
    seen.clear();
    at_preproc = nullptr;
    at_authent = nullptr;
    at_urlmap = nullptr;
    map_to.clear();
    svgs.assign(2, svg_info_t{});
    vhosts.assign(1, vhost_info_t{});
    // -1 marks a free slot. The zeros left by value-initialization will not do, because 0 is the
    // index add_filter returns for its first record.
    for (auto *list : {svgs[0].filter_ind, svgs[1].filter_ind, vhosts[0].filter_ind, node->filter_ind})
      for (int k = 0; k < 64; ++k) list[k] = -1;
    svgs[0].authent_ind = svgs[1].authent_ind = -1;
    node->svg_count = 2;
    node->vhost_count = 1;
    _shmc.sysinfo = &sys;
    _shmc.svg = svgs.data();
    _shmc.vhost = vhosts.data();
    my_svgi = 0;
    // The script prints its name and the X-Filter request header: RAN in a reply proves that the
    // program ran, and the text after X= shows what a filter added.
    script("ok.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nRAN %s X=%s\\n' \"$SCRIPT_NAME\" \"$HTTP_X_FILTER\"\n");
  }
  // Filters are terminated first, while _shmc still points at the lists and handle still holds the
  // object. The vectors die with the fixture, so the pointers to them are cleared.
  void TearDown() override {
    isapi_filt_terminate();
    ovhttp_hooks_install({});
    CravelTest::TearDown();
    _shmc.sysinfo = nullptr;
    _shmc.svg = nullptr;
    _shmc.vhost = nullptr;
    _shmc.filter = nullptr;
    my_svgi = -1;
    // gtest runs TearDown after a fatal failure in SetUp too, so handle may still be null.
    if (handle != nullptr) dlclose(handle);
  }
  // A FILTER record for path; its index.
  int add_filter(const std::string &path, int options = 0) {
    filter_info_t f{};
    std::snprintf(f.name, sizeof f.name, "f%zu", filters.size());
    std::snprintf(f.realpath, sizeof f.realpath, "%s", path.c_str());
    f.options = options;
    filters.push_back(f);
    sys.filter_count = (int)filters.size();
    // push_back can move the records, so the pointer is taken again after each one.
    _shmc.filter = filters.data();
    return (int)filters.size() - 1;
  }
  // The scripted filter listed by this process's group, loaded as the server does at start-up.
  void load_group_filter() {
    svgs[0].filter_ind[0] = add_filter(OV_FILTER_SCRIPTED_PATH);
    ASSERT_EQ(srv_filt_init(nullptr), 1);
    ASSERT_EQ(filter_nevent & kAllThree, kAllThree);
  }
  // Filters chained for PREPROC_HEADERS, as section:index words.
  static std::vector<std::string> chained() {
    // The words keep the order of the chain, so comparing them also checks which filter comes
    // first. Section 2 is shown with its virtual host index, the others with svgi: "4:0" is group
    // 0 and "1:-1" the node, which has no group.
    std::vector<std::string> out;
    for (auto *n = GLOBAL_ISAPI_FILTER.chain.preProcessHeaderFilterChainHead; n != nullptr; n = n->nextNode)
      out.push_back(std::to_string(n->filter->section) + ":" +
                    std::to_string(n->filter->section == 2 ? n->filter->vhosti : n->filter->svgi));
    return out;
  }
  std::string copy_filter(const std::string &name, mode_t mode) {
    const std::string p = dir + name;
    std::ifstream in(OV_FILTER_SCRIPTED_PATH, std::ios::binary);
    // The temporary stream closes at the end of this statement, so the copy is complete before it
    // is loaded. chmod then sets the exact mode, free of the umask that applied when the file was
    // created.
    std::ofstream(p, std::ios::binary) << in.rdbuf();
    chmod(p.c_str(), mode);
    return p;
  }
};

TEST_F(CravelFilterTest, LoadsOwnGroupVhostsAndNodeButNotOtherGroupsOrHandlerOnlyFilters) {
  const int f = add_filter(OV_FILTER_SCRIPTED_PATH);
  const int handler_only = add_filter(OV_FILTER_SCRIPTED_PATH, ISAPI_FILTER_HANDLER_ONLY);
  svgs[0].filter_ind[0] = handler_only;
  svgs[0].filter_ind[1] = f;
  svgs[1].filter_ind[0] = f;  // another group's: never this process's
  vhosts[0].filter_ind[0] = f;
  node->filter_ind[0] = f;
  ASSERT_EQ(srv_filt_init(nullptr), 1);
  // Record f is listed in four places and chained for three: group 0, the virtual host and the
  // node, in that order. Each listing counts as a filter of its own, hence three version calls for
  // one record.
  EXPECT_EQ(chained(), (std::vector<std::string>{"4:0", "2:0", "1:-1"}));
  EXPECT_EQ(filter_type, ISAPI_SECTION_SVRGROUP | ISAPI_SECTION_VHOST | ISAPI_SECTION_NODE);
  EXPECT_EQ(hooks->version_calls, 3) << "the handler-only filter is not even asked for its version";

  // The second load must work filter_type out afresh, without the bits of the first. The
  // handler-only filter is still in slot 0 of the group, so the result also shows that such an
  // entry does not set the group's bit.
  isapi_filt_terminate();
  svgs[0].filter_ind[1] = -1;
  vhosts[0].filter_ind[0] = -1;
  ASSERT_EQ(srv_filt_init(nullptr), 1);
  EXPECT_EQ(filter_type, ISAPI_SECTION_NODE);
}

TEST_F(CravelFilterTest, RefusesFilterObjectsOthersCouldHaveChanged) {
  struct Row {
    const char *name;
    mode_t mode;
    bool loads;
  } cases[] = {
      {"private.so", 0755, true},
      {"group-writable.so", 0775, false},
      {"world-writable.so", 0757, false},
  };
  for (const Row &row : cases) {
    for (int k = 0; k < 64; ++k) node->filter_ind[k] = -1;
    filters.clear();
    node->filter_ind[0] = add_filter(copy_filter(row.name, row.mode));
    // A refused object does not fail the start-up: the result is 1 for all three modes, and only
    // the length of the chain tells them apart. 0775 adds the group's write bit to 0755, and 0757
    // the one for others.
    ASSERT_EQ(srv_filt_init(nullptr), 1);
    EXPECT_EQ(chained().size(), row.loads ? 1u : 0u) << row.name;
    isapi_filt_terminate();
  }
}

TEST_F(CravelFilterTest, EventsRunInOrderAndAPreprocHeaderReachesTheScript) {
  load_group_filter();
  at_preproc = [](HTTP_FILTER_CONTEXT *pfc, HTTP_FILTER_PREPROC_HEADERS *p) -> DWORD {
    p->AddHeader(pfc, (LPSTR) "X-Filter:", (LPSTR) "added");
    // The line is handed over before the program has run, so the server has to hold it and merge
    // it into the header made from the script's output.
    pfc->AddResponseHeaders(pfc, (LPSTR) "X-From-Filter: yes\r\n", 0);
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  };
  const std::string reply = joined(serve(Request("GET", "/cgi-bin/ok.cgi")));
  EXPECT_EQ(seen, (std::vector<std::string>{"preproc", "authent", "urlmap /cgi-bin/ok.cgi"}));
  // rfind with position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_NE(reply.find("RAN /cgi-bin/ok.cgi X=added"), std::string::npos) << reply;
  EXPECT_NE(reply.find("X-From-Filter: yes\r\n"), std::string::npos) << reply;
}

TEST_F(CravelFilterTest, AFilterAnswerOrFailureReplacesTheProgram) {
  load_group_filter();
  struct Row {
    const char *what;
    DWORD (*authent)(HTTP_FILTER_CONTEXT *, HTTP_FILTER_AUTHENT *);
    int msgtype;
    const char *status_line;  // start of the reply, null: header only
  } cases[] = {
      {"refusal with its own reply",
       [](HTTP_FILTER_CONTEXT *pfc, HTTP_FILTER_AUTHENT *) -> DWORD {
         // The status goes in the third argument and the extra header lines in the fourth, cast to
         // fit its type. The empty line closes the header, so the reply is whole and the
         // connection can be kept, unlike in the two rows below.
         pfc->ServerSupportFunction(pfc, SF_REQ_SEND_RESPONSE_HEADER, (PVOID) "401 Unauthorized",
                                    (LPDWORD) "WWW-Authenticate: Basic realm=\"f\"\r\n\r\n", nullptr);
         return SF_STATUS_REQ_FINISHED;
       },
       OVREPLY_KEEP, "HTTP/1.1 401"},
      {"error", [](HTTP_FILTER_CONTEXT *, HTTP_FILTER_AUTHENT *) -> DWORD { return SF_STATUS_REQ_ERROR; },
       OVREPLY_CLOSE, "HTTP/1.1 500"},
      {"finished without a reply", [](HTTP_FILTER_CONTEXT *, HTTP_FILTER_AUTHENT *) -> DWORD {
         return SF_STATUS_REQ_FINISHED;
       },
       OVREPLY_CLOSE, nullptr},
  };
  for (const Row &row : cases) {
    seen.clear();
    at_authent = row.authent;
    const auto got = serve(Request("GET", "/cgi-bin/ok.cgi"));
    // got.back() needs at least one message. The last one tells whether the connection is kept or
    // closed.
    ASSERT_FALSE(got.empty()) << row.what;
    EXPECT_EQ(got.back().h.msgtype, row.msgtype) << row.what;
    const std::string reply = joined(got);
    if (row.status_line != nullptr)
      EXPECT_EQ(reply.rfind(row.status_line, 0), 0u) << row.what << ": " << reply;
    else
      EXPECT_EQ(reply, "") << row.what;
    EXPECT_EQ(reply.find("RAN"), std::string::npos) << row.what << ": the program must not run";
    EXPECT_EQ(seen, (std::vector<std::string>{"preproc", "authent"})) << row.what << ": URL_MAP comes after";
  }
}

TEST_F(CravelFilterTest, UrlMapChoosesTheProgramAndItsPathIsChecked) {
  load_group_filter();
  script("real.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nREAL\\n'\n");
  script("plain.txt", "not a program\n", 0644);
  mkdir((docroot + "/cgi-bin/dir").c_str(), 0755);
  struct Row {
    const char *url;
    std::string map;
    const char *expect;  // start of the reply, or a text it holds
  } cases[] = {
      {"/cgi-bin/missing.cgi", docroot + "/cgi-bin/real.cgi", "REAL"},
      {"/cgi-bin/ok.cgi", docroot + "/cgi-bin/real.cgi", "REAL"},
      {"/cgi-bin/ok.cgi", docroot + "/cgi-bin/nothing.cgi", "HTTP/1.1 404"},
      {"/cgi-bin/ok.cgi", docroot + "/cgi-bin/plain.txt", "HTTP/1.1 403"},
      {"/cgi-bin/ok.cgi", docroot + "/cgi-bin/dir", "HTTP/1.1 406"},
      {"/cgi-bin/missing.cgi", "", "HTTP/1.1 404"},
  };
  for (const Row &row : cases) {
    seen.clear();
    map_to = row.map;
    const std::string reply = joined(serve(Request("GET", row.url)));
    EXPECT_NE(reply.find(row.expect), std::string::npos) << row.url << " -> " << row.map << ": " << reply;
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2], std::string("urlmap ") + row.url);
  }
}

TEST_F(CravelFilterTest, ARedirectedRequestIsNotShownToTheFiltersAgain) {
  load_group_filter();
  Request r("GET", "/cgi-bin/ok.cgi");
  // This status marks the request as the target of an internal redirect. Header lines collected
  // before it travel in hdrs_out and must still reach the client.
  r.rq.redirect_status = 200;
  r.rq.hdrs_out = r.add("X-Carried: yes\r\n");
  const std::string reply = joined(serve(r));
  EXPECT_NE(reply.find("RAN /cgi-bin/ok.cgi"), std::string::npos) << reply;
  EXPECT_NE(reply.find("X-Carried: yes\r\n"), std::string::npos) << reply;
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(seen.empty()) << seen.front();
}

}  // namespace
