#pragma once
// File contents from the service: TDownloadThread asks for the size with HEAD, resumes a
// partial local file when the service accepts ranges, and writes the content into the file it
// is given; TDownloadStreamThread fetches into memory. Download threads connect directly (no
// proxy) unless their owner fills the proxy fields.
#include <string>

#include "server/HttpUnit.h"
#include "core/FSScanUnit.h"

namespace varnel {

class TMemoryStream;

// A file stream whose size the HTTP side cannot change.
class TFileNonSizeStream : public TFSFileStream {
 public:
  using TFSFileStream::TFSFileStream;
  bool SetSize(int64_t) override { return true; }
};

// The status line tells that the item is missing on the service.
bool IsFileNotFoundLine(const std::string& statusLine);

class TDownloadThread : public THTTPThread {
 public:
  // settings: their CA file and limits apply (no proxy); they outlive the thread.
  explicit TDownloadThread(const TSettings* settings) : THTTPThread(settings, false) {}
  ~TDownloadThread() override { Stop(); }
  void Start(const std::string& url, const std::string& localFile, int64_t offset);
  std::string LocalFile;
  // Requests seen by this thread (HEAD and GET), for tests and logs.
  int Requests = 0;

 protected:
  void Execute() override;
};

class TDownloadStreamThread : public THTTPThread {
 public:
  explicit TDownloadStreamThread(const TSettings* settings) : THTTPThread(settings, false) {}
  ~TDownloadStreamThread() override { Stop(); }
  void Start(const std::string& url, TMemoryStream& stream);

 protected:
  void Execute() override;

 private:
  TMemoryStream* stream_ = nullptr;
};

}  // namespace varnel
