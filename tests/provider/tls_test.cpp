#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "provider/config.h"
#include "provider/tls.h"
#include "test_cert.h"

namespace provider {
namespace {

namespace fs = std::filesystem;
using testcert::KeyPair;
using testcert::MakeKeyPair;

class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/provider-tls-testXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    fs::remove_all(dir_);
  }
  // Temporary TLS files left in the private temporary directory.
  int Leftovers() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().rfind("orvane-provider-tls", 0) == 0) ++n;
    }
    return n;
  }
  std::string WriteFile(const std::string& name, const std::string& content) const {
    std::string path = (fs::path(dir_) / name).string();
    std::ofstream(path) << content;
    return path;
  }
  fs::path dir_;
};

TEST_F(TLSTest, LiteralGoesToPrivateTemporaryFileRemovedWithIt) {
  std::string path;
  {
    auto f = createTempFileIfLiteral("-----BEGIN CERTIFICATE-----\nnot a path\n");
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->temporary());
    path = f->path();
    EXPECT_EQ(fs::path(path).parent_path(), dir_);
    EXPECT_EQ(fs::path(path).filename().string().rfind("orvane-provider-tls", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    std::ifstream in(path);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "-----BEGIN CERTIFICATE-----\nnot a path\n");
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(TLSTest, PathsAndEmptyText) {
  std::string existing = WriteFile("ca.pem", "x");
  struct Case {
    std::string text;
    bool empty, temporary;
  };
  for (const Case& c : {Case{"", true, false}, Case{existing, false, false},
                        // a test that fails for a reason other than a missing name: used as a path
                        Case{existing + "/below", false, false},
                        // too long for a file name: content
                        Case{std::string(300, 'a'), false, true}}) {
    auto f = createTempFileIfLiteral(c.text);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->empty(), c.empty) << c.text;
    EXPECT_EQ(f->temporary(), c.temporary) << c.text;
    if (!c.temporary && !c.empty) {
      EXPECT_EQ(f->path(), c.text);
    }
  }
  EXPECT_TRUE(fs::exists(existing));
  EXPECT_EQ(Leftovers(), 0);
}

TEST_F(TLSTest, CACertFromTextOrFile) {
  KeyPair ca = MakeKeyPair("ca");
  std::string ca_file = WriteFile("ca.pem", ca.cert_pem);

  ProviderConfig from_text;
  from_text.CACert = ca.cert_pem;
  from_text.InsecureSkipVerify = true;
  auto t = parseTLSconfig(from_text);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->ca_pem, ca.cert_pem);
  EXPECT_TRUE(t->insecure_skip_verify);
  EXPECT_FALSE(t->cert_pem);

  ProviderConfig from_file;
  from_file.CACert = ca_file;
  auto f = parseTLSconfig(from_file);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->ca_pem, ca.cert_pem);
  EXPECT_TRUE(fs::exists(ca_file));
  EXPECT_EQ(Leftovers(), 0);

  ProviderConfig no_certs;
  no_certs.CACert = std::string("garbage that is not a certificate");
  auto g = parseTLSconfig(no_certs);
  ASSERT_TRUE(g) << g.error().message();
  ASSERT_TRUE(g->ca_pem);
  EXPECT_EQ(*g->ca_pem, "");

  auto none = parseTLSconfig(ProviderConfig{});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->ca_pem);
  EXPECT_FALSE(none->insecure_skip_verify);
}

TEST_F(TLSTest, ClientKeyPairAndItsErrors) {
  KeyPair client = MakeKeyPair("client");
  KeyPair other = MakeKeyPair("other");
  struct Case {
    std::string name, cert, key, error;
  };
  for (const Case& c : {
           Case{"Matching", client.cert_pem, client.key_pem, ""},
           Case{"Mismatch", client.cert_pem, other.key_pem, "tls: private key does not match public key"},
           Case{"NoCertificate", "plain text", client.key_pem, "tls: failed to find any PEM data in certificate input"},
           Case{"NoKey", client.cert_pem, "plain text", "tls: failed to find any PEM data in key input"},
           Case{"MissingFile", client.cert_pem, (dir_ / "missing" / "key.pem").string(), ""},
       }) {
    ProviderConfig cfg;
    cfg.TLSCert = c.cert;
    cfg.TLSKey = c.key;
    cfg.CACert = client.cert_pem;
    auto got = parseTLSconfig(cfg);
    if (c.name == "MissingFile") {
      // A name below a missing directory reads as content, so it fails as a key.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "tls: failed to find any PEM data in key input");
    } else if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->cert_pem, client.cert_pem);
      EXPECT_EQ(got->key_pem, client.key_pem);
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
    EXPECT_EQ(Leftovers(), 0) << c.name;  // on every way out
  }
}

TEST_F(TLSTest, UnreadableCAFileIsReported) {
  ProviderConfig cfg;
  cfg.CACert = dir_.string();  // exists, but a directory cannot be read as a file
  auto got = parseTLSconfig(cfg);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read " + dir_.string() + ": is a directory");
}

}  // namespace
}  // namespace provider
