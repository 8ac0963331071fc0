// ISAPI filter host: loading real filter modules, the chains, per-request selection, the answers
// of HttpFilterProc and the replies filters finish.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <cerrno>
#include <string>
#include <vector>

#include "filter_test_hooks.h"
#include "ovhttp_hooks.h"
#include "test_ovisapi_fixture.h"
#include "test_ovlog_util.h"

using namespace isapi_test;

// The replies the host hands to the client writer, in place of the handler's writer.
static std::vector<std::string> sent_replies;
static std::vector<header_t> sent_headers;

static int capture_reply(kivc_t *, header_t *hp) {
  sent_replies.emplace_back(reinterpret_cast<char *>(hp + 1), static_cast<size_t>(hp->svci.len));
  sent_headers.push_back(*hp);
  OVMEM_FREE(hp);
  return 0;
}

namespace {

// Which filter records were called, in order, named by where they were listed.
std::vector<std::string> calls;

std::string who(HTTP_FILTER_CONTEXT *pfc) {
  auto *fid = static_cast<isapi_fid_t *>(pfc->ServerContext);
  std::string s = fid->section == 4 ? "group" + std::to_string(fid->svgi)
                  : fid->section == 2 ? "vhost" + std::to_string(fid->vhosti)
                                      : "node";
  if ((fid->flags & SF_NOTIFY_ORDER_MASK) == SF_NOTIFY_ORDER_HIGH) s += "-high";
  return s;
}

DWORD record_and_go_on(HTTP_FILTER_CONTEXT *pfc, DWORD, VOID *) {
  calls.push_back(who(pfc));
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

class FilterHost : public IsapiImage {
 protected:
  void SetUp() override {
    IsapiImage::SetUp();
    handle_ = dlopen(OV_FILTER_SCRIPTED_PATH, RTLD_NOW);
    ASSERT_NE(handle_, nullptr) << dlerror();
    hooks_ = static_cast<ov_test_filter_hooks *>(dlsym(handle_, "ov_test_hooks"));
    ASSERT_NE(hooks_, nullptr);
    *hooks_ = ov_test_filter_hooks{};
    hooks_->rows = 1;
    hooks_->version_result[0] = TRUE;
    hooks_->flags[0] = SF_NOTIFY_PREPROC_HEADERS;
    ovhttp_hooks_install({.ready_for_send_to_cli = capture_reply});
    calls.clear();
    sent_replies.clear();
    sent_headers.clear();
    for (int i = 0; i < 8; ++i) set_filter(i, OV_FILTER_SCRIPTED_PATH);
  }
  void TearDown() override {
    IsapiImage::TearDown();
    ovhttp_hooks_install({});
    if (handle_ != nullptr) dlclose(handle_);
  }

  // Flags GetFilterVersion answers with, one row per load in load order.
  void flags(std::vector<DWORD> rows) {
    hooks_->rows = static_cast<int>(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      hooks_->flags[i] = rows[i];
      hooks_->version_result[i] = TRUE;
    }
  }

  int notify(kivc_t *c, int event = SF_NOTIFY_PREPROC_HEADERS) { return isapi_filt_handler(c, c->rhp, event); }

  void *handle_ = nullptr;
  ov_test_filter_hooks *hooks_ = nullptr;
};

TEST_F(FilterHost, LoadRefusalsAndAcceptance) {
  struct Row {
    const char *what;
    const char *path;
    BOOL version_result;
    DWORD flags;
    const char *code;  // null: accepted
  } rows[] = {
      {"missing file", "/nonexistent/filter.so", TRUE, 0, "[COM-00155]"},
      {"unresolved symbol (immediate binding)", OV_FILTER_UNRESOLVED_PATH, TRUE, 0, "[COM-00155]"},
      {"no GetFilterVersion", OV_FILTER_NO_VERSION_PATH, TRUE, 0, "[COM-00159]"},
      {"no HttpFilterProc", OV_FILTER_NO_PROC_PATH, TRUE, 0, "[COM-00158]"},
      {"GetFilterVersion gives 2", OV_FILTER_SCRIPTED_PATH, 2, SF_NOTIFY_PREPROC_HEADERS, "[COM-00157]"},
      {"GetFilterVersion gives 0", OV_FILTER_SCRIPTED_PATH, FALSE, SF_NOTIFY_PREPROC_HEADERS, "[COM-00157]"},
      {"every event: 0xBF80", OV_FILTER_SCRIPTED_PATH, TRUE, 0xBF80, "[COM-00156]"},
      {"0xBF82 is not 0xBF80", OV_FILTER_SCRIPTED_PATH, TRUE, 0xBF82, nullptr},
      {"no TerminateFilter", OV_FILTER_NO_TERM_PATH, TRUE, 0, nullptr},
  };
  for (const Row &row : rows) {
    *hooks_ = ov_test_filter_hooks{};
    hooks_->rows = 1;
    hooks_->version_result[0] = row.version_result;
    hooks_->flags[0] = row.flags;
    hooks_->server_version_seen = -7;
    isapi_fid_t *fid{};
    const std::string out = ovtest::capture_stdout([&] { fid = filter_load(row.path); });
    if (row.code != nullptr) {
      EXPECT_EQ(fid, nullptr) << row.what;
      EXPECT_NE(out.find(row.code), std::string::npos) << row.what << ": " << out;
    } else {
      ASSERT_NE(fid, nullptr) << row.what << ": " << out;
      EXPECT_EQ(fid->pfc->cbSize, 72) << row.what;
      EXPECT_EQ(fid->pfc->Revision, 0x40000) << row.what;
      EXPECT_EQ(fid->pfc->ServerContext, fid) << row.what;
    }
    if (row.path == std::string(OV_FILTER_SCRIPTED_PATH)) {
      EXPECT_EQ(hooks_->server_version_seen, 0) << row.what << ": the version record reaches the filter zeroed";
    }
    if (row.flags == 0xBF80) {
      EXPECT_EQ(hooks_->terminate_calls, 1) << "a refused filter is terminated before unloading";
      EXPECT_NE(out.find("events=0xbf80"), std::string::npos) << out;
    }
    isapi_filt_terminate();
  }
}

TEST_F(FilterHost, DefaultsGoIntoFlagsAndChains) {
  flags({SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_AUTHENTICATION});
  isapi_fid_t *fid = filter_load(OV_FILTER_SCRIPTED_PATH);
  ASSERT_NE(fid, nullptr);
  EXPECT_EQ(fid->flags, SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_AUTHENTICATION | SF_NOTIFY_NONSECURE_PORT |
                            SF_NOTIFY_ORDER_LOW);
  EXPECT_EQ(GLOBAL_ISAPI_FILTER.chain.preProcessHeaderFilterChainHead->filter, fid);
  EXPECT_EQ(GLOBAL_ISAPI_FILTER.chain.authentication->filter, fid);
  EXPECT_EQ(GLOBAL_ISAPI_FILTER.chain.url_map, nullptr);
}

TEST_F(FilterHost, GroupBeforeNodeAtEqualPriorityAndHighPriorityFirst) {
  svg_[0].filter_ind[0] = 0;
  node_->filter_ind[0] = 1;
  node_->filter_ind[1] = 2;
  flags({SF_NOTIFY_PREPROC_HEADERS, SF_NOTIFY_PREPROC_HEADERS,
         SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_ORDER_HIGH});
  ASSERT_EQ(isapi_filt_init(), 1);
  EXPECT_EQ(hooks_->version_calls, 3);
  EXPECT_NE(filter_nevent & SF_NOTIFY_PREPROC_HEADERS, 0);
  hooks_->proc = record_and_go_on;

  auto c = make_conn("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  c->rhp->rcode = 0;  // server group 0
  EXPECT_EQ(notify(c.get()), 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"node-high", "group0", "node"}));

  calls.clear();
  c->rhp->rcode = 1;  // another server group: its filters are skipped
  EXPECT_EQ(notify(c.get()), 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"node-high", "node"}));

  calls.clear();
  c->rhp->rcode = -1;
  EXPECT_EQ(notify(c.get()), 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"node-high", "node"}));
}

TEST_F(FilterHost, VhostFilterSkippedForOtherHosts) {
  vhost_[1].filter_ind[0] = 0;
  node_->filter_ind[0] = 1;
  flags({SF_NOTIFY_PREPROC_HEADERS});
  ASSERT_EQ(isapi_filt_init(), 1);
  hooks_->proc = record_and_go_on;
  for (int v : {1, 2, -1}) {
    auto c = make_conn("GET /a HTTP/1.1\r\n\r\n");
    rq(c->rhp)->vhosti = v;
    calls.clear();
    EXPECT_EQ(notify(c.get()), 1);
    if (v == 1)
      EXPECT_EQ(calls, (std::vector<std::string>{"vhost1", "node"}));
    else
      EXPECT_EQ(calls, (std::vector<std::string>{"node"})) << "vhost " << v;
  }
}

TEST_F(FilterHost, PortKindComesFromTheConnectionNotTheScheme) {
  node_->filter_ind[0] = 0;  // secure only
  node_->filter_ind[1] = 1;  // no port bit: non-secure only
  flags({SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_SECURE_PORT, SF_NOTIFY_PREPROC_HEADERS});
  ASSERT_EQ(isapi_filt_init(), 1);
  static std::vector<int> secure_seen;
  secure_seen.clear();
  hooks_->proc = [](HTTP_FILTER_CONTEXT *pfc, DWORD, VOID *) -> DWORD {
    auto *fid = static_cast<isapi_fid_t *>(pfc->ServerContext);
    secure_seen.push_back((fid->flags & SF_NOTIFY_SECURE_PORT) ? 1 : 2);
    secure_seen.push_back(pfc->fIsSecurePort);
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  };
  auto plain = make_conn("GET https://h/a HTTP/1.1\r\n\r\n");
  ASSERT_EQ(str(plain->rhp, rq(plain->rhp)->uri[KIVP_URI_SCHEME]), "https");
  EXPECT_EQ(notify(plain.get()), 1);
  EXPECT_EQ(secure_seen, (std::vector<int>{2, 0})) << "an https URI on a plain connection reaches no secure filter";

  secure_seen.clear();
  auto tls = make_conn("GET /a HTTP/1.1\r\n\r\n", true);
  EXPECT_EQ(notify(tls.get()), 1);
  EXPECT_EQ(secure_seen, (std::vector<int>{1, 1}));
}

TEST_F(FilterHost, FilterServerOptionAppliesFiltersToEveryServerKind) {
  svr_[1].svrtype = 32;
  svr_[1].options = 0x400;
  ASSERT_EQ(isapi_filt_init(), 1);
  EXPECT_EQ(filter_all_servers, 0) << "no FILTER-type server group: the option is not looked at";
  isapi_filt_terminate();
  svg_[2].svrtype = 32;
  ASSERT_EQ(isapi_filt_init(), 1);
  EXPECT_EQ(filter_all_servers, 0x400);
  isapi_filt_terminate();
  svr_[1].options = 0x401 & ~0x400;
  ASSERT_EQ(isapi_filt_init(), 1);
  EXPECT_EQ(filter_all_servers, 0);
}

TEST_F(FilterHost, SendResponseOnlyFilterIsLoadedTerminatedNeverCalled) {
  node_->filter_ind[0] = 0;
  flags({SF_NOTIFY_SEND_RESPONSE});
  ASSERT_EQ(isapi_filt_init(), 1);
  hooks_->proc = record_and_go_on;
  auto c = make_conn("GET /a HTTP/1.1\r\n\r\n");
  for (int e : {SF_NOTIFY_PREPROC_HEADERS, SF_NOTIFY_AUTHENTICATION, SF_NOTIFY_URL_MAP, SF_NOTIFY_SEND_RESPONSE})
    EXPECT_EQ(notify(c.get(), e), 1);
  EXPECT_TRUE(calls.empty());
  isapi_filt_terminate();
  EXPECT_EQ(hooks_->terminate_calls, 1);
}

TEST_F(FilterHost, UnloadTerminatesOncePerLoadedRecord) {
  svg_[2].filter_ind[0] = 0;
  vhost_[0].filter_ind[0] = 1;
  node_->filter_ind[0] = 2;
  node_->filter_ind[1] = 3;
  flags({SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_AUTHENTICATION | SF_NOTIFY_URL_MAP, 0});
  ASSERT_EQ(isapi_filt_init(), 1);
  EXPECT_EQ(hooks_->version_calls, 4);
  EXPECT_EQ(isapi_filt_terminate(), 1);
  EXPECT_EQ(hooks_->terminate_calls, 4) << "one call per record, whatever chains hold it";
  EXPECT_EQ(filter_nevent, 0);
  EXPECT_EQ(GLOBAL_ISAPI_FILTER.chain.preProcessHeaderFilterChainHead, nullptr);
}

TEST_F(FilterHost, ErrorResultGives500WithLastSystemError) {
  node_->filter_ind[0] = 0;
  ASSERT_EQ(isapi_filt_init(), 1);
  for (DWORD result : {static_cast<DWORD>(SF_STATUS_REQ_ERROR), static_cast<DWORD>(SF_STATUS_REQ_READ_NEXT),
                       static_cast<DWORD>(12345)}) {
    static DWORD answer;
    answer = result;
    hooks_->proc = [](HTTP_FILTER_CONTEXT *pfc, DWORD, VOID *) -> DWORD {
      DWORD n = 3;
      pfc->WriteClient(pfc, const_cast<char *>("abc"), &n, 0);  // a reply under way is dropped
      errno = 13;
      return answer;
    };
    auto c = make_conn("GET /a HTTP/1.1\r\n\r\n");
    EXPECT_EQ(notify(c.get()), -1) << result;
    EXPECT_EQ(c->http_status, 500);
    ASSERT_NE(c->errmsg, nullptr);
    EXPECT_STREQ(c->errmsg, "[ERR-00033] Error. {last sys error=13}");
    EXPECT_NE(c->rhp, nullptr) << "the caller still sends the error reply for the request";
  }
  EXPECT_TRUE(sent_replies.empty());
}

TEST_F(FilterHost, FinishedWithoutReplySendsNothing) {
  node_->filter_ind[0] = 0;
  ASSERT_EQ(isapi_filt_init(), 1);
  hooks_->proc = [](HTTP_FILTER_CONTEXT *, DWORD, VOID *) -> DWORD { return SF_STATUS_REQ_FINISHED_KEEP_CONN; };
  auto c = make_conn("GET /a HTTP/1.1\r\n\r\n");
  EXPECT_EQ(notify(c.get()), 0);
  EXPECT_TRUE(sent_replies.empty());
}

TEST_F(FilterHost, HandledStopsTheChain) {
  node_->filter_ind[0] = 0;
  node_->filter_ind[1] = 1;
  ASSERT_EQ(isapi_filt_init(), 1);
  hooks_->proc = [](HTTP_FILTER_CONTEXT *pfc, DWORD, VOID *) -> DWORD {
    calls.push_back(who(pfc));
    return SF_STATUS_REQ_HANDLED_NOTIFICATION;
  };
  auto c = make_conn("GET /a HTTP/1.1\r\n\r\n");
  EXPECT_EQ(notify(c.get()), 1);
  EXPECT_EQ(calls.size(), 1u);
}

DWORD redirect_302(HTTP_FILTER_CONTEXT *pfc, DWORD, VOID *) {
  if (!pfc->ServerSupportFunction(pfc, SF_REQ_SEND_RESPONSE_HEADER, const_cast<char *>("302 Moved"),
                                  reinterpret_cast<LPDWORD>(const_cast<char *>("Location: http://h/b\r\n\r\n")),
                                  nullptr))
    return SF_STATUS_REQ_ERROR;
  DWORD n = 5;
  if (!pfc->WriteClient(pfc, const_cast<char *>("moved"), &n, 0) || n != 5) return SF_STATUS_REQ_ERROR;
  return SF_STATUS_REQ_FINISHED;
}

TEST_F(FilterHost, FinishedReplyGetsItsContentLength) {
  node_->filter_ind[0] = 0;
  ASSERT_EQ(isapi_filt_init(), 1);
  hooks_->proc = redirect_302;
  auto c = make_conn("GET /a.html HTTP/1.1\r\nHost: h\r\n\r\n");
  c->rhp->seqno = 77;
  c->rhp->clid = 4242;
  header_t *request = c->rhp;
  EXPECT_EQ(notify(c.get()), 0);
  ASSERT_EQ(sent_replies.size(), 1u);
  EXPECT_EQ(sent_replies[0],
            "HTTP/1.1 302 Moved\r\n"
            "Date: Sat, 04 Jul 2020 04:05:20 GMT\r\n"
            "Server: Orvane\r\n"
            "Location: http://h/b\r\n"
            "Content-Type: text/html\r\n"
            "Content-Length: 5\r\n"
            "\r\n"
            "moved");
  EXPECT_EQ(sent_headers[0].seqno, 77);
  EXPECT_EQ(sent_headers[0].clid, 4242);
  EXPECT_EQ(sent_headers[0].clen, 5) << "the access log learns the body length";
  EXPECT_EQ(c->logged, 1);
  EXPECT_EQ(c->http_status, 302);
  EXPECT_EQ(c->rhp, nullptr);
  EXPECT_EQ(c->saved_rhp, request) << "PREPROC_HEADERS keeps the request for the access log";
}

TEST_F(FilterHost, HeadReplyHasNoBody) {
  node_->filter_ind[0] = 0;
  flags({SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_AUTHENTICATION});
  ASSERT_EQ(isapi_filt_init(), 1);
  hooks_->proc = [](HTTP_FILTER_CONTEXT *pfc, DWORD, VOID *) -> DWORD {
    pfc->ServerSupportFunction(pfc, SF_REQ_SEND_RESPONSE_HEADER, nullptr, nullptr, nullptr);
    DWORD n = 8;
    pfc->WriteClient(pfc, const_cast<char *>("12345678"), &n, 0);
    return SF_STATUS_REQ_FINISHED;
  };
  auto c = make_conn("HEAD /a.txt HTTP/1.0\r\n\r\n");
  EXPECT_EQ(notify(c.get(), SF_NOTIFY_AUTHENTICATION), 0);
  ASSERT_EQ(sent_replies.size(), 1u);
  EXPECT_EQ(sent_replies[0],
            "HTTP/1.1 200 OK\r\n"
            "Date: Sat, 04 Jul 2020 04:05:20 GMT\r\n"
            "Server: Orvane\r\n"
            "Connection: close\r\n"
            "Content-Type: text/plain\r\n"
            "Content-Length: 8\r\n"
            "\r\n");
  EXPECT_EQ(c->rhp, nullptr);
  EXPECT_EQ(c->saved_rhp, nullptr) << "after AUTHENTICATION the request is released";
}

TEST_F(FilterHost, AnnouncedLengthLimitsTheBody) {
  node_->filter_ind[0] = 0;
  ASSERT_EQ(isapi_filt_init(), 1);
  static std::vector<DWORD> taken;
  taken.clear();
  hooks_->proc = [](HTTP_FILTER_CONTEXT *pfc, DWORD, VOID *) -> DWORD {
    pfc->ServerSupportFunction(pfc, SF_REQ_SEND_RESPONSE_HEADER, const_cast<char *>("200 OK"),
                               reinterpret_cast<LPDWORD>(const_cast<char *>("Content-Length: 5\r\n\r\n")), nullptr);
    for (int i = 0; i < 2; ++i) {
      DWORD n = 8;
      BOOL ok = pfc->WriteClient(pfc, const_cast<char *>("abcdefgh"), &n, 0);
      taken.push_back(ok ? n : -1);
    }
    return SF_STATUS_REQ_FINISHED;
  };
  auto c = make_conn("GET /a.html HTTP/1.1\r\n\r\n");
  EXPECT_EQ(notify(c.get()), 0);
  EXPECT_EQ(taken, (std::vector<DWORD>{5, 0}));
  ASSERT_EQ(sent_replies.size(), 1u);
  const std::string &r = sent_replies[0];
  EXPECT_EQ(r.substr(r.find("Content-Length")), "Content-Length: 5\r\nContent-Type: text/html\r\n\r\nabcde");
}

TEST_F(FilterHost, ReplyStateDoesNotSurviveIntoTheNextRequest) {
  node_->filter_ind[0] = 0;
  ASSERT_EQ(isapi_filt_init(), 1);
  hooks_->proc = [](HTTP_FILTER_CONTEXT *pfc, DWORD, VOID *) -> DWORD {
    pfc->ServerSupportFunction(pfc, SF_REQ_SEND_RESPONSE_HEADER, const_cast<char *>("200 OK"),
                               reinterpret_cast<LPDWORD>(const_cast<char *>("Content-Length: 2\r\n\r\n")), nullptr);
    return SF_STATUS_REQ_NEXT_NOTIFICATION;  // begun, then passed on
  };
  auto first = make_conn("GET /a HTTP/1.1\r\n\r\n");
  EXPECT_EQ(notify(first.get()), 1);

  static DWORD taken;
  hooks_->proc = [](HTTP_FILTER_CONTEXT *pfc, DWORD, VOID *) -> DWORD {
    DWORD n = 6;
    pfc->WriteClient(pfc, const_cast<char *>("second"), &n, 0);
    taken = n;
    return SF_STATUS_REQ_FINISHED;
  };
  auto second = make_conn("GET /b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(notify(second.get()), 0);
  EXPECT_EQ(taken, 6) << "the earlier request's length limit is gone";
  ASSERT_EQ(sent_replies.size(), 1u);
  EXPECT_EQ(sent_replies[0], "second") << "the earlier request's reply is gone";
}

TEST_F(FilterHost, PreprocEditsReachTheCallerThroughTheConnection) {
  node_->filter_ind[0] = 0;
  ASSERT_EQ(isapi_filt_init(), 1);
  hooks_->proc = [](HTTP_FILTER_CONTEXT *pfc, DWORD event, VOID *record) -> DWORD {
    if (event != SF_NOTIFY_PREPROC_HEADERS) return SF_STATUS_REQ_ERROR;
    auto *pre = static_cast<HTTP_FILTER_PREPROC_HEADERS *>(record);
    const std::string big(20000, 'z');
    if (!pre->SetHeader(pfc, const_cast<char *>("X-Big"), const_cast<char *>(big.c_str()))) return SF_STATUS_REQ_ERROR;
    if (!pre->SetHeader(pfc, const_cast<char *>("url"), const_cast<char *>("/new"))) return SF_STATUS_REQ_ERROR;
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  };
  auto c = make_conn("GET /old HTTP/1.1\r\n\r\n");
  EXPECT_EQ(notify(c.get()), 1);
  EXPECT_EQ(str(c->rhp, rq(c->rhp)->uri[KIVP_URI_PATH]), "/new");
  EXPECT_EQ(str(c->rhp, rq(c->rhp)->rqline), "GET /new HTTP/1.1");
  expect_offsets_inside(c->rhp);
}

TEST_F(FilterHost, AuthenticationRecordCarriesTheCredentials) {
  node_->filter_ind[0] = 0;
  flags({SF_NOTIFY_AUTHENTICATION});
  ASSERT_EQ(isapi_filt_init(), 1);
  static std::string user, password;
  static DWORD user_buff, password_buff;
  hooks_->proc = [](HTTP_FILTER_CONTEXT *, DWORD, VOID *record) -> DWORD {
    auto *a = static_cast<HTTP_FILTER_AUTHENT *>(record);
    user = a->pszUser;
    password = a->pszPassword;
    user_buff = a->cbUserBuff;
    password_buff = a->cbPasswordBuff;
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  };
  auto c = make_conn("GET /a HTTP/1.1\r\n\r\n");
  http_hdr *r = rq(c->rhp);
  r->uri[KIVP_URI_USER] = append(c->rhp, "alice");
  const std::string long_pw(300, 'p');
  r->uri[KIVP_URI_PASSWORD] = append(c->rhp, long_pw);
  EXPECT_EQ(notify(c.get(), SF_NOTIFY_AUTHENTICATION), 1);
  EXPECT_EQ(user, "alice");
  EXPECT_EQ(user_buff, 257);
  EXPECT_EQ(password, long_pw);
  EXPECT_EQ(password_buff, 301) << "a value over 256 characters is passed in place";
}

TEST_F(FilterHost, UrlMapRecordRewritesThePhysicalPath) {
  node_->filter_ind[0] = 0;
  flags({SF_NOTIFY_URL_MAP});
  ASSERT_EQ(isapi_filt_init(), 1);
  hooks_->proc = [](HTTP_FILTER_CONTEXT *pfc, DWORD, VOID *record) -> DWORD {
    auto *m = static_cast<HTTP_FILTER_URL_MAP *>(record);
    if (std::string(m->pszURL) != "/v/a" || m->cbPathBuff != 8260) return SF_STATUS_REQ_ERROR;
    DWORD size = 10;
    char buf[10];
    // No request body is handed out during URL_MAP.
    if (!pfc->ServerSupportFunction(pfc, SF_REQ_READ_CLIENT, buf, &size, nullptr) || size != 0)
      return SF_STATUS_REQ_ERROR;
    std::snprintf(m->pszPhysicalPath, static_cast<size_t>(m->cbPathBuff), "/srv/mapped");
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  };
  auto c = make_conn("POST /v/a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
  std::snprintf(kivc_paths(c.get())->virtualpath, sizeof kivc_paths(c.get())->virtualpath, "/v/a");
  std::snprintf(kivc_paths(c.get())->realpath, sizeof kivc_paths(c.get())->realpath, "/srv/orig");
  EXPECT_EQ(notify(c.get(), SF_NOTIFY_URL_MAP), 1);
  EXPECT_STREQ(kivc_paths(c.get())->realpath, "/srv/mapped");
}

TEST(IsapiUrlMapPath, PhysicalPathCheck) {
  char dir[] = "/tmp/ovisapi-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string exec = std::string(dir) + "/run.cgi", plain = std::string(dir) + "/data.txt";
  std::ofstream(exec) << "#!/bin/sh\n";
  std::ofstream(plain) << "x";
  chmod(exec.c_str(), 0755);
  chmod(plain.c_str(), 0644);
  struct Row {
    std::string path;
    int result, status;
    std::string msg;
  } rows[] = {
      {exec, 1, 0, ""},
      {std::string(dir) + "/missing", -1, 404, "[ERR-00016] The file does not exist. {realpath=" + std::string(dir) + "/missing}"},
      {plain, -1, 403, "[ERR-00018] The file is not executable. {realpath=" + plain + "}"},
      {dir, -1, 406, "[ERR-00034] The file is not a compatible file. {realpath=" + std::string(dir) + "}"},
  };
  for (const Row &row : rows) {
    auto c = make_conn("");
    std::snprintf(kivc_paths(c.get())->realpath, sizeof kivc_paths(c.get())->realpath, "%s", row.path.c_str());
    EXPECT_EQ(isapi_urlmap_path_check(c.get()), row.result) << row.path;
    EXPECT_EQ(c->http_status, row.status) << row.path;
    EXPECT_EQ(c->errmsg != nullptr ? std::string(c->errmsg) : "", row.msg) << row.path;
  }
  unlink(exec.c_str());
  unlink(plain.c_str());
  rmdir(dir);
}

}  // namespace
