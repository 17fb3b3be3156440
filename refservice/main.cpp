// varnel-refservice: the reference storage service as a program.
//   varnel-refservice --data DIR [--listen 127.0.0.1] [--port 8443] [--plain-http]
//                     [--cert FILE --key FILE] [--admin-secret-file FILE]
//   varnel-refservice --data DIR --add-user EMAIL QUOTA_BYTES [--password-file FILE]
// Secrets never come as arguments, which every local user can read in the process list: the
// admin secret is the first line of a file, a new user's password the first line of a file or
// of standard input.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "refservice/RefProtocol.h"
#include "refservice/RefService.h"

using namespace varnel::ref;

namespace {
TRefService* gService = nullptr;
void OnSignal(int) {
  if (gService) gService->Interrupt();
}
int Usage() {
  std::fprintf(stderr,
               "usage: varnel-refservice --data DIR [--listen ADDR] [--port N] [--plain-http]\n"
               "                         [--cert FILE --key FILE] [--admin-secret-file FILE]\n"
               "       varnel-refservice --data DIR --add-user EMAIL QUOTA_BYTES [--password-file FILE]\n"
               "                         (the password is read from standard input without --password-file)\n");
  return 2;
}
// The first line, without its line break; false when the file cannot be read or it is empty.
bool FirstLine(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return !line.empty();
}
bool FirstLineOf(const std::string& path, std::string& line) {
  std::ifstream in(path);
  return in && FirstLine(in, line);
}
}  // namespace

int main(int argc, char** argv) {
  TRefConfig config;
  config.port = 8443;
  std::string addEmail, passwordFile, secretFile;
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
    else if (a == "--admin-secret-file") secretFile = next();
    else if (a == "--password-file") passwordFile = next();
    else if (a == "--add-user") {
      addEmail = next();
      addQuota = std::atoll(next().c_str());
    } else return Usage();
  }
  if (config.dataFolder.empty()) return Usage();
  if (!secretFile.empty() && !FirstLineOf(secretFile, config.adminSecret)) {
    std::fprintf(stderr, "varnel-refservice: no admin secret in %s\n", secretFile.c_str());
    return 2;
  }
  TRefService service(config);
  if (!addEmail.empty()) {
    std::string password;
    if (!(passwordFile.empty() ? FirstLine(std::cin, password) : FirstLineOf(passwordFile, password))) {
      std::fprintf(stderr, "varnel-refservice: no password given\n");
      return 2;
    }
    bool added = service.Store().AddUser(addEmail, password, addQuota > 0 ? addQuota : 2LL << 30);
    std::fprintf(stderr, added ? "user %s added\n" : "user %s exists already\n", LogSafe(addEmail).c_str());
    return added ? 0 : 1;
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
