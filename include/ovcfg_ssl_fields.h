#pragma once
// The SSL section (the server side of TLS), one row per keyword in keyword order; columns as in
// the KIV_THREAD table (ovcfg_kiv_thread_fields.h). Copy CX: the TLS copy SSL shares with
// PROXY_SSL, or the certificate pairs the image builder copies. The
// report forms as in adm_config_xreport.h.
// clang-format off
#define OV_SSL_FIELDS(X) \
  X(Name,                    STRING,  1, 32,   CODE,   NOF,                     nullptr,     nullptr, CX, RNONE, nullptr, "Name that SslName of a NODE, VHOST, TCPGW or ADMIN refers to.") \
  X(CertificateFile,         LITERAL, 1, 256,  CODE,   NOF,                     nullptr,     nullptr, CX, RCUST(pairs), nullptr, "Server certificate (PEM); intermediates go in CertificateChainFile.") \
  X(CertificateKeyFile,      LITERAL, 1, 256,  CODE,   NOF,                     nullptr,     nullptr, CX, RNONE, nullptr, "Private key of the certificate (PEM); readable by the node's user only.") \
  X(CACertificatePath,       LITERAL, 0, 256,  PATH,   F(szCACertificatePath),  nullptr,     nullptr, CX, RTEXT(szCACertificatePath, "CACertificatePath", "cacertificatepath", CR_BOTH | CR_Q | CR_SET), nullptr, "Directory of CA certificates that verify client certificates.") \
  X(CACertificateFile,       LITERAL, 0, 256,  CODE,   NOF,                     nullptr,     nullptr, CX, RTEXT(szCACertificateFile, "CACertificateFile", "cacertificatefile", CR_BOTH | CR_Q | CR_SET), nullptr, "File of CA certificates that verify client certificates.") \
  X(CertificateChainFile,    LITERAL, 0, 256,  CODE,   NOF,                     nullptr,     nullptr, CX, RTEXT(szCertificateChainFile, "CertificateChainFile", "certificatechainfile", CR_BOTH | CR_Q | CR_SET), nullptr, "Intermediate certificates sent after the server's; without it clients get the leaf only.") \
  X(DHParameter,             LITERAL, 0, 256,  CODE,   NOF,                     nullptr,     nullptr, CT(szDHParameter, szDHParameter), RTEXT(szDHParameter, "DHParameter", "dhparameter", CR_BOTH | CR_Q | CR_SET), nullptr, "File of Diffie-Hellman parameters.") \
  X(VerifyDepth,             NUMBER,  0, -1,   NONNEG, F(nVerifyDepth),         "CFL-00254", nullptr, CX, RROW(RK_NUM, nVerifyDepth, "VerifyDepth", "verifydepth", CR_BOTH), "0", "Longest client certificate chain accepted.") \
  X(VerifyClient,            NUMBER,  0, -1,   CODE,   NOF,                     nullptr,     nullptr, CI(nVerifyClient, nVerifyClient), RROW(RK_NUM, nVerifyClient, "VerifyClient", "verifyclient", CR_BOTH), nullptr, "Whether client certificates are asked for and how they are checked.") \
  X(FakeBasicAuth,           YESNO,   0, -1,   FLAG,   F(bFakeBasicAuth),       nullptr,     nullptr, CI(bFakeBasicAuth, bFakeBasicAuth), RROW(RK_FLAG, bFakeBasicAuth, "FakeBasicAuth", "fakebasicauth", CR_BOTH | CR_EQ1CON), nullptr, "Y makes a verified client certificate's subject the request's user.") \
  X(Protocols,               LITERAL, 0, 256,  CODE,   NOF,                     nullptr,     nullptr, CX, RCUST(protocols), nullptr, "TLS versions offered, such as \"TLSv1.2, TLSv1.3\".") \
  X(RequiredCiphers,         LITERAL, 0, 1024, CODE,   NOF,                     nullptr,     nullptr, CX, RTEXT(szReqCiphers, "RequiredCiphers", "requiredciphers", CR_BOTH | CR_Q | CR_SET), nullptr, "Cipher list for TLS 1.2 and earlier.") \
  X(RequiredCiphersV1_3,     LITERAL, 0, 1024, CODE,   NOF,                     nullptr,     nullptr, CX, RTEXT(szReqCiphersV1_3, "RequiredCiphersV1_3", "requiredciphersv1_3", CR_BOTH | CR_Q | CR_SET), nullptr, "Cipher suites for TLS 1.3.") \
  X(RandomFile,              LITERAL, 0, 256,  CODE,   NOF,                     nullptr,     nullptr, CS(sRandomFile, sRandomFile), RCUST(random), nullptr, "Source of random data read at start.") \
  X(RandomFilePerConnection, LITERAL, 0, 256,  CODE,   NOF,                     nullptr,     nullptr, CS(sRandomFilePC, sRandomFilePC), RCUST(random_pc), nullptr, "Source of random data read per connection.") \
  X(PassPhraseDialog,        LITERAL, 0, 256,  CODE,   NOF,                     nullptr,     nullptr, CX, RCUST(passphrase), nullptr, "Where the pass phrase of an encrypted key comes from (file: or exec:).") \
  X(CryptoDevice,            LITERAL, 0, 256,  CODE,   NOF,                     nullptr,     nullptr, CT(szCryptoDevice, szCryptoDevice) PL("CryptoDevice = \"%s\"\n", r.szCryptoDevice), RCUST(crypto), nullptr, "Hardware crypto engine to use.") \
  X(RenegotiationLevel,      STRING,  0, 256,  CODE,   NOF,                     nullptr,     nullptr, CI(renegotiation_level, renegotiation_level) PL("RenegotiationLevel= %d\n", r.renegotiation_level), RCUST(renegotiation), nullptr, "Whether clients may renegotiate a session.") \
  X(Options,                 LITERAL, 0, 256,  CODE,   NOF,                     nullptr,     nullptr, CX PL("Options = 0x%x\n", (unsigned)r.options), RCUST(options), nullptr, "Environment and checks for scripts, such as StdEnvVars and ExportClientCert.") \
  X(SSLServerCipherPref,     YESNO,   0, -1,   FLAG,   F(bSSLServerCipherPref), nullptr,     nullptr, CI(bSSLServerCipherPref, bSSLServerCipherPref) PL("SSLServerCipherPref = %d \n", r.bSSLServerCipherPref), RROW(RK_FLAG, bSSLServerCipherPref, "SSLServerCipherPref", "sslservercipherpref", CR_BOTH | CR_EQ1CON), nullptr, "Y prefers the server's cipher order to the client's.") \
  X(SSLStapling,             YESNO,   0, -1,   FLAG,   F(stapling),             nullptr,     nullptr, CX PL("SSLStapling = %d \n", r.stapling), RROW(RK_FLAG, stapling, "SSLStapling", "sslstapling", CR_BOTH | CR_EQ1CON), nullptr, "Y staples the certificate's OCSP response to the handshake.")
// clang-format on
