#pragma once
// Reports and updates against the reference service on loopback HTTPS: settings that point the
// report addresses at it, a clock the test moves, a temporary program folder, an Ed25519 test
// key pair that signs packages, and cabinets made by gcab.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/TranslatorExU.h"
#include "platform/FileUtil.h"
#include "refservice/RefService.h"
#include "service/UpdateUnit.h"
#include "settings/SettingsUnit.h"
#include "tests/TestSupport.h"

namespace varnel::test {

// An Ed25519 key pair made for the test run; the private half never leaves the test.
class TTestKey {
 public:
  TTestKey() {
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
      throw std::runtime_error("no Ed25519 key");
    key_.reset(raw);
    size_t len = 32;
    publicKey.resize(len);
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(publicKey.data()),
                                &len);
  }
  // The key kept as test data in a PEM file.
  explicit TTestKey(const std::string& pemFile) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(pemFile.c_str(), "r"), std::fclose);
    if (!f) throw std::runtime_error("no key file " + pemFile);
    key_.reset(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
    if (!key_) throw std::runtime_error("unreadable key file " + pemFile);
    size_t len = 32;
    publicKey.resize(len);
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(publicKey.data()),
                                &len);
  }
  std::string Sign(const std::string& data) const {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string sig(64, '\0');
    size_t len = sig.size();
    if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
      throw std::runtime_error("cannot sign");
    return sig;
  }
  std::string publicKey;

 private:
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key_{nullptr, EVP_PKEY_free};
};

// A cabinet made by gcab of the given files (name -> content), without paths.
inline std::string MakeCab(const TTempDir& dir,
                           const std::vector<std::pair<std::string, std::string>>& files) {
  std::string src = dir / "cab-src/";
  ForceFolder(src, false, true);
  std::string cmd = "cd '" + src + "' && gcab -c -n '" + dir.path() + "made.cab'";
  for (const auto& [name, content] : files) {
    WriteFile(src + name, content);
    cmd += " '" + name + "'";
  }
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("gcab failed");
  std::string cab = ReadFile(dir / "made.cab");
  DeleteFolderTree(src, true, true, false);
  ForceDeleteFile(dir / "made.cab");
  return cab;
}

// The same bytes with the first entry name `from` (NUL-terminated in the cabinet) renamed to
// `to` of the same length: names gcab would not write.
inline std::string RenameCabEntry(std::string cab, const std::string& from, const std::string& to) {
  auto at = cab.find(from + '\0');
  if (at == std::string::npos || from.size() != to.size())
    throw std::runtime_error("no such entry");
  cab.replace(at, to.size(), to);
  return cab;
}

class TServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearTranslations();
    AddMacro("BRAND=Varnel Storage");
    ref::TRefConfig c;
    c.dataFolder = home.root() + "service";
    c.log = [](const std::string&) {};
    service = std::make_unique<ref::TRefService>(c);
    ASSERT_TRUE(service->Start());
    std::string base = service->BaseUrl();
    {
      TSettings first(home.dataHome());
      first.SetValue("URLHOMEPAGE", base.substr(0, base.size() - 1));
      first.SetValue(
          "URL_LOG_HITS_APP",
          base +
              "cfg/cr_confirm.asmx/GetXMLLog?TbId=%CFGID%&TUID=%UID%&Action_type=%ACTION%"
              "&Result_Code=%RESULTCODE%&String_Code=%STRINGCODE%");
      first.SetValue("CAFile", service->CertFile());
      first.SetValue("UserName", "user@example.com");
      first.SetDate("INSTALL_DT", now - 10.25);
      first.SetDate("LASTUPDATE_DT", now - 3);
    }
    settings = std::make_unique<TSettings>(home.dataHome());
    ForceFolder(programFolder(), false, true);
  }
  void TearDown() override { service->Stop(); }

  std::string programFolder() const { return programDir.path() + "prog/"; }
  TUpdateOptions Options() {
    TUpdateOptions o;
    o.programFolder = programFolder();
    o.updateFolder = programFolder() + "Update/";
    o.publicKey = key.publicKey;
    o.now = [this] { return now; };
    o.onPending = [this] { ++pending; };
    o.ui = &ui;
    return o;
  }
  // Publishes a cabinet of files, signed with the test key unless told otherwise.
  std::string Publish(const std::string& fileName,
                      const std::vector<std::pair<std::string, std::string>>& files,
                      bool sign = true, int64_t announced = -1) {
    std::string cab = MakeCab(programDir, files);
    service->PublishUpdate("Varnel Storage 9.9", fileName, cab,
                           sign ? key.Sign(cab) : std::string(), announced);
    return cab;
  }
  std::vector<ref::TRefReport> ReportsOf(const std::string& kind) {
    std::vector<ref::TRefReport> r;
    for (auto& x : service->Reports())
      if (x.kind == kind) r.push_back(x);
    return r;
  }

  TIsolatedHome home;
  TTempDir programDir;
  std::unique_ptr<ref::TRefService> service;
  std::unique_ptr<TSettings> settings;
  TTestKey key;
  TDateTime now = 46000.5;
  int pending = 0;
  THeadlessUpdateUI ui;
};

}  // namespace varnel::test
