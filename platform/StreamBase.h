#pragma once
// Look-alike: server/StreamU.h writes typed text into these streams and adds assembled ones.
// A byte stream with a position, the common base of file and memory streams. One user at a
// time.
#include <cstdint>
#include <cstdio>
#include <string>

namespace varnel {

class TStream {
 public:
  virtual ~TStream() = default;
  // Bytes read or written, -1 on error.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // whence: SEEK_SET, SEEK_CUR or SEEK_END; answers the new position or -1.
  virtual int64_t Seek(int64_t offset, int whence) = 0;
  virtual int64_t Position() const = 0;
  virtual int64_t Size() const = 0;
  virtual bool SetSize(int64_t size) = 0;
};

class TMemoryStream : public TStream {
 public:
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, int whence) override;
  int64_t Position() const override { return pos_; }
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  bool SetSize(int64_t size) override;
  const std::string& Data() const { return data_; }
  std::string& Data() { return data_; }

 private:
  std::string data_;
  int64_t pos_ = 0;
};

}  // namespace varnel
