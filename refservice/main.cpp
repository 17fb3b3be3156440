// varnel-refservice: the reference storage service as a program.
//   varnel-refservice --data DIR [--listen 127.0.0.1] [--port 8443] [--plain-http]
//                     [--cert FILE --key FILE] [--admin-secret TEXT]
//                     [--add-user EMAIL PASSWORD QUOTA_BYTES]
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "refservice/RefService.h"

using namespace varnel::ref;

namespace {
TRefService* gService = nullptr;
void OnSignal(int) {
  if (gService) gService->Stop();
}
int Usage() {
  std::fprintf(stderr,
               "usage: varnel-refservice --data DIR [--listen ADDR] [--port N] [--plain-http]\n"
               "                         [--cert FILE --key FILE] [--admin-secret TEXT]\n"
               "                         [--add-user EMAIL PASSWORD QUOTA_BYTES]\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  TRefConfig config;
  config.port = 8443;
  std::string addEmail, addPassword;
  long long addQuota = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--data") config.dataFolder = next();
    else if (a == "--listen") config.host = next();
    else if (a == "--port") config.port = std::atoi(next().c_str());
    else if (a == "--plain-http") config.plainHttp = true;
    else if (a == "--cert") config.certFile = next();
    else if (a == "--key") config.keyFile = next();
    else if (a == "--admin-secret") config.adminSecret = next();
    else if (a == "--add-user") {
      addEmail = next();
      addPassword = next();
      addQuota = std::atoll(next().c_str());
    } else return Usage();
  }
  if (config.dataFolder.empty()) return Usage();
  TRefService service(config);
  if (!addEmail.empty()) {
    bool added = service.Store().AddUser(addEmail, addPassword, addQuota > 0 ? addQuota : 2LL << 30);
    std::fprintf(stderr, added ? "user %s added\n" : "user %s exists already\n", addEmail.c_str());
    if (!added) return 1;
    return 0;
  }
  gService = &service;
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::fprintf(stderr, "varnel-refservice on %s:%d (%s)%s%s\n", config.host.c_str(), config.port,
               config.plainHttp ? "http" : "https", config.plainHttp ? "" : ", certificate ",
               config.plainHttp ? "" : (config.dataFolder + "/cert.pem").c_str());
  if (!service.Run()) {
    std::fprintf(stderr, "varnel-refservice: cannot listen on %s:%d\n", config.host.c_str(), config.port);
    return 1;
  }
  return 0;
}
