// Client certificates and keys: the FakeBasicAuth value, the errors that "optional without CA"
// accepts, the record dump, and encrypted private keys opened with a pass phrase from a program
// or a pass-phrase file (a phrase shared by two keys is asked for once; no phrase in the log).
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ovcodec.h"
#include "tls/kiv_tls.h"

namespace {

// Checks the helpers for header values, verify codes and dumps against fixed expected results,
// then opens real encrypted keys through ssl_read_key_with_phrase. For the key tests, Dir holds
// the keys, scripts and phrase files on disk, encrypted_key writes a key, and a pphrase_key_t
// names that key and where its phrase comes from. read_key hands ssl_read_key_with_phrase the
// pem_reader callback and returns the key together with what was printed. The key tests call
// ssl_pphrase_run_end after their reads and free the keys they got.
TEST(KivTlsFakeBasicAuth, SubjectAndPasswordWordInUnpaddedBase64) {
  struct Case {
    const char *subject;
    const char *value;
  } const cases[] = {
      {"/CN=alice", "Basic L0NOPWFsaWNlOnBhc3N3b3Jk"},          // 18 bytes: no padding anyway
      {"/CN=bob", "Basic L0NOPWJvYjpwYXNzd29yZA"},             // one byte left: two characters, no "=="
      {"/CN=alic", "Basic L0NOPWFsaWM6cGFzc3dvcmQ"},           // two bytes left: three characters, no "="
      {"/C=JP/O=Orvane/CN=carol x", "Basic L0M9SlAvTz1PcnZhbmUvQ049Y2Fyb2wgeDpwYXNzd29yZA"},
  };
  for (const Case &k : cases) {
    char out[8192];
    // The returned length counts the "Basic " prefix but no terminator: for /CN=alice, 6 + 24 =
    // 30.
    ASSERT_EQ(fake_basic_auth_value(k.subject, out, sizeof out), static_cast<int>(std::strlen(k.value))) << k.subject;
    EXPECT_STREQ(out, k.value) << k.subject;
  }
}

TEST(KivTlsFakeBasicAuth, ASubjectTooLongForTheHeaderIsRefused) {
  char out[8192];
  const std::string fits(3000, 'a');  // 3009 bytes with the suffix, 4012 encoded + "Basic "
  EXPECT_GT(fake_basic_auth_value(fits.c_str(), out, sizeof out), 0);
  // With the 9-byte suffix this is 4099 bytes, or 5472 characters once encoded and prefixed. out
  // would hold that, so the refusal comes from a limit of the function's own, not from the
  // caller's room.
  const std::string too_long(4090, 'a');
  EXPECT_EQ(fake_basic_auth_value(too_long.c_str(), out, sizeof out), -1);
  // The value for /CN=alice needs 30 characters and a terminator, so 16 bytes must give -1 rather
  // than a shortened header.
  char tiny[16];
  EXPECT_EQ(fake_basic_auth_value("/CN=alice", tiny, sizeof tiny), -1) << "never a cut value";
}

// Trust errors are those about a missing or unknown issuer. An expired, revoked or badly signed
// certificate stays refused, and X509_V_OK is false as well, so a caller has to test for success
// separately.
TEST(KivTlsVerify, OptionalWithoutCaAcceptsOnlyTrustErrors) {
  struct Case {
    int code;
    bool optional;
  } const cases[] = {
      {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, true},       {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, true},
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, true}, {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, true},
      {X509_V_ERR_CERT_UNTRUSTED, true},                    {X509_V_ERR_CERT_HAS_EXPIRED, false},
      {X509_V_ERR_CERT_NOT_YET_VALID, false},               {X509_V_ERR_CERT_SIGNATURE_FAILURE, false},
      {X509_V_ERR_CERT_REVOKED, false},                     {X509_V_OK, false},
  };
  for (const Case &k : cases) EXPECT_EQ(ssl_optional_verify_error(k.code), k.optional) << k.code;
}

// The frame is 75 characters and a newline. A row matches it: 8 for the offset, 16 * 3 for the
// hex, 1 blank, 16 for the text and 2 for the closing bar.
const std::string FRAME = "+" + std::string(73, '-') + "+\n";

TEST(KivTlsDump, TwentyBytesGiveTwoRowsTheSecondPadded) {
  unsigned char data[20];
  // Bytes 0 to 15 are 0x41 to 0x50, the letters A to P. Bytes 16 to 19 are 0x11 to 0x14, control
  // characters that the text column shows as dots.
  for (int i = 0; i < 20; i++) data[i] = static_cast<unsigned char>(i < 16 ? 0x41 + i : 0x01 + i);
  const std::string text = ssl_io_data_dump_text(data, 20);
  const std::string row1 = "| 0000: 41 42 43 44 45 46 47 48-49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP |\n";
  const std::string row2 = "| 0010: 11 12 13 14 " + std::string(12 * 3, ' ') + " ....             |\n";
  EXPECT_EQ(text, FRAME + row1 + row2 + FRAME);
  EXPECT_EQ(row1.size(), FRAME.size()) << "rows are as wide as the frame";
  EXPECT_EQ(row2.size(), FRAME.size());
}

TEST(KivTlsDump, TrailingBlanksAndNulsAreCountedNotShown) {
  // The blank and both NULs at the end are cut, leaving a row of two bytes. The closing line gives
  // 0005, the full length with the cut bytes included.
  const unsigned char some[] = {'h', 'i', ' ', 0, 0};
  EXPECT_EQ(ssl_io_data_dump_text(some, 5),
            FRAME + "| 0000: 68 69 " + std::string(14 * 3, ' ') + " hi               |\n" + "| 0005 - <SPACES/NULS>\n" + FRAME);
  // Nothing remains after the cut, so no row is printed at all, only the count.
  const unsigned char blank[] = {' ', 0, ' '};
  EXPECT_EQ(ssl_io_data_dump_text(blank, 3), FRAME + "| 0003 - <SPACES/NULS>\n" + FRAME);
}

// A temporary directory for keys, programs and pass-phrase files.
struct Dir {
  std::string path;
  Dir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/ov-tls-keys-XXXXXX";
    path = mkdtemp(t);
  }
  ~Dir() { EXPECT_EQ(std::system(("rm -rf " + path).c_str()), 0); }
  std::string file(const std::string &name, const std::string &text, mode_t mode = 0600) const {
    const std::string p = path + "/" + name;
    // The unnamed stream closes at the end of this statement. The text is therefore written out
    // before a script is run, and running a file still open for writing can fail.
    std::ofstream(p) << text;
    // Setting the mode afterwards gives exactly the requested bits, whatever the umask; scripts
    // need the execute bit. An existing file of the same name is overwritten.
    chmod(p.c_str(), mode);
    return p;
  }
};

// An EC key written encrypted with phrase.
std::string encrypted_key(const Dir &d, const std::string &name, const char *phrase) {
  EVP_PKEY *key = EVP_EC_gen("P-256");
  const std::string p = d.path + "/" + name;
  BIO *out = BIO_new_file(p.c_str(), "w");
  // With no key bytes and no callback, the library takes the last argument as a NUL-terminated
  // phrase.
  EXPECT_EQ(PEM_write_bio_PrivateKey(out, key, EVP_aes_128_cbc(), nullptr, 0, nullptr, const_cast<char *>(phrase)), 1);
  // Freeing the BIO flushes and closes the file, which must happen before anyone reads the key
  // back.
  BIO_free(out);
  EVP_PKEY_free(key);
  return p;
}

// The callback and its argument are passed through untouched, so the phrase comes from the code
// under test. A file that cannot be opened and a key that cannot be decrypted both give null.
EVP_PKEY *pem_reader(const char *path, pem_password_cb *cb, void *u) {
  BIO *in = BIO_new_file(path, "r");
  if (in == nullptr) return nullptr;
  EVP_PKEY *k = PEM_read_bio_PrivateKey(in, nullptr, cb, u);
  BIO_free(in);
  return k;
}

struct Read {
  // Null when the key did not open; otherwise the test must free it.
  EVP_PKEY *key;
  std::string out;
};
Read read_key(const pphrase_key_t &k) {
  testing::internal::CaptureStdout();
  EVP_PKEY *key = ssl_read_key_with_phrase(k, pem_reader);
  // Braced initializers run left to right, and the key was read above, so the captured text covers
  // the whole read.
  Read r{key, testing::internal::GetCapturedStdout()};
  return r;
}

TEST(KivTlsPassPhrase, AProgramGivesThePhraseOnceForTwoKeysSharingIt) {
  Dir d;
  const std::string k1 = encrypted_key(d, "k1.pem", "s3cret-phrase");
  const std::string k2 = encrypted_key(d, "k2.pem", "s3cret-phrase");
  // The program records its arguments (one line each call) and prints the phrase.
  const std::string prog = d.file("ask me", "#!/bin/sh\necho \"$1|$2\" >> '" + d.path + "/calls'\necho s3cret-phrase\n", 0700);
  const pphrase_key_t a{k1.c_str(), "s1", prog.c_str(), PPD_EXEC, "www.test", 8443, nullptr, "UNKNOWN"};
  // Section, host and port differ from the first key's; only the program and the phrase are
  // shared.
  const pphrase_key_t b{k2.c_str(), "s2", prog.c_str(), PPD_EXEC, "other.test", 9443, nullptr, "UNKNOWN"};
  Read ra = read_key(a);
  ASSERT_NE(ra.key, nullptr) << ra.out;
  Read rb = read_key(b);
  ASSERT_NE(rb.key, nullptr) << rb.out;
  ssl_pphrase_run_end();
  std::ifstream calls(d.path + "/calls");
  std::stringstream ss;
  ss << calls.rdbuf();
  // The first argument is host:port and the second the descriptor's last field. A second line here
  // would mean the program ran again for k2.
  EXPECT_EQ(ss.str(), "www.test:8443|UNKNOWN\n") << "a path with a blank runs as it is, and only once";
  EXPECT_EQ((ra.out + rb.out).find("s3cret"), std::string::npos);
  EVP_PKEY_free(ra.key);
  EVP_PKEY_free(rb.key);
}

TEST(KivTlsPassPhrase, AProgramThatPrintsNothingOrTheWrongPhraseFails) {
  Dir d;
  const std::string k = encrypted_key(d, "k.pem", "right-phrase");
  // An empty answer and a wrong one must end alike: no key and the same message.
  for (const char *body : {"#!/bin/sh\nexit 0\n", "#!/bin/sh\necho wrong-phrase\n"}) {
    const std::string prog = d.file("p", body, 0700);
    const pphrase_key_t key{k.c_str(), "s1", prog.c_str(), PPD_EXEC, "h", 1, nullptr, "RSA"};
    testing::internal::CaptureStdout();
    EVP_PKEY *got = ssl_read_key_with_phrase(key, pem_reader);
    const std::string out = testing::internal::GetCapturedStdout();
    // Ended in each turn, so the second script starts a run of its own.
    ssl_pphrase_run_end();
    EXPECT_EQ(got, nullptr) << body;
    EXPECT_NE(out.find("Init: Pass phrase incorrect"), std::string::npos) << out;
    EXPECT_EQ(out.find("wrong-phrase"), std::string::npos) << "no phrase in the log: " << out;
  }
}

TEST(KivTlsPassPhrase, APassPhraseFileOpensTheKeyByTheSectionsName) {
  Dir d;
  const std::string k = encrypted_key(d, "k.pem", "file-phrase");
  char enc[256];
  ASSERT_GT(encrypt_password(enc, sizeof enc, "file-phrase"), 0);
  char shortenc[256];
  ASSERT_GT(encrypt_password(shortenc, sizeof shortenc, "abc"), 0);
  const std::string ppd =
      d.file("ppd", "# phrases\n\nother:xxxx:\nsnode:" + std::string(enc) + ":\nshort:" + shortenc + ":\nbare:\n");
  // The lookup must pass over the comment, the empty line and another section's entry before it
  // reaches snode.
  const pphrase_key_t good{k.c_str(), "snode", ppd.c_str(), PPD_FILE, "h", 1, nullptr, "RSA"};
  Read r = read_key(good);
  ssl_pphrase_run_end();
  ASSERT_NE(r.key, nullptr) << r.out;
  EVP_PKEY_free(r.key);

  // Differs from the entry only in case, and names are compared exactly.
  const pphrase_key_t missing{k.c_str(), "SNODE", ppd.c_str(), PPD_FILE, "h", 1, nullptr, "RSA"};
  r = read_key(missing);
  ssl_pphrase_run_end();
  EXPECT_EQ(r.key, nullptr);
  EXPECT_NE(r.out.find("sslname (SNODE) is not found in the file (" + ppd + ")"), std::string::npos) << r.out;

  // This entry is found, but "abc" has 3 characters, one below the minimum, so the message differs
  // from that of a missing name.
  const pphrase_key_t too_short{k.c_str(), "short", ppd.c_str(), PPD_FILE, "h", 1, nullptr, "RSA"};
  r = read_key(too_short);
  ssl_pphrase_run_end();
  EXPECT_EQ(r.key, nullptr);
  EXPECT_NE(r.out.find("Phrase is too short. It needs to be at least 4 characters"), std::string::npos) << r.out;
}

TEST(KivTlsPassPhrase, PassPhraseFileLines) {
  Dir d;
  // Leading and repeated colons count as one separator, and the last line needs neither a closing
  // colon nor a newline. lead2 has no value, so it fails like an absent name.
  const std::string ppd = d.file("ppd", "#a:comment\n\n::lead:one:\nlead2:\nrun::two::\nlast:three");
  struct Case {
    const char *name;
    int r;
    const char *value;
  } const cases[] = {
      {"lead", 0, "one"}, {"run", 0, "two"}, {"last", 0, "three"}, {"lead2", -1, ""}, {"#a", -1, ""}, {"Lead", -1, ""},
  };
  for (const Case &k : cases) {
    char buf[64] = "";
    EXPECT_EQ(find_ppd_from_file(ppd.c_str(), k.name, buf, sizeof buf), k.r) << k.name;
    // The buffer is compared only after a success; nothing is expected of it after a failure.
    if (k.r == 0) {
      EXPECT_STREQ(buf, k.value) << k.name;
    }
  }
  char buf[8];
  EXPECT_EQ(find_ppd_from_file((d.path + "/none").c_str(), "lead", buf, sizeof buf), -1);
}

TEST(KivTlsPassPhrase, ExecReadsTheFirstLineOnly) {
  Dir d;
  // The script ends its first line with CR LF: both are dropped, leaving 4 characters, and "more"
  // is not returned.
  const std::string crlf = d.file("crlf", "#!/bin/sh\nprintf 'abcd\\r\\nmore\\n'\n", 0700);
  char buf[64];
  const char *a1[] = {crlf.c_str(), nullptr};
  EXPECT_EQ(exec_cmd(a1, buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "abcd");
  const char *a2[] = {"/nonexistent/program", nullptr};
  EXPECT_EQ(exec_cmd(a2, buf, sizeof buf), 0) << "a program that cannot start answers nothing";
  // Room for 3 characters and the terminator: here the answer is cut to fit, unlike the header
  // value above, which is refused.
  char small[4];
  EXPECT_EQ(exec_cmd(a1, small, sizeof small), 3);
  EXPECT_STREQ(small, "abc");
}

}  // namespace
