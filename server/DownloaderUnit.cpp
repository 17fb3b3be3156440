#include "server/DownloaderUnit.h"

#include <algorithm>
#include <memory>

#include "core/LogUnit.h"
#include "platform/StreamBase.h"
#include "platform/Unicode.h"
#include "server/InetU.h"

namespace varnel {

bool IsFileNotFoundLine(const std::string& statusLine) {
  std::string l = AsciiLower(statusLine);
  return l.find("404 not found") != std::string::npos || l.find("400 bad tbcu_path") != std::string::npos;
}

void TDownloadThread::Start(const std::string& url, const std::string& localFile, int64_t offset) {
  URL = url;
  LocalFile = localFile;
  ReadOffset = offset;
  THTTPThread::Start();
}

bool TDownloadThread::FitsResume(THTTPRequest& get, TFileNonSizeStream& file) {
  if (get.ResponseCode == 200) {
    // The server ignored the range: its whole body follows, so the file starts over.
    if (!file.TFSFileStream::SetSize(0) || file.Seek(0, SEEK_SET) != 0) return false;
    ReadOffset = 0;
    return true;
  }
  // Bytes of another range would land at the wrong place.
  std::string range = HeaderValue(get.ResponseHeaders, "Content-Range");
  std::string expected = "bytes " + std::to_string(ReadOffset) + "-";
  if (AsciiLower(range).rfind(expected, 0) == 0) return true;
  Log(lcServer, 2, "Download refused: asked from " + std::to_string(ReadOffset) + ", got \"" + range + "\"");
  return false;
}

void TDownloadThread::Execute() {
  TransferResult = "ERROR";
  std::string statusLine;
  long code = -1;
  try {
    // A download from the start whose size the caller knows needs no HEAD first: that size
    // bounds the body, and a request less per file counts when the files are small. Otherwise
    // HEAD asks for the size (and whether ranges are served) first.
    const bool fresh = ReadOffset <= 0 && ExpectedSize >= 0;
    int64_t length = fresh ? ExpectedSize : -1;
    bool ok = true;
    std::string ranges;
    if (!fresh) {
      THTTPRequest head;
      head.Method = "HEAD";
      head.URL = URL;
      ++Requests;
      ok = Perform(head);
      code = head.ResponseCode;
      statusLine = head.StatusLine;
      if (!ok) throw std::runtime_error(head.ErrorText);
      if (code != 200) {
        ReadOffset = 0;
        TransferCode = static_cast<int32_t>(code);
        if (IsFileNotFoundLine(statusLine)) TransferResult = "FileNotFound";
        return;
      }
      try {
        length = std::stoll(HeaderValue(head.ResponseHeaders, "Content-Length"));
      } catch (...) {
      }
      ranges = AsciiLower(HeaderValue(head.ResponseHeaders, "Accept-Ranges"));
    }
    ReadTotal = length;
    bool canResume = ReadOffset > 0 && !ranges.empty() && ranges != "none" && length > 0;
    if (canResume) {
      // A partial file shorter than the resume point would keep a gap of zeros; one larger
      // than the item is not a part of it.
      int64_t local = FileSizeOf(LocalFile);
      if (local < ReadOffset || local > length) ReadOffset = 0;
      if (ReadOffset == length) {
        TransferResult = "Ok";
        TransferCode = 200;
        return;
      }
    } else {
      ReadOffset = 0;
    }
    // The file is opened (and, from the start, emptied) only once an answer's body arrives, so
    // an error answer leaves it as it was.
    std::unique_ptr<TFileNonSizeStream> file;
    auto open = [&] {
      file = std::make_unique<TFileNonSizeStream>(LocalFile, ReadOffset > 0 ? static_cast<uint16_t>(0x0002)
                                                                            : TFSFileStream::fmCreate);
      if (!file->Valid()) {
        Log(lcServer, 2, "Download failed: cannot open " + LocalFile + ": " + file->ErrorText());
        return false;
      }
      return ReadOffset <= 0 || file->Seek(ReadOffset, SEEK_SET) == ReadOffset;
    };
    THTTPRequest get;
    get.URL = URL;
    get.BodyOnSuccessOnly = true;
    if (length >= 0) get.MaxBody = length + kErrorPageSlack;
    if (ReadOffset > 0)
      get.Headers.push_back("Range: bytes=" + std::to_string(ReadOffset) + "-" + std::to_string(length - 1));
    bool writeFailed = false, first = true;
    get.Sink = [&](const char* d, size_t n) {
      if (first) {
        first = false;
        if (!open()) {
          writeFailed = true;
          return false;
        }
        if (ReadOffset > 0 && !FitsResume(get, *file)) return false;
      }
      if (length >= 0 && file->Position() + static_cast<int64_t>(n) > length) {
        Log(lcServer, 2, "Download refused: longer than the announced " + std::to_string(length) + " bytes");
        return false;
      }
      if (file->Write(d, static_cast<int64_t>(n)) != static_cast<int64_t>(n)) {
        writeFailed = true;
        return false;
      }
      return true;
    };
    ++Requests;
    ok = Perform(get);
    code = get.ResponseCode;
    statusLine = get.StatusLine;
    TransferCode = static_cast<int32_t>(code);
    // An empty item has no body block: its file is made here.
    if (ok && code == 200 && !file && !writeFailed && !open()) writeFailed = true;
    if (ok && code == 200) TransferResult = "Ok";
    else if (IsFileNotFoundLine(statusLine)) TransferResult = "FileNotFound";
    ReadOffset = file ? file->Size() : fresh ? 0 : std::max<int64_t>(0, FileSizeOf(LocalFile));
    if (!ok || writeFailed) {
      NotifyWorkEnd(false, code);
      if (ok && writeFailed) TransferResult = "ERROR";
    }
  } catch (const std::exception& e) {
    Log(lcServer, 2, std::string("Download failed: ") + e.what());
    TransferCode = static_cast<int32_t>(code);
    if (IsFileNotFoundLine(statusLine)) TransferResult = "FileNotFound";
    NotifyWorkEnd(false, code);
    int64_t local = FileSizeOf(LocalFile);
    if (local >= 0) ReadOffset = local;
  }
}

void TDownloadStreamThread::Start(const std::string& url, TMemoryStream& stream) {
  URL = url;
  stream_ = &stream;
  THTTPThread::Start();
}

void TDownloadStreamThread::Execute() {
  THTTPRequest get;
  get.URL = URL;
  get.BodyOnSuccessOnly = true;
  get.MaxBody = kMaxMemoryDownload;
  get.Sink = [this](const char* d, size_t n) { return stream_->Write(d, static_cast<int64_t>(n)) == static_cast<int64_t>(n); };
  bool ok = Perform(get);
  TransferCode = static_cast<int32_t>(get.ResponseCode);
  ReadOffset = stream_->Size();
  if (!ok) NotifyWorkEnd(false, get.ResponseCode);
}

}  // namespace varnel
