/*
 * Implements the writer's typed writes and two stream views. Every write of TStreamWriter goes
 * through Write, which turns a short write or an exception into false. String writes put a 4-byte
 * length before the text: its byte count, or its UTF-16 unit count when Unicode is set.
 * TAssembledStream maps one position onto its parts in order. TPartialStream maps its position
 * onto a window of another stream and seeks that stream before each read.
 */
#include "server/StreamU.h"

#include <algorithm>
#include <vector>

#include "platform/Unicode.h"

namespace varnel {

bool TStreamWriter::Write(const void* buffer, int64_t count) {
  if (!inner_) return false;
  try {
    // A partial write fails the same as a thrown exception.
    return inner_->Write(buffer, count) == count;
  } catch (...) {
    return false;
  }
}

bool TStreamWriter::WriteText(const std::string& s) {
  if (!unicode_) return Write(s.data(), static_cast<int64_t>(s.size()));
  std::u16string u = Utf8ToUtf16(s);
  return Write(u.data(), static_cast<int64_t>(u.size() * 2));
}

bool TStreamWriter::WriteAnsiText(const std::string& s) {
  return Write(s.data(), static_cast<int64_t>(s.size()));
}

bool TStreamWriter::WriteString(const std::string& s) {
  if (!unicode_) return WriteInteger(static_cast<int32_t>(s.size())) && WriteText(s);
  std::u16string u = Utf8ToUtf16(s);
  // The length counts UTF-16 units, not bytes: UTF-8 "é" is 2 bytes but gives length 1, followed
  // by 2 bytes of text.
  return WriteInteger(static_cast<int32_t>(u.size())) && Write(u.data(), static_cast<int64_t>(u.size() * 2));
}

bool TStreamWriter::WriteAnsiString(const std::string& s) {
  return WriteInteger(static_cast<int32_t>(s.size())) && WriteAnsiText(s);
}

bool TStreamWriter::CopyFrom(TStream& source) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    int64_t n = source.Read(buf.data(), static_cast<int64_t>(buf.size()));
    if (n < 0) return false;
    // A read of 0 ends the copy with success, and a negative read fails it.
    if (n == 0) return true;
    if (!Write(buf.data(), n)) return false;
  }
}

bool TStreamWriter::WriteStream(TStream& source) {
  if (source.Seek(0, SEEK_SET) < 0) return false;
  std::vector<char> all(static_cast<size_t>(std::max<int64_t>(0, source.Size())));
  int64_t n = source.Read(all.data(), static_cast<int64_t>(all.size()));
  // Succeeds only when one Read fills the whole buffer.
  return n == static_cast<int64_t>(all.size()) && Write(all.data(), n);
}

}  // namespace varnel

namespace varnel {

void TAssembledStream::Add(std::unique_ptr<TStream> stream) {
  stream->Seek(0, SEEK_SET);
  parts_.push_back(std::move(stream));
}

int64_t TAssembledStream::Size() const {
  int64_t total = 0;
  for (const auto& p : parts_) total += p->Size();
  return total;
}

int64_t TAssembledStream::Read(void* buffer, int64_t count) {
  char* out = static_cast<char*>(buffer);
  int64_t done = 0, start = 0;
  for (auto& p : parts_) {
    int64_t size = p->Size();
    // Parts wholly before pos_ are skipped. With parts of 10 and 5 bytes and pos_ 12, it reads at
    // most 3 bytes from the second part, starting at its offset 2.
    if (done < count && pos_ < start + size) {
      p->Seek(pos_ - start, SEEK_SET);
      int64_t n = p->Read(out + done, std::min(count - done, start + size - pos_));
      if (n < 0) return done > 0 ? done : -1;
      done += n;
      pos_ += n;
      // A part that answers 0 before its size is reached ends the read early.
      if (n == 0) break;
    }
    start += size;
  }
  return done;
}

int64_t TAssembledStream::Write(const void* buffer, int64_t count) {
  int64_t start = 0;
  for (auto& p : parts_) {
    // The whole count goes to the part holding pos_. A position at or past the end answers 0.
    if (pos_ < start + p->Size()) {
      p->Seek(pos_ - start, SEEK_SET);
      int64_t n = p->Write(buffer, count);
      if (n > 0) pos_ += n;
      return n;
    }
    start += p->Size();
  }
  return 0;
}

int64_t TAssembledStream::Seek(int64_t offset, int whence) {
  int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : Size();
  // Any other whence counts from Size(). A result below 0 fails and leaves pos_ as it was; a
  // result past the end is kept, and reads there answer 0.
  if (base + offset < 0) return -1;
  pos_ = base + offset;
  return pos_;
}

TPartialStream::TPartialStream(TStream& inner, int64_t offset, int64_t length)
    : inner_(inner), offset_(offset), length_(length) {
  inner_.Seek(offset_, SEEK_SET);
}

int64_t TPartialStream::Read(void* buffer, int64_t count) {
  // Limited to the rest of the window: with a window of 100 and pos_ at 90, it reads at most 10
  // bytes.
  int64_t n = std::min(count, length_ - pos_);
  if (n <= 0) return 0;
  if (inner_.Seek(offset_ + pos_, SEEK_SET) < 0) return -1;
  int64_t got = inner_.Read(buffer, n);
  if (got > 0) pos_ += got;
  return got;
}

int64_t TPartialStream::Seek(int64_t offset, int whence) {
  int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : length_;
  // Out-of-range seeks are clamped into 0..length_ instead of failing.
  pos_ = std::clamp<int64_t>(base + offset, 0, length_);
  return pos_;
}

}  // namespace varnel
