#pragma once
// File contents from the service: TDownloadThread asks for the size with HEAD (unless it starts
// from 0 with the size given) and resumes a partial local file when the service accepts
// ranges. It writes the content into the file it is given, which it opens only once an
// answer's body arrives (an error answer leaves the file as it was); TDownloadStreamThread
// fetches into memory. A download never reports success for bytes it did not write where they
// belong: a broken-off body is a failure, a 200 answer to a ranged request starts the file
// over, a partial file shorter than the resume point is downloaded from 0, and a 206 answer
// for another range is refused. A body that would make the file longer than the size
// announced by HEAD (or given) fails the download; an in-memory download
// holds at most kMaxMemoryDownload bytes. Download threads connect directly (no
// proxy) unless their owner fills the proxy fields.
#include <string>

#include "server/HttpUnit.h"
#include "core/FSScanUnit.h"

namespace varnel {

class TMemoryStream;

constexpr int64_t kMaxMemoryDownload = 16 << 20;
// Room for an error page in the answer to a GET whose item is small.
constexpr int64_t kErrorPageSlack = 64 << 10;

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
  // The item's size when the caller knows it (-1: unknown); set before Start.
  int64_t ExpectedSize = -1;
  // Requests seen by this thread (HEAD and GET), for tests and logs.
  int Requests = 0;

 protected:
  void Execute() override;

 private:
  // At the first body block of a ranged GET: whether the answer continues the file at
  // ReadOffset (after restarting the file when the answer is the whole item).
  bool FitsResume(THTTPRequest& get, TFileNonSizeStream& file);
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
