#pragma once
// The PROXY_SSL section (the back-end side of TLS), one row per keyword in keyword order; columns
// as in the KIV_THREAD table (ovcfg_kiv_thread_fields.h). Copy CX: the TLS copy PROXY_SSL shares
// with SSL. The report column is all RNONE: the report names the files first in the JSON and the
// verification settings first on the console, an order no single row list gives, so
// cfg_proxy_ssl writes the section itself.
// clang-format off
#define OV_PROXY_SSL_FIELDS(X) \
  X(Name,                 STRING,  1, 32,   CODE,   NOF,                      nullptr,     nullptr, CX, RNONE, nullptr, "Name that ProxySslName of a REVERSE_PROXY or APIGW refers to.") \
  X(CACertificatePath,    LITERAL, 0, 256,  PATH,   F(szCACertificatePath),   nullptr,     nullptr, CX, RNONE, nullptr, "Directory of CA certificates that verify back-end certificates.") \
  X(CACertificateFile,    LITERAL, 0, 256,  CODE,   NOF,                      nullptr,     nullptr, CX, RNONE, nullptr, "File of CA certificates that verify back-end certificates.") \
  X(CertificateFile,      LITERAL, 0, 256,  CODE,   NOF,                      nullptr,     nullptr, CT(szCertificateFile, szCertificateFile), RNONE, nullptr, "Client certificate (PEM) shown to back ends that ask for one.") \
  X(CertificateChainFile, LITERAL, 0, 256,  CODE,   NOF,                      nullptr,     nullptr, CX, RNONE, nullptr, "Intermediate certificates sent after the client certificate.") \
  X(CertificateKeyFile,   LITERAL, 0, 256,  CODE,   NOF,                      nullptr,     nullptr, CT(szKeyFile, szKeyFile), RNONE, nullptr, "Private key of the client certificate (PEM); readable by the node's user only.") \
  X(PassPhraseDialog,     LITERAL, 0, 256,  CODE,   NOF,                      nullptr,     nullptr, CX, RNONE, nullptr, "Where the pass phrase of an encrypted key comes from (file: or exec:).") \
  X(VerifyDepth,          NUMBER,  0, -1,   NONNEG, F(nVerifyDepth),          "CFL-00254", nullptr, CX, RNONE, "0", "Longest back-end certificate chain accepted.") \
  X(Verify,               NUMBER,  1, -1,   CODE,   NOF,                      nullptr,     nullptr, CI(nVerify, nVerify), RNONE, nullptr, "Whether the back end's certificate is checked; 0 does not check it.") \
  X(Protocols,            LITERAL, 0, 256,  CODE,   NOF,                      nullptr,     nullptr, CX, RNONE, nullptr, "TLS versions offered to back ends, such as \"TLSv1.2, TLSv1.3\".") \
  X(RequiredCiphers,      LITERAL, 0, 1024, CODE,   NOF,                      nullptr,     nullptr, CX, RNONE, nullptr, "Cipher list for TLS 1.2 and earlier.") \
  X(RequiredCiphersV1_3,  LITERAL, 0, 1024, CODE,   NOF,                      nullptr,     nullptr, CX, RNONE, nullptr, "Cipher suites for TLS 1.3.") \
  X(CheckPeerCN,          YESNO,   0, -1,   CODE,   NOF,                      nullptr,     nullptr, CI(nCheckPeerCN, nCheckPeerCN), RNONE, nullptr, "Y checks that the back end's certificate names the host connected to.") \
  X(Options,              LITERAL, 0, 256,  CODE,   NOF,                      nullptr,     nullptr, CX, RNONE, nullptr, "TLS options used towards back ends.") \
  X(CheckPeerValidPeriod, YESNO,   0, -1,   FLAG,   F(nCheckPeerValidPeriod), nullptr,     nullptr, CI(nCheckPeerValidPeriod, nCheckPeerValidPeriod), RNONE, nullptr, "Y refuses a back-end certificate outside its validity period.") \
  X(SSLStapling,          YESNO,   0, -1,   FLAG,   F(stapling),              nullptr,     nullptr, CX, RNONE, nullptr, "Y asks back ends for a stapled OCSP response.")
// clang-format on
