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
