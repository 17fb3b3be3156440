#pragma once
// Look-alike: platform/StreamBase.h holds the stream classes themselves; this unit writes into them.
// TStreamWriter: typed writes into a stream it does not own; every call answers false instead
// of throwing. Text is UTF-8 (this platform's 8-bit code page) or, with Unicode set, UTF-16LE.
#include <memory>
#include <string>
#include <vector>

#include "platform/StreamBase.h"

namespace varnel {

class TStreamWriter {
 public:
  explicit TStreamWriter(TStream* inner, bool unicode = false) : inner_(inner), unicode_(unicode) {}
  virtual ~TStreamWriter() = default;
  TStream* Stream() const { return inner_; }

  virtual bool WriteText(const std::string& s);
  virtual bool WriteAnsiText(const std::string& s);
  virtual bool WriteLine(const std::string& s) { return WriteText(s + "\r\n"); }
  virtual bool WriteAnsiLine(const std::string& s) { return WriteAnsiText(s + "\r\n"); }
  virtual bool WriteString(const std::string& s);
  virtual bool WriteAnsiString(const std::string& s);
  virtual bool WriteInteger(int32_t v) { return Write(&v, 4); }
  virtual bool WriteBoolean(bool v) { return WriteByte(v ? 1 : 0); }
  virtual bool WriteInt64(int64_t v) { return Write(&v, 8); }
  virtual bool WriteByte(uint8_t v) { return Write(&v, 1); }
  virtual bool WriteWord(uint16_t v) { return Write(&v, 2); }
  virtual bool Write(const void* buffer, int64_t count);
  // The rest of source from its position, and the whole of source from its start.
  virtual bool CopyFrom(TStream& source);
  virtual bool WriteStream(TStream& source);

 protected:
  TStream* inner_;
  bool unicode_;
};

// A writer that owns a memory stream.
class TMemoryStreamWriter : public TStreamWriter {
 public:
  explicit TMemoryStreamWriter(bool unicode = false)
      : TStreamWriter(nullptr, unicode), memory_(std::make_unique<TMemoryStream>()) {
    inner_ = memory_.get();
  }
  TMemoryStream& Memory() { return *memory_; }

 private:
  std::unique_ptr<TMemoryStream> memory_;
};

}  // namespace varnel

namespace varnel {

// A read-only concatenation of owned streams, read one after the other as one stream.
class TAssembledStream : public TStream {
 public:
  // Rewinds the stream and appends it.
  void Add(std::unique_ptr<TStream> stream);
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, int whence) override;
  int64_t Position() const override { return pos_; }
  int64_t Size() const override;
  bool SetSize(int64_t) override { return false; }

 private:
  std::vector<std::unique_ptr<TStream>> parts_;
  int64_t pos_ = 0;
};

// A window of length bytes at offset of another stream (not owned); writes nothing.
class TPartialStream : public TStream {
 public:
  TPartialStream(TStream& inner, int64_t offset, int64_t length);
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, int whence) override;
  int64_t Position() const override { return pos_; }
  int64_t Size() const override { return length_; }
  bool SetSize(int64_t) override { return false; }

 private:
  TStream& inner_;
  int64_t offset_, length_, pos_ = 0;
};

}  // namespace varnel
