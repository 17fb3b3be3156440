#pragma once
// TVLServerUploadThread: sends one file in chunks of 1 MiB, each a multipart/related SOAP 1.2
// message with the chunk attached through XOP, resuming from a given offset. The message is
// assembled from streams (headers, a window onto the file, the closing lines), so no chunk is
// copied in memory; libcurl reads it through the read callback. Its events run on the thread.
#include <functional>
#include <string>

#include "protocol/CryptU.h"
#include "server/ServerUnit.h"

namespace varnel {

class TStream;

class TVLServerUploadThread : public TVLServerAPIThread {
 public:
  using TChunkDone = std::function<void(const std::string& uploadId, int64_t position, int64_t size)>;
  using TProgress = std::function<bool(TWorkMode mode, int64_t position, int64_t size)>;

  // params: the call's parameter set (copied); file: open for reading, not owned.
  TVLServerUploadThread(TVLServer& server, bool quiet, TChunkDone onChunkDone, TProgress onProgress,
                        int64_t startOffset, const std::string& uploadId, TCryptURL& params,
                        TStream& file, const std::string& url);
  ~TVLServerUploadThread() override;

  int64_t StartOffset = 0;
  int64_t ChunkStart = 0;
  int32_t EnvelopeSize = 0;
  std::string UploadId;
  std::string NewName;
  TChunkDone OnChunkDone;
  TProgress OnUploadProgress;

  // The message of one chunk as it goes out (tests look at it too).
  static std::unique_ptr<class TAssembledStream> BuildMessage(const std::string& boundary,
                                                              const std::string& cu,
                                                              const std::string& token,
                                                              const std::string& baseUrl, TStream& file,
                                                              int64_t offset, int64_t n,
                                                              int64_t& envelopeSize);
  static std::string ContentType(const std::string& boundary);

 protected:
  void Execute() override;
  void ReadAnswer() override {}

 private:
  bool SendChunk(int64_t n, int64_t offset, int64_t& position);
  void ReadUploadResult();
  TStream& file_;
  TCryptURL params_;
  int restarts_ = 0, retries_ = 0;
};

}  // namespace varnel
