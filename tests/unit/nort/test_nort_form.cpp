// Form decoding: URL-encoded text, multipart bodies in memory, and multipart bodies streamed from
// a socket into temporary upload files.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "nort.h"
#include "nort_test_program.h"

namespace {

struct kv {
  const char *key;
  const char *value;  // null: the parameter has no value
};

std::vector<kv> params_of(const nort_form_t &f) {
  std::vector<kv> r;
  for (const property_t &p : f.params) r.push_back({f.at(p.key), p.value < 0 ? nullptr : f.at(p.value)});
  return r;
}

TEST(NortForm, UrlEncodedTable) {
  struct row {
    const char *input;
    std::vector<std::pair<std::string, std::string>> want;  // "\x01" marks "no value"
  } rows[] = {
      {"a=1&b=&c", {{"a", "1"}, {"b", ""}, {"c", "\x01"}}},
      {"a=1+2", {{"a", "1 2"}}},
      {"x=%41+%42", {{"x", "A B"}}},
      {"a=b=c", {{"a", "c"}}},
      {"", {{"", "\x01"}}},
      // A '%' too close to the end stands for itself: nothing past the input is read.
      {"p=50%", {{"p", "50%"}}},
      {"p=%4", {{"p", "%4"}}},
      {"k=%e2%82%ac", {{"k", "\xe2\x82\xac"}}},
  };
  for (const row &r : rows) {
    nort_form_t f;
    // The input is copied into a buffer that ends exactly where the text does.
    std::string exact(r.input);
    ASSERT_EQ(nort_decode_urlencoded(f, exact.data(), exact.size()), 1) << r.input;
    const auto got = params_of(f);
    ASSERT_EQ(got.size(), r.want.size()) << r.input;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].key, r.want[i].first) << r.input;
      if (r.want[i].second == "\x01")
        EXPECT_EQ(got[i].value, nullptr) << r.input;
      else
        EXPECT_STREQ(got[i].value, r.want[i].second.c_str()) << r.input;
    }
  }
}

TEST(NortForm, BoundaryIsTrimmed) {
  EXPECT_EQ(nort_multipart_boundary("multipart/form-data; boundary= xyz \r\n"), "xyz");
  EXPECT_EQ(nort_multipart_boundary("multipart/form-data"), "");
}

TEST(NortForm, ClientFileNameKeepsLastComponent) {
  const std::pair<const char *, const char *> rows[] = {
      {"../../f.txt", "f.txt"}, {"C:\\d\\f.txt", "f.txt"}, {"my file.txt", "my file.txt"}, {"dir/", ""}};
  for (const auto &[in, want] : rows) EXPECT_EQ(nort_client_filename(in), want) << in;
}

std::string part(const std::string &b, const std::string &disp, const std::string &data) {
  return "--" + b + "\r\n" + disp + "\r\n\r\n" + data + "\r\n";
}

TEST(NortForm, MultipartInMemoryKeepsFileDataInTheBody) {
  const std::string b = "BND";
  const std::string body = "\r\n" + part(b, "Content-Disposition: form-data; name=\"t\"", "hello") +
                           part(b, "Content-Disposition: form-data; name=\"f\"; filename=\"C:\\d\\f.txt\"\r\nContent-Type: text/plain",
                                "file\r\n--BN bytes") +
                           part(b, "Content-Disposition: form-data; name=\"e\"", "") + "--" + b + "--\r\n";
  nort_form_t f;
  ASSERT_EQ(nort_decode_multipart(f, b, body.data(), body.size()), 1);
  ASSERT_EQ(f.params.size(), 3u);
  EXPECT_STREQ(f.at(f.params[0].value), "hello");
  const property_t &fp = f.params[1];
  EXPECT_STREQ(f.at(fp.filename), "f.txt");
  EXPECT_EQ(std::string(body.data() + fp.value, (size_t)fp.length), "file\r\n--BN bytes");
  EXPECT_EQ(fp.tmpfilename, -1);
  EXPECT_STREQ(f.at(f.params[2].value), "");
}

TEST(NortForm, MalformedMultipartIsRefused) {
  const std::string b = "BND";
  const std::string rows[] = {
      // Content-Type before Content-Disposition.
      "--BND\r\nContent-Type: text/plain\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--BND--\r\n",
      // No closing delimiter.
      part(b, "Content-Disposition: form-data; name=\"a\"", "x"),
      // Does not start with the boundary.
      "junk\r\n" + part(b, "Content-Disposition: form-data; name=\"a\"", "x") + "--BND--\r\n",
  };
  for (const std::string &body : rows) {
    nort_form_t f;
    EXPECT_EQ(nort_decode_multipart(f, b, body.data(), body.size()), -1) << body;
    EXPECT_TRUE(f.params.empty());
  }
  nort_form_t f;
  EXPECT_EQ(nort_decode_multipart(f, "", rows[0].data(), rows[0].size()), -1) << "no boundary";
}

class NortStream : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nort_form_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
  }
  void TearDown() override {
    close(sv_[0]);
    if (sv_[1] >= 0) close(sv_[1]);
    std::system(("rm -rf " + dir_).c_str());
  }
  int files_left() const {
    int n = 0;
    DIR *d = opendir(dir_.c_str());
    while (dirent *e = readdir(d))
      if (std::string(e->d_name).rfind("nort", 0) == 0) ++n;
    closedir(d);
    return n;
  }
  // Writes data to the client end in pieces of `step` bytes, then closes it when asked.
  std::thread writer(std::string data, size_t step, bool close_after) {
    return std::thread([this, data, step, close_after] {
      // A pause now and then makes the reader meet a short read mid-body; a pause after every
      // piece made the test take minutes on a loaded two-core machine.
      for (size_t i = 0, n = 0; i < data.size(); i += step, ++n) {
        const std::string piece = data.substr(i, step);
        if (send(sv_[1], piece.data(), piece.size(), MSG_NOSIGNAL) != (ssize_t)piece.size()) break;
        if (n % 64 == 63) usleep(200);
      }
      if (close_after) {
        close(sv_[1]);
        sv_[1] = -1;
      }
    });
  }
  // A decoder that gave up reads no more: the writer's next send fails instead of blocking on a
  // full socket for ever.
  void stop_reading_end() { shutdown(sv_[0], SHUT_RDWR); }
  // A new pair for the next round, once the writer is done with the old one.
  void renew_pair() {
    close(sv_[0]);
    if (sv_[1] >= 0) close(sv_[1]);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
  }
  std::string dir_;
  int sv_[2] = {-1, -1};
};

TEST_F(NortStream, UploadGoesByteExactToOneTemporaryFile) {
  // File data full of near-delimiters, CR LF pairs and NULs; read in pieces that split the
  // delimiter in every possible place.
  std::string data;
  for (int i = 0; i < 3000; ++i) data += std::string("\r\n--BN\0x", 8) + (char)(i & 0xff);
  const std::string body = part("BND", "Content-Disposition: form-data; name=\"f\"; filename=\"../../f.txt\"", data) +
                           part("BND", "Content-Disposition: form-data; name=\"t\"", "after") + "--BND--\r\n";
  const int have = 20;
  for (int bufsize : {7, 16, 8192}) {
    nort_form_t f;
    std::thread w = writer(body.substr(have), 13, false);
    nort_stream_src src{body.data(), have, sv_[0], 30, bufsize, (int64_t)body.size(), dir_};
    const int r = nort_decode_multipart_stream(f, "BND", src);
    stop_reading_end();
    w.join();
    renew_pair();
    ASSERT_EQ(r, 1) << "bufsize " << bufsize;
    ASSERT_EQ(f.params.size(), 2u);
    const property_t &fp = f.params[0];
    EXPECT_STREQ(f.at(fp.filename), "f.txt");
    ASSERT_GE(fp.tmpfilename, 0);
    EXPECT_EQ(std::string(f.at(fp.tmpfilename)).rfind(dir_ + "nort", 0), 0u);
    std::ifstream in(f.at(fp.tmpfilename), std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), data) << "bufsize " << bufsize;
    EXPECT_EQ(fp.length, (long)data.size());
    EXPECT_STREQ(f.at(f.params[1].value), "after");
    EXPECT_EQ(files_left(), 1);
    f.clear();
    EXPECT_EQ(files_left(), 0) << "the request's end removes the upload";
  }
}

TEST_F(NortStream, ClientThatStopsLeavesNoFile) {
  const std::string body = part("BND", "Content-Disposition: form-data; name=\"f\"; filename=\"f.bin\"", std::string(5000, 'z')) +
                           "--BND--\r\n";
  nort_form_t f;
  // Only half the body comes; then the client is gone.
  std::thread w = writer(body.substr(0, 2600), 100, true);
  nort_stream_src src{nullptr, 0, sv_[0], 5, 512, (int64_t)body.size(), dir_};
  nort_tperrno = 0;
  const int r = nort_decode_multipart_stream(f, "BND", src);
  w.join();
  EXPECT_EQ(r, -1);
  EXPECT_EQ(nort_tperrno, NORT_EGONE);
  EXPECT_TRUE(f.params.empty());
  EXPECT_EQ(files_left(), 0);
}

}  // namespace
