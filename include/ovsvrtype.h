#pragma once
// Server types: the values of SvrType in SVRGROUP, SERVER, URI, ALIAS and EXT records and of the
// `svrtype` fields of the image. Bit values, so a set of types fits one word.

enum ov_svrtype : int {
  SVRTYPE_HTML = 1,       // the handler's static server
  SVRTYPE_CGI = 2,
  SVRTYPE_SSI = 4,
  SVRTYPE_PHP = 8,
  SVRTYPE_ZSV = 16,       // engine connector (Java engines)
  SVRTYPE_FILTER = 32,    // ISAPI filters
  SVRTYPE_PYTHON = 64,
  SVRTYPE_WEBSTD = 256,
  SVRTYPE_QSP = 4096,
  SVRTYPE_RPROXY = 8192,
};

// Option bits of a SERVER record (its Options words).
enum ov_svr_option : int {
  SVR_OPT_BLOCKLISTEN = 0x4,
  SVR_OPT_IMAGECOMPRESS = 0x10,
  SVR_OPT_SECURITYHOLE_PASS_AUTH = 0x20,
  SVR_OPT_NOTIFY_CLIENT_CLOSE = 0x40,
  SVR_OPT_BLOCKLISTEN_CLOSE_CLIENTS = 0x80,
  SVR_OPT_503_ON_SUSPEND = 0x100,
  SVR_OPT_PASS_ORIGINAL_URI = 0x200,
  SVR_OPT_ALL_SERVERS = 0x400,  // FILTER servers: the filters apply to every server kind
};
